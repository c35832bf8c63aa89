"""re syntax through the package: the translation into PCRE2 syntax against re itself.

Each table row runs through re and quazel side by side (every matching operation, or the
compile error with its message and position); rows are the places where PCRE2 reads the same
text differently from re. QUAZEL_STRESS=1 adds the full case-folding scan and a random
pattern comparison.
"""
import os
import random
import re
import warnings

import pytest

import quazel
import quazel_ext_c
from quazel import _translate

STRESS = bool(os.environ.get("QUAZEL_STRESS"))


def outcome(module, pattern, subject, flags=0, pos=None):
    """Everything observable about pattern on subject, or the exception raised."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p = module.compile(pattern, flags)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return ("compile error", type(exc).__name__ if not isinstance(exc, re.error) else
                "error", getattr(exc, "msg", str(exc)), getattr(exc, "pos", None))
    views = []
    args = () if pos is None else pos
    for name in ("search", "match", "fullmatch"):
        m = getattr(p, name)(subject, *args)
        views.append(None if m is None else
                     (m.span(), m.groups(), m.groupdict(), m.lastindex, m.lastgroup,
                      [m.span(i) for i in range(p.groups + 1)]))
    views.append(p.findall(subject, *args))
    views.append([m.span() for m in p.finditer(subject, *args)])
    if pos is None:
        template = "<\\g<0>>" if isinstance(subject, str) else b"<\\g<0>>"
        views.append(p.split(subject))
        views.append(p.subn(template, subject))
    views.append((int(p.flags), p.groups, dict(p.groupindex)))
    return views


def assert_same(pattern, subjects, flags=0):
    for subject in subjects:
        expected = outcome(re, pattern, subject, flags)
        assert expected[0] != "compile error", expected
        assert outcome(quazel, pattern, subject, flags) == expected, (pattern, subject)


# (pattern, flags, subjects): patterns that re and PCRE2 spell differently.
SPELLING_CASES = [
    # Octal escapes against group references: re takes at most two digits for a group.
    ("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\119", 0, ["abcdefghijklk9", "abcdefghijkl\t"]),
    ("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", 0, ["abcdefghijj", "abcdefghij\x08"]),
    ("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\108", 0, ["abcdefghijj8"]),
    ("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\101", 0, ["abcdefghijA", "abcdefghijj1"]),
    (r"\0 \01 \012 \0123 \123 \1234", 0, ["\x00 \x01 \n \n3 S S4"]),
    (r"[\0][\1][\12][\123][\0123]", 0, ["\x00\x01\nSS", "\x00\x01\nS\n", "\x00\x01\nS3"]),
    (r"(a)\1\1", 0, ["aaa", "aa"]),
    (r"\x41\x4a\u00e9\U0001f600\N{EM DASH}", 0, ["AJé\U0001f600\u2014"]),
    (r"[\x41-\x5a\N{DIGIT ONE}]+", 0, ["AZ1a"]),
    (r"\v[\v]\Z", 0, ["\x0b\x0b", "\x0b\x0b\n"]),
    # Repeats: {,n} and {,} are repeats in re, other braces are literal text.
    (r"a{,2}b{,}", 0, ["aaabbb", "b"]),
    (r"a{ x{1,a} {1 {} {,x} a{2, 3}", 0, ["a{ x{1,a} {1 {} {,x} a{2, 3}"]),
    # Verbose mode: re's whitespace, comments that a backslash keeps going, escapes.
    ("a b  # c \\\n d\ne", re.X, ["abe", "ab d\ne"]),
    ("(?x) a {2} \\  [ ] \\# # [", 0, ["aa  #", "aa # "]),
    ("\u2028a\x85", re.X, ["\u2028a\x85", "a"]),
    (r"a(?#x\)b)c", 0, ["ac"]),
    (" (?x) a", re.X, ["a"]),
    ("(?#c)(?i)a", 0, ["A"]),
    ("#x\n(?x)#y\na", re.X, ["a"]),
    # \s and \S are str.isspace(), also inside a set.
    (r"[^\S]+|[\S]", 0, ["a\x1c\x1fb\x85\u2028c"]),
    (r"[^\S\d]+", 0, ["a\x1c1b"]),
    # \B does not match in an empty string before Python 3.14.
    (r"\B", 0, ["", "a", "ab", "a b"]),
    (r"\B", re.A, ["", "ab"]),
    (rb"\B", 0, [b"", b"ab"]),
    # A [ inside a set is a character, never a POSIX class.
    (r"[[:alpha:]]+", 0, [":alpha:]", "abc"]),
    # re's case-insensitive equivalences beyond Unicode simple folding.
    (r"i", re.I, ["İ", "ı", "I"]),
    (r"[İ]|ΐ|ΰ", re.I, ["i", "I", "ı", "\u1fd3", "\u1fe3"]),
    (r"\ufb05|[19\ufb06]", re.I, ["\ufb06", "\ufb05"]),
    (r"[^i]", re.I, ["ı", "İ", "j"]),
    (r"[h-j]+|[\ufb04-\ufb05]", re.I, ["ıİ", "\ufb06"]),
    (r"[^h-j]", re.I, ["ı", "İ", "k"]),
    # ASCII and IGNORECASE: ASCII letters fold among themselves only.
    (r"k|s", re.A | re.I, ["\u212a", "\u017f", "K", "S"]),
    (r"é", re.A | re.I, ["É", "é"]),
    (r"[a-z]+", re.A | re.I, ["ABſ\u212aK"]),
    (r"[^a-z]+", re.A | re.I, ["ABſ\u212aK"]),
    (r"[Z-a]+", re.A | re.I, ["zZ[_aA"]),
    (r"\x4b\u212a[\u212a]", re.A | re.I, ["k\u212a\u212a", "kkk"]),
    (r"(?i:k)(?-i:k)", re.A, ["\u212ak", "KK", "Kk"]),
    # Scoped ASCII and Unicode.
    (r"\w(?a:\W)\w", 0, ["\xe0\xe0\xe0"]),
    (r"(?a:\w+|\d|\s|\b.|\B.|[\W]|[\S]|[\D])", 0, ["é1\u0663ab x\x1c\xa0"]),
    (r"(?u:\w+|\d|\s|\b.|\B.|[\W]|[\S]|[\D])", re.A, ["é1\u0663ab x\x1c\xa0"]),
    (r"(?a:k)|(?u:é)", re.I, ["\u212a", "É", "K"]),
    (r"(?u:k)|é", re.A | re.I, ["\u212a", "É"]),
    # Possessive repeats of groups keep no capture of a failed attempt.
    (r".(b)*+c|.(b|d){1,}+e", 0, ["xbaac", "xbdaae"]),
    (r"\S(é+?)*+I", re.I, ["xéaaAI"]),
    # Conditions name groups even when the name is also PCRE2 syntax.
    (r"(?P<R>a)?(?(R)b|c)", 0, ["ab", "c"]),
    (r"(?P<R1>a)?(?(R1)b|c)", 0, ["ab", "c"]),
    (r"(?P<DEFINE>a)?(?(DEFINE)b|c)", 0, ["ab", "c"]),
    (r"(?(2)a|b)(x)(y)?", 0, ["bx", "bxy"]),
    # Surrogates never occur in the subjects PCRE2 sees.
    ("a\ud800|[\ud800-\udfff]|[^\ud800]|[b\udc00]", 0, ["a", "b"]),
    (r"[\ud7ff-\ue000]", 0, ["\ud7ff\ue000"]),
]


@pytest.mark.parametrize("pattern,flags,subjects", SPELLING_CASES)
def test_spellings_agree_with_re(pattern, flags, subjects):
    assert_same(pattern, subjects, flags)


@pytest.mark.parametrize("pattern,subject,pos", [
    (r"\B", "ab", (0, 0)), (r"\B", "ab", (1, 1)), (r"\Ba", "ab", (0, 1)),
    (r"(?a:\B)", "ab", (2, 2)), (r"^a|\Z", "ba\n", (1, 3)),
])
def test_spellings_with_pos_endpos(pattern, subject, pos):
    assert outcome(quazel, pattern, subject, 0, pos) == outcome(re, pattern, subject, 0, pos)


@pytest.mark.parametrize("pattern,flags", [
    (rb"\w+\b", 0), (rb"\w+", re.L), (rb"[\xe0-\xff]+", re.L | re.I), (rb"(?L)\xe9", re.I),
    (rb"(?L:\W+)", 0), (rb"(?i)\xc9|\xe9", re.L),
])
def test_locale_bytes_patterns_agree_with_re(pattern, flags):
    # C and UTF-8 locales (the test environment) give no byte above 127 a case or a class.
    assert_same(pattern, [bytes(range(256)), b"\xe9\xc9ab"], flags)


def test_locale_flag_is_reported():
    assert quazel.compile(b"a", quazel.L).flags == re.compile(b"a", re.L).flags
    assert quazel.compile(b"(?L)a").flags == re.compile(b"(?L)a").flags
    assert repr(quazel.compile(b"a", quazel.L)) == "quazel.compile(b'a', quazel.LOCALE)"


def test_locale_flag_refused_in_single_byte_locales(run_python):
    code = """
        import locale, quazel
        locale.setlocale(locale.LC_CTYPE, "C")
        quazel.compile(b"a", quazel.L)
        locale.setlocale = lambda category, value=None: "de_DE.ISO8859-1"
        try:
            quazel.compile(b"b", quazel.L)
        except quazel.error as exc:
            print(exc.msg)
    """
    out = run_python(code).stdout.strip()
    assert out == ("the LOCALE flag is supported only in the C, POSIX and UTF-8 locales "
                   "(LC_CTYPE is 'de_DE.ISO8859-1')")


# PCRE2-only syntax (re rejects all of it) keeps PCRE2's meaning through the translation.
EXTENSION_CASES = [
    (r"\p{Lu}+\P{L}", "abCD1"), (r"(?<y>\d{4})-(?P=y)", "2020-2020"), (r"(?|(a)|(b))\1", "bb"),
    (r"\((?:[^()]|(?R))*\)", "x(a(b)c)"), (r"foo\Kbar", "foobar"), (r"a(*SKIP)(*FAIL)|b", "ab"),
(r"\Q(a+)\E+", "(a+))"), (r"[\Q]\E]", "]"), (r"\x{41}\o{102}", "AB"),
    (r"(?J)(?<n>a)|(?<n>b)", "b"), (r"(?U)a+", "aaa"), (r"(?'q'x)\g{q}\k<q>\g1\g{-1}", "xxxxx"),
    (r"\h+\R", " \t\r\n"), (r"(?<d>\d)(?&d)+", "a12"),
    (r"\e\cA\c[", "\x1b\x01\x1b"), (r"[\h\p{N}]+", " 1\u0663"), (r"(*pla:a)a", "a"),
    (r"(?:(?n)(a)|b)", "a"), (r"\X", "e\u0301"), (r"a\z", "a\n"), (r"(?C1)a", "a"),
    (r'(?C"x)y")a', "a"), (r"(?<=a|bc)d", "bcd"),
]


@pytest.mark.parametrize("pattern,subject", EXTENSION_CASES)
def test_pcre2_only_syntax_keeps_its_meaning(pattern, subject):
    native = quazel_ext_c.compile(pattern, quazel_ext_c.PCRE2_UTF | quazel_ext_c.PCRE2_UCP
                                  | _translate.PCRE2_ALT_CIRCUMFLEX)
    p = quazel.compile(pattern)
    for name in ("search", "match", "fullmatch"):
        got = getattr(p, name)(subject)
        expected = getattr(native, name)(subject)
        assert (got and (got.span(), got.groups())) == \
            (expected and (expected.span(), expected.groups())), name
    assert p.groups == native.capture_count
    assert dict(p.groupindex) == dict(native.groupindex)


# Patterns re rejects: quazel raises quazel.error with re's message and position.
RE_ERRORS = [
    r"(abc\1)", r"(?P<a>(?P=a))", r"((.)\1+)", r"\1", r"(a)\2", r"((((((((((a))))))))))\41",
    r"(a)b(?<=(?(2)b|x))(c)", r"(?<=(a)\1)b", r"(a)(?<=(b)\2)", r"(?(1)a|b)", r"(?(0)a)",
    r"(?(a)b)", r"(?P<a>x)(?(b)y)",
    # PCRE2's other conditions are refused as re refuses them.
    r"()(?(-1)a|b)", r"()(?(+1)a|b)", r"(?(R)a|b)", r"(?(R1)a)", r"(?(R&x)a)", r"(?(DEFINE)a)",
    r"(?(?=a)ab|cd)", r"(?(*pla:a)ab|cd)", r"(?P<n>)(?(<n>)a|b)", r"(?P<n>)(?('n')a|b)",
    r"()(?(1_0)a|b)", r"()(?( 1 )a|b)", "()(?(\u3280)a|b)", "()(?(\xb9)a|b)", r"()(?(1",
    r"()(?(1)a", r"()(?(1)a|b|c)", r"()(?(2)a)", r"(?P<a>)(?(0)a|b)",
    r"\x4", r"\x4g", r"[\x4]", r"\567", r"[\777]", r"[\8]", r"\400", r"\u12", r"\U00110000",
    r"\N{NOT A NAME}", r"\N{LATIN CAPITAL LETTER A WITH MACRON AND GRAVE}", r"\N",
    r"a**", r"a*{2}", r"x{2}{3}", r"\b*", r"^*", r"$+", r"*a", r"(?i)*", "a|*", "(*)",
    "a(?i)", "(?i)a(?x)", "a|(?i)b", "((?i)a)", " (?x) a", r"(?-a:x)",
    r"(?i-i:a)", r"(?-:a)", r"(?z)", r"(?P", r"(?Px)", r"(?<x", r"(?<>a)",
    r"(?P<1>a)", r"(?P<a b>c)", r"(?P<a>a)(?P<a>b)", r"(?P=b)", r"(?P<a>a)(?P=a",
    r"[a-\d]", r"[\d-z]", r"[z-a]", r"[\w-\w]", "(", ")", "a)", "[a", "[]", "a\\", "x{3,2}",
    r"(?#x", r"(?#x\)", r"a{1,3}{2}",
    # PCRE2 reads \x{hhh} only when complete: an incomplete one is not a NUL and a "{".
    r"\x{", r"a\x{4", r"[\x{]", r"\x{zz}", r"(\x{)",
]


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("pattern", RE_ERRORS + [p.encode("latin-1") for p in RE_ERRORS
                                                 if "\\N" not in p and "\\u" not in p
                                                 and "\\U" not in p and p.isascii()])
def test_re_errors_are_reported_as_re_reports_them(pattern):
    with pytest.raises(re.error) as expected:
        re.compile(pattern)
    with pytest.raises(quazel.error) as got:
        quazel.compile(pattern)
    assert (got.value.msg, got.value.pos, got.value.pattern) == \
        (expected.value.msg, expected.value.pos, expected.value.pattern)
    assert str(got.value) == str(expected.value)


# PCRE2-only syntax that fails: re's message would be about the syntax itself ("bad escape
# \p", "nothing to repeat"), so PCRE2's or the translation's stands.
@pytest.mark.parametrize("pattern,native,pos", [
    (r"\p{Foo}", quazel_ext_c.QuazelErrorUnknownUnicodeProperty, None),
    (r"a(*FOO)", quazel_ext_c.QuazelErrorVerbUnknown, None),
    (r"\p{L}(", quazel_ext_c.QuazelErrorMissingClosingParenthesis, 5),
    (r"(?<n>a", quazel_ext_c.QuazelErrorMissingClosingParenthesis, 0),
    (r"[\p{Bad}]", quazel_ext_c.QuazelErrorUnknownUnicodeProperty, None),
])
def test_failing_pcre2_syntax_gets_pcre2_messages(pattern, native, pos):
    with pytest.raises(re.error) as expected:
        re.compile(pattern)
    with pytest.raises(native) as got:
        quazel.compile(pattern)
    assert got.value.msg != expected.value.msg
    # PCRE2's own offsets move between releases; the translation's are re's.
    if pos is not None:
        assert got.value.pos == pos


@pytest.mark.parametrize("pattern,native", [
    ("ab(cd", quazel_ext_c.QuazelErrorMissingClosingParenthesis),
    ("a)", quazel_ext_c.QuazelErrorUnmatchedClosingParenthesis),
    ("[a", quazel_ext_c.QuazelErrorMissingSquareBracket),
    ("a**", quazel_ext_c.QuazelErrorQuantifierInvalid),
    (r"(a)\2", quazel_ext_c.QuazelErrorBadSubpatternReference),
    (r"\q", quazel_ext_c.QuazelErrorUnknownEscape),
])
def test_errors_found_before_pcre2_keep_its_classes(pattern, native):
    with pytest.raises(native) as info:
        quazel.compile(pattern)
    assert isinstance(info.value, quazel.error)


@pytest.mark.parametrize("pattern,flags,exc", [
    (r"(?a)x", re.U, ValueError), (r"(?a)(?u)", 0, ValueError), (rb"(?L)x", re.A, ValueError),
    (r"(?a)\1", re.U, re.error),
    (r"x{4294967296}", 0, OverflowError), (rb"(?u)x", 0, re.error), (r"(?L)x", 0, re.error),
])
def test_flag_clashes_raise_what_re_raises(pattern, flags, exc):
    with pytest.raises(exc) as expected:
        re.compile(pattern, flags)
    with pytest.raises(exc) as got:
        quazel.compile(pattern, flags)
    assert str(got.value) == str(expected.value)


# Valid re patterns PCRE2 cannot run exactly: refused, with the position in the source.
@pytest.mark.parametrize("pattern,flags,message,pos", [
    ("é\\x41 x{70000}", 0, "number too big in {} quantifier", 13),
    ("(?x) a b \\N{EM DASH} c{70000}", 0, "number too big in {} quantifier", 28),
    (b"\xe9\\x41 x{70000}", 0, "number too big in {} quantifier", 13),
    (r"(k)\1", re.A | re.I, "backreferences are not supported with IGNORECASE and ASCII in a "
     "str pattern (PCRE2 would fold non-ASCII letters)", 3),
    (r"(?i)(?P<n>k)(?a:(?P=n))", 0, "backreferences are not supported with IGNORECASE and "
     "ASCII in a str pattern (PCRE2 would fold non-ASCII letters)", 16),
    (r"\C", 0, "bad escape \\C", 0),
])
def test_refusals_point_into_the_source(pattern, flags, message, pos):
    with pytest.raises(quazel.error) as info:
        quazel.compile(pattern, flags)
    assert (info.value.msg, info.value.pos) == (message, pos)


@pytest.mark.parametrize("pattern,flags", [
    (r"(?i)a", 0), (r"(?x) a", 0), (r"(?ms)a", 0), (r"(?a)\w", 0), (r"(?u)a", 0),
    (r"(?i:a)(?-i:b)", 0), (r"(?s)(?i)(?#x)a", 0), (rb"(?i)a", 0), (rb"(?L)a", 0),
    (r"a", re.DEBUG), (r"a", 0x123000), (rb"a", re.I | re.L),
])
def test_pattern_flags_like_re(pattern, flags, capsys):
    expected = re.compile(pattern, flags)
    expected_output = capsys.readouterr().out
    got = quazel.compile(pattern, flags)
    assert got.flags == expected.flags
    assert repr(got) == repr(expected).replace("re.", "quazel.")
    # DEBUG prints re's own dump of the pattern.
    assert capsys.readouterr().out == expected_output


@pytest.mark.parametrize("pattern,message", [
    ("[[a]", "Possible nested set at position 1"),
    ("[a-c--x]", "Possible set difference at position 4"),
    ("[a&&b]", "Possible set intersection at position 2"),
    ("[a||b]", "Possible set union at position 2"),
    ("[a~~b]", "Possible set symmetric difference at position 2"),
    ("[+--]", "Possible set difference at position 2"),
])
def test_future_warnings_like_re(pattern, message):
    with pytest.warns(FutureWarning, match=re.escape(message)) as record:
        quazel.compile(pattern)
    assert record[0].filename == __file__
    quazel.purge()


@pytest.mark.parametrize("call,name", [
    (lambda m: m.sub("a", "b", "aaa", 1), "count"),
    (lambda m: m.subn("a", "b", "aaa", 1), "count"),
    (lambda m: m.split("a", "bab", 1), "maxsplit"),
    (lambda m: m.sub("a", "b", "aA", 0, re.I), "count"),
])
def test_positional_count_and_flags_warn_like_re(call, name):
    for module in (re, quazel):
        with pytest.warns(DeprecationWarning,
                          match="'%s' is passed as positional argument" % name) as record:
            result = call(module)
        assert record[0].filename == __file__
        if module is re:
            expected = result
    assert result == expected


@pytest.mark.parametrize("call", [
    lambda m: m.sub("a", "b", "a", 1, 0, 3), lambda m: m.sub("a", "b", "a", 1, count=1),
    lambda m: m.subn("a", "b", "a", 1, 0, flags=0), lambda m: m.split("a", "a", 1, 0, 2),
])
def test_positional_argument_errors_like_re(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(TypeError) as expected:
            call(re)
        with pytest.raises(TypeError) as got:
            call(quazel)
    assert str(got.value) == str(expected.value)


def test_keyword_count_maxsplit_flags_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quazel.sub("a", "b", "aAa", count=1, flags=re.I) == "bAa"
        assert quazel.subn("a", "b", "aAa", flags=re.I) == ("bbb", 3)
        assert quazel.split("a", "bAb", maxsplit=1, flags=re.I) == ["b", "b"]


def test_pattern_error_alias():
    assert quazel.PatternError is re.error


@pytest.mark.parametrize("get_type", [
    lambda module: module.Pattern,
    lambda module: type(module.compile("a").scanner("a")),
], ids=["Pattern", "scanner"])
@pytest.mark.parametrize("action", [
    lambda tp: tp(),
    lambda tp: setattr(tp, "extra", 1),
    lambda tp: setattr(tp, "search", None),
    lambda tp: delattr(tp, "match"),
], ids=["create", "add", "replace", "delete"])
def test_types_are_sealed_like_re(get_type, action):
    messages = []
    for module in (re, quazel):
        tp = get_type(module)
        with pytest.raises(TypeError) as info:
            action(tp)
        messages.append(str(info.value).replace(f"{tp.__module__}.{tp.__qualname__}", "T"))
    assert messages[1] == messages[0]
    assert quazel.compile("a").scanner("ba").search().span() == (1, 2)


def _token(scanner, token):
    return token, scanner.match.span(), scanner.match.lastindex


# (lexicon, flags, subject): re's lexical Scanner; actions are callables, constants or None.
SCANNER_CASES = [
    ([(r"[a-zA-Z_]\w*", _token), (r"\d+\.\d*", lambda s, t: float(t)),
      (r"\d+", lambda s, t: int(t)), (r"=|\+|-|\*|/", "op"), (r"\s+", None)],
     0, "sum = 3*foo + 312.50 + bar"),
    ([(r"\d+", _token), (r"[a-z]+", _token)], 0, "12ab3c?rest"),
    ([(rb"\d+", _token), (rb"[a-z]+", None)], 0, b"12ab3c?"),
    ([(r"A", _token)], re.I, "aAb"),
    ([(r"a  # a letter", _token), (r"\s+", None)], re.X, "aa a"),
    ([(r"x*", _token)], 0, "xxy"),
    ([(r"x*", _token), (r"y", _token)], 0, "yxx"),
]


@pytest.mark.parametrize("lexicon,flags,subject", SCANNER_CASES)
def test_scanner_like_re(lexicon, flags, subject):
    expected = re.Scanner(lexicon, flags).scan(subject)
    scanner = quazel.Scanner(lexicon, flags)
    assert scanner.scan(subject) == expected
    assert isinstance(scanner.scanner, quazel.Pattern)


def _group_1(scanner, token):
    return token, scanner.match.group(1), scanner.match.span()


# Phrases with groups of their own: their backreferences and group values are the phrase's,
# wherever the phrase stands in the lexicon.
SCANNER_GROUP_CASES = [
    ([(r"\s+", None), (r"\w+", "word"), (r"""(['"]).*?\1""", _group_1)], """a 'b"c' "d" e'"""),
    ([(rb"(a)\1", "AA"), (rb"b", None)], b"aabaab"),
    ([(r"x", "X"), (r"(a)(b)?", _group_1), (r"c", "C")], "abacxx"),
    ([(r"(\d)(?(1)\d|x)", "DD"), (r"(?P<n>[a-z])(?P=n)", "LL"), (r" ", None)], "12 aa 3 bc"),
]


@pytest.mark.parametrize("lexicon,subject", SCANNER_GROUP_CASES)
def test_scanner_phrase_groups_like_re(lexicon, subject):
    assert quazel.Scanner(lexicon).scan(subject) == re.Scanner(lexicon).scan(subject)


def test_scanner_phrases_keep_their_own_groups_and_flags():
    # re numbers every phrase's groups from 1 in one alternation, so they collide with the
    # phrases' own groups, and it ignores a phrase's global flags; here a phrase means what
    # it means alone.
    groups = quazel.Scanner([(r"x", "X"), (r"(a)(b)?", lambda s, t: s.match.groups())])
    assert groups.scan("abax") == ([("a", "b"), ("a", None), "X"], "")
    flags = quazel.Scanner([(r"x", "X"), (r"(?i)d", "D")])
    assert flags.scanner is None
    assert flags.scan("dDx") == (["D", "D", "X"], "")
    names = quazel.Scanner([(r"(?P<q>')", lambda s, t: s.match["q"]), (r"(?P<q>\d)", "N")])
    assert names.scan("'1'") == (["'", "N", "'"], "")


def test_space_ranges_are_str_isspace():
    spaces = [cp for cp in range(0x110000) if chr(cp).isspace()]
    listed = [cp for a, b in _translate._SPACE_RANGES for cp in range(a, b + 1)]
    assert listed == spaces


def folding_candidates(full):
    """Characters whose case-insensitive matches are compared."""
    if full:
        chars = set()
        for cp in range(0x110000):
            ch = chr(cp)
            if "\ud800" <= ch <= "\udfff":
                continue
            forms = {ch.lower(), ch.upper(), ch.casefold(), ch.title(), ch.swapcase()}
            if forms != {ch}:
                chars.add(ch)
                chars.update(f for f in forms if len(f) == 1)
        return sorted(chars)
    from re import _casefix
    chars = set("Ii\u0130\u0131kKsS\u212a\u017f\u00df\u1e9e\u01c4\u01c5\u01c6")
    for low, extra in _casefix._EXTRA_CASES.items():
        for cp in (low,) + extra:
            ch = chr(cp)
            chars.update(f for f in (ch, ch.upper(), ch.lower()) if len(f) == 1)
    return sorted(chars)


@pytest.mark.parametrize("flags", [re.I, re.I | re.A], ids=["unicode", "ascii"])
@pytest.mark.parametrize("in_set", [False, True], ids=["literal", "set"])
def test_case_folding_agrees_with_re(flags, in_set):
    chars = folding_candidates(STRESS)
    text = "".join(chars)
    for ch in chars:
        pattern = re.escape(ch)
        if in_set:
            pattern = "[" + pattern + "]"
        assert quazel.findall(pattern, text, flags) == re.findall(pattern, text, flags), ch


# -- random patterns (QUAZEL_STRESS=1) ------------------------------------------------------

ALPHABET = list("abcAB_ 1\n-éÉıİiIkKsſ.xX\t\x1c") + ["\u212a", "ß", "ǅ", "ǆ"]


class RandomPattern:
    def __init__(self, rng):
        self.rng = rng
        self.groups = 0
        self.names = []

    def literal(self):
        c = self.rng.choice(ALPHABET)
        return re.escape(c) if self.rng.random() < 0.5 else c.replace("\n", "\\n")

    def char_set(self):
        r = self.rng
        items = [r.choice(["a", "Z", "9", "_", "é", "ı", "k", "a-e", "A-Z", "0-9", r"\d", r"\w",
                           r"\s", r"\W", r"\S", r"\n", r"\-", r"\]", r"\x41", r"\101",
                           r"\u00e9", "^", "[", r"\0"]) for _ in range(r.randint(1, 4))]
        return "[" + ("^" if r.random() < 0.3 else "") + "".join(items) + "]"

    def atom(self, depth):
        r = self.rng
        k = r.random()
        if depth > 3 or k < 0.35:
            return self.literal()
        if k < 0.45:
            return self.char_set()
        if k < 0.52:
            return r.choice([".", r"\d", r"\w", r"\s", r"\W", r"\b", r"\B", "^", "$", r"\A",
                             r"\Z"])
        if k < 0.62:
            self.groups += 1
            return "(" + self.alternation(depth + 1) + ")"
        if k < 0.67:
            self.groups += 1
            name = "n%d" % self.groups
            body = self.alternation(depth + 1)
            self.names.append(name)
            return "(?P<%s>%s)" % (name, body)
        if k < 0.72:
            return "(?:" + self.alternation(depth + 1) + ")"
        if k < 0.76:
            return r.choice(["(?=", "(?!"]) + self.alternation(depth + 1) + ")"
        if k < 0.79:
            return r.choice(["(?<=", "(?<!"]) + self.literal() + self.literal() + ")"
        if k < 0.82:
            return "(?>" + self.alternation(depth + 1) + ")"
        if k < 0.87:
            flags = r.choice(["i", "-i", "a", "u", "s", "m", "x", "ai", "ui", "i-s"])
            return "(?" + flags + ":" + self.alternation(depth + 1) + ")"
        if k < 0.92 and self.groups:
            return "\\%d" % r.randint(1, self.groups)
        if k < 0.94 and self.names:
            return "(?P=%s)" % r.choice(self.names)
        if k < 0.97 and self.groups:
            return "(?(%d)%s|%s)" % (r.randint(1, self.groups), self.sequence(depth + 1),
                                     self.sequence(depth + 1))
        return r.choice(["(?#c)", "{", "a{", "x{1,a}", r"\07", r"\141", r"\x4a", "#", r"\ "])

    def sequence(self, depth):
        out = ""
        for _ in range(self.rng.randint(0, 4)):
            out += self.atom(depth)
            if self.rng.random() < 0.3:
                out += self.rng.choice(["*", "+", "?", "{2}", "{1,2}", "{,2}", "{2,}", "{,}"])
                out += self.rng.choice(["", "", "?", "+"])
        return out

    def alternation(self, depth):
        out = self.sequence(depth)
        while self.rng.random() < 0.2:
            out += "|" + self.sequence(depth)
        return out


# Known differences (README): captures kept from an empty last iteration of a bounded
# repeat, and IGNORECASE backreferences between characters re does not fold together.
def known_difference(pattern, flags):
    return bool(re.search(r"\{\d*,\d+\}", pattern)) or (
        bool(flags & re.I or "i" in pattern) and bool(re.search(r"\\\d|\(\?P=", pattern)))


@pytest.mark.skipif(not STRESS, reason="set QUAZEL_STRESS=1")
@pytest.mark.parametrize("seed", range(4))
def test_random_patterns_agree_with_re(seed):
    rng = random.Random(seed)
    compared = 0
    for _ in range(2500):
        pattern = RandomPattern(rng).alternation(0)
        flags = 0
        for flag in (re.I, re.M, re.S, re.A, re.X):
            if rng.random() < 0.25:
                flags |= flag
        subjects = ["".join(rng.choice(ALPHABET + ["aa", "ab", "b\n"])
                            for _ in range(rng.randint(0, 10))) for _ in range(3)]
        expected = outcome(re, pattern, subjects[0], flags)
        got = outcome(quazel, pattern, subjects[0], flags)
        if expected[0] == "compile error" or got[0] == "compile error":
            if expected[0] == "compile error" and got[0] == "compile error":
                assert got[1:3] == expected[1:3], pattern
            continue
        if known_difference(pattern, flags):
            continue
        compared += 1
        assert got == expected, (pattern, subjects[0], flags)
        for subject in subjects[1:]:
            assert outcome(quazel, pattern, subject, flags) == \
                outcome(re, pattern, subject, flags), (pattern, subject, flags)
    assert compared > 1000
