"""Pattern.substitute, _substitute_fast and _substitute_python_fast, checked against re."""

import os
import re
import sys
import threading

import pytest

import quazel_ext_c as q

UNICODE = q.PCRE2_UTF | q.PCRE2_UCP

PATTERNS = [
    r",",
    r"(,)",
    r"x*",
    r"",
    r"(a)|(b)",
    r"(a)?b",
    r" +",
    r"(?:ab)*",
    r"a|",
    r"^",
    r"$",
    r"(?m)^.",
    r"\b",
    r"\w+",
    r"(?<=a)",
    r"é",
    r"[éàü]+",
    r"😀",
    r"(?i)B",
]

SUBJECTS = [
    "",
    "a",
    "axbc",
    "a,b,,c,",
    "hello world  foo",
    "aabba b ab",
    "éàü,ñ xé",
    "日本語,テキスト 語",
    "a\nb\nc\n",
    "x😀y😀😀z",
]

LITERALS = ["X", "", "-*-", "é", "😀", "<>"]
COUNTS = [0, 1, 2, 3, 8]


def _expected(pattern, repl, subject, count):
    return re.subn(pattern, repl, subject, count=count)


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("count", COUNTS)
def test_substitute_fast_literal_str_matches_re(pattern, count):
    compiled = q.compile(pattern, UNICODE)
    for subject in SUBJECTS:
        for repl in LITERALS:
            assert compiled._substitute_fast(subject, repl, count) == \
                _expected(pattern, repl, subject, count), (subject, repl)


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_substitute_fast_literal_bytes_like_matches_re(pattern, count, kind):
    subjects = SUBJECTS
    if "\\w" in pattern or "\\b" in pattern or pattern == r"(?i)B":
        subjects = [s for s in SUBJECTS if s.isascii()]
    bpattern = pattern.encode()
    compiled = q.compile(bpattern)
    for text in subjects:
        subject = text.encode()
        for repl in LITERALS:
            brepl = repl.encode()
            got = compiled._substitute_fast(kind(subject), brepl, count)
            assert got == _expected(bpattern, brepl, subject, count), (text, repl)
            assert type(got[0]) is bytes


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("count", [0, 1, 3])
def test_substitute_bytes_with_utf_pattern_matches_re_on_text(pattern, count):
    compiled = q.compile(pattern.encode(), UNICODE)
    for text in SUBJECTS:
        result, n = re.subn(pattern, "_", text, count=count)
        assert compiled._substitute_fast(text.encode(), b"_", count) == (result.encode(), n)


def test_substitute_counts():
    compiled = q.compile("a")
    assert compiled._substitute_fast("aaaaa", "b") == ("bbbbb", 5)
    assert compiled._substitute_fast("aaaaa", "b", 0) == ("bbbbb", 5)
    assert compiled._substitute_fast("aaaaa", "b", 1) == ("baaaa", 1)
    assert compiled._substitute_fast("aaaaa", "b", 3) == ("bbbaa", 3)
    assert compiled._substitute_fast("xaax", "b", 3) == ("xbbx", 2)
    assert compiled.substitute("aaaaa", "b", 1) == ("baaaa", 1)
    assert compiled.substitute(subject="aa", replacement="b", count=0) == ("bb", 2)


def test_substitute_bounded_literal_buffer_holds_the_refused_replacement():
    # PCRE2 writes the replacement of match count + 1 before the callout refuses it.
    compiled = q.compile("a")
    repl = "X" * 30
    assert compiled._substitute_fast("aaaa", repl, 2) == ("X" * 60 + "aa", 2)
    for count in range(2, 9):
        subject = "a" * 12
        assert compiled._substitute_fast(subject, "Y" * 100, count) == \
            re.subn("a", "Y" * 100, subject, count=count)
        assert q.compile(b"a")._substitute_fast(subject.encode(), b"Y" * 100, count) == \
            re.subn(b"a", b"Y" * 100, subject.encode(), count=count)


def test_substitute_bounded_template_buffer_grows_enough():
    compiled = q.compile("(a)")
    template = "X" * 40 + r"\1"
    for count in range(2, 9):
        subject = "a" * 12
        assert compiled._substitute_python_fast(subject, template, count) == \
            re.subn("(a)", template, subject, count=count)
    # A group reaching beyond its match (lookahead capture) at the bound.
    lookahead = q.compile(r"a(?=(b+))")
    subject = "ab" * 3 + "b" * 200
    assert lookahead._substitute_python_fast(subject, r"<\1>", 2) == \
        re.subn(r"a(?=(b+))", r"<\1>", subject, count=2)


@pytest.mark.parametrize("args", [
    ("aa", "b\\", 2),
    ("aa", "$b", 2),
    ("aa", "b", 9),
    ("aa", "b", -1),
    ("aa", 1, 9),
])
def test_substitute_fast_declines(args):
    assert q.compile("a")._substitute_fast(*args) is NotImplemented


@pytest.mark.parametrize("count", [2, 3, 8, 9, -1])
def test_substitute_method_declines_bounded_counts(count):
    assert q.compile("a").substitute("aa", "b", count) is NotImplemented


def test_substitute_pcre2_syntax():
    compiled = q.compile("(a)|b")
    assert compiled.substitute("ab", "[${1}]", 0) == ("[a][]", 2)
    assert compiled.substitute("ab", "[$0]", 1) == ("[a]b", 1)
    assert compiled.substitute("ab", r"${1:+A:B}\n", 0) == ("A\nB\n", 2)
    assert q.compile(b"(a)")._substitute_fast(b"xa", b"<$1>") == (b"x<a>", 1)


def test_substitute_no_match_returns_equal_new_text():
    subject = "nothing to replace " * 3
    result, n = q.compile(",")._substitute_fast(subject, "X")
    assert (result, n) == (subject, 0)
    assert q.compile(b",")._substitute_fast(bytearray(b"abc"), b"X") == (b"abc", 0)


@pytest.mark.parametrize("repl, macro", [
    ("${", "PCRE2_ERROR_BADREPLACEMENT"),
    ("${1", "PCRE2_ERROR_REPMISSINGBRACE"),
    ("${1:+a", "PCRE2_ERROR_REPMISSINGBRACE"),
    ("\\", "PCRE2_ERROR_BADREPESCAPE"),
    ("$9", "PCRE2_ERROR_NOSUBSTRING"),
])
def test_substitute_bad_replacement_raises_per_code_class(repl, macro):
    with pytest.raises(q.QuazelError) as info:
        q.compile("a").substitute("aa", repl, 0)
    assert type(info.value).macro == macro
    assert type(info.value) is not q.QuazelError
    assert info.value.args[0] == "substitute"


def test_substitute_type_errors():
    compiled = q.compile("a")
    with pytest.raises(TypeError) as info:
        compiled._substitute_fast("aa", 1)
    assert str(info.value) == "replacement must be str or bytes"
    with pytest.raises(TypeError) as info:
        compiled._substitute_fast("aa", bytearray(b"x"))
    assert str(info.value) == "replacement must be str or bytes"
    with pytest.raises(TypeError) as info:
        q.compile(b"a")._substitute_fast(b"aa", "x")
    assert str(info.value) == "replacement must be the same type as the subject"
    with pytest.raises(TypeError) as info:
        compiled._substitute_fast("aa", b"x")
    assert str(info.value) == "replacement must be the same type as the subject"
    with pytest.raises(TypeError) as info:
        compiled._substitute_fast(3, "x")
    assert str(info.value) == (
        "subject must be str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)")
    with pytest.raises(TypeError) as info:
        compiled._substitute_fast(b"aa", b"x")
    assert str(info.value) == "cannot use a string pattern on a bytes-like object"
    # The replacement is checked before the subject.
    with pytest.raises(TypeError) as info:
        compiled._substitute_fast(3, 3)
    assert str(info.value) == "replacement must be str or bytes"
    with pytest.raises(TypeError):
        compiled._substitute_fast("aa", "x", "1")
    with pytest.raises(TypeError):
        compiled.substitute("aa", "x")


@pytest.mark.parametrize("method", ["_substitute_fast", "_substitute_python_fast"])
@pytest.mark.parametrize("n", [0, 1, 4])
def test_substitute_argument_count(method, n):
    with pytest.raises(TypeError) as info:
        getattr(q.compile("a"), method)(*(["a"] * n))
    assert str(info.value) == f"{method}() takes 2 or 3 positional arguments ({n} given)"


def test_substitute_error_returns_resources():
    compiled = q.compile("(a)")
    compiled._substitute_fast("a", "b", 3)
    before = (q.get_match_data_cache_count(), q.get_jit_stack_cache_count())
    with pytest.raises(q.QuazelError):
        compiled._substitute_fast("aa", "${2}", 1)
    with pytest.raises(q.QuazelError):
        compiled.substitute("aa", "${", 0)
    assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before
    # The callout is cleared from the context before it goes back.
    assert compiled._substitute_fast("aaaa", "b", 2) == ("bbaa", 2)
    assert compiled._substitute_fast("aaaa", "b") == ("bbbb", 4)


# ---------------------------------------------------------------------------------------------
# re templates

TEMPLATES = [
    r"<\1>",
    r"\1",
    r"pre\1post",
    r"\g<1>0",
    r"[\g<0>]",
    r"\g<01>",
    r"é\1😀",
    r"«\g<name>»",
]


@pytest.mark.parametrize("template", TEMPLATES)
@pytest.mark.parametrize("count", COUNTS)
def test_substitute_python_template_matches_re(template, count):
    pattern = r"(?P<name>[aé]|x*)"
    compiled = q.compile(pattern, UNICODE)
    for subject in SUBJECTS:
        got = compiled._substitute_python_fast(subject, template, count)
        assert got == re.subn(pattern, template, subject, count=count), subject
    if template.isascii():
        bcompiled = q.compile(pattern.encode())
        btemplate = template.encode()
        for subject in SUBJECTS:
            bsubject = subject.encode()
            assert bcompiled._substitute_python_fast(bsubject, btemplate, count) == \
                re.subn(pattern.encode(), btemplate, bsubject, count=count)


def test_substitute_python_template_unset_group_inserts_nothing():
    assert q.compile("(a)|b")._substitute_python_fast("ab", r"[\1]") == ("[a][]", 2)


@pytest.mark.parametrize("pattern, template", [
    ("a", r"\1"),              # no group 1
    ("(a)", r"\2"),
    ("(a)", r"\1\1"),          # two references
    ("(a)", r"\10"),           # two-digit reference
    ("(a)", r"\0"),
    ("(a)", r"\n\1"),
    ("(a)", r"\1\n"),
    ("(a)", r"$\1"),
    ("(a)", r"\1$"),
    ("(a)", "plain"),
    ("(a)", "\\"),
    ("(a)", r"\\"),
    ("(a)", r"\g<2>"),
    ("(a)", r"\g<x>"),
    ("(?P<x>a)", r"\g<y>"),
    ("(?P<x>a)", r"\g<>"),
    ("(?P<x>a)", r"\g<x"),
    ("(?P<x>a)", r"\g<x>\1"),
    ("(?P<x>a)", r"\gx"),
    ("(a)", r"\g<é>"),
    ("(a)", r"\g<" + "1" * 129 + ">"),
    ("(a)", r"\g<99999999999>"),
])
def test_substitute_python_template_declines(pattern, template):
    compiled = q.compile(pattern, UNICODE)
    assert compiled._substitute_python_fast("a", template) is NotImplemented
    assert compiled._substitute_python_fast("a", template, 2) is NotImplemented


def test_substitute_python_template_declines_subclasses_and_counts():
    class StrSub(str):
        pass

    compiled = q.compile("(a)")
    assert compiled._substitute_python_fast("a", StrSub(r"\1")) is NotImplemented
    assert compiled._substitute_python_fast("a", r"\1", 9) is NotImplemented
    assert compiled._substitute_python_fast("a", r"\1", -1) is NotImplemented
    assert compiled._substitute_python_fast("aaaa", r"<\1>", 3) == ("<a><a><a>a", 3)


def test_substitute_python_template_long_names():
    name = "n" * 32
    compiled = q.compile(f"(?P<{name}>a)")
    assert compiled._substitute_python_fast("xa", rf"\g<{name}>!") == ("xa!", 1)


def test_substitute_python_template_type_errors():
    with pytest.raises(TypeError) as info:
        q.compile("(a)")._substitute_python_fast("a", rb"\1")
    assert str(info.value) == "replacement must be the same type as the subject"
    with pytest.raises(TypeError) as info:
        q.compile(b"(a)")._substitute_python_fast(b"a", r"\1")
    assert str(info.value) == "replacement must be the same type as the subject"
    assert q.compile("(a)")._substitute_python_fast("a", 5) is NotImplemented
    with pytest.raises(TypeError):
        q.compile("(a)")._substitute_python_fast("a", r"\1", 1.5)


def test_substitute_many_threads_share_one_pattern():
    compiled = q.compile(r"(é|x)", UNICODE)
    subjects = ["aéb x cé" * (n + 1) for n in range(8)]
    failures = []

    def worker(index):
        for _ in range(200):
            for count in (0, 1, 3):
                for subject in subjects:
                    want = re.subn(r"(é|x)", "[_]", subject, count=count)
                    if compiled._substitute_fast(subject, "[_]", count) != want:
                        failures.append(("literal", index))
                        return
                    want = re.subn(r"(é|x)", r"[\1]", subject, count=count)
                    if compiled._substitute_python_fast(subject, r"[\1]", count) != want:
                        failures.append(("template", index))
                        return

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# ---------------------------------------------------------------------------------------------
# How the result text is built

@pytest.mark.parametrize("subject", ["xax", "éaé", "日a😀a"])
def test_substitute_escape_can_widen_the_result(subject):
    # PCRE2 escapes in the replacement can produce non-ASCII text from an ASCII replacement.
    compiled = q.compile("a", UNICODE)
    expected = subject.replace("a", "é")
    assert compiled.substitute(subject, r"\x{e9}", 0) == (expected, subject.count("a"))
    assert compiled.substitute(subject, r"\N{U+1F600}", 1) == (subject.replace("a", "😀", 1), 1)


def test_substitute_str_results_are_canonical():
    # Replacing the only wide characters must give the narrowest representation, as re does.
    compiled = q.compile("[日😀]", UNICODE)
    for subject in ["a日b", "é😀", "日😀", "😀"]:
        for count in (0, 1, 2):
            got, n = compiled._substitute_fast(subject, "x", count)
            want = re.subn("[日😀]", "x", subject, count=count)
            assert (got, n) == want
            assert got.isascii() == want[0].isascii()
            assert sys.getsizeof(got) == sys.getsizeof(want[0])


def test_substitute_non_ascii_subject_group_outside_match():
    pattern = r"é(?=(ü+))"
    compiled = q.compile(pattern, UNICODE)
    subject = "éü" * 3 + "ü" * 50 + "日"
    for count in (0, 1, 2, 3):
        assert compiled._substitute_python_fast(subject, r"<\1>", count) == \
            re.subn(pattern, r"<\1>", subject, count=count)


def test_substitute_non_ascii_subject_without_match_is_new_object():
    subject = "日本語 " * 10
    result, n = q.compile(",", UNICODE)._substitute_fast(subject, "x")
    assert (result, n) == (subject, 0)
    assert result is not subject


def test_substitute_str_subclass_subject():
    class StrSub(str):
        pass

    for text in ["a,b", "é,日"]:
        result, n = q.compile(",", UNICODE)._substitute_fast(StrSub(text), ";")
        assert type(result) is str and (result, n) == (text.replace(",", ";"), 1)


def test_substitute_pattern_without_utf_on_non_ascii_str():
    # Without PCRE2_UTF, PCRE2 works on the bytes: whole-character matches still substitute.
    assert q.compile("é")._substitute_fast("aéb", "X") == ("aXb", 1)
    assert q.compile("(é)")._substitute_python_fast("aéb", r"[\1]") == ("a[é]b", 1)
    # After an empty match pcre2_substitute would step one byte, into the character, where
    # every scan steps over the whole character: a pattern that can match empty is declined.
    for pattern in ("x*", r"a\K", "(?=b)"):
        assert q.compile(pattern)._substitute_fast("aéb", "-") is NotImplemented
    assert q.compile("x*")._substitute_fast("ab", "-") == ("-a-b-", 3)


@pytest.mark.parametrize("size", [0, 1, 1000, 300000])
def test_substitute_long_subjects_every_kind(size):
    for text in ["ab,", "é日,"]:
        subject = text * size
        for count in (0, 1, 3):
            want = re.subn(",", "--", subject, count=count)
            assert q.compile(",", UNICODE)._substitute_fast(subject, "--", count) == want
            bwant = re.subn(b",", b"--", subject.encode(), count=count)
            assert q.compile(b",")._substitute_fast(subject.encode(), b"--", count) == bwant


def test_substitute_non_ascii_output_larger_than_first_guess():
    subject = "é日a" * 200
    wide = q.compile("(.)", UNICODE)
    assert wide._substitute_fast(subject, "<$0 $1>") == re.subn("(.)", r"<\g<0> \1>", subject)
    assert wide.substitute(subject, "[${0}]" * 3, 1) == \
        re.subn("(.)", "[\\g<0>]" * 3, subject, count=1)
    whole = q.compile(".+", UNICODE)
    assert whole.substitute(subject, "$0$0", 1) == (subject * 2, 1)
    for count in range(2, 9):
        assert q.compile("(é日a)", UNICODE)._substitute_python_fast(subject, "X" * 50 + r"\1",
                                                                   count) == \
            re.subn("(é日a)", "X" * 50 + r"\1", subject, count=count)


@pytest.mark.parametrize("jit", [True, False])
def test_substitute_with_and_without_jit(jit):
    for pattern in (r"(é|x)", r"x*", r"\w+"):
        compiled = q.compile(pattern, UNICODE, jit=jit)
        for subject in SUBJECTS:
            for count in (0, 1, 3):
                assert compiled._substitute_fast(subject, "[-]", count) == \
                    re.subn(pattern, "[-]", subject, count=count)


def test_split_and_substitute_under_the_serial_jit_lock(run_python):
    run_python("""
        import re, threading
        import quazel_ext_c as q
        compiled = q.compile(r"(,)|x*", q.PCRE2_UTF | q.PCRE2_UCP)
        subject = "a,éx,b😀" * 200
        want_split = re.split(r"(,)|x*", subject)
        want_sub = re.subn(r"(,)|x*", "-", subject, count=3)
        bad = []
        def work():
            for _ in range(50):
                if compiled.split(subject) != want_split:
                    bad.append("split")
                if compiled._substitute_fast(subject, "-", 3) != want_sub:
                    bad.append("sub")
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert not bad, bad
    """, env={"QUAZEL_FORCE_JIT_LOCK": "1", "PYTHONPATH": os.environ.get("PYTHONPATH", "")})
