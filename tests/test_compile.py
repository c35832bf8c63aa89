"""Compiling patterns: the Pattern object, effective flags, named groups, errors, and the
module functions compile, configure, get_library_version and get_allocator."""
import re
import sys
import types
import weakref

import pytest

import quazel_ext_c as q
import pcre2_ref
from pcre2_ref import error_message

CASELESS = 0x8
DOTALL = 0x20
DUPNAMES = 0x40
EXTENDED = 0x80
MULTILINE = 0x400
NO_AUTO_CAPTURE = 0x2000
NO_START_OPTIMIZE = 0x10000
UNGREEDY = 0x40000
UTF = 0x80000
NEVER_BACKSLASH_C = 0x00100000
EXTENDED_MORE = 0x01000000
NO_UTF_CHECK = 0x40000000
ANCHORED = 0x80000000


def search_supported():
    try:
        q.compile("a").search("a")
    except NotImplementedError:
        return False
    return True


# ---------------------------------------------------------------------------------------------
# Attributes


def test_str_pattern_attributes():
    p = q.compile("(a)(b)?", 0)
    assert type(p) is q.Pattern
    assert p.pattern == "(a)(b)?"
    assert p.pattern_bytes == b"(a)(b)?"
    assert p.flags == NEVER_BACKSLASH_C
    assert p.capture_count == 2
    assert repr(p) == f"<Pattern pattern='(a)(b)?' flags={NEVER_BACKSLASH_C}>"


def test_bytes_pattern_attributes():
    source = b"x(y)"
    p = q.compile(source)
    assert p.pattern is source
    assert p.pattern_bytes is source
    assert p.flags & NEVER_BACKSLASH_C == 0
    assert p.capture_count == 1
    assert repr(p) == "<Pattern pattern=b'x(y)' flags=0>"


def test_non_ascii_str_pattern_bytes_are_utf8():
    p = q.compile("é+ü", UTF)
    assert p.pattern_bytes == "é+ü".encode()
    assert p.flags & UTF


def test_subclass_patterns_are_kept_as_given():
    class S(str):
        pass

    class B(bytes):
        pass

    s, b = S("ab"), B(b"ab")
    assert q.compile(s).pattern is s
    assert type(q.compile(s).pattern_bytes) is bytes
    pb = q.compile(b)
    assert pb.pattern is b and pb.pattern_bytes is b
    assert pb.flags & NEVER_BACKSLASH_C == 0


# \C matches one code unit, so under UTF it could end a match inside a character: refused
# wherever UTF is on. A bytes pattern without UTF reads a byte as a character and keeps it.
@pytest.mark.parametrize("pattern, flags, refused", [
    (r"a\C", 0, True), (r"a\C", UTF, True), (rb"a\C", UTF, True), (rb"(*UTF)a\C", 0, True),
    (rb"(?i)\C+", UTF | CASELESS, True), (rb"a\C", 0, False), (rb"(?<=\C)a", 0, False),
    (rb"\\C", UTF, False), (rb"\Q\C\E", UTF, False), (rb"(?#\C)a", UTF, False),
    (rb"a\C", UTF | 0x02000000, False),  # PCRE2_LITERAL: the text as it stands
])
def test_backslash_c_is_refused_under_utf(pattern, flags, refused):
    if not refused:
        p = q.compile(pattern, flags)
        assert p.flags & NEVER_BACKSLASH_C == 0
        return
    with pytest.raises(q.QuazelErrorBackslashCCallerDisabled) as info:
        q.compile(pattern, flags)
    assert info.value.args == ("compile", "using \\C is disabled by the application")


def test_backslash_c_without_utf_steps_by_byte_in_every_operation():
    p = q.compile(rb"\C", 0)
    data = "é".encode()
    assert [m.span() for m in p.finditer(data)] == [(0, 1), (1, 2)]
    assert p.findall(data) == [b"\xc3", b"\xa9"]
    assert p.split(data) == [b"", b"", b""]
    assert p.substitute(data, b"-", 0) == (b"--", 2)


@pytest.mark.parametrize("attr, doc", [
    ("pattern", "The original pattern."),
    ("pattern_bytes", "UTF-8 encoded pattern."),
    ("flags", "Compile-time options."),
    ("jit", "Whether the pattern was JIT compiled."),
    ("groupindex", "Mapping of named capture groups."),
    ("capture_count", "Number of capturing groups."),
])
def test_attributes_are_read_only_with_docstrings(attr, doc):
    p = q.compile("a")
    assert getattr(q.Pattern, attr).__doc__ == doc
    with pytest.raises(AttributeError):
        setattr(p, attr, 1)


def test_method_table_order_and_docstrings():
    expected = [
        ("findall", "Return a list of all non-overlapping matches."),
        ("substitute", "Fast substitution using pcre2_substitute."),
        ("finditer", "Return an iterator over successive matches."),
        ("split", "Split the subject by occurrences of the pattern."),
        ("match", "Match the pattern at the start of the subject."),
        ("search", "Search the subject for the pattern."),
        ("fullmatch", "Require the pattern to match the entire subject."),
        ("_findall_fast", None), ("_split_literal_capture_fast", None),
        ("_split_literal_captures_fast", None), ("_substitute_fast", None),
        ("_substitute_python_fast", None), ("_match_fast", None), ("_search_fast", None),
        ("_fullmatch_fast", None), ("_finditer_fast", None), ("_split_fast", None),
    ]
    methods = [(name, d.__doc__) for name, d in vars(q.Pattern).items()
               if isinstance(d, types.MethodDescriptorType)]
    assert methods == expected


def test_type_cannot_be_instantiated_subclassed_or_weakly_referenced():
    assert q.Pattern.__name__ == "Pattern" and q.Pattern.__module__ == "quazel"
    assert q.Pattern.__doc__ == "Compiled PCRE2 pattern."
    with pytest.raises(TypeError):
        q.Pattern()
    with pytest.raises(TypeError):
        type("Sub", (q.Pattern,), {})
    p = q.compile("a")
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(AttributeError):
        p.extra = 1


def test_equality_and_hash_are_identity():
    a = q.compile("a", jit=False)
    b = q.compile("a", jit=True)
    assert a is not b and a != b and a == a
    assert hash(a) == hash(a) and hash(a) != hash(b)


# ---------------------------------------------------------------------------------------------
# Effective flags


@pytest.mark.parametrize("pattern, flags, present, absent", [
    ("(?i)abc", 0, CASELESS, 0),
    ("(?im)x", 0, CASELESS | MULTILINE, 0),
    ("(?i:x)", 0, 0, CASELESS),
    ("(?i)(?-i)x", 0, 0, CASELESS),
    ("(?i-i)x", 0, 0, CASELESS),
    ("(?x:ab)", 0, 0, EXTENDED),
    ("(?s)(?i:a)", 0, DOTALL, CASELESS),
    ("(?JUnsx)a", 0, DUPNAMES | UNGREEDY | NO_AUTO_CAPTURE | DOTALL | EXTENDED, EXTENDED_MORE),
    ("(?-i)a", CASELESS, 0, CASELESS),
    ("(?s-m)a", MULTILINE, DOTALL, MULTILINE),
    ("(?)(?i)a", 0, CASELESS, 0),
    ("a(?i)b", 0, 0, CASELESS),           # not at the start
    ("(*UTF)(?i)a", 0, UTF, CASELESS),    # a verb first stops the scan
    ("(?'n'a)(?i)b", 0, 0, CASELESS),     # a quote stops the scan
    ("(?i)", 0, CASELESS, 0),
    # A caret resets i, m, n, s and x (and xx) as PCRE2 does, then its own letters apply.
    ("(?i)(?^)a", 0, 0, CASELESS),
    ("(?^)a", CASELESS | MULTILINE | DOTALL | EXTENDED | NO_AUTO_CAPTURE, 0,
     CASELESS | MULTILINE | DOTALL | EXTENDED | NO_AUTO_CAPTURE),
    ("(?^)a", EXTENDED_MORE, 0, EXTENDED_MORE),
    ("(?ms)(?^i)a", 0, CASELESS, MULTILINE | DOTALL),
    ("(?U)(?^)a", 0, UNGREEDY, 0),        # the caret leaves U and J alone
    ("(?^J)(?<n>a)|(?<n>b)", 0, DUPNAMES, 0),
    ("(?i)(?^:a)b", 0, CASELESS, 0),      # a scoped caret group changes nothing
    # xx is PCRE2's extended-more mode; a single x or an unset x drops it.
    ("(?xx)a", 0, EXTENDED | EXTENDED_MORE, 0),
    ("(?x)a", EXTENDED_MORE, EXTENDED, EXTENDED_MORE),
    ("(?-x)a", EXTENDED | EXTENDED_MORE, 0, EXTENDED | EXTENDED_MORE),
    ("(?xx)(?-x)a", 0, 0, EXTENDED | EXTENDED_MORE),
])
def test_leading_inline_options(pattern, flags, present, absent):
    p = q.compile(pattern, flags)
    assert p.flags & present == present
    assert p.flags & absent == 0


@pytest.mark.parametrize("make", [str, str.encode], ids=["str", "bytes"])
def test_literal_patterns_have_no_inline_options(make):
    # A literal pattern's text is matched as it stands: its (?i) is no option group, and a str
    # pattern compiles although PCRE2 refuses PCRE2_NEVER_BACKSLASH_C next to PCRE2_LITERAL.
    p = q.compile(make("(?i)a.c"), q.PCRE2_LITERAL)
    assert p.flags & CASELESS == 0
    assert p.flags & q.PCRE2_LITERAL
    if search_supported():
        assert p.search(make("x(?i)a.c")).span() == (1, 8)
        assert p.search(make("(?i)A.c")) is None
        assert p.search(make("abc")) is None
        assert q.compile(make("a(?i)"), q.PCRE2_LITERAL).search(make("xa(?i)")).span() == (1, 6)


def test_requested_flags_are_kept():
    p = q.compile("a", CASELESS | MULTILINE | UTF)
    assert p.flags == CASELESS | MULTILINE | UTF | NEVER_BACKSLASH_C


def test_leading_options_apply_to_bytes_patterns():
    assert q.compile(b"(?i)a").flags == CASELESS


def test_bytes_utf_pattern_is_validated_despite_no_utf_check():
    with pytest.raises(q.QuazelError) as info:
        q.compile(b"a\xff", UTF | NO_UTF_CHECK)
    assert info.value.code < 0 and info.value.args[0] == "compile"
    p = q.compile("é".encode(), UTF | NO_UTF_CHECK)
    assert p.flags & (UTF | NO_UTF_CHECK) == UTF | NO_UTF_CHECK


def test_str_pattern_keeps_no_utf_check():
    assert q.compile("é", UTF | NO_UTF_CHECK).flags & NO_UTF_CHECK


def test_no_start_optimize_shows_only_when_requested():
    # On this library the start-optimisation probe may switch the workaround on; either way
    # the flags reflect only the caller's request.
    assert q.compile("a", jit=True).flags & NO_START_OPTIMIZE == 0
    assert q.compile("a", NO_START_OPTIMIZE, jit=True).flags & NO_START_OPTIMIZE


# ---------------------------------------------------------------------------------------------
# First literal (observable only through matching)

# A pattern whose first code unit is caseless (scoped, or after a verb) must not reject a
# subject for lack of that exact byte.
FIRST_LITERAL_CASES = [
    ("(?i:a)b", "xAb", (1, 3)),
    ("(?i:é)x", "Éx", (0, 2)),
    ("(*UTF)(?i)ab", "AB", (0, 2)),
    ("(?i)(?^)a", "A", None),
    ("(?i)(?^)a", "Aa", (1, 2)),
    ("(?i)(?^i)a", "A", (0, 1)),
    ("(?i)a", "A", (0, 1)),
    ("a(?i)b", "aB", (0, 2)),
    ("a(?i)b", "AB", None),
    ("(?i)1x", "1X", (0, 2)),
    ("abc", "xxabc", (2, 5)),
    ("abc", "ABC", None),
    ("a|(?i)a", "xA", (1, 2)),           # PCRE2 reports 'A' as the first code unit here
    ("a|(?i)a", "xa", (1, 2)),
    ("(?=(?i:a))", "xA", (1, 1)),
    # non-ASCII text, whose first literal is looked for in the str itself
    ("abc", "ééabc", (2, 5)),
    ("abc", "日本ab", None),
    ("a(?i)b", "日aB", (1, 3)),
    ("(?i)1x", "é1X", (1, 3)),
    ("x\\w", "ééxa", (2, 4)),
    ("x\\w", "éé\U0001d518X", None),
]


@pytest.mark.parametrize("pattern, subject, span", FIRST_LITERAL_CASES)
def test_first_literal_prefilter(pattern, subject, span):
    if not search_supported():
        pytest.skip("search is not available in this build")
    m = q.compile(pattern, UTF).search(subject)
    assert (m.span() if m else None) == span


# ---------------------------------------------------------------------------------------------
# Named groups

GROUP_PATTERNS = [
    "a", "(a)(b)(c)", "(?P<x>a)", "(?P<b>x)(?P<a>y)", "(?:a)(?P<n1>b)(c)(?P<n_2>d)",
    "(?P<z>a)|(?P<y>b)|(?P<x>c)", "((?P<inner>a)(b))", "(?P<late>a)" * 1 + "(b)" * 3 + "(?P<l2>c)",
]


@pytest.mark.parametrize("pattern", GROUP_PATTERNS)
def test_groupindex_and_capture_count_agree_with_re(pattern):
    p = q.compile(pattern)
    expected = re.compile(pattern)
    assert p.capture_count == expected.groups
    assert list(p.groupindex.items()) == list(expected.groupindex.items())


def test_groupindex_is_ascending_read_only_proxy():
    p = q.compile("(?<b>x)(?<a>y)")
    gi = p.groupindex
    assert isinstance(gi, types.MappingProxyType)
    assert list(gi.items()) == [("b", 1), ("a", 2)]
    with pytest.raises(TypeError):
        gi["c"] = 3
    assert p.groupindex is not gi and p.groupindex == gi


@pytest.mark.parametrize("pattern, flags", [
    ("(?J)(?<n>a)|(?<n>b)", 0),
    ("(?<n>a)|(?<n>b)", DUPNAMES),
    ("(?|(?<n>a)|(?<n>b))(?<m>c)", 0),
])
def test_duplicate_names_map_to_lowest_group(pattern, flags):
    p = q.compile(pattern, flags)
    assert p.groupindex["n"] == 1


def test_groupindex_empty_without_names():
    assert dict(q.compile("(a)(b)").groupindex) == {}


def test_many_named_groups():
    pattern = "".join(f"(?<g{i}>x)" for i in range(300))
    p = q.compile(pattern)
    assert list(p.groupindex.items()) == [(f"g{i}", i + 1) for i in range(300)]
    assert p.capture_count == 300


# ---------------------------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize("pattern, cls, code, offset", [
    ("(", "QuazelErrorMissingClosingParenthesis", 114, 1),
    ("a)", "QuazelErrorUnmatchedClosingParenthesis", 122, 1),
    ("[a", "QuazelErrorMissingSquareBracket", 106, 2),
    ("a{2,1}", "QuazelErrorQuantifierOutOfOrder", 104, 5),
    ("(?<n>a)(?<n>b)", "QuazelErrorDuplicateSubpatternName", 143, 12),
    ("\\", "QuazelErrorEndBackslash", 101, 1),
    ("(?^-i)a", "QuazelErrorInvalidHyphenInOptions", 194, 3),
    (b"abc(", "QuazelErrorMissingClosingParenthesis", 114, 4),
])
def test_compile_errors_raise_per_code_class(pattern, cls, code, offset):
    with pytest.raises(q.QuazelError) as info:
        q.compile(pattern)
    err = info.value
    assert type(err) is getattr(q, cls)
    assert err.code == code
    # Releases differ by one on some offsets (10.47 points after the offending character): the
    # offset is the linked library's own.
    if isinstance(pattern, bytes):
        reference = pcre2_ref.compile_error(pattern)
    else:
        reference = pcre2_ref.compile_error(pattern.encode(), NEVER_BACKSLASH_C)
    assert (err.code, err.offset) == reference
    assert abs(err.offset - offset) <= 1
    assert err.args == ("compile", error_message(code))


def test_compile_error_offset_counts_bytes():
    with pytest.raises(q.QuazelErrorMissingClosingParenthesis) as info:
        q.compile("éé(", UTF)
    assert info.value.offset == 5


@pytest.mark.parametrize("pattern", [123, None, bytearray(b"a"), memoryview(b"a"), ["a"]])
def test_pattern_must_be_str_or_bytes(pattern):
    with pytest.raises(TypeError, match=r"^expected str or bytes$"):
        q.compile(pattern)


def test_lone_surrogate_pattern_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        q.compile("a\ud800")


# ---------------------------------------------------------------------------------------------
# compile: arguments


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("flags, expected", [
    (0, 0), (CASELESS, CASELESS), (True, 1 << 0), (Index(DOTALL), DOTALL),
])
def test_flags_accept_integers(flags, expected):
    # bit 0 (PCRE2_ALLOW_EMPTY_CLASS) changes nothing else
    assert q.compile("a", flags).flags & ~NEVER_BACKSLASH_C == expected


@pytest.mark.parametrize("flags", [2**32, 2**64 - 1, 2**40 + 1])
def test_flags_above_uint32_raise_our_overflow(flags):
    with pytest.raises(OverflowError, match=r"^flags must fit in uint32_t$"):
        q.compile("a", flags)


@pytest.mark.parametrize("flags", [-1, 2**64, -(2**70)])
def test_flags_out_of_c_range_raise_interpreter_overflow(flags):
    with pytest.raises(OverflowError) as info:
        q.compile("a", flags)
    assert "uint32_t" not in str(info.value)


@pytest.mark.parametrize("flags", [None, 1.5, "1"])
def test_flags_must_be_integers(flags):
    with pytest.raises(TypeError):
        q.compile("a", flags)


def test_compile_argument_parsing():
    with pytest.raises(TypeError):
        q.compile()
    with pytest.raises(TypeError):
        q.compile("a", 0, True)          # jit is keyword-only
    with pytest.raises(TypeError):
        q.compile("a", nonsense=1)
    assert q.compile(pattern="a", flags=CASELESS).flags & CASELESS


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_jit_truth_test_failure_propagates():
    with pytest.raises(ZeroDivisionError):
        q.compile("a", jit=BadBool())
    with pytest.raises(ZeroDivisionError):
        q.configure(jit=BadBool())


@pytest.mark.parametrize("jit, expected", [(True, True), (1, True), ("yes", True),
                                           (False, False), (0, False), ("", False)])
def test_jit_argument_truth_value(jit, expected):
    assert q.compile("a", jit=jit).jit is expected


def test_failed_compiles_release_the_pattern():
    source = bytes(b"unbalanced(")        # a bytes pattern is shared, so its count shows leaks
    base = sys.getrefcount(source)
    for _ in range(100):
        with pytest.raises(q.QuazelErrorMissingClosingParenthesis):
            q.compile(source)
    assert sys.getrefcount(source) == base


# ---------------------------------------------------------------------------------------------
# configure and the other module functions


@pytest.fixture
def restore_jit_default():
    saved = q.configure()
    yield
    q.configure(jit=saved)


def test_configure_switches_the_jit_default(restore_jit_default):
    assert q.configure() is True
    assert q.configure(jit=False) is False
    assert q.configure() is False
    assert q.configure(jit=None) is False
    assert q.compile("default-off").jit is False
    assert q.compile("default-off", jit=True).jit is True
    assert q.configure(True) is True         # positional
    assert q.compile("default-on").jit is True
    assert q.configure(jit=0) is False
    assert q.configure(jit="x") is True


def test_configure_rejects_extra_arguments():
    with pytest.raises(TypeError):
        q.configure(True, False)
    with pytest.raises(TypeError):
        q.configure(other=True)


def test_library_version():
    version = q.get_library_version()
    assert version == q.PCRE2_VERSION
    assert re.match(r"^\d+\.\d+", version)


def test_allocator_name():
    assert q.get_allocator() in {"pymem", "malloc", "jemalloc", "tcmalloc"}


def test_probe_accessors_are_ints():
    assert q._jit_anchor_fixup_needed() in (0, 1)
    assert q._jit_start_optimize_broken() in (0, 1)
