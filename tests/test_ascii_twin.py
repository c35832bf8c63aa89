"""The ASCII twin: on a pure-ASCII str, a UTF pattern proven equivalent runs compiled without
UTF and UCP. Every operation must answer exactly as the UTF pattern does (twin switched off),
and as re does where re accepts the pattern; the grammar below covers the translator's syntax.
QUAZEL_TWIN_FUZZ=N runs N generated patterns instead of the default few hundred."""

import contextlib
import os
import random
import re
import signal
import warnings

import pytest

import quazel
import quazel_ext_c


@pytest.fixture
def twin_off():
    previous = quazel_ext_c._set_ascii_twin(False)
    yield
    quazel_ext_c._set_ascii_twin(previous)


def twin_state(pattern):
    return quazel_ext_c._ascii_twin_state(pattern._native)


# ---------------------------------------------------------------------------------------------
# Which sources are proven equivalent

@pytest.mark.parametrize(
    "pattern, flags, eligible",
    [
        (r"\w+", 0, True),
        (r"(?i)hello", 0, True),
        ("hello", re.I, True),
        (r"[a-zA-Z]+ing", 0, True),
        (r"\s+\S\d\D\b\B\W", 0, True),         # \s becomes \p{Zs} and bidirectional classes
        (r"(?P<n>a)(?P=n)\1(?(1)x|y)", 0, True),
        (r"(?<=a)b(?!c)(?>d+)e*+f{2,3}?", 0, True),
        (r"[^\W\d_]\x7f\x00\0\07", 0, True),
        (r"\xe9", 0, True),                     # UTF-8 bytes no ASCII subject holds
        (r"(?x) a b # c", re.I, True),
        (r"é|(?i:[a-zé])", 0, True),
        (r"(?i)[a-z]+ing", 0, True),            # re's i also matches U+0130 and U+0131
        (r"é?", 0, False),                      # a quantifier would take its last byte only
        (r"(?x)é *", 0, False),
        (r"é(?#c)+", 0, False),
        (r"[é-ü]", 0, False),                   # a range would start at one of its bytes
        (r"[!-é]", 0, False),
        (r"(?i)\u017f", 0, False),              # LATIN SMALL LETTER LONG S folds to s
        (r"(?i)\u212a", 0, False),              # KELVIN SIGN folds to k
        (r"\N{LATIN SMALL LETTER E WITH ACUTE}", 0, True),
        (r"\p{Lu}", 0, False),                  # a case-dependent property
        (r"\X", 0, False),
        (r"(*UCP)a", 0, False),
        (r"(*LIMIT_MATCH=10)a", 0, False),
        (r"(*SKIP)a", 0, False),
        (r"(?C1)a", 0, False),
        (r"\101\102\103", 0, True),             # three-digit: left to the UTF pattern when octal
    ],
)
def test_twin_eligibility(pattern, flags, eligible):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            compiled = quazel.compile(pattern, flags)
        except quazel.error:
            pytest.skip("not accepted by the translator")
    native = compiled._native.pattern_bytes
    expected = eligible and not re.search(rb"\\[1-9][0-9]{2}", native)
    assert twin_state(compiled)[0] is expected, native


def test_twin_is_used_and_kept_once_per_pattern():
    p = quazel.compile(r"(\w+)@(\w+)")
    assert twin_state(p) == (True, False)
    p.search("é x@y")               # a non-ASCII subject never builds it
    assert twin_state(p) == (True, False)
    assert p.search("mail x@y").span() == (5, 8)
    assert twin_state(p) == (True, True)
    assert p.match("x@y").groups() == ("x", "y")
    assert p.fullmatch("x@y", 0, 3).span() == (0, 3)


def test_native_patterns_keep_their_attributes():
    p = quazel_ext_c.compile(r"\w+", quazel_ext_c.PCRE2_UTF | quazel_ext_c.PCRE2_UCP)
    before = (p.flags, p.jit, p.capture_count, p.pattern_bytes)
    assert p.search("  abc ").span() == (2, 5)
    assert quazel_ext_c._ascii_twin_state(p) == (True, True)
    assert (p.flags, p.jit, p.capture_count, p.pattern_bytes) == before
    plain = quazel_ext_c.compile(r"\w+")     # no UTF: no twin needed
    assert quazel_ext_c._ascii_twin_state(plain) == (False, False)


def test_jit_false_patterns_use_an_interpreted_twin():
    p = quazel_ext_c.compile(r"(a+)+b", quazel_ext_c.PCRE2_UTF, jit=False)
    assert p.jit is False
    assert p.search("xaab").span() == (1, 4)
    assert p.substitute("xaab", "<$1>", 0) == ("x<aa>", 1)


# ---------------------------------------------------------------------------------------------
# Differential test over generated patterns

ATOMS = [
    "a", "b", "k", "s", "K", "S", "z", "0", "9", "_", " ", "-", ".", "^", "$",
    r"\d", r"\D", r"\w", r"\W", r"\s", r"\S", r"\b", r"\B", r"\A", r"\Z",
    r"\.", r"\-", r"\n", r"\t", r"\x41", r"\x1c", r"\x0b", r"\xe9", r"\u017f", r"\u212a",
    "[a-z]", "[^a-z]", "[A-Z0-9_]", r"[\w.]", r"[^\s]", r"[\d\s-]", "[ks]", "[^ks]", "[-a]",
    r"[\W\d]", r"[^\W\d]", r"[\x00-\x1f]", r"[\S\n]", "é", "[é-ü]",
]
PCRE2_ATOMS = [r"\h", r"\H", r"\v", r"\V", r"\R", r"\K", r"\p{L}", r"\P{N}", r"\X", r"\p{Lu}"]
QUANTIFIERS = ["", "", "", "*", "+", "?", "*?", "+?", "??", "{2}", "{1,3}", "{,2}", "{2,}?",
               "*+", "++"]
FLAG_CHOICES = [0, 0, re.I, re.M, re.S, re.X, re.A, re.I | re.A, re.I | re.M | re.S]
SUBJECT_ALPHABET = "aabbkksszzKSAZ09__  -.,;:!@\t\n\r\x0b\x0c\x1c\x1f\x7fxyé"


def gen_pattern(rng, depth=0, with_pcre2=False):
    parts = []
    for _ in range(rng.randint(1, 4)):
        roll = rng.random()
        if depth < 2 and roll < 0.25:
            inner = gen_pattern(rng, depth + 1, with_pcre2)
            opener = rng.choice(["(", "(?:", "(?P<g%d>" % rng.randint(0, 99), "(?=", "(?!",
                                 "(?>", "(?i:", "(?-i:", "(?s:", "(?m:", "(?x:"])
            if rng.random() < 0.3:
                inner = inner + "|" + gen_pattern(rng, depth + 1, with_pcre2)
            atom = opener + inner + ")"
        elif roll < 0.30:
            atom = rng.choice(["(?<=a)", "(?<!b)", "(?<=\\w)", "(?<!\\s)"])
        elif roll < 0.34:
            atom = rng.choice(["\\1", "(?P=g1)", "(?(1)a|b)"])
        elif with_pcre2 and roll < 0.40:
            atom = rng.choice(PCRE2_ATOMS)
        else:
            atom = rng.choice(ATOMS)
        if not atom.startswith("(?<") and not atom.startswith("(?(") and atom not in (
                "^", "$", r"\b", r"\B", r"\A", r"\Z", r"\K"):
            atom += rng.choice(QUANTIFIERS)
        parts.append(atom)
    text = "".join(parts)
    if depth == 0 and rng.random() < 0.15:
        text = rng.choice(["(?i)", "(?s)", "(?m)", "(?a)", "(?x)"]) + text
    return text


def gen_subject(rng):
    alphabet = SUBJECT_ALPHABET if rng.random() < 0.9 else SUBJECT_ALPHABET.replace("é", "")
    text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 24)))
    return text.encode("ascii", "ignore").decode()   # ASCII subjects only


def describe(value):
    """A comparable, engine-neutral account of a result or an exception."""
    if isinstance(value, BaseException):
        return ("raises", type(value).__name__)
    if hasattr(value, "span") and hasattr(value, "groups"):
        return ("match", value.span(), value.groups(), value.groupdict(), value.lastindex,
                value.lastgroup, [value.span(i) for i in range(len(value.groups()) + 1)],
                value.pos, value.endpos)
    return value


def call(fn, *args):
    try:
        return describe(fn(*args))
    except Exception as exc:   # noqa: BLE001 - the exception is the result compared
        return describe(exc)


def operations(p, s, rng_values):
    pos, endpos = rng_values
    return [
        call(p.search, s), call(p.match, s), call(p.fullmatch, s),
        call(p.search, s, pos, endpos), call(p.match, s, pos), call(p.fullmatch, s, pos, endpos),
        call(lambda: [describe(m) for m in p.finditer(s)]),
        call(lambda: [describe(m) for m in p.finditer(s, pos, endpos)]),
        call(p.findall, s), call(p.findall, s, pos, endpos),
        call(p.split, s), call(p.split, s, 2),
        call(p.sub, "<>", s), call(p.subn, "[\\g<0>]", s, 2),
        call(p.sub, lambda m: m.group().upper() + "|", s),
    ]


def compile_all(pattern, flags):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            ours = quazel.compile(pattern, flags)
        except (quazel.error, re.error, ValueError, OverflowError):
            return None, None
        try:
            theirs = re.compile(pattern, flags)
        except (re.error, ValueError, OverflowError):
            theirs = None
    return ours, theirs


class ReferenceTooSlow(BaseException):  # not caught as a result by call()
    pass


@contextlib.contextmanager
def time_limit(seconds):
    # re has no backtracking limit: a generated nested repeat can run for minutes there.
    def expire(signum, frame):
        raise ReferenceTooSlow

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def run_differential(seed, count, with_pcre2):
    rng = random.Random(seed)
    compared = eligible = 0
    re_checked = re_agreed = 0
    for _ in range(count):
        pattern = gen_pattern(rng, with_pcre2=with_pcre2)
        flags = rng.choice(FLAG_CHOICES)
        subjects = [gen_subject(rng) for _ in range(6)]
        ours, theirs = compile_all(pattern, flags)
        if ours is None:
            continue
        compared += 1
        eligible += twin_state(ours)[0]
        for s in subjects:
            bounds = (rng.randint(-2, len(s) + 2), rng.randint(-2, len(s) + 2))
            previous = quazel_ext_c._set_ascii_twin(False)
            try:
                without = operations(ours, s, bounds)
            finally:
                quazel_ext_c._set_ascii_twin(previous)
            with_twin = operations(ours, s, bounds)
            assert with_twin == without, (pattern, flags, s, bounds)
            if theirs is not None:
                # re is the reference for what the operations mean; where PCRE2 itself reads a
                # pattern otherwise (empty iterations of repeated groups), both quazel forms
                # differ from re alike, which the assertion above already covers.
                try:
                    with time_limit(0.5):
                        reference = operations(theirs, s, bounds)
                except ReferenceTooSlow:
                    continue
                re_checked += len(reference)
                re_agreed += sum(a == b for a, b in zip(with_twin, reference))
    return compared, eligible, re_checked, re_agreed


@pytest.mark.parametrize("seed, with_pcre2", [(1, False), (2, False), (3, True)])
def test_twin_agrees_with_the_utf_pattern_and_re(seed, with_pcre2):
    count = int(os.environ.get("QUAZEL_TWIN_FUZZ", "300"))
    compared, eligible, re_checked, re_agreed = run_differential(seed, count, with_pcre2)
    # The comparison means something only if most patterns ran on the twin, and if the
    # generated patterns mostly mean to quazel what they mean to re.
    assert compared > count // 3
    assert eligible > compared // 2
    assert re_agreed > 0.95 * re_checked, (re_agreed, re_checked)


@pytest.mark.parametrize(
    "pattern, flags",
    [
        (r"(?i)k", 0), (r"(?i)[k-s]+", 0), (r"(?i)[^ks]", 0), (r"\w+", 0), (r"\W+", 0),
        (r"\s+", 0), (r"[^\S\n]+", 0), (r"\b\w", 0), (r"\B.", re.S), (r"\d+", 0),
        (r"$", re.M), (r".", 0), (r"\Z", 0), (r"(?i)[a-z]+ing", 0), (r"[\x00-\x7f]+", 0),
        (r"\x1c|\x1f|\x0b", 0), (r"\R", 0), (r"\h+", 0), (r"\v", 0), (r"\p{L}+", 0),
        (r"(?x) [a-z] + # word", 0), (r"(a)|(b)", 0), (r"(?P<x>\w)(?P=x)", re.I), (r"", 0),
        (r"(?=\w)", 0), (r"a*?", 0), (r"(?i)\xe9|k", 0),
    ],
)
def test_twin_agrees_on_every_ascii_character(pattern, flags):
    # Every ASCII character alone, in pairs around spaces and newlines, and one long run.
    subjects = [chr(c) for c in range(128)]
    subjects += [chr(c) + " " + chr(c) + "\n" for c in range(128)]
    subjects.append("".join(chr(c) for c in range(128)) * 3)
    p = quazel.compile(pattern, flags)
    assert twin_state(p)[0]
    ref = re.compile(pattern, flags) if "\\R" not in pattern and "\\h" not in pattern \
        and "\\v" not in pattern and "\\p" not in pattern else None
    for s in subjects:
        previous = quazel_ext_c._set_ascii_twin(False)
        try:
            without = operations(p, s, (1, len(s) - 1))
        finally:
            quazel_ext_c._set_ascii_twin(previous)
        with_twin = operations(p, s, (1, len(s) - 1))
        assert with_twin == without, (pattern, s)
        if ref is not None:
            assert with_twin == operations(ref, s, (1, len(s) - 1)), (pattern, s)
