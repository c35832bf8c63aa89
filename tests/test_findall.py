"""findall: results against re over a table of patterns (no group, one group, several) and
subjects (str, bytes, buffers, with pos/endpos), result types, the fast twin and the module
function, argument errors, UTF checks of bytes subjects, errors and shared use from threads.
"""
import gc
import mmap
import random
import re
import threading

import pytest

import quazel_ext_c as q

from scan_cases import (BULK_TYPE_ERROR, BYTES_SUBJECTS, END_POSITIONS, PAD, PATTERNS, POSITIONS,
                        STR_SUBJECTS, UTF, catastrophic_pattern, qcompile, re_endpos)

# More shapes of groups: unset groups give empty items, several groups give tuples.
GROUP_PATTERNS = [
    "(a)|b", "(a)|(b)", "(a)(b)?(c)?", "((a)|b)+", "(é)|(x)|y", "(?:(a)|b)*", "(a*)|b",
    r"(\w)(\w)?", "(?P<n>é+)|a",
]


def re_findall(rx, subject, pos, endpos):
    return rx.findall(subject, pos, re_endpos(subject, endpos))


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", PATTERNS + GROUP_PATTERNS)
def test_str_subjects_match_re(pattern, jit):
    p = qcompile(pattern, jit)
    rx = re.compile(pattern)
    for subject in STR_SUBJECTS:
        for pos in POSITIONS:
            for endpos in END_POSITIONS:
                got = p.findall(subject, pos, endpos)
                assert got == re_findall(rx, subject, pos, endpos), (subject, pos, endpos)
                flat = [x for item in got for x in (item if isinstance(item, tuple) else (item,))]
                assert all(type(x) is str for x in flat)


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", [p.encode() for p in PATTERNS + GROUP_PATTERNS])
def test_bytes_subjects_match_re(pattern, jit, kind):
    p = qcompile(pattern, jit)
    rx = re.compile(pattern)
    for raw in BYTES_SUBJECTS:
        subject = kind(raw)
        for pos in POSITIONS:
            for endpos in END_POSITIONS:
                got = p.findall(subject, pos, endpos)
                assert got == re_findall(rx, raw, pos, endpos), (raw, pos, endpos)
                flat = [x for item in got for x in (item if isinstance(item, tuple) else (item,))]
                assert all(type(x) is bytes for x in flat)


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", PATTERNS + GROUP_PATTERNS)
def test_bytes_subject_with_utf_pattern_matches_re_on_text(pattern, jit):
    p = qcompile(pattern.encode(), jit, flags=UTF)
    rx = re.compile(pattern)

    def encode(item):
        return tuple(x.encode() for x in item) if isinstance(item, tuple) else item.encode()

    for text in STR_SUBJECTS:
        for pos in range(len(text) + 1):
            for endpos in (-1, pos, len(text)):
                want = [encode(x) for x in re_findall(rx, text, pos, endpos)]
                bpos = len(text[:pos].encode())
                bend = -1 if endpos < 0 else len(text[:endpos].encode())
                assert p.findall(text.encode(), bpos, bend) == want, (text, pos, endpos)


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", PATTERNS + GROUP_PATTERNS)
def test_long_subjects_table_match_re(pattern, jit):
    # Long subjects are scanned in batches with the interpreter lock released.
    p, rx = qcompile(pattern, jit), re.compile(pattern)
    bp, brx = qcompile(pattern.encode(), jit), re.compile(pattern.encode())
    for tail in STR_SUBJECTS:
        subject = PAD + tail
        for pos in POSITIONS:
            for endpos in (-1, 100):
                start, end = len(PAD) + pos, (-1 if endpos < 0 else len(PAD) + endpos)
                assert p.findall(subject, start, end) == re_findall(rx, subject, start, end), (
                    tail, pos, endpos)
        b = subject.encode()
        assert bp.findall(b, len(PAD)) == brx.findall(b, len(PAD)), tail


def test_long_subject_with_many_matches():
    subject = "ab é " * 60000
    for pattern in ["", r"\w+|", r"(é)|(b)", r"(a)(b)(c)?"]:
        assert qcompile(pattern).findall(subject, 1) == re.compile(pattern).findall(subject, 1)


def test_long_subjects_match_re():
    text = ("héllo wörld 日本 " * 5000) + "tail"
    for pattern in [r"\w+", r"(\w)(\w*)", "", "ö|", r"(o)|(l)"]:
        p, rx = qcompile(pattern), re.compile(pattern)
        assert p.findall(text) == rx.findall(text)
        assert p.findall(text, 7, 50001) == rx.findall(text, 7, 50001)
        ascii_text = text.encode("ascii", "replace").decode()
        assert p.findall(ascii_text, 3, 60000) == rx.findall(ascii_text, 3, 60000)
        b = text.encode()
        bp, brx = qcompile(pattern.encode(), flags=0), re.compile(pattern.encode())
        assert bp.findall(b, 5) == brx.findall(b, 5)


def vocabulary_text(alphabet, seed, words=20000):
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 60)))
                  for _ in range(3000)]
    return " ".join(rng.choice(vocabulary) for _ in range(words))


@pytest.mark.parametrize("alphabet", ["abcdefgh", "abcdéfgh", "абвгдеёж", "ab\U0001d518日本"])
def test_repeated_values_match_re(alphabet):
    # Thousands of distinct words, many repeated, some longer than values worth sharing, then a
    # stretch of values that never repeat, then the words again.
    text = vocabulary_text(alphabet, 5)
    unique = " ".join(str(n) for n in range(10000))
    for pattern in [r"\w+", r"(\w)(\w*)", r"(\w+) (\w+)"]:
        p, rx = qcompile(pattern), re.compile(pattern)
        bp, brx = qcompile(pattern.encode(), flags=0), re.compile(pattern.encode())
        for subject in (text, text + unique + text):
            assert p.findall(subject) == rx.findall(subject)
            assert p.findall(subject, 3, len(subject) - 3) == rx.findall(subject, 3,
                                                                       len(subject) - 3)
            b = subject.encode()
            assert bp.findall(b) == brx.findall(b)
    for subject in ("ab cd é日 " * 100, b"ab cd " * 100):
        values = qcompile(r"\w+" if isinstance(subject, str) else rb"\w+").findall(subject)
        assert len({id(v) for v in values}) < 40  # equal values are shared objects


def test_repeated_values_with_lone_surrogates_match_re():
    import quazel
    text = vocabulary_text("ab\udc80\ud800é", 6, words=5000)
    for pattern in [r"[^ ]+", r"\w+", "(a)([^ ]*)"]:
        assert quazel.findall(pattern, text) == re.findall(pattern, text)


@pytest.mark.parametrize("pattern, subject, result", [
    ("", "abc", ["", "", "", ""]),
    ("(a)|b", "ab", ["a", ""]),
    ("(a)(b)", "abab", [("a", "b"), ("a", "b")]),
    ("a*", "baaa", ["", "aaa", ""]),
    ("", "éü", ["", "", ""]),
    ("x*", "éa", ["", "", ""]),
    (b"(a)|b", b"ab", [b"a", b""]),
])
def test_shapes(pattern, subject, result):
    assert qcompile(pattern).findall(subject) == result


def test_buffer_subjects_give_bytes():
    p = qcompile(b"b+")
    with mmap.mmap(-1, 8) as mm:
        mm.write(b"abbcabbb")
        got = p.findall(mm)
    assert got == [b"bb", b"bbb"] and all(type(x) is bytes for x in got)
    assert qcompile(b"(b)(c)?").findall(bytearray(b"abc b")) == [(b"b", b"c"), (b"b", b"")]


def test_positions():
    p = qcompile("a")
    assert p.findall("aaaa", 3, 2) == []
    assert p.findall("aaaa", -5, 2) == ["a", "a"]
    assert p.findall("aaaa", 0, -9) == ["a"] * 4
    assert qcompile("").findall("ab", 10) == [""]
    assert qcompile("é|").findall("aéa", 1, 2) == ["é", ""]


def test_str_subclass_gives_plain_str():
    class S(str):
        pass

    got = qcompile(r"\w+").findall(S("ab cé"))
    assert got == ["ab", "cé"] and all(type(x) is str for x in got)


def test_fast_twin_and_module_function():
    p = qcompile(r"(\w)\w*")
    subject = "ab cé dé"
    assert p._findall_fast(subject) == p.findall(subject) == ["a", "c", "d"]
    assert q.findall(r"\w+", "ab cé", UTF) == ["ab", "cé"]
    assert q.findall(pattern=b"b", string=b"abb") == [b"b", b"b"]
    for args in [(), ("a", "b")]:
        with pytest.raises(TypeError) as info:
            p._findall_fast(*args)
        assert str(info.value) == (
            f"_findall_fast() takes exactly 1 positional argument ({len(args)} given)")


def test_method_argument_errors():
    p = qcompile("a")
    with pytest.raises(OverflowError) as info:
        p.findall("a", options=1 << 32)
    assert str(info.value) == "options must fit in uint32_t"
    with pytest.raises(TypeError):
        p.findall("a", options=None)
    with pytest.raises(TypeError):
        p.findall("a", endpos="3")
    assert p.findall(subject="xa", pos=0, endpos=-1, options=0) == ["a"]


@pytest.mark.parametrize("pattern, subject, message", [
    ("a", 5, BULK_TYPE_ERROR),
    ("a", b"a", "cannot use a string pattern on a bytes-like object"),
    (b"a", "a", "cannot use a bytes pattern on a string-like object"),
])
def test_subject_type_errors(pattern, subject, message):
    with pytest.raises(TypeError) as info:
        qcompile(pattern).findall(subject)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        qcompile(pattern)._findall_fast(subject)
    assert str(info.value) == message


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
def test_utf_check_of_the_first_attempt(jit):
    p = q.compile(b"a|", UTF, jit=jit)
    with pytest.raises(q.QuazelError) as info:
        p.findall("éa".encode(), 1)
    assert info.value.code == -36  # PCRE2_ERROR_BADUTFOFFSET
    with pytest.raises(q.QuazelError) as info:
        q.compile(b"a", UTF, jit=jit).findall("aaé".encode(), 0, 3)
    assert info.value.code == -3  # PCRE2_ERROR_UTF8_ERR1
    no_utf_check = 0x40000000  # PCRE2_NO_UTF_CHECK from the caller does not skip it
    with pytest.raises(q.QuazelError) as info:
        p.findall("éa".encode(), 1, options=no_utf_check)
    assert info.value.code == -36
    # Later attempts of the scan skip the check; results stay exact.
    text = "é" + "ab é " * 20000
    want = [x.encode() for x in re.findall(r"\w+", text[1:-2])]
    subject = text.encode()
    assert q.compile(b"\\w+", UTF, jit=jit).findall(subject, 2, len(subject) - 3) == want


@pytest.mark.skipif(q.get_cache_strategy() != "thread-local",
                    reason="counts are per thread under the default strategy")
@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
def test_error_returns_resources(jit):
    p = catastrophic_pattern(jit)
    qcompile("a").findall("aa")
    before = (q.get_match_data_cache_count(), q.get_jit_stack_cache_count())
    with pytest.raises(q.QuazelError) as info:
        p.findall("ab ab " + "a" * 40 + "c")
    assert info.value.code == -47
    gc.collect()
    assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before
    assert p.findall("ab ab") == ["ab", "ab"]
    with pytest.raises(q.QuazelError) as info:  # after many batches of matches
        p.findall("ab " * 100000 + "a" * 40 + "c")
    assert info.value.code == -47
    assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before


@pytest.mark.parametrize("size", [1, 100000])
def test_partial_option_runs_on_the_interpreter(size):
    p = q.compile("ab", 0, jit=True)
    if not p.jit:
        pytest.skip("JIT not available")
    subject = "ab xx " * size
    assert p.findall(subject, options=q.PCRE2_PARTIAL_HARD) == ["ab"] * size
    assert p.jit is True  # the JIT has no partial mode: the interpreter ran, the Pattern kept it


def test_many_threads_share_one_pattern():
    texts = [("héllo wörld %d 日本 " % i) * 2000 for i in range(4)]
    texts.append("x" * 300000 + " ab")  # long enough to release the interpreter lock
    p = qcompile(r"\w+")
    want = [re.findall(r"\w+", t) for t in texts]
    errors = []
    barrier = threading.Barrier(8)

    def worker(k):
        barrier.wait()
        try:
            for i in range(10):
                j = (k + i) % len(texts)
                assert p.findall(texts[j]) == want[j]
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


@pytest.mark.parametrize("pattern", [
    r"(?<=(é\w))\w", r"(?<=(\w{3}))x", r"(?=(\w+))\w", r"(\w)(?:(x)|é)", r"\w+", r"(😀)|(ü)",
])
def test_groups_before_and_after_the_match_on_non_ascii_text(pattern):
    # Values are cut from the str by index, counted on from the previous value: groups in a
    # lookbehind or lookahead make that count go back as well as forward.
    text = "".join("aé😀üx日"[(i * 7) % 6] + " xé"[i % 3] for i in range(5000))
    p, rx = qcompile(pattern), re.compile(pattern)
    assert p.findall(text) == rx.findall(text)
    assert p.findall(text, 3, 7000) == rx.findall(text, 3, 7000)
    assert [m.span() for m in p.finditer(text)] == [m.span() for m in rx.finditer(text)]
    assert ([m.regs for m in p.finditer(text, 5)] ==
            [m.regs for m in rx.finditer(text, 5)])
