"""The attempt every operation shares: the JIT-stack fallback, partial matching, caller option
bits and the end-anchored JIT copy used by fullmatch."""
import re
import time

import pytest

import quazel
import quazel_ext_c as q

JIT_AVAILABLE = q.compile("a", jit=True).jit
UTF = q.PCRE2_UTF | q.PCRE2_UCP

# Needs far more than the default 1 MiB JIT stack; re and the interpreter manage it.
DEEP_PATTERN = r"(?:(a)|b)*c"
DEEP_SUBJECT = "ab" * 200000 + "c"


def _package_operations(p, s):
    scanner_search = p.scanner(s)
    scanner_match = p.scanner(s)
    return {
        "search": lambda: p.search(s).span(),
        "match": lambda: p.match(s).span(),
        "fullmatch": lambda: p.fullmatch(s).span(),
        "search_pos": lambda: p.search(s, 1).span(),
        "findall": lambda: p.findall(s),
        "finditer": lambda: [m.span() for m in p.finditer(s)],
        "split": lambda: p.split(s),
        "sub": lambda: p.sub("x", s),
        "sub_template": lambda: p.subn(r"<\1>", s),
        "sub_callable": lambda: p.sub(lambda m: m.group(1) or "-", s),
        "scanner_search": lambda: scanner_search.search().span(),
        "scanner_match": lambda: scanner_match.match().span(),
    }


@pytest.mark.parametrize("operation", list(_package_operations(re.compile("x"), "")))
def test_deep_match_falls_back_from_the_jit_stack_in_every_operation(operation):
    expected = _package_operations(re.compile(DEEP_PATTERN, re.I), DEEP_SUBJECT)[operation]()
    p = quazel.compile(DEEP_PATTERN, quazel.I)
    jit = p._native.jit
    assert _package_operations(p, DEEP_SUBJECT)[operation]() == expected
    assert p._native.jit == jit  # the attempt fell back; the Pattern was not changed


def test_scanner_class_falls_back_from_the_jit_stack():
    lexicon = [(DEEP_PATTERN, lambda scanner, token: len(token)), (r"\s+", None)]
    expected = re.Scanner(lexicon, re.I).scan(DEEP_SUBJECT + " " + DEEP_SUBJECT)
    assert quazel.Scanner(lexicon, quazel.I).scan(DEEP_SUBJECT + " " + DEEP_SUBJECT) == expected


@pytest.mark.parametrize("subject", [DEEP_SUBJECT, DEEP_SUBJECT * 2])
def test_native_operations_fall_back_at_the_attempt(subject):
    p = q.compile(DEEP_PATTERN, q.PCRE2_CASELESS)
    length = len(subject) // len(DEEP_SUBJECT)
    assert [m.span() for m in p.finditer(subject)] == [
        (i * len(DEEP_SUBJECT), (i + 1) * len(DEEP_SUBJECT)) for i in range(length)]
    assert p.findall(subject) == ["a"] * length
    assert p.substitute(subject, "x", 0) == ("x" * length, length)


@pytest.mark.parametrize("subject", [DEEP_SUBJECT, "é " + DEEP_SUBJECT, DEEP_SUBJECT.encode()],
                         ids=["ascii", "non-ascii", "bytes"])
def test_findall_falls_back_from_the_jit_stack_on_every_subject_kind(subject):
    # Each kind takes its own JIT path (the ASCII twin, the UTF pattern, the bytes pattern).
    pattern = DEEP_PATTERN.encode() if isinstance(subject, bytes) else DEEP_PATTERN
    p = q.compile(pattern, q.PCRE2_CASELESS | (0 if isinstance(subject, bytes) else UTF))
    assert p.findall(subject * 2) == re.findall(pattern, subject * 2, re.I)


CALLER_BITS = [0x800000, 0x40, 1 << 25]  # USE_OFFSET_LIMIT, DFA_RESTART, undefined


@pytest.mark.parametrize("subject", ["aaaa", "xxxx"])  # the first literal present or not
@pytest.mark.parametrize("jit", [True, False])
@pytest.mark.parametrize("bit", CALLER_BITS)
def test_a_caller_bit_is_refused_alike_by_every_operation(bit, jit, subject):
    p = q.compile("a", jit=jit)
    calls = {
        "search": lambda: p.search(subject, 0, 1, bit),
        "match": lambda: p.match(subject, 0, 1, bit),
        "fullmatch": lambda: p.fullmatch(subject, 0, 1, bit),
        "findall": lambda: p.findall(subject, 0, 1, bit),
        "finditer": lambda: list(p.finditer(subject, 0, 1, bit)),
    }
    for name, call in calls.items():
        with pytest.raises(q.QuazelErrorBadoption):
            call()


@pytest.mark.parametrize("jit", [True, False])
@pytest.mark.parametrize("options", [0, q.PCRE2_NOTBOL, q.PCRE2_NOTEMPTY_ATSTART])
def test_endpos_binds_every_operation(options, jit):
    p = q.compile("a", jit=jit)
    assert [m.span() for m in p.finditer("aaaa", 0, 1, options)] == [(0, 1)]
    assert p.findall("aaaa", 0, 1, options) == ["a"]
    assert p.search("aaaa", 1, 1, options) is None


@pytest.mark.parametrize("pattern,subject", [
    ("a+", "aaab"), ("a+", "aaa"), ("a|ab", "ab"), ("(a+)(b?)", "aab"), ("x*", ""),
    ("(?:a|ab)(?:c|bcd)", "abcd"), ("a(?=b)", "ab"), ("a$", "a\n"), (r"\w+", "word  "),
    ("(a|b)*?c", "ababc"), ("", "x"),
])
def test_fullmatch_agrees_with_the_interpreter(pattern, subject):
    jit = q.compile(pattern, jit=True)
    interpreter = q.compile(pattern, jit=False)
    for end in range(len(subject) + 1):
        for pos in range(end + 1):
            got = jit.fullmatch(subject, pos, end)
            want = interpreter.fullmatch(subject, pos, end)
            assert (got and got.span()) == (want and want.span()), (pattern, subject, pos, end)
    expected = re.fullmatch(pattern, subject)
    assert (jit.fullmatch(subject) and jit.fullmatch(subject).span()) == (
        expected and expected.span())


def _failing_match_loop_cost(match, n):
    # a lexer's loop: a rule that fails at every token of a long subject
    subject = "col1, " * (n // 6)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for pos in range(0, 6 * 300, 6):
            assert match(subject, pos) is None
        best = min(best, time.perf_counter() - start)
    return best


@pytest.mark.parametrize("make", [
    lambda: q.compile(r"-?0x[0-9A-F]+", q.PCRE2_UTF).match,
    lambda: quazel.compile(r"-?0x[0-9A-F]+").match,
    lambda: quazel.compile(r"\w+x").match,
], ids=["native", "package", "package-word"])
def test_failing_match_at_pos_does_not_scan_the_rest(make):
    # the cost of one anchored attempt must not grow with what follows it: ten times the
    # subject gave about ten times the cost when the required character was searched for
    match = make()
    ratio = _failing_match_loop_cost(match, 200_000) / _failing_match_loop_cost(match, 20_000)
    assert ratio < 4, f"a subject 10 times longer cost {ratio:.1f} times as much"


# Over a long subject an anchored attempt first runs with the interpreter lock held under a
# small match limit, and again without the lock when it reaches that limit: the answers must
# be the whole attempt's, whichever run gives them.
LONG_TOKENS = "ab " * 120_000  # past the length from which attempts release the lock


@pytest.mark.parametrize("pattern,subject,pos", [
    (r"(?:a|b| )*c", LONG_TOKENS + "c", 0),        # far past the small limit, then a match
    (r"(?:a|b| )*c", LONG_TOKENS, 0),              # far past it, and no match
    (r"(\w+)|( )", LONG_TOKENS, 3_000),            # a lexer's step: well within it
    (r".*b", LONG_TOKENS + "x", 7),
    (r"(?:ab )+", LONG_TOKENS, 0),
])
@pytest.mark.parametrize("jit", [True, False])
def test_long_anchored_attempts_answer_whole(pattern, subject, pos, jit):
    p = q.compile(pattern, UTF, jit=jit)
    expected = re.compile(pattern)
    for name in ("match", "fullmatch"):
        got = getattr(p, name)(subject, pos)
        want = getattr(expected, name)(subject, pos)
        assert (got and got.span()) == (want and want.span()), name
    package = quazel.compile(pattern)
    got = package.match(subject, pos)
    want = expected.match(subject, pos)
    assert (got and got.regs) == (want and want.regs)


def test_long_anchored_attempt_keeps_a_lower_match_limit():
    # a caller's limit below the held run's still decides
    q.set_match_limits(match_limit=1000)
    try:
        with pytest.raises(q.QuazelErrorMatchlimit):
            q.compile(r"(?:a|b| )*c", UTF).match(LONG_TOKENS + "c")
    finally:
        q.set_match_limits(match_limit=0)


@pytest.fixture
def small_jit_stack():
    """A JIT stack of 64 KiB, so that the attempts below run out of it at once."""
    saved = q.get_jit_stack_limits()
    q.set_jit_stack_limits(32768, 65536)
    q.clear_jit_stack_cache()
    yield
    q.set_jit_stack_limits(*saved)
    q.clear_jit_stack_cache()


def _native_verdicts(p, subject, options):
    def verdict(call):
        try:
            result = call()
        except q.QuazelError as exc:
            return type(exc).__name__
        if isinstance(result, list) and result and hasattr(result[0], "span"):
            return [m.span() for m in result]
        return result.span() if hasattr(result, "span") else result
    calls = {
        "search": lambda: p.search(subject, 0, -1, options),
        "match": lambda: p.match(subject, 0, -1, options),
        "fullmatch": lambda: p.fullmatch(subject, 0, -1, options),
        "search_pos": lambda: p.search(subject, 2, -1, options),
        "finditer": lambda: list(p.finditer(subject, 0, -1, options)),
        "findall": lambda: p.findall(subject, 0, -1, options),
        "split": lambda: p.split(subject),
        "substitute": lambda: p.substitute(subject, subject[:0], 0),
    }
    return {name: verdict(call) for name, call in calls.items()}


# Attempts that run out of the JIT stack: a recursion that never consumes (the interpreter
# reports the loop or, under NOTEMPTY, fails), and deep matches the interpreter completes.
@pytest.mark.parametrize("pattern, compile_options, options, subject", [
    (b"(?R)a", 0, 0, b"aaa"),
    ("(?R)a", q.PCRE2_UTF, q.PCRE2_ANCHORED, "aéa"),
    (b"(?R)a", q.PCRE2_ANCHORED, 0, b"aaa"),
    (b"|(?R)", 0, q.PCRE2_NOTEMPTY, b"a" * 200),
    ("|(?R)", q.PCRE2_UTF, q.PCRE2_NOTEMPTY_ATSTART | q.PCRE2_ANCHORED, "aé" * 50),
    (b"a|(?R)b", 0, q.PCRE2_NOTEMPTY, b"bbab"),
    (DEEP_PATTERN, q.PCRE2_CASELESS, 0, "x" + "ab" * 3000 + "c" + "ab" * 3000 + "c"),
    (r"\((?:[^()]|(?R))*\)", q.PCRE2_UTF, 0, "(" * 3000 + "é" + ")" * 3000 + "()"),
])
@pytest.mark.usefixtures("small_jit_stack")
def test_an_attempt_out_of_jit_stack_gets_the_interpreters_verdict_in_every_operation(
        pattern, compile_options, options, subject):
    interpreted = q.compile(pattern, compile_options, jit=False)
    expected = _native_verdicts(interpreted, subject, options)
    p = q.compile(pattern, compile_options)
    assert _native_verdicts(p, subject, options) == expected
    # The pattern keeps its JIT for the next call.
    assert p.jit == JIT_AVAILABLE
    short = subject[:4]
    assert _native_verdicts(p, short, options) == _native_verdicts(interpreted, short, options)


# A part of a UTF bytes subject that starts or ends inside "é": PCRE2's error in every
# operation, whether or not the pattern's first literal occurs in the subject.
@pytest.mark.parametrize("pattern", [b"b", b"a", b"(?=.)b", b"."])
@pytest.mark.parametrize("pos, endpos, error", [
    (2, -1, q.QuazelErrorBadutfoffset), (0, 2, q.QuazelErrorUtf8Err1),
])
def test_a_cut_inside_a_character_is_refused_alike_by_every_operation(pattern, pos, endpos,
                                                                      error):
    p = q.compile(pattern, q.PCRE2_UTF)
    subject = "aéa".encode()
    for call in (p.search, p.match, p.fullmatch, p.findall,
                 lambda *args: list(p.finditer(*args))):
        with pytest.raises(error):
            call(subject, pos, endpos)
