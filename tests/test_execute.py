"""Single matches: Pattern.match/search/fullmatch, their _fast twins and the one-shot functions.

str patterns are not UTF natively, so every differential case against `re` compiles with
PCRE2_UTF | PCRE2_UCP; a negative endpos means "to the end" here, while `re` clamps it to 0.
"""
import array
import ctypes
import mmap
import os
import re
import sys
import threading

import pytest

import quazel_ext_c as q

UTF = q.PCRE2_UTF | q.PCRE2_UCP
# Option bits the module does not export as constants.
ENDANCHORED = 0x20000000
NO_JIT = 0x2000
NOT_A_MATCH_OPTION = 0x80  # PCRE2_DFA_SHORTEST, which only the DFA matcher accepts

MODES = ("match", "search", "fullmatch")
JIT_CHOICES = (True, False)

STR_PATTERNS = [
    "abc", "a", r"\w+", r"(\w+)@(\w+)\.com", "[aeiou]+", r"(a|ab)(c|bcd)(d*)", r"\bfoo\b",
    "^a", "a$", "(?<=b)c", "x*", "", "é+", "[à-ÿ]+", r"\d+", "(?:ab)+", "(a)|(b)", r"ü(\w)",
    "a|ab", r"\s", "ab(?=c)", "(?i:a)b", "日本", "(?P<w>本)(?P<x>語)?",
]
STR_SUBJECTS = [
    "", "a", "abc", "xxabcx", "abcd bob@example.com", "aaa", "foo bar foo", "ba", "éé aé",
    "日本語abc日本", "ünd über", "a\n", "bc", "ab", "Ab", "abab", "123 ٣٤", "abcd",
]
BYTES_PATTERNS = [
    b"abc", b"a", rb"\w+", rb"(\w+)@(\w+)\.com", rb"(a|ab)(c|bcd)(d*)", b"^a", b"a$",
    b"(?<=b)c", b"x*", b"", rb"\d+", b"a|ab", b"\xe9+", b"[\x80-\xff]+",
]
BYTES_SUBJECTS = [
    b"", b"a", b"abc", b"xxabcx", b"abcd bob@example.com", b"aaa", b"ba", b"\xe9\xe9 a\xe9",
    b"a\n", b"ab", b"abcd", b"123",
]
# pos > endpos is left out: re then still finds an empty match (a quirk), this module gives None.
POSITIONS = [(0, -1), (1, -1), (2, -1), (-3, -1), (100, -1), (0, 0), (0, 1), (0, 3), (1, 3),
             (0, 100), (3, 100), (4, 5)]


def re_call(compiled, mode, subject, pos, endpos):
    if endpos < 0:
        return getattr(compiled, mode)(subject, pos)
    return getattr(compiled, mode)(subject, pos, endpos)


def summary(m):
    if m is None:
        return None
    regs = tuple(m.span(i) for i in range(len(m.groups()) + 1))
    return (regs, m.groups(), m.groupdict(), m.group(), m.pos, m.endpos)


def assert_same_as_re(pattern, flags, subject, make_subject=None):
    expected_re = re.compile(pattern)
    for jit in JIT_CHOICES:
        p = q.compile(pattern, flags, jit=jit)
        target = make_subject(subject) if make_subject else subject
        for mode in MODES:
            for pos, endpos in POSITIONS:
                got = getattr(p, mode)(target, pos, endpos)
                want = re_call(expected_re, mode, subject, pos, endpos)
                assert summary(got) == summary(want), (pattern, subject, mode, pos, endpos, jit)
                if got is not None:
                    assert got.string is target


@pytest.mark.parametrize("pattern", STR_PATTERNS)
def test_str_subjects_agree_with_re(pattern):
    for subject in STR_SUBJECTS:
        assert_same_as_re(pattern, UTF, subject)


def _mmap_of(data):
    if not data:
        return bytearray()  # an empty mmap cannot be created
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped


BUFFER_MAKERS = {
    "bytes": None,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "array": lambda data: array.array("B", data),
    "mmap": _mmap_of,
}


@pytest.mark.parametrize("kind", BUFFER_MAKERS)
@pytest.mark.parametrize("pattern", BYTES_PATTERNS)
def test_bytes_like_subjects_agree_with_re(pattern, kind):
    for subject in BYTES_SUBJECTS:
        assert_same_as_re(pattern, 0, subject, BUFFER_MAKERS[kind])


def test_long_subjects_agree_with_re():
    # Above the size at which the interpreter lock is released around PCRE2. Patterns whose
    # failing search is quadratic in both engines are run in the anchored modes only.
    filler = "word " * 60000
    cases = [
        (r"(\d+)!", filler + "12345!", UTF, MODES),
        (r"ü+x", "ä" * 300000 + "üüx", UTF, MODES),
        (r"o[a-z ]{1,8}(\d)", filler + "7", UTF, MODES),
        (r"[^\d]+(\d)", "é" + filler + "7", UTF, ("match", "fullmatch")),
        (rb"needle(\d)", filler.encode() + b"needle9", 0, MODES),
    ]
    for pattern, subject, flags, modes in cases:
        expected = re.compile(pattern)
        for jit in JIT_CHOICES:
            p = q.compile(pattern, flags, jit=jit)
            for mode in modes:
                for pos, endpos in [(0, -1), (5, -1), (0, len(subject) - 1), (1000, 200000)]:
                    got = getattr(p, mode)(subject, pos, endpos)
                    want = re_call(expected, mode, subject, pos, endpos)
                    assert summary(got) == summary(want), (pattern, mode, pos, endpos, jit)


# ---------------------------------------------------------------------------------------------
# Positions and the first-literal prefilter

def test_match_reports_clamped_positions():
    m = q.compile("abc").match("abc", 0, 10)
    assert (m.pos, m.endpos) == (0, 3)
    m = q.compile("c").search("abc", -5)
    assert (m.pos, m.endpos) == (0, 3)


@pytest.mark.parametrize("pos,endpos", [(0, -1), (0, -7), (0, 10**9), (-10**9, -1)])
def test_negative_endpos_means_the_end(pos, endpos):
    m = q.compile("c$", UTF).search("abc", pos, endpos)
    assert m.span() == (2, 3) and m.endpos == 3


@pytest.mark.parametrize("mode", MODES)
def test_pos_after_endpos_gives_none(mode):
    assert getattr(q.compile(""), mode)("abc", 2, 1) is None


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("subject,pos,endpos", [("a", 1, -1), ("abc", 2, 2), ("", 0, -1)])
def test_empty_range_with_first_literal_gives_none(mode, subject, pos, endpos):
    assert getattr(q.compile("a"), mode)(subject, pos, endpos) is None


@pytest.mark.parametrize("mode", MODES)
def test_empty_range_without_literal_matches_empty(mode):
    assert getattr(q.compile("x*"), mode)("abc", 2, 2).span() == (2, 2)


def test_letter_literal_tested_in_either_case():
    # (?i:a) keeps 'a' as the first code unit, caselessly: an 'A' must still reach PCRE2.
    p = q.compile("(?i:a)b")
    assert p.search("xxAb").span() == (2, 4)
    assert p.match("Ab").span() == (0, 2)
    assert p.fullmatch("ab").span() == (0, 2)
    assert q.compile("ab").search("AB") is None
    assert q.compile("ab").search("xyz") is None


def test_caseless_letters_with_unicode_variants():
    # KELVIN SIGN and LONG S fold to k and s under UTF|UCP.
    assert q.compile("(?i:k)x", UTF).search("\u212ax").span() == (0, 2)
    assert q.compile("(?i:s)", UTF).match("\u017f").span() == (0, 1)


def test_lookbehind_and_anchor_see_text_before_pos():
    assert q.compile("(?<=a)b").search("ab", 1).span() == (1, 2)
    assert q.compile("^b").search("ab", 1) is None
    assert q.compile(r"\bb").search("ab", 1) is None
    assert q.compile("(?<=é)b", UTF).match("éb", 1).span() == (1, 2)


def test_non_ascii_spans_are_code_point_indices():
    subject = "éa" * 5
    m = q.compile("a", UTF).search(subject, 4)
    assert m.span() == (5, 6) and m.pos == 4
    m = q.compile("(é)(a)", UTF).match(subject, 6)
    assert m.regs == ((6, 8), (6, 7), (7, 8))
    # A Latin-1 (one byte per character) str that is not ASCII.
    m = q.compile("ÿ+", UTF).search("aÿÿbÿ", 2, 4)
    assert m.span() == (2, 3)


def test_buffer_change_after_match_keeps_match():
    data = bytearray(b"xxabcx")
    m = q.compile(b"abc").search(data)
    data[2:5] = b"zzz"
    assert m.group() == b"abc" and m.span() == (2, 5) and m.string is data


# ---------------------------------------------------------------------------------------------
# JIT anchoring: fullmatch ends at endpos, anchored attempts never leave their anchor

@pytest.mark.parametrize("jit", JIT_CHOICES)
@pytest.mark.parametrize("pattern,subject,pos,endpos,span", [
    ("a+", "aaaa", 0, 2, (0, 2)),
    ("a|ab", "abc", 0, 2, (0, 2)),
    ("a|ab", "ab", 0, -1, (0, 2)),
    ("ab", "abab", 2, -1, (2, 4)),
    ("(a|ab)(c|bcd)(d*)", "abcd", 0, -1, (0, 4)),
    ("b|bc", "abcd", 1, 3, (1, 3)),
    ("a", "aa", 0, -1, None),
    ("a(?=b)", "ab", 0, -1, None),
    ("x*", "xxy", 0, 2, (0, 2)),
])
def test_fullmatch_ends_exactly_at_endpos(jit, pattern, subject, pos, endpos, span):
    m = q.compile(pattern, jit=jit).fullmatch(subject, pos, endpos)
    assert (m.span() if m else None) == span


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_match_starting_later_is_not_returned(jit):
    p = q.compile(r"\d+", jit=jit)
    assert p.match("X2025-10-08") is None
    assert p.fullmatch("X2025") is None
    assert p.match("X2025", 1).span() == (1, 5)


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_reset_start_in_anchored_modes(jit):
    # \K moves the reported start away from pos; the match is still anchored there.
    p = q.compile(r"a\Kb", jit=jit)
    assert p.match("ab").span() == (1, 2)
    assert p.fullmatch("ab").span() == (1, 2)
    assert p.match("xab") is None


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_failed_anchored_attempt_does_not_scan_forward(jit):
    # From offset 1 on, the pattern backtracks catastrophically until the match limit; an
    # anchored attempt at 0 must fail at once instead.
    p = q.compile(r"(a+|c+)+b", jit=jit)
    subject = "x" + "a" * 40 + "!b"
    assert p.match(subject) is None
    assert p.fullmatch(subject) is None
    assert p.search(subject, 0, -1, q.PCRE2_ANCHORED) is None
    with pytest.raises(q.QuazelErrorMatchlimit):
        p.search(subject)


@pytest.mark.parametrize("jit", JIT_CHOICES)
@pytest.mark.parametrize("mode,pattern,subject,options,span", [
    ("search", "a", "ba", q.PCRE2_ANCHORED, None),
    ("search", "a", "ba", 0, (1, 2)),
    ("search", "a", "ab", ENDANCHORED, None),
    ("search", "a", "aba", ENDANCHORED, (2, 3)),
    ("search", "a|ab", "ab", q.PCRE2_ANCHORED | ENDANCHORED, (0, 2)),
    ("search", "b", "abb", q.PCRE2_ANCHORED, None),
    ("match", "a", "ab", ENDANCHORED, None),
    ("match", "a|ab", "ab", ENDANCHORED, (0, 2)),
    ("fullmatch", "a", "a", q.PCRE2_ANCHORED, (0, 1)),
])
def test_anchoring_options_are_honoured(jit, mode, pattern, subject, options, span):
    m = getattr(q.compile(pattern, jit=jit), mode)(subject, 0, -1, options)
    assert (m.span() if m else None) == span


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_anchored_search_from_pos(jit):
    p = q.compile("b", jit=jit)
    assert p.search("abb", 1, -1, q.PCRE2_ANCHORED).span() == (1, 2)
    assert p.search("abb", 1, 2, q.PCRE2_ANCHORED | ENDANCHORED).span() == (1, 2)
    assert p.search("abb", 1, -1, ENDANCHORED).span() == (2, 3)


def test_anchored_attempts_on_many_threads():
    # The anchored form is compiled lazily; every thread must see one usable copy.
    p = q.compile(r"(\w+)-(\d+)", UTF)
    errors = []
    barrier = threading.Barrier(8)

    def worker(index):
        try:
            barrier.wait()
            for i in range(300):
                subject = f"w{index}-{i}"
                m = p.match(subject)
                assert m.groups() == (f"w{index}", str(i))
                assert p.fullmatch(subject + "x") is None
                assert p.match("!" + subject) is None
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]


# ---------------------------------------------------------------------------------------------
# Options

@pytest.mark.parametrize("value,exc,message", [
    (None, TypeError, None),
    ("1", TypeError, None),
    (1.0, TypeError, None),
    (-1, OverflowError, None),
    (2**32, OverflowError, "options must fit in uint32_t"),
    (2**64 - 1, OverflowError, "options must fit in uint32_t"),
    (2**70, OverflowError, None),
])
@pytest.mark.parametrize("mode", MODES)
def test_bad_options(mode, value, exc, message):
    p = q.compile("a")
    with pytest.raises(exc) as info:
        getattr(p, mode)("a", options=value)
    if message is not None:
        assert str(info.value) == message


def test_options_checked_before_subject():
    with pytest.raises(OverflowError):
        q.compile("a").search(12, options=2**32)


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_option_that_is_not_a_match_option_is_rejected(jit):
    p = q.compile("a(?#bad option)", jit=jit)
    with pytest.raises(q.QuazelErrorBadoption) as info:
        p.search("a", options=NOT_A_MATCH_OPTION)
    assert info.value.args[0] == "match"
    assert info.value.code == q.PCRE2_ERROR_BADOPTION


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_match_options_pass_through(jit):
    p = q.compile("^a|x*", jit=jit)
    assert p.search("ab", options=q.PCRE2_NOTBOL).span() == (0, 0)
    assert p.search("ab", options=q.PCRE2_NOTBOL | q.PCRE2_NOTEMPTY) is None
    assert q.compile("a", jit=jit).search("a", options=NO_JIT).span() == (0, 1)
    # A caller's PCRE2_NO_UTF_CHECK is dropped: a partial bytes range is still checked.
    pb = q.compile(b".", UTF, jit=jit)
    with pytest.raises(q.QuazelErrorBadutfoffset):
        pb.search("é".encode(), 1, options=0x40000000)


def test_partial_match_runs_on_the_interpreter_and_leaves_the_shared_pattern_on_jit(run_python):
    run_python("""
        import quazel_ext_c as q
        p = q.compile("abc")
        jit = p.jit
        for options in (q.PCRE2_PARTIAL_HARD, q.PCRE2_PARTIAL_SOFT):
            for call in (lambda: p.search("xab", options=options),
                         lambda: list(p.finditer("xab", 0, -1, options)),
                         lambda: p.findall("xab", options=options)):
                try:
                    call()
                except q.QuazelErrorPartial as exc:
                    assert exc.args[0] == "match", exc.args
                else:
                    raise AssertionError("partial match not reported")
            assert p.search("xyz", options=options) is None
        assert (p.jit, q.compile("abc").jit) == (jit, jit)
        assert p.search("xabc").span() == (1, 4)
    """)


# ---------------------------------------------------------------------------------------------
# Subjects

@pytest.mark.parametrize("subject", [12, None, 1.5, ["a"], object()])
@pytest.mark.parametrize("mode", MODES)
def test_unsupported_subject_type(mode, subject):
    with pytest.raises(TypeError) as info:
        getattr(q.compile("a"), mode)(subject)
    assert str(info.value) == "expected str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)"


@pytest.mark.parametrize("pattern,subject,message", [
    ("a", b"a", "cannot use a string pattern on a bytes-like object"),
    ("a", bytearray(b"a"), "cannot use a string pattern on a bytes-like object"),
    (b"a", "a", "cannot use a bytes pattern on a string-like object"),
    (b"a", array.array("i", [1]), "subject buffer must be a contiguous sequence of single-byte items"),
    (b"a", memoryview(b"abcd")[::2], "subject buffer must be a contiguous sequence of single-byte items"),
])
def test_incompatible_subjects(pattern, subject, message):
    with pytest.raises(TypeError) as info:
        q.compile(pattern).search(subject)
    assert str(info.value) == message


def test_invalid_utf8_bytes_with_utf_pattern():
    with pytest.raises(q.QuazelError) as info:
        q.compile(b"a", UTF).search(b"a\xff")
    assert str(info.value) == "bytes subject must be valid UTF-8 when pattern uses the UTF flag"


@pytest.mark.parametrize("jit", JIT_CHOICES)
@pytest.mark.parametrize("mode", MODES)
def test_bytes_pos_inside_multibyte_character(jit, mode):
    p = q.compile(rb"\w", UTF, jit=jit)
    subject = "é!".encode()
    with pytest.raises(q.QuazelErrorBadutfoffset) as info:
        getattr(p, mode)(subject, 1)
    assert info.value.args[0] == "match"
    assert info.value.code == q.PCRE2_ERROR_BADUTFOFFSET


@pytest.mark.parametrize("jit", JIT_CHOICES)
def test_bytes_with_utf_pattern_whole_and_partial(jit):
    p = q.compile(rb"\w+", UTF, jit=jit)
    data = "xé日y".encode()
    assert p.search(data).span() == (0, len(data))
    assert p.search(data, 1).span() == (1, len(data))
    assert p.match(data, 3, 6).span() == (3, 6)
    with pytest.raises(q.QuazelError):
        p.search(data, 0, 2)  # cut inside é


def test_lone_surrogate_str_subject():
    with pytest.raises(UnicodeEncodeError):
        q.compile("a", UTF).search("a\ud800")


def test_str_subclass_and_bytes_subclass():
    class S(str):
        pass

    class B(bytes):
        pass

    s = S("xéa")
    m = q.compile("a", UTF).search(s)
    assert m.span() == (2, 3) and m.string is s
    b = B(b"xa")
    m = q.compile(b"a").search(b)
    assert m.span() == (1, 2) and m.string is b


# ---------------------------------------------------------------------------------------------
# Argument forms, owners, fast methods

def test_keyword_arguments():
    p = q.compile("b")
    assert p.search(subject="abcb", pos=2, endpos=4).span() == (3, 4)
    assert p.match("ab", pos=1).span() == (1, 2)
    with pytest.raises(TypeError):
        p.search("a", string="a")
    with pytest.raises(TypeError):
        p.search()
    with pytest.raises(TypeError):
        p.search("a", "0")


class Index:
    def __init__(self, value=1):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("args,span", [
    (("ab", 1), (1, 2)),
    (("ab", True), (1, 2)),
    (("ab", Index()), (1, 2)),
    (("ab", 0, Index()), None),
    (("abab", 0, 2**62), (1, 2)),
    (("abab", -(2**62), -(2**62)), (1, 2)),
])
def test_positional_forms(args, span):
    m = q.compile("b").search(*args)
    assert (m.span() if m else None) == span


@pytest.mark.parametrize("args,exc", [
    (("ab", 2**70), OverflowError),
    (("ab", 0, -(2**70)), OverflowError),
    (("ab", 1.0), TypeError),
    (("ab", None), TypeError),
    (("ab", 0, -1, 0, None, 1), TypeError),
])
def test_positional_errors(args, exc):
    with pytest.raises(exc):
        q.compile("b").search(*args)


@pytest.mark.parametrize("mode", MODES)
def test_owner_becomes_re(mode):
    p = q.compile("a")
    owner = object()
    assert getattr(p, mode)("a", owner=owner).re is owner
    assert getattr(p, mode)("a", 0, -1, 0, None).re is p
    assert getattr(p, mode)("a").re is p


# ---------------------------------------------------------------------------------------------
# The vectorcall parser of match, search, fullmatch and finditer against the general one

PARSED_METHODS = MODES + ("finditer",)
_parse_tuple_and_keywords = ctypes.pythonapi.PyArg_ParseTupleAndKeywords
_parse_tuple_and_keywords.restype = ctypes.c_int
_PARSED_KEYWORDS = (ctypes.c_char_p * 6)(b"subject", b"pos", b"endpos", b"options", b"owner",
                                         None)
ABSENT = object()


def reference_parse(args, kwargs):
    """What PyArg_ParseTupleAndKeywords makes of the call with the methods' format."""
    objects = [ctypes.c_void_p() for _ in range(3)]
    pos, endpos = ctypes.c_ssize_t(0), ctypes.c_ssize_t(-1)
    _parse_tuple_and_keywords(
        ctypes.py_object(tuple(args)), ctypes.py_object(dict(kwargs)), b"O|nnOO",
        _PARSED_KEYWORDS, ctypes.byref(objects[0]), ctypes.byref(pos), ctypes.byref(endpos),
        ctypes.byref(objects[1]), ctypes.byref(objects[2]))
    subject, options, owner = (ABSENT if o.value is None else ctypes.cast(o, ctypes.py_object).value
                               for o in objects)
    return subject, pos.value, endpos.value, options, owner


def outcome(method, call):
    """A comparable summary of one call: its error, or what it found."""
    try:
        result = call()
    except Exception as error:
        return type(error), str(error)
    matches = list(result) if method == "finditer" else [result]
    return [None if m is None else (m.span(), m.pos, m.endpos, m.re) for m in matches]


class FailingIndex:
    def __index__(self):
        raise ValueError("no index")


class IntSubclass(int):
    pass


class StrSubclass(str):
    pass


TOO_MANY = "function takes at most 5 arguments (%d given)"
MISSING = "function missing required argument 'subject' (pos 1)"
BY_NAME_AND_POSITION = "argument for function given by name ('%s') and position (%d)"
UNEXPECTED = "this function got an unexpected keyword argument '%s'"
NOT_AN_INDEX = "'%s' object cannot be interpreted as an integer"
TOO_LARGE = "Python int too large to convert to C ssize_t"
OPTIONS_TOO_LARGE = "options must fit in uint32_t"

# Messages as the varargs build gave them on CPython 3.13; the parser's own wording is also
# checked against PyArg_ParseTupleAndKeywords on the running interpreter.
BAD_CALLS = [
    ((), {}, TypeError, MISSING),
    ((), {"pos": 1}, TypeError, MISSING),
    ((), {"foo": 1}, TypeError, MISSING),
    (("a", 1, 2, 0, None, 6), {}, TypeError, TOO_MANY % 6),
    (("a", 1, 2, 0, None, 6, 7), {}, TypeError, TOO_MANY % 7),
    (("a", 1, 2, 0, None), {"pos": 1}, TypeError, TOO_MANY % 6),
    (("a", 1, 2, 0, None), {"owner": 1}, TypeError, TOO_MANY % 6),
    (("a", 1, 2, 0, None), {"foo": 1}, TypeError, TOO_MANY % 6),
    (("a",), {"subject": "a"}, TypeError, BY_NAME_AND_POSITION % ("subject", 1)),
    (("a", 1), {"pos": 1}, TypeError, BY_NAME_AND_POSITION % ("pos", 2)),
    (("a", 1, 2), {"endpos": 3}, TypeError, BY_NAME_AND_POSITION % ("endpos", 3)),
    (("a", 1, 2, 0), {"options": 0}, TypeError, BY_NAME_AND_POSITION % ("options", 4)),
    (("a",), {"string": "a"}, TypeError, UNEXPECTED % "string"),
    (("a",), {"foo": 1, "bar": 2}, TypeError, UNEXPECTED % "foo"),
    ((), {"subject": "a", "foo": 1}, TypeError, UNEXPECTED % "foo"),
    ((), {"subject": "a", "options": 2**32, "foo": 1}, TypeError, UNEXPECTED % "foo"),
    (("a",), {StrSubclass("zz"): 1}, TypeError, UNEXPECTED % "zz"),
    (("a",), {"Pos": 1}, TypeError, UNEXPECTED % "Pos" + ". Did you mean 'pos'?"),
    (("a",), {"pos": 1, "poss": 2}, TypeError, UNEXPECTED % "poss" + ". Did you mean 'pos'?"),
    (("a", "0"), {}, TypeError, NOT_AN_INDEX % "str"),
    (("a", 1.0), {}, TypeError, NOT_AN_INDEX % "float"),
    (("a", None), {}, TypeError, NOT_AN_INDEX % "NoneType"),
    (("a", 0, 1.5), {}, TypeError, NOT_AN_INDEX % "float"),
    (("a",), {"pos": 1.0}, TypeError, NOT_AN_INDEX % "float"),
    (("a",), {"endpos": "x"}, TypeError, NOT_AN_INDEX % "str"),
    (("a", 1.0), {"foo": 1}, TypeError, NOT_AN_INDEX % "float"),
    (("a",), {"foo": 1, "pos": 1.0}, TypeError, NOT_AN_INDEX % "float"),
    (("a", 1.0), {"pos": 1}, TypeError, NOT_AN_INDEX % "float"),
    (("a", 1.0), {"options": 2**32}, TypeError, NOT_AN_INDEX % "float"),
    (("a", 2**70), {}, OverflowError, TOO_LARGE),
    (("a", 0, -(2**70)), {}, OverflowError, TOO_LARGE),
    (("a",), {"pos": 2**70}, OverflowError, TOO_LARGE),
    (("a",), {"endpos": -(2**70)}, OverflowError, TOO_LARGE),
    (("a", FailingIndex()), {}, ValueError, "no index"),
    (("a",), {"endpos": FailingIndex()}, ValueError, "no index"),
    # Parsed, then refused by the options rule.
    (("a",), {"options": None}, TypeError, NOT_AN_INDEX % "NoneType"),
    (("a",), {"options": 1.0}, TypeError, NOT_AN_INDEX % "float"),
    (("a", 0, -1, "1"), {}, TypeError, NOT_AN_INDEX % "str"),
    (("a",), {"options": -1}, OverflowError, "can't convert negative int to unsigned"),
    (("a",), {"options": 2**32}, OverflowError, OPTIONS_TOO_LARGE),
    (("a", 0, -1, 2**64 - 1), {}, OverflowError, OPTIONS_TOO_LARGE),
    (("a",), {"options": 2**70}, OverflowError, "int too big to convert"),
    ((12,), {"options": 2**32}, OverflowError, OPTIONS_TOO_LARGE),
]


@pytest.mark.parametrize("method", PARSED_METHODS)
@pytest.mark.parametrize("args,kwargs,exc,message", BAD_CALLS)
def test_bad_calls_fail_as_the_argument_parser_does(method, args, kwargs, exc, message):
    got = outcome(method, lambda: getattr(q.compile("a"), method)(*args, **kwargs))
    try:
        reference_parse(args, kwargs)
    except Exception as error:
        assert got == (type(error), str(error))
        if sys.version_info[:2] != (3, 13):
            return  # the parser's wording is the interpreter's own
    assert got == (exc, message)


GOOD_CALLS = [
    (("xab",), {}),
    (("xab", 1), {}),
    (("xab", 1, 3), {}),
    (("xab", 1, 3, 0), {}),
    (("xab", 1, 3, 0, None), {}),
    (("xab", 1, 3, 0, "owner"), {}),
    ((), {"subject": "xab"}),
    ((), {"subject": "xab", "pos": 1}),
    (("xab",), {"endpos": 2}),
    (("xab",), {"owner": "owner", "pos": 1}),
    (("xab",), {"options": 0, "endpos": 3, "pos": 1, "owner": None}),
    ((), {"owner": "owner", "options": 0, "endpos": 3, "pos": 1, "subject": "xab"}),
    (("xab", 0, -1, 0), {"owner": "owner"}),
    (("xab", True), {}),
    (("xab", IntSubclass(1)), {}),
    (("xab", Index(1), Index(3)), {}),
    (("xab",), {"pos": Index(1), "endpos": IntSubclass(3)}),
    (("xab", 0, -1), {"options": Index(0)}),
    (("xab",), {StrSubclass("pos"): 1}),
    ((), {StrSubclass("subject"): "xab", "endpos": 2}),
    (("xab", -5, 100), {}),
    (("xab", 2**62, -(2**62)), {}),
    (("xab", -(2**63), 2**63 - 1), {}),
]


@pytest.mark.parametrize("method", PARSED_METHODS)
@pytest.mark.parametrize("args,kwargs", GOOD_CALLS)
def test_good_calls_bind_as_the_argument_parser_does(method, args, kwargs):
    p = q.compile("(a)?b")
    subject, pos, endpos, options, owner = reference_parse(args, kwargs)
    explicit = (subject, pos, endpos, 0 if options is ABSENT else options,
                None if owner is ABSENT else owner)
    bound = getattr(p, method)
    expected = outcome(method, lambda: bound(*explicit))
    assert outcome(method, lambda: bound(*args, **kwargs)) == expected
    unbound = getattr(q.Pattern, method)
    assert outcome(method, lambda: unbound(p, *args, **kwargs)) == expected


@pytest.mark.parametrize("method", PARSED_METHODS)
def test_calls_refused_before_the_method(method):
    p = q.compile("a")
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        getattr(p, method)("a", **{1: 2})
    with pytest.raises(TypeError, match=rf"^unbound method Pattern\.{method}\(\) needs an"):
        getattr(q.Pattern, method)()
    with pytest.raises(TypeError, match=rf"^descriptor '{method}' for 'quazel\.Pattern'"):
        getattr(q.Pattern, method)(1, "a")


@pytest.mark.parametrize("mode", MODES)
def test_fast_methods(mode):
    p = q.compile("(a)(b)?")
    fast = getattr(p, f"_{mode}_fast")
    owner = object()
    m = fast("ab", owner)
    assert m.re is owner and m.span() == (0, 2) and (m.pos, m.endpos) == (0, 2)
    assert fast("ab", None).re is p
    found = fast("xab", None)
    assert (found.span() if found else None) == ((1, 3) if mode == "search" else None)
    assert fast("x", None) is None


@pytest.mark.parametrize("args", [(), ("a",), ("a", None, None), ("a", None, 0, 0)])
@pytest.mark.parametrize("mode", MODES)
def test_fast_methods_argument_count(mode, args):
    name = f"_{mode}_fast"
    with pytest.raises(TypeError) as info:
        getattr(q.compile("a"), name)(*args)
    assert str(info.value) == f"{name}() takes exactly 2 positional arguments ({len(args)} given)"


def test_fast_methods_check_the_subject():
    with pytest.raises(TypeError) as info:
        q.compile("a")._search_fast(3, None)
    assert str(info.value) == "expected str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)"


def test_one_shot_functions():
    assert q.search("b", "abc").span() == (1, 2)
    assert q.match("b", "abc") is None
    assert q.fullmatch("a.c", "abc").span() == (0, 3)
    assert q.search("é", "aé", UTF).span() == (1, 2)
    assert q.match("a", "abc").re is q.compile("a")


# ---------------------------------------------------------------------------------------------
# Threads

def test_many_threads_share_one_pattern():
    p = q.compile(r"(\w+)@(\w+)\.com", UTF)
    long_tail = "ü" * 300000 + " bob@example.com"
    cases = [
        ("search", "mail bob@example.com now", (5, 20)),
        ("search", long_tail, (300001, 300016)),
        ("match", "bob@example.com", (0, 15)),
        ("match", "x bob@example.com", None),
        ("fullmatch", "bob@example.com", (0, 15)),
        ("fullmatch", "bob@example.comx", None),
    ]
    errors = []
    rounds = int(os.environ.get("QUAZEL_STRESS_ROUNDS", "40"))

    def worker(offset):
        try:
            for i in range(rounds):
                mode, subject, span = cases[(offset + i) % len(cases)]
                m = getattr(p, mode)(subject)
                assert (m.span() if m else None) == span, (mode, span)
                if m is not None:
                    assert m.groups() == ("bob", "example")
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
