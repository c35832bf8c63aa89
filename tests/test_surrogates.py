"""Lone surrogates in str subjects and patterns (os.fsdecode and surrogateescape make them):
the package gives re's answers. Differential against re."""

import os
import random
import re
import sys

import pytest

import quazel
import quazel_ext_c
from quazel import _translate

PATTERNS = [
    "\udc00", "[\udc00]", "[\ud800-\udfff]", "[\ud800-\udbff][\udc00-\udfff]",
    "[^\ud800-\udfff]", "[a\udc00-\udcff]+", "[^a\udc80-\udcff]", ".", "(?s).+", "[^a]",
    r"\W", r"\S+", r"\D", r"\w+", r"\s", r"\d", r"(?i)\udc00", "(?i)[^a]+",
    "(?i)[\udc00-\udfff]", r"(?a)\W", r"(?a)[^\w]+", r"(?a:\S)", "[\u0000-\uffff]+",
    "[^\u0000-\uffff]", "[\U00010000-\U0010ffff]", "\U0010f800", "[\U0010f800-\U0010ffff]",
    "[\udfff-\U0010f800]", "[^\U0010f900-\U0010ffff]+", r"(.)\1", r"(?i)(.)\1", r"\b", r"\B",
    "(?<=\udc00).", r"(\W)(\w*)", "x*", "\udc80+|\\w+", r"\udc00", r"[\udc00-\udcff]",
    "(?x) \udce9 | \udcff ", r"(?P<s>[\ud800-\udfff])|(?P<o>[^\ud800-\udfff])", "a|\udce9$",
    "(?ai)\udc00|[^a]", "(?ai)[\udc00-\udcffA]+", "(?i)[\U0010f000-\U0010ffff]", r"[\W\udc00]",
    r"[^\S\udc00]", r"(?a)[\d\udc80-\udcff]+", "(?i)[\U0010f7ff-\U0010f800]",
    "[^\U000f0000-\U0010f800]",
]

SUBJECTS = [
    "", "\udc00", "a\udc00b", "\ud800\udc00", "x\udfff", "\udc80abc\udc80",
    "é\udc00€\U0001f600\ud83d", os.fsdecode(b"caf\xe9\xff"), "\U0010f900x\ud7ff\ue000",
    "aa\udc00\udc00 \udc00\udc00", "\udc00\n\udc00",
]

RANGES = [(0, sys.maxsize), (1, sys.maxsize), (1, 3), (2, 2), (2, 5)]


def summary(m):
    if m is None:
        return None
    return (m.span(), m.group(), m.groups(), m.groupdict(), m.lastindex,
            [m.span(i) for i in range(m.re.groups + 1)], m.expand(r"<\g<0>>"), m.string)


def run(module, pattern, subject):
    """Everything the two modules answer for one pattern and subject (or the error type)."""
    try:
        p = module.compile(pattern)
    except Exception as exc:  # noqa: BLE001
        return type(exc).__name__
    out = []
    for pos, endpos in RANGES:
        out.append([summary(p.search(subject, pos, endpos)),
                    summary(p.match(subject, pos, endpos)),
                    summary(p.fullmatch(subject, pos, endpos)),
                    p.findall(subject, pos, endpos),
                    [summary(m) for m in p.finditer(subject, pos, endpos)]])
    out.append(p.split(subject))
    out.append(p.split(subject, 1))
    out.append(p.subn(r"[\g<0>]", subject))
    out.append(p.sub("\udcff", subject, 2))
    # A replacement holding the stand-ins' own range must come out as written.
    out.append(p.sub("\U0010fa00\\g<0>", subject))
    out.append(p.sub(lambda m: m.group()[::-1] + "\udc01", subject))
    out.append(module.findall(pattern, subject))
    return out


@pytest.fixture(params=["quick", "full"])
def reading(request, monkeypatch):
    """The quick translation where it applies, or the full reading for every pattern: both
    must tell when a pattern needs its surrogate twin."""
    monkeypatch.setattr(_translate, "_quick", request.param == "quick")
    quazel.purge()
    yield
    quazel.purge()


@pytest.mark.parametrize("subject", SUBJECTS, ids=ascii)
@pytest.mark.parametrize("pattern", PATTERNS, ids=ascii)
def test_surrogates_like_re(pattern, subject, reading):
    assert run(quazel, pattern, subject) == run(re, pattern, subject)


@pytest.mark.parametrize("pattern", [r"\w+", "[\ud800-\udfff]", "\udc00"], ids=ascii)
def test_stand_in_and_surrogate_together_is_refused(pattern):
    # U+10F800.. stand for surrogates while matching: a str holding both kinds is refused with
    # a clear error, never a silent wrong answer.
    subject = "\U0010f800\udc00"
    with pytest.raises(quazel.QuazelError, match="lone surrogates"):
        quazel.search(pattern, subject)
    assert quazel.findall(pattern, "\U0010f800") == re.findall(pattern, "\U0010f800")


def test_scanner_and_module_functions():
    subject = "a\udc00b\udc00"
    scanner = quazel.compile("[\udc00b]").scanner(subject)
    assert [m.span() for m in iter(scanner.search, None)] == [(1, 2), (2, 3), (3, 4)]
    assert quazel.fullmatch("a.b.", subject).group() == subject
    assert quazel.subn("\udc00", "-", subject) == ("a-b-", 2)
    assert quazel.escape(subject) == re.escape(subject)


def test_native_module_refuses_lone_surrogates():
    # The native module reads str subjects as UTF-8, which has no surrogates.
    pattern = quazel_ext_c.compile(".", quazel_ext_c.PCRE2_UTF)
    with pytest.raises(UnicodeEncodeError):
        pattern.search("\udc00")


def test_bytes_pattern_on_surrogate_str_is_a_type_error():
    with pytest.raises(TypeError, match="cannot use a bytes pattern on a string-like object"):
        quazel.search(b".", "\udc00")


def test_tokenizing_two_surrogate_strs_in_turn():
    # Each str with lone surrogates is mapped once and remembered per thread; a loop that
    # alternates between two of them (and a plain str) must never read one through the other.
    subjects = ["ab\udc00 cd\udcff" * 50, "\udc80xy \ud800z" * 40, "plain é text " * 30]

    def tokens(module):
        p = module.compile(r"\w+|\s+|[\ud800-\udfff]|.")
        out, positions = [], [0] * len(subjects)
        while any(pos < len(s) for pos, s in zip(positions, subjects)):
            for k, s in enumerate(subjects):
                if positions[k] < len(s):
                    m = p.match(s, positions[k])
                    out.append((k, m.group(), m.span()))
                    positions[k] = m.end()
        return out
    assert tokens(quazel) == tokens(re)


# Code points next to and inside the two blocks: surrogates and their stand-ins.
EDGE_CODE_POINTS = [0x61, 0x41, 0x20, 0x5F, 0x30, 0xE9, 0x20AC, 0xD7FF, 0xD800, 0xDBFF, 0xDC00,
                    0xDCFF, 0xDFFF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0xF0000, 0x10F7FF]
STAND_INS = [0x10F800, 0x10F900, 0x10FFFF]


def random_pattern(rng):
    def code_point():
        return rng.choice(EDGE_CODE_POINTS + STAND_INS)

    def atom():
        r = rng.random()
        if r < 0.4:
            items = []
            for _ in range(rng.randint(1, 3)):
                kind = rng.random()
                if kind < 0.3:
                    low, high = sorted((code_point(), code_point()))
                    items.append("\\U%08x-\\U%08x" % (low, high))
                elif kind < 0.5:
                    items.append(rng.choice([r"\w", r"\W", r"\s", r"\S", r"\d", r"\D"]))
                else:
                    items.append("\\U%08x" % code_point())
            return "[" + ("^" if rng.random() < 0.4 else "") + "".join(items) + "]"
        if r < 0.6:
            return "\\U%08x" % code_point() if rng.random() < 0.5 else chr(code_point())
        if r < 0.8:
            return rng.choice([".", r"\w", r"\W", r"\b", r"\s", r"\S"])
        return "(" + atom() + ")"
    body = "".join(atom() + rng.choice(["", "", "*", "+", "?"]) for _ in range(rng.randint(1, 3)))
    return rng.choice(["", "(?i)", "(?a)", "(?ai)", "(?s)"]) + body


def test_random_patterns_like_re():
    # QUAZEL_SURROGATE_FUZZ=20000 for a longer run.
    rng = random.Random(11)
    for _ in range(int(os.environ.get("QUAZEL_SURROGATE_FUZZ", "200"))):
        pattern = random_pattern(rng)
        subject = "".join(chr(rng.choice(EDGE_CODE_POINTS)) for _ in range(rng.randint(0, 8)))

        def run(module):
            try:
                p = module.compile(pattern)
            except re.error:
                return "error"
            return (p.findall(subject), [m.span() for m in p.finditer(subject, 1)],
                    p.sub("-", subject), p.split(subject), summary(p.search(subject, 1, 6)))
        assert run(quazel) == run(re), (pattern, subject)


@pytest.mark.parametrize("pattern", [r"(x[^\\\[\]\s\udc00]y){1,900}", r"(?:x[^\udc00]y){1,2000}"],
                         ids=["shared-groups", "copied-class"])
def test_large_repeats_naming_surrogates(pattern):
    # The twin's classes hold a four-byte stand-in; where the copies of a repeat outgrow
    # PCRE2 the twin shares the repeated group, as the plain translation does.
    for subject in ["xay\\\udc00xby" * 3, "\udc00xay\udc01"]:
        expected = [(m.span(), m.groups()) for m in re.finditer(pattern, subject)]
        assert [(m.span(), m.groups()) for m in quazel.finditer(pattern, subject)] == expected
