"""The finditer iterator: spans, groups and positions against re over a table of patterns and
subjects (str, bytes, buffers, with pos/endpos), re's empty-match rules, the iterator type,
argument errors, errors inside a step, UTF checks of bytes subjects, and concurrent stepping.
"""
import gc
import itertools
import mmap
import os
import re
import threading
import weakref

import pytest

import quazel
import quazel_ext_c as q

from scan_cases import (BULK_TYPE_ERROR, BYTES_SUBJECTS, END_POSITIONS, PAD, PATTERNS,
                        POSITIONS, STR_SUBJECTS, UTF, byte_span, catastrophic_pattern, expected,
                        found, qcompile, re_endpos)

# ---------------------------------------------------------------------------------------------
# Differential against re


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", PATTERNS)
def test_str_subjects_match_re(pattern, jit):
    p = qcompile(pattern, jit)
    rx = re.compile(pattern)
    for subject in STR_SUBJECTS:
        for pos in POSITIONS:
            for endpos in END_POSITIONS:
                assert found(p, subject, pos, endpos) == expected(rx, subject, pos, endpos), (
                    subject, pos, endpos)


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", [p.encode() for p in PATTERNS])
def test_bytes_subjects_match_re(pattern, jit, kind):
    p = qcompile(pattern, jit)
    rx = re.compile(pattern)
    for raw in BYTES_SUBJECTS:
        subject = kind(raw)
        for pos in POSITIONS:
            for endpos in END_POSITIONS:
                ours = [(m.span(), m.groups()) for m in p.finditer(subject, pos, endpos)]
                theirs = expected(rx, raw, pos, endpos)
                assert ours == theirs, (raw, pos, endpos)
                for m in p.finditer(subject, pos, endpos):
                    assert type(m.group()) is bytes


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", PATTERNS)
def test_bytes_subject_with_utf_pattern_matches_re_on_text(pattern, jit):
    # Spans are byte offsets of the UTF-8 form; an empty match steps over a whole character.
    p = qcompile(pattern.encode(), jit, flags=UTF)
    rx = re.compile(pattern)
    for text in STR_SUBJECTS:
        subject = text.encode()
        for pos in range(len(text) + 1):
            for endpos in (-1, pos, len(text)):
                e = re_endpos(text, endpos)
                want = [byte_span(text, m.span()) for m in rx.finditer(text, pos, e)]
                bpos = len(text[:pos].encode())
                bend = -1 if endpos < 0 else len(text[:endpos].encode())
                assert [m.span() for m in p.finditer(subject, bpos, bend)] == want, (
                    text, pos, endpos)


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern", PATTERNS)
def test_long_subjects_match_re(pattern, jit):
    # Long subjects are scanned in batches found ahead of the caller; the same table applies.
    p = qcompile(pattern, jit)
    rx = re.compile(pattern)
    for tail in STR_SUBJECTS:
        subject = PAD + tail
        for pos in POSITIONS:
            for endpos in (-1, 100):
                start, end = len(PAD) + pos, (-1 if endpos < 0 else len(PAD) + endpos)
                assert found(p, subject, start, end) == expected(rx, subject, start, end), (
                    tail, pos, endpos)
        b = subject.encode()
        bp = qcompile(pattern.encode(), jit)
        brx = re.compile(pattern.encode())
        assert found(bp, b, len(PAD), -1) == expected(brx, b, len(PAD), -1), tail


def test_long_subject_batches_with_many_matches():
    subject = ("ab é " * 45000) + "x"
    for pattern in ["", r"\w+|", r"(é)|(b)"]:
        p, rx = qcompile(pattern), re.compile(pattern)
        ours = [(m.span(), m.groups(), m.pos, m.endpos) for m in p.finditer(subject, 3)]
        theirs = [(m.span(), m.groups(), m.pos, m.endpos) for m in rx.finditer(subject, 3)]
        assert ours == theirs
        it = p.finditer(subject)  # stopping early leaves nothing behind
        assert [next(it).span() for _ in range(5)] == [m.span() for _, m in
                                                       zip(range(5), rx.finditer(subject))]


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
def test_error_after_matches_found_ahead(jit):
    # The failing attempt comes after a batch of matches: they are yielded first, then the
    # error is raised, and raised again at each step.
    subject = "ab " * 100000 + "a" * 40 + "c"
    p = catastrophic_pattern(jit)
    it = p.finditer(subject)
    spans = []
    with pytest.raises(q.QuazelError) as info:
        for m in it:
            spans.append(m.span())
    assert info.value.code == -47
    assert spans == [(3 * i, 3 * i + 2) for i in range(100000)]
    with pytest.raises(q.QuazelError):
        next(it)


def test_long_non_ascii_subject_spans_and_groups_match_re():
    text = ("héllo wörld 日本 " * 3000) + "tail"
    for pattern in [r"\w+", r"(\w)(\w*)", "", "ö|"]:
        p = qcompile(pattern)
        rx = re.compile(pattern)
        ours = [(m.span(), m.regs) for m in p.finditer(text)]
        theirs = [(m.span(), m.regs) for m in rx.finditer(text)]
        assert ours == theirs


def test_long_non_ascii_subject_with_range():
    text = "é" * 50000 + "abc" + "ü" * 50000
    p = qcompile("[a-c]|ü+")
    rx = re.compile("[a-c]|ü+")
    for pos, endpos in [(10, 50002), (49999, 70000), (50001, -1)]:
        assert found(p, text, pos, endpos) == expected(rx, text, pos, endpos)


# ---------------------------------------------------------------------------------------------
# Edge cases of the empty-match rules and positions


@pytest.mark.parametrize("pattern, subject, spans", [
    ("", "abc", [(0, 0), (1, 1), (2, 2), (3, 3)]),
    ("a*", "baaa", [(0, 0), (1, 4), (4, 4)]),
    ("a*", "bba", [(0, 0), (1, 1), (2, 3), (3, 3)]),
    ("", "éü", [(0, 0), (1, 1), (2, 2)]),
    ("x*", "😀é", [(0, 0), (1, 1), (2, 2)]),
])
def test_empty_match_rules(pattern, subject, spans):
    assert [m.span() for m in qcompile(pattern).finditer(subject)] == spans


@pytest.mark.parametrize("flags, spans", [
    (UTF, [(0, 0), (2, 2), (3, 3)]),   # steps over the two-byte character
    (0, [(0, 0), (1, 1), (2, 2), (3, 3)]),  # steps one byte
])
def test_empty_match_step_over_bytes(flags, spans):
    p = q.compile(b"", flags)
    assert [m.span() for m in p.finditer("éa".encode())] == spans


def test_positions_reported_by_each_match():
    p = qcompile("a")
    ms = list(p.finditer("aaaa", -5, 3))
    assert [(m.pos, m.endpos) for m in ms] == [(0, 3)] * 3
    ms = list(p.finditer("aaaa", 1))
    assert [(m.pos, m.endpos, m.span()) for m in ms] == [
        (1, 4, (1, 2)), (1, 4, (2, 3)), (1, 4, (3, 4))]
    ms = list(qcompile("").finditer("ab", 10))
    assert [(m.pos, m.endpos, m.span()) for m in ms] == [(2, 2, (2, 2))]
    assert list(p.finditer("aaaa", 3, 2)) == []
    assert [m.span() for m in p.finditer("aaaa", 0, -7)] == [(0, 1), (1, 2), (2, 3), (3, 4)]


# Words of 1 to 20 characters of every UTF-8 width: the distances converted from one match to
# the next and across one match fall on both sides of 8 and of 16 bytes.
WIDE_WORDS = " ".join(("aé€😀"[k:] + "aé€😀" * 5)[:n] for k in range(4) for n in range(1, 21))
WIDE_PATTERNS = [r"\S+", r"(\S)(\S*)", r"(?<=(\S{5}))\S+", r"(?<=(€))\S|(😀\S?)", r"\s"]
# Found ahead in batches; the patterns that match at every character would take long here.
WIDE_LONG = " ".join([WIDE_WORDS] * (len(PAD) // len(WIDE_WORDS.encode()) + 1))


@pytest.mark.parametrize("pattern, subject", [
    *[pytest.param(pattern, subject, id=f"{name}-{pattern}")
      for name, subject in [("short", WIDE_WORDS),
                            ("surrogate", WIDE_WORDS + "\ud800" + WIDE_WORDS)]
      for pattern in WIDE_PATTERNS + [r"\S(?=(\S*))", r"(?=(\S+))"]],
    *[pytest.param(pattern, WIDE_LONG, id=f"long-{pattern}") for pattern in WIDE_PATTERNS],
])
def test_positions_across_characters_of_every_width_match_re(pattern, subject):
    # Groups before the match's start, at its end and after it, from every accessor; through
    # the package, which takes lone surrogates.
    def positions(m):
        groups = range(len(m.regs))
        return ([m.span(g) for g in groups], [(m.start(g), m.end(g)) for g in groups],
                list(m.regs), m.group(0), m.groups())

    want = [positions(m) for m in re.finditer(pattern, subject)]
    p = quazel.compile(pattern)
    assert [positions(m) for m in p.finditer(subject)] == want
    # sub with a function makes its Matches in a loop of its own
    seen = []
    p.sub(lambda m: seen.append(positions(m)) or "", subject)
    assert seen == want


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
@pytest.mark.parametrize("pattern, subject", [
    *[pytest.param(pattern, subject, id=f"{pattern}-{len(subject)}")
      for pattern in [r".", r"(.)(.)?", r"(?<=(.))[\x80-\xff]"]
      for subject in ["é€aé😀", "é€" + "-" * 20 + "😀é"]],
    # found ahead in batches over a long subject
    pytest.param(r"[\x80-\xff]{1,3}", "é€😀" * 3 + PAD + "é€😀" * 3, id="long"),
])
def test_positions_of_matches_ending_inside_characters(pattern, subject, jit):
    # Without PCRE2_UTF a match may start or end inside a character of a str subject; a
    # position there counts the characters that start before it, as for any other offset.
    data = subject.encode()
    starts = list(itertools.accumulate((b & 0xC0 != 0x80 for b in data), initial=0))

    def index(offset):
        return -1 if offset < 0 else starts[offset]

    expected = [[tuple(map(index, m.span(g))) for g in range(m.re.groups + 1)]
                for m in re.finditer(pattern.encode(), data)]
    ours = list(q.compile(pattern, jit=jit).finditer(subject))
    assert [[m.span(g) for g in range(len(m.regs))] for m in ours] == expected
    assert [[(m.start(g), m.end(g)) for g in range(len(m.regs))] for m in ours] == expected
    assert [list(m.regs) for m in ours] == expected


def test_match_carries_subject_and_owner():
    subject = "xaxa"
    owner = object()
    p = qcompile("a")
    ms = list(p.finditer(subject, owner=owner))
    assert all(m.re is owner and m.string is subject for m in ms)
    ms = list(p._finditer_fast(subject, 0, -1, 0, owner))
    assert all(m.re is owner for m in ms)
    assert all(m.re is p for m in p._finditer_fast(subject, 0, -1, 0, None))
    assert all(m.re is p for m in p.finditer(subject, owner=None))


def test_buffer_subjects_keep_their_object():
    p = qcompile(b"b+")
    data = bytearray(b"abba abbba")
    ms = list(p.finditer(data))
    data[:] = b"xxxxxxxxxx"  # the iterator worked on a copy
    assert [(m.span(), m.group()) for m in ms] == [((1, 3), b"bb"), ((6, 9), b"bbb")]
    assert ms[0].string is data
    with mmap.mmap(-1, 8) as mm:
        mm.write(b"abbcabbb")
        assert [m.group() for m in p.finditer(mm)] == [b"bb", b"bbb"]


def test_fast_twin_matches_method():
    p = qcompile(r"\w+")
    subject = "ab cé dé"
    for pos, endpos in [(0, -1), (1, 6), (4, 4), (7, 2)]:
        assert [m.span() for m in p._finditer_fast(subject, pos, endpos, 0, None)] == \
            [m.span() for m in p.finditer(subject, pos, endpos)]


def test_anchored_option_anchors_every_attempt():
    for jit in (True, False):
        p = qcompile("a", jit)
        assert [m.span() for m in p.finditer("aab", options=q.PCRE2_ANCHORED)] == [(0, 1), (1, 2)]
        assert [m.span() for m in p.finditer("ba", options=q.PCRE2_ANCHORED)] == []
        assert [m.span() for m in p.finditer("bab", 1, options=q.PCRE2_ANCHORED)] == [(1, 2)]


def test_partial_option_runs_on_the_interpreter():
    p = q.compile("ab", 0, jit=True)
    if not p.jit:
        pytest.skip("JIT not available")
    # The JIT code has no partial-matching mode: the interpreter runs, the Pattern keeps it.
    spans = [m.span() for m in p.finditer("ab xx ab", options=q.PCRE2_PARTIAL_HARD)]
    assert spans == [(0, 2), (6, 8)]
    assert p.jit is True


# ---------------------------------------------------------------------------------------------
# The iterator type


def test_iterator_type():
    it = qcompile("a").finditer("aa")
    t = type(it)
    assert t.__name__ == "_FindIter" and t.__module__ == "quazel"
    assert t.__doc__ == "Iterator yielding successive PCRE2 matches."
    assert iter(it) is it
    assert gc.is_tracked(it)
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})
    assert [m.span() for m in it] == [(0, 1), (1, 2)]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_iterator_in_a_reference_cycle_is_collected():
    class Owner:
        pass

    owner = Owner()
    owner.it = qcompile("a").finditer("aaa", owner=owner)
    next(owner.it)
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------------------------
# Argument errors


def test_fast_argument_count():
    p = qcompile("a")
    for args in [(), ("a",), ("a", 0, -1, 0), ("a", 0, -1, 0, None, 1)]:
        with pytest.raises(TypeError) as info:
            p._finditer_fast(*args)
        assert str(info.value) == (
            f"_finditer_fast() takes exactly 5 positional arguments ({len(args)} given)")


def test_fast_argument_types():
    p = qcompile("a")
    with pytest.raises(TypeError):
        p._finditer_fast("a", "0", -1, 0, None)
    with pytest.raises(TypeError):
        p._finditer_fast("a", 0, None, 0, None)
    with pytest.raises(TypeError):
        p._finditer_fast("a", 0, -1, None, None)
    with pytest.raises(OverflowError):
        p._finditer_fast("a", 2**70, -1, 0, None)


def test_method_argument_errors():
    p = qcompile("a")
    with pytest.raises(OverflowError) as info:
        p.finditer("a", options=2**32)
    assert str(info.value) == "options must fit in uint32_t"
    with pytest.raises(TypeError):
        p.finditer("a", options=None)
    with pytest.raises(TypeError):
        p.finditer("a", pos="1")
    with pytest.raises(TypeError):
        p.finditer()
    it = p.finditer(subject="xa", pos=0, endpos=-1, options=0, owner=None)
    assert [m.span() for m in it] == [(1, 2)]


@pytest.mark.parametrize("pattern, subject, message", [
    ("a", 5, BULK_TYPE_ERROR),
    ("a", None, BULK_TYPE_ERROR),
    ("a", b"a", "cannot use a string pattern on a bytes-like object"),
    ("a", bytearray(b"a"), "cannot use a string pattern on a bytes-like object"),
    (b"a", "a", "cannot use a bytes pattern on a string-like object"),
])
def test_subject_type_errors(pattern, subject, message):
    with pytest.raises(TypeError) as info:
        qcompile(pattern).finditer(subject)
    assert str(info.value) == message


def test_invalid_utf8_bytes_with_utf_pattern():
    p = q.compile(b"a", UTF)
    with pytest.raises(q.QuazelError) as info:
        p.finditer(b"a\xff")
    assert str(info.value) == "bytes subject must be valid UTF-8 when pattern uses the UTF flag"


# ---------------------------------------------------------------------------------------------
# PCRE2's UTF check on the first attempt of a bytes scan


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
def test_start_inside_a_character_raises_bad_utf_offset(jit):
    p = q.compile(b"a|", UTF, jit=jit)
    it = p.finditer("éa".encode(), 1)
    for _ in range(2):  # the error repeats: the iterator stays where it was
        with pytest.raises(q.QuazelError) as info:
            next(it)
        assert info.value.code == -36  # PCRE2_ERROR_BADUTFOFFSET
    assert [m.span() for m in p.finditer("éa".encode(), 2)] == [(2, 3), (3, 3)]


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
def test_end_inside_a_character_raises_utf_error(jit):
    p = q.compile(b"a", UTF, jit=jit)
    it = p.finditer("aaé".encode(), 0, 3)  # cuts the two-byte character
    with pytest.raises(q.QuazelError) as info:
        next(it)
    assert info.value.code == -3  # PCRE2_ERROR_UTF8_ERR1: one byte missing at the end


def test_partial_range_scan_with_many_matches():
    text = "é" + "ab é " * 20000
    subject = text.encode()
    offsets = [0]
    for ch in text:
        offsets.append(offsets[-1] + len(ch.encode()))
    for jit in (True, False):
        p = q.compile(b"\\w+", UTF, jit=jit)
        want = [(offsets[m.start()], offsets[m.end()])
                for m in re.compile(r"\w+").finditer(text, 1, len(text) - 2)]
        got = [m.span() for m in p.finditer(subject, 2, len(subject) - 3)]
        assert got == want and len(got) > 30000


def test_caller_cannot_switch_off_the_utf_check_of_a_partial_scan():
    no_utf_check = 0x40000000  # PCRE2_NO_UTF_CHECK
    p = q.compile(b"a|", UTF)
    with pytest.raises(q.QuazelError) as info:
        next(p.finditer("éa".encode(), 1, options=no_utf_check))
    assert info.value.code == -36
    assert [m.span() for m in p.finditer("éa".encode(), 0, options=no_utf_check)] == \
        [(0, 0), (2, 3), (3, 3)]


# ---------------------------------------------------------------------------------------------
# Errors inside a step and borrowed resources


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "nojit"])
def test_error_in_a_step_leaves_iterator_usable(jit):
    subject = "ab ab " + "a" * 40 + "c"
    p = catastrophic_pattern(jit)
    it = p.finditer(subject)
    assert next(it).span() == (0, 2)
    assert next(it).span() == (3, 5)
    for _ in range(3):
        with pytest.raises(q.QuazelError) as info:
            next(it)
        assert info.value.code == -47  # PCRE2_ERROR_MATCHLIMIT
    assert info.value.args[0] in ("match", "jit_match")


@pytest.mark.skipif(q.get_cache_strategy() != "thread-local",
                    reason="counts are per thread under the default strategy")
def test_resources_return_to_caches():
    p = catastrophic_pattern(True)
    list(qcompile("a").finditer("aa"))  # warm the caches
    before = (q.get_match_data_cache_count(), q.get_jit_stack_cache_count())
    it = p.finditer("ab " + "a" * 40)
    next(it)
    with pytest.raises(q.QuazelError):
        next(it)
    del it
    gc.collect()
    assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before
    with pytest.raises(TypeError):
        p.finditer(b"ab")
    assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before


# ---------------------------------------------------------------------------------------------
# Threads


@pytest.mark.parametrize("pattern, unit, repeat, busy", [
    (r"\w+|", "ab é ", 4000, 0),
    (r"\w+|", "ab é " + "-" * 2000, 150, 0),
    (r"\w+", "word ", 200000, 3),
], ids=["short", "interpreter-lock-released", "busy-threads-around"])
def test_threads_stepping_one_iterator(pattern, unit, repeat, busy):
    # The second and third subjects are long enough that the steps find batches of matches
    # without the interpreter lock; in the third, other threads run long findalls meanwhile.
    text = unit * repeat
    p = qcompile(pattern)
    want = [m.span() for m in re.finditer(pattern, text)]
    it = p.finditer(text)
    results = [[] for _ in range(6)]
    errors = []
    barrier = threading.Barrier(len(results))
    stop = threading.Event()

    def findalls():
        while not stop.is_set():
            p.findall(text)

    others = [threading.Thread(target=findalls) for _ in range(busy)]
    for t in others:
        t.start()

    def worker(out):
        barrier.wait()
        try:
            for m in it:
                out.append(m.span())
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(out,)) for out in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in others:
        t.join()
    assert not errors
    got = sorted(span for out in results for span in out)
    assert got == want
    for out in results:  # each thread saw its matches in order
        assert out == sorted(out)


@pytest.mark.skipif(not os.environ.get("QUAZEL_STRESS"), reason="set QUAZEL_STRESS=1")
def test_stress_many_iterators_many_threads():
    text = ("héllo wörld 日本 " * 20000)
    p = qcompile(r"\w+")
    want = [m.span() for m in re.finditer(r"\w+", text)]

    def worker():
        for _ in range(20):
            assert [m.span() for m in p.finditer(text)] == want

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
