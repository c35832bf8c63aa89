"""The translator's spellings of classes, categories and boundaries, against re.

Every case runs twice: with whatever the linked PCRE2 means by \\w (plain \\w is kept where it
is re's) and with the exact spelling forced, so the path PCRE2 10.43 and later take is
checked on every release.
"""
import itertools
import random
import re

import pytest

import quazel
import quazel_ext_c as q
from quazel import _translate

# Characters where the readings differ: combining marks (Mn), connector punctuation (Pc),
# spaces PCRE2's \s and str.isspace() disagree on, letters with several cases, digits.
ALPHABET = ("a_Z9\u0663é\u0301\u0345\u203f\u2040\ufe4f\u00b2 \t\n\x0b\x1c\x1f\x85\xa0"
            "\u180e\u2028\u3000-]\\^kK\u212aıİiIsſ\u00df\ufb05\ufb06\u0390\u1fd3")
TEXT = ALPHABET + "".join(a + b for a, b in itertools.combinations(ALPHABET, 2))


@pytest.fixture(params=["library", "exact"])
def word_spelling(request):
    """Runs a test with the library's \\w where it is re's, then with the exact spelling."""
    library = _translate._library()
    saved = library.word_is_native
    if request.param == "exact":
        library.word_is_native = False
    quazel.purge()
    _translate._quick_kinds.clear()
    yield request.param
    library.word_is_native = saved
    quazel.purge()
    _translate._quick_kinds.clear()


def same_as_re(pattern, flags=0, text=TEXT):
    expected = [m.span() for m in re.finditer(pattern, text, flags)]
    got = [m.span() for m in quazel.finditer(pattern, text, flags)]
    assert got == expected, pattern


CLASS_PATTERNS = [
    r"\w+", r"\W+", r"\w", r"\W", r"\s+", r"\S+", r"\d+", r"\D+", r"\b", r"\B", r"\b\w",
    r"\w\b", r"\B\W", r"[\w]+", r"[\W]+", r"[^\w]+", r"[^\W]+", r"[\w\s]+", r"[\W\d]+",
    r"[^\W\d]+", r"[^\W_]+", r"[\W_]+", r"[\W\S]+", r"[^\W\S]", r"[\w\W]", r"[^\w\W]",
    r"[\s\S]", r"[^\s\S]", r"[^\S\n]+", r"[\S\n]+", r"[^\S ]+", r"[\S\xa0]+", r"[\w\-\]]+",
    r"[^\w\-]+", r"[\W\u0301]+", r"[^\W\u0301]+", r"[a-z\W]+", r"[^a-z\W]+", r"[\D\S]",
    r"[^\d\s]+", r"[^\D\S]", r"(?a:\w+|\W+|[^\W\d]|[\S\n]|[^\s\w]|\b.)", r"(?a:[\W\S]+)",
    r"(?a:[^\W\d]+|[^\D\s])", r"\w(?a:\b).", r"(?<=\w)\W", r"(?<![^\W\d])\d",
    r"[é\u0301-\u0303\u203f]+", r"[^\x00-\x7f\w]+", r"\w+?\b", r"(?:\w|-)+\B",
]


@pytest.mark.parametrize("flags", [0, re.I, re.A, re.A | re.I], ids=["u", "ui", "a", "ai"])
@pytest.mark.parametrize("pattern", CLASS_PATTERNS)
def test_categories_and_classes_like_re(pattern, flags, word_spelling):
    same_as_re(pattern, flags)


@pytest.mark.parametrize("pattern", [r"(?u:\w+|\W|[^\W\d]|\b.|[\s\S]|[^\S\n]|\d|[\D\S])",
                                     r"(?u:\B.)", r"(?iu:[^\Wk]+)"])
def test_unicode_scope_in_ascii_pattern_like_re(pattern, word_spelling):
    same_as_re(pattern, re.A)


def test_library_word_reading_is_detected():
    # The probe's answer matches what the library does with a combining mark.
    import quazel_ext_c as ext
    native = ext.compile(r"\w", ext.PCRE2_UTF | ext.PCRE2_UCP).search("\u0301") is None
    assert _translate._library().word_is_native == native
    assert quazel.findall(r"\w+", "cafe\u0301 a\u203fb") == ["cafe", "a", "b"]


def test_exact_word_spelling_used_only_where_needed(word_spelling):
    spelled = _translate.translate(r"\w+\b", 0).pattern
    if word_spelling == "exact":
        assert r"\p{L}\p{N}_" in spelled
    elif _translate._library().word_is_native:
        assert spelled == r"\w+\b"


# The smallest spelling: merged runs of code points and PCRE2's own items.
@pytest.mark.parametrize("pattern,flags,spelled", [
    (r"[abcdefg]", 0, "[a-g]"),
    (r"[ab]", 0, "[ab]"),
    ("[" + "".join(chr(c) for c in range(0x400, 0x500)) + "]", 0, "[\u0400-\u04ff]"),
    (r"[a-fd-kx]", 0, "[a-kx]"),
    # Properties alone need no map of the low code points (15 bytes compiled, not 38)...
    (r"\S+", re.I, r"[^\p{Zs}\p{bc=WS}\p{bc=B}\p{bc=S}]+"),
    (r"[\s\u4e00-\u9fff]", 0, "[\u4e00-\u9fff\\p{Zs}\\p{bc=WS}\\p{bc=B}\\p{bc=S}]"),
    (r"[\s\d]", 0, r"[\p{Zs}\p{bc=WS}\p{bc=B}\p{bc=S}\d]"),
    # ... but where the class has a map anyway, ranges below U+0100 cost nothing.
    (r"[^\S\n]+", re.I, r"[\p{Z}\x{9}\x{b}-\x{d}\x{1c}-\x{1f}\x{85}]+"),
    (r"[\s\S]*?", re.I, r"[\d\D]*?"),
    (r"[^\\\[\]\s]", 0, r"[^\[-\]\p{Z}\x{9}-\x{d}\x{1c}-\x{1f}\x{85}]"),
    (r"[\d]", 0, r"\d"),
])
def test_smallest_spelling(pattern, flags, spelled):
    assert _translate.translate(pattern, flags, quick=False).pattern == spelled


# Each spelling of re's \s: by properties, by \p{Z} and ranges (a class with a map), and
# the quick translation's.
@pytest.mark.parametrize("pattern,members", [
    (r"\s", ""), (r"[\s\u4e00]", "\u4e00"), (r"[\sa]", "a"), (r"[\s]", ""),
])
def test_space_spelling_is_str_isspace(pattern, members):
    everything = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
    spaces = "".join(c for c in everything if c.isspace() or c in members)
    assert "".join(quazel.findall(pattern, everything)) == spaces
    negated = pattern.replace("\\s", "\\S") if pattern == r"\s" else "[^" + pattern[1:]
    assert len("".join(quazel.findall(negated, everything))) == len(everything) - len(spaces)


@pytest.mark.parametrize("seed", range(3))
def test_random_classes_like_re(seed, word_spelling):
    rng = random.Random(seed)
    items = [r"\w", r"\W", r"\s", r"\S", r"\d", r"\D", "a", "é", "_", r"\u0301", "k", "a-z",
             r"\n", " ", r"\xa0", r"\-", "ı", r"\u180e", r"\x1c-\x1f"]
    for _ in range(150):
        body = "".join(rng.choice(items) for _ in range(rng.randint(1, 4)))
        pattern = "[" + ("^" if rng.random() < 0.5 else "") + body + "]"
        flags = rng.choice([0, re.I, re.A, re.A | re.I])
        same_as_re(pattern, flags)


# Atomic groups and possessive repeats next to repeats PCRE2 would make possessive itself.
POSSESSIVE_CASES = [
    (r"a*(x)*+[^b]", ["ab", "axb", "b"]), (r"a*(?>(x)*)[^b]", ["ab"]),
    (r"a*(?>(?:x)*)[^b]", ["ab"]), (r"a+(?>(x)*)a", ["aa", "axa"]), (r"\d*(?>(x)*)\d", ["12"]),
    (r"a*(x|y)*+a", ["aa", "ayxa"]), (r"[ab]*(?:(c)|d)?+b", ["ab", "abcb"]),
    (r"\w*(x){0,2}+\w", ["ab", "axxb"]), (r"a?(?>(b)*)a", ["aa", "aba"]),
    (r"(?:a|b)*(?>(c)*)[ab]", ["ab", "acb"]),
]


@pytest.mark.parametrize("pattern,subjects", POSSESSIVE_CASES)
def test_atomic_and_possessive_like_re(pattern, subjects):
    for subject in subjects:
        for name in ("search", "match", "fullmatch"):
            expected = getattr(re, name)(pattern, subject)
            got = getattr(quazel, name)(pattern, subject)
            assert (got and (got.span(), got.groups())) == \
                (expected and (expected.span(), expected.groups())), (pattern, subject, name)


def test_random_atomic_patterns_like_re():
    rng = random.Random(7)
    atoms = ["a", "b", "x", ".", "[ab]", "[^b]", r"\w", r"\d", "(x)", "(a|b)", "(?:ab)"]
    for _ in range(400):
        parts = []
        for _ in range(rng.randint(2, 4)):
            atom = rng.choice(atoms)
            kind = rng.random()
            if kind < 0.3:
                atom += rng.choice(["*", "+", "?", "{0,2}"])
            elif kind < 0.55:
                atom += rng.choice(["*+", "++", "?+", "{0,2}+"])
            elif kind < 0.75:
                atom = "(?>" + atom + rng.choice(["*", "+", "?", ""]) + ")"
            parts.append(atom)
        pattern = "".join(parts)
        for subject in ("ab", "axb", "aab1", "xxa", "b"):
            expected = re.search(pattern, subject)
            got = quazel.search(pattern, subject)
            assert (got and (got.span(), got.groups())) == \
                (expected and (expected.span(), expected.groups())), (pattern, subject)


# Patterns within re's limits whose spellings (re's \s, re's extra case equivalences) used to
# outgrow PCRE2's pattern size limit once repeated.
@pytest.mark.parametrize("pattern,subject", [
    (r"(?:[^\\\[\]\s]|\\.){1,900}", "ab\\[c d"),
    ("(?i)(?:" + "|".join("iii%04d" % i for i in range(500)) + ")", "x\u0130\u0131I0499"),
    (r"(?i)(?:\w\S|\d\s){1,300}", "a1b2 \u0131"),
])
def test_large_translations_fit_like_re(pattern, subject):
    p = quazel.compile(pattern)
    expected = re.search(pattern, subject)
    got = p.search(subject)
    assert (got and got.span()) == (expected and expected.span())


_SPREAD_CLASS = "[" + "".join(chr(c) for c in range(0x100, 0x700, 2)) + "]"
_LIBRARY = tuple(int(n) for n in q.get_library_version().split()[0].split("."))


# PCRE2 compiles a bounded repeat of a group as one copy of the group per repeat, so these
# outgrow its compiled-size limit (64 KiB of code) while re, which loops, compiles them: a
# Markdown parser's link labels, a C# lexer's run of identifiers over wide Unicode classes.
@pytest.mark.parametrize("pattern,subject", [
    (r"\[(?:[^\\\[\]\s]|\\.){1,500}\]|\[(?:[^\\\[\]]|\\.){0,999}\]", "x[a\\]b] [c d]"),
    (r"(?:@?%s%s*\s+){1,32}?\(" % (_SPREAD_CLASS, _SPREAD_CLASS), "\u0100\u0102 \u0104 ("),
])
def test_copied_repeats_fit_like_re(pattern, subject):
    expected = re.search(pattern, subject)
    got = quazel.search(pattern, subject)
    assert (got and got.span()) == (expected and expected.span())


# A group body whose copies outgrow PCRE2's limit at 2,000 repeats (about 45 bytes a copy).
_BODY = r"(?:[a-c]x|\d)"
_BIG = _BODY + "{1,2000}"


def _shared_cases():
    big = _BIG
    return [
        (big, 0, ["axbx1c", "zz", "", "9" * 2500]),
        (_BODY + "{1,2000}?", 0, ["axbx1c", "1"]),
        (_BODY + "{0,2000}+1", 0, ["ax11", "axbx"]),
        (r"(?:[a-c]x|[a-c]){1,2000}xq", 0, ["axxq", "bbxq", "axq"]),
        (_BODY + "{2000,}", 0, ["axbx1" * 500, "1" * 2500, "ax"]),
        # (Not fullmatch on "1a": PCRE2's JIT backtracks through the nested optional
        # copies of a body that can match empty in quadratic time, shared or copied.)
        (r"(?:[a-c]*x|\d?){2,2000}z", 0, ["z", "axz", "a1z", "xxbxz"]),
        (r"(?:(?:[a-c]x|\d){1,40}y){1,60}", 0, ["axy1y", "y", "ax1yaxy2"]),
        (r"(a)?" + big + r"(?P<end>e)?(z)?", 0, ["ax1ez", "bx", "a1z", "e"]),
        (r"(x)" + big + r"\1", 0, ["xaxx", "xax1", "x1x"]),
        (r"q|" + big, 0, ["q", "ax", "-"]),
        (r"(?i:" + big + ")", 0, ["AXbX1", "Ax"]),
        (big, re.IGNORECASE, ["AXbX1", "Cx"]),
        (r"(?s:(?:.[a-c]|\d){1,2000})", 0, ["\na\nb1", "xa"]),
        (r"(?a:(?:\w[a-c]|\d){1,2000})", 0, ["\u00e9axb", "\u0663a1"]),
        (r"(?:^[a-c]x\n?){1,2000}", re.MULTILINE, ["ax\nbx\ncx", "q\nax"]),
        (r"(?:(?=a)[a-c]x|\d){1,2000}", 0, ["axbx1", "bx"]),
        (r"(?:\b[a-c]x|\d){1,2000}", 0, ["ax ax", "1ax"]),
        (b"(?:[a-c]x|\\d){1,2000}", 0, [b"axbx1c", b"zz"]),
    ]


@pytest.mark.parametrize("pattern,flags,subjects", _shared_cases())
def test_shared_repeats_match_like_re(pattern, flags, subjects):
    # The plain translation is too large for PCRE2: the case exercises the shared spelling.
    plain = _translate.translate(pattern, flags, quick=False)
    with pytest.raises(q.QuazelErrorPatternTooLarge):
        q.compile(plain.pattern, plain.options)
    expected, got = re.compile(pattern, flags), quazel.compile(pattern, flags)
    assert got.groups == expected.groups
    assert dict(got.groupindex) == dict(expected.groupindex)
    for subject in subjects:
        m, n = expected.search(subject), got.search(subject)
        assert (n and (n.span(), n.groups(), n.groupdict(), n.regs, n.lastindex,
                       n.lastgroup)) == \
            (m and (m.span(), m.groups(), m.groupdict(), m.regs, m.lastindex, m.lastgroup))
        assert got.findall(subject) == expected.findall(subject)
        assert got.split(subject) == expected.split(subject)
        m, n = expected.fullmatch(subject), got.fullmatch(subject)
        assert (n and n.span()) == (m and m.span())
        if n is not None:
            with pytest.raises(IndexError, match="no such group"):
                n.group(expected.groups + 1)
            with pytest.raises(IndexError, match="no such group"):
                n.span(expected.groups + 1)


def _shared_compile(pattern, flags=0):
    """The pattern in the shared spelling, whatever its size."""
    t = _translate.translate(pattern, flags, quick=False, share_repeats=True)
    return q._compile_with_limits(t.pattern, t.options, None, None,
                                  hidden_groups=t.hidden_groups), t.hidden_groups


# The shared spelling means what the plain one means, at any size: random groups repeated
# with bounds, nested, lazy, possessive, around captures, lookaheads and empty alternatives.
# (Against the plain spelling rather than re: re's possessive fixed repeats do not backtrack
# between their iterations, (?:a|ab){2}+ finds nothing in "abab", unlike (?>(?:a|ab){2}).)
@pytest.mark.parametrize("seed", range(4))
def test_random_shared_repeats_mean_the_plain_spelling(seed):
    rng = random.Random(seed)
    atoms = ["a", "b", "[ab]", ".", r"\d", "(x)", "(?:a|ab)", "(?:b|)", "(?=a)", r"\b", "$"]

    def group(depth):
        parts = []
        for _ in range(rng.randint(1, 3)):
            atom = group(depth + 1) if depth < 2 and rng.random() < 0.3 else rng.choice(atoms)
            if rng.random() < 0.6 and atom not in ("(?=a)", r"\b", "$"):
                low = rng.randint(0, 2)
                high = rng.choice(["", str(low), str(low + rng.randint(1, 3))])
                atom += "{%d,%s}" % (low, high) if high != str(low) else "{%d}" % low
                atom += rng.choice(["", "", "?", "+"])
            parts.append(atom)
        return "(?:" + "|".join(["".join(parts)] + ["a"] * (rng.random() < 0.3)) + ")"

    shared = 0
    for _ in range(150):
        pattern = group(0)[3:-1]
        got, hidden = _shared_compile(pattern)
        shared += hidden > 0
        plain = _translate.translate(pattern, 0, quick=False)
        expected = q.compile(plain.pattern, plain.options)
        assert got.capture_count == expected.capture_count == re.compile(pattern).groups
        for subject in ("ab", "aab1a", "xbax", "abab ab", ""):
            m, n = expected.search(subject), got.search(subject)
            assert (n and (n.span(), n.groups(), n.lastindex)) == \
                (m and (m.span(), m.groups(), m.lastindex)), (pattern, subject)
    assert shared > 20


def test_spelled_boundaries_are_shared_when_too_large(word_spelling):
    # Where re's \b is spelled with lookarounds (some 200 bytes compiled), a lexer's
    # alternation of keywords overflows PCRE2's limit; one copy, called at each use, fits.
    pattern = "|".join(r"\b%s\b" % w for w in ("w%03d" % i for i in range(700))) + r"|\Bq"
    subject = "w001 xw002 w003_ w699 w6991 aq q \u0301w005\u0301 \u203fw006"
    assert quazel.findall(pattern, subject) == re.findall(pattern, subject)
    assert [m.span() for m in quazel.finditer(pattern, subject)] == \
        [m.span() for m in re.finditer(pattern, subject)]
    assert quazel.compile(pattern).groups == 0


@pytest.mark.parametrize("pattern,template", [
    (r"(a)" + _BIG, r"<\1>"),
    (r"(a)" + _BIG, r"<\2>"),
    (_BIG, r"\g<1>"),
    (r"(?P<x>a)?" + _BIG, r"\g<x>\g<0>"),
])
def test_shared_repeats_templates_like_re(pattern, template):
    subject = "aax1b"
    p, qp = re.compile(pattern), quazel.compile(pattern)
    try:
        expected = p.sub(template, subject)
    except re.error as exc:
        with pytest.raises(re.error) as raised:
            qp.sub(template, subject)
        assert str(raised.value) == str(exc)
        with pytest.raises(re.error) as raised:
            qp.search(subject).expand(template)
        assert str(raised.value) == str(exc)
    else:
        assert qp.sub(template, subject) == expected
        assert qp.search(subject).expand(template) == p.search(subject).expand(template)


@pytest.mark.parametrize("pattern", [
    r"(a)" + _BIG + r"\2",
    r"(a)" + _BIG + r"(?(2)x|y)",
    _BIG + r"(?P=x)",
])
def test_shared_repeats_refuse_references_like_re(pattern):
    assert_same_compile_error(pattern)


def assert_same_compile_error(pattern):
    with pytest.raises(re.error) as expected:
        re.compile(pattern)
    with pytest.raises(quazel.error) as got:
        quazel.compile(pattern)
    assert (got.value.msg, got.value.pos) == (expected.value.msg, expected.value.pos)


@pytest.mark.parametrize("pattern", [
    # A capture inside the repeated group: its copy would be a group of its own.
    r"(?:([a-c])x|\d){1,2000}",
    # PCRE2's own calls (which re refuses) could reach a group numbered past re's.
    r"(a)(?1)" + _BIG,
])
def test_repeats_that_are_not_shared_stay_too_large(pattern):
    with pytest.raises(quazel.error, match="too large"):
        quazel.compile(pattern)


def test_hidden_groups_argument():
    text = "(a)(?:(?2)){2}(?(DEFINE)(b))"
    pattern = q._compile_with_limits(text, 0, None, None, hidden_groups=1)
    assert pattern.capture_count == 1
    m = pattern.search("abb")
    assert m.span() == (0, 3) and m.groups() == ("a",)
    with pytest.raises(ValueError, match="hidden_groups"):
        q._compile_with_limits(text, 0, None, None, hidden_groups=3)


LONG = "n" * 40
ACCENTED = "é" * 40


# Names PCRE2 refuses (too long for 10.42, or outside its name syntax) on groups compiled
# without a name: everything a user sees still speaks of the user's names.
@pytest.mark.parametrize("pattern,subjects", [
    (r"(?P<%s>a)|(?P<%s>b)(?P=%s)" % (LONG, ACCENTED, ACCENTED), ["a", "bb", "xbbz"]),
    (r"(?P<%s>a)?(?(%s)x|y)(?P<short>c)?" % (LONG, LONG), ["ax", "y", "ycc"]),
    ("(?P<a\u0301>x)(?P<ñ>y)?(?P<\u2118>z)?", ["x", "xy", "xz"]),
    (r"(?i)(?P<%s>k)(?P<k>k)?" % LONG, ["K\u212ak"]),
])
def test_group_names_pcre2_refuses_work_like_re(pattern, subjects):
    from test_re_compat import assert_same
    assert_same(pattern, subjects)
    p, q = re.compile(pattern), quazel.compile(pattern)
    for subject in subjects:
        expected, got = p.search(subject), q.search(subject)
        for name in p.groupindex:
            assert got[name] == expected[name]
            assert got.span(name) == expected.span(name)
            assert got.group(name, 0) == expected.group(name, 0)
            template = "<\\g<%s>>" % name
            assert got.expand(template) == expected.expand(template)
            assert q.sub(template, subject) == p.sub(template, subject)
        assert got.lastgroup == expected.lastgroup
    assert list(q.groupindex.items()) == sorted(p.groupindex.items(), key=lambda kv: kv[1])


def test_group_names_survive_the_interpreter_fallback_and_pickling():
    import pickle
    p = quazel.compile(r"(?P<%s>a)(?P<%s>b)?" % (LONG, ACCENTED), match_limit=10000)
    assert p.search("ab").groupdict() == {LONG: "a", ACCENTED: "b"}
    assert pickle.loads(pickle.dumps(p)).search("a").lastgroup == LONG
    assert p.search("ab")[ACCENTED] == "b"
    # A match too deep for the JIT stack is redone on the interpreter, names and all.
    deep = quazel.compile(r"(?:(?P<%s>a)|b)*c" % LONG, quazel.I).search("ab" * 200000 + "c")
    assert (deep[LONG], deep.lastgroup) == ("a", LONG)


@pytest.mark.parametrize("pattern", [
    "(?P<%s>a)(?P<%s>b)" % (LONG, LONG), "(?P=%s)" % LONG, "(?P<%s>a)(?P=%s" % (LONG, LONG),
    "(?P<%s>(?P=%s))" % (LONG, LONG), "(?(%s)a)" % ACCENTED,
])
def test_errors_name_the_users_groups(pattern):
    assert_same_compile_error(pattern)


def test_unknown_long_name_in_a_template_raises_like_re():
    p = quazel.compile(r"(?P<%s>a)" % LONG)
    with pytest.raises(IndexError) as got:
        p.sub(r"\g<%s>" % ACCENTED, "a")
    with pytest.raises(IndexError) as expected:
        re.compile(r"(?P<%s>a)" % LONG).sub(r"\g<%s>" % ACCENTED, "a")
    assert str(got.value) == str(expected.value)
    with pytest.raises(IndexError, match="no such group"):
        p.search("a").group(ACCENTED)


QUICK_TOKENS = ["a", "é", "i", "I", "ı", "k", "-", "_", " ", ".", "^", "$", "|", "*", "+?", "?",
                "{2}", "{1,}", "{0,2}?", "(", "(?:", "(?=", "(?<!", "(?P<n>", ")", r"\s", r"\S",
                r"\w", r"\W", r"\d", r"\b", r"\B", r"\Z", r"\A", r"\.", r"\-", r"\n", "[a-z]",
                r"[^\s\d]", r"[\w-]", r"[-a]", r"[\S]", "[a--]", "[i]", "(?i)", "{", "\\1",
                "{,2}", "(?s:", "(?-m:", "(?s-s:", r"[{,]", r"\{,"]


@pytest.mark.parametrize("seed", range(3))
def test_quick_translation_means_what_the_full_one_means(seed, word_spelling):
    import quazel_ext_c as ext
    rng = random.Random(seed)
    subjects = ["", "a b\n", "Ia_ı-k1 é\u0301\u212a", "aa\u0130\x1c \u180e-"]
    quick_count = 0
    for _ in range(600):
        pattern = "".join(rng.choice(QUICK_TOKENS) for _ in range(rng.randint(1, 6)))
        flags = rng.choice([0, re.I, re.M | re.S, re.A])
        if rng.random() < 0.2:
            pattern = pattern.encode("latin-1", "replace")
            flags &= ~re.A
        quick = _translate._quick_translation(pattern, flags)
        if quick is None:
            continue
        quick_count += 1
        try:
            full = _translate.translate(pattern, flags, quick=False)
        except _translate.TranslationError:
            with pytest.raises(ext.QuazelError):
                ext.compile(quick.pattern, quick.options)
            continue
        assert (quick.flags, quick.options) == (full.flags, full.options), pattern
        try:
            expected = ext.compile(full.pattern, full.options)
        except ext.QuazelError:
            with pytest.raises(ext.QuazelError):
                ext.compile(quick.pattern, quick.options)
            continue
        got = ext.compile(quick.pattern, quick.options)
        for subject in subjects:
            if isinstance(pattern, bytes):
                subject = subject.encode("latin-1", "replace")
            assert [m.span() + m.groups() for m in got.finditer(subject)] == \
                [m.span() + m.groups() for m in expected.finditer(subject)], (pattern, subject)
    assert quick_count > 150


@pytest.fixture(params=[True, False], ids=["split", "whole"])
def large_classes(request):
    """Runs a test with large classes split into search trees, then kept whole."""
    library = _translate._library()
    saved = library.linear_classes
    library.linear_classes = request.param
    quazel.purge()
    yield
    library.linear_classes = saved
    quazel.purge()


IDENTIFIER = [c for c in range(0x80, 0x3000) if chr(c).isidentifier()]
SCATTERED = list(range(0x100, 0x2100, 3))


@pytest.mark.parametrize("body,flags", [
    ("".join(map(chr, IDENTIFIER)), 0), ("a-z_" + "".join(map(chr, IDENTIFIER)), 0),
    ("".join(map(chr, SCATTERED)) + r"\d", 0), ("".join(map(chr, SCATTERED)), re.I),
    ("K" + "".join(map(chr, SCATTERED)), re.I | re.A), ("".join(map(chr, SCATTERED)) + r"\s", 0),
])
def test_large_classes_like_re(body, flags, large_classes):
    rng = random.Random(5)
    pool = IDENTIFIER + SCATTERED + list(range(0x20, 0x80)) + [0x212A, 0x1C, 0x2000]
    text = "".join(chr(rng.choice(pool)) for _ in range(3000))
    for pattern in ("[" + body + "]+", "[^" + body + "]+", "(?<=[" + body + "])."):
        same_as_re(pattern, flags, text)


# PCRE2's own spellings of one character, and re's spelling of the same class; the last two
# are beyond the one-byte range of a bytes pattern.
RANGE_ENDS = [
    (r"[\x{41}-\x{43}]", r"[\x41-\x43]"), (r"[\o{101}-\o{103}]", r"[\101-\103]"),
    (r"[^\x{61}-\x{7a}]+", r"[^a-z]+"), (r"[\cA-\cZ]", r"[\x01-\x1a]"),
    (r"[\ca-\cc\e]", r"[\x01-\x03\x1b]"), (r"[\e-\x{1f}]", r"[\x1b-\x1f]"),
    (r"[\x{41}-\x{43}-\x{45}]", r"[A-C\-E]"), (r"[a\x{2d}z]", r"[a\-z]"),
    (r"[\x{c0}-\x{de}]", r"[\xc0-\xde]"),
    (r"[\x{c0}-\x{de}\x{212a}]", r"[\xc0-\xde\u212a]"), (r"[\x{3b1}-\x{3c9}]+", r"[\u03b1-\u03c9]+"),
]


@pytest.mark.parametrize("pcre2_spelling, re_spelling", RANGE_ENDS)
@pytest.mark.parametrize("flags", [0, re.I], ids=["cased", "ignorecase"])
def test_pcre2_character_escapes_as_range_ends_like_re(pcre2_spelling, re_spelling, flags):
    text = "".join(map(chr, range(0x250))) + "\u212a\u2126ſ" + TEXT
    expected = [m.span() for m in re.finditer(re_spelling, text, flags)]
    assert [m.span() for m in quazel.finditer(pcre2_spelling, text, flags)] == expected
    if (pcre2_spelling, re_spelling) in RANGE_ENDS[-2:]:
        return
    data = bytes(range(256)) * 2
    expected = [m.span() for m in re.finditer(re_spelling.encode(), data, flags)]
    got = quazel.finditer(pcre2_spelling.encode(), data, flags)
    assert [m.span() for m in got] == expected


@pytest.mark.parametrize("pattern, error", [
    (r"[\x{110000}-a]", q.QuazelErrorCodePointTooBig),
    (r"[\x{d800}-\x{dfff}]", q.QuazelErrorUnicodeDisallowedCodePoint),
])
def test_pcre2_character_escapes_pcre2_refuses_keep_its_error(pattern, error):
    with pytest.raises(error):
        quazel.compile(pattern)
