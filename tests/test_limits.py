"""PCRE2's match and heap limits: the module-wide settings, per-pattern limits, their reach
into every matching operation (JIT included), and the bound they put on catastrophic
backtracking.

The catastrophic table runs in child interpreters, all started at once: a regression there
would backtrack for hours, so each child has a hard timeout, and every call reports its own
CPU time, which must stay under the one second users are promised. CPU time rather than wall
time keeps a loaded machine from failing the check; the calls that hit the limit take about
0.15 s of it. QUAZEL_STRESS=1 adds subject lengths and runs every operation at every length.
"""
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import quazel
import quazel_ext_c as q

STRESS = bool(os.environ.get("QUAZEL_STRESS"))
UNICODE = q.PCRE2_UTF | q.PCRE2_UCP
EXTENSION_DIR = os.path.dirname(os.path.abspath(q.__file__))
JIT_AVAILABLE = q.compile("a", jit=True).jit
LIMIT_ERRORS = (q.QuazelErrorMatchlimit, q.QuazelErrorHeaplimit, q.QuazelErrorDepthlimit,
                q.QuazelErrorJitStacklimit)
LIMIT_ERROR_NAMES = {cls.__name__ for cls in LIMIT_ERRORS}
JIT_MODES = [pytest.param(True, id="jit"), pytest.param(False, id="interpreter")]


@pytest.fixture(autouse=True)
def restore_limits():
    saved = q.get_match_limits()
    yield
    q.set_match_limits(*saved)


def fresh_match_data():
    """PCRE2 keeps its backtracking frames in the match data and checks the heap limit only
    when it has to grow them; a block reused from a bigger match would hide the limit."""
    q.clear_match_data_cache()


# ---------------------------------------------------------------------------------------------
# The settings

def test_defaults_are_the_library_defaults():
    assert q.get_match_limits() == (0, 0)
    pattern = q.compile("a")
    assert (pattern.match_limit, pattern.heap_limit) == (0, 0)


@pytest.mark.parametrize("calls, expected", [
    ([{"match_limit": 5}], (5, 0)),
    ([{"heap_limit": 7}], (0, 7)),
    ([{"match_limit": 5}, {"heap_limit": 7}], (5, 7)),
    ([{"match_limit": 5, "heap_limit": 7}, {}], (5, 7)),
    ([{"match_limit": 5, "heap_limit": 7}, {"match_limit": None, "heap_limit": None}], (5, 7)),
    ([{"match_limit": 5, "heap_limit": 7}, {"match_limit": 0}], (0, 7)),
    ([{"match_limit": 5, "heap_limit": 7}, {"match_limit": 0, "heap_limit": 0}], (0, 0)),
    ([{"match_limit": 2**32 - 1, "heap_limit": 2**32 - 1}], (2**32 - 1, 2**32 - 1)),
    ([{"match_limit": True}], (1, 0)),
])
def test_set_and_get(calls, expected):
    q.set_match_limits(0, 0)
    for kwargs in calls:
        assert q.set_match_limits(**kwargs) is None
    assert q.get_match_limits() == expected
    assert all(type(value) is int for value in q.get_match_limits())


def test_positional_arguments():
    q.set_match_limits(11, 12)
    assert q.get_match_limits() == (11, 12)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"match_limit": 2**32}, OverflowError, "match_limit must fit in uint32_t"),
    ({"heap_limit": 2**32}, OverflowError, "heap_limit must fit in uint32_t"),
    ({"match_limit": 2**64 - 1}, OverflowError, "match_limit must fit in uint32_t"),
    ({"match_limit": -1}, OverflowError, None),
    ({"heap_limit": 2**64}, OverflowError, None),
    ({"match_limit": 1.5}, TypeError, None),
    ({"heap_limit": "10"}, TypeError, None),
    ({"match_limit": 1, "heap_limit": 2**32}, OverflowError, "heap_limit must fit in uint32_t"),
    ({"limit": 1}, TypeError, None),
])
def test_set_argument_errors_change_nothing(kwargs, exc, message):
    q.set_match_limits(3, 4)
    with pytest.raises(exc) as info:
        q.set_match_limits(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert q.get_match_limits() == (3, 4)


def test_argument_count_errors():
    with pytest.raises(TypeError):
        q.set_match_limits(1, 2, 3)
    with pytest.raises(TypeError):
        q.get_match_limits(1)


@pytest.mark.parametrize("function, signature", [
    (q.set_match_limits, "(match_limit=None, heap_limit=None)"),
    (q.get_match_limits, "()"),
    (q._compile_with_limits,
     "(pattern, flags, match_limit, heap_limit, *, jit=None, group_names=None, "
     "hidden_groups=0, surrogates=None)"),
])
def test_signatures_and_docs(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ and "limit" in function.__doc__


def test_settings_are_process_wide():
    q.set_match_limits(1000, 0)
    seen = []
    thread = threading.Thread(target=lambda: seen.append(q.get_match_limits()))
    thread.start()
    thread.join()
    assert seen == [(1000, 0)]


def test_other_threads_match_under_the_module_limit():
    pattern = q.compile("(a+)+$", UNICODE, jit=False)
    q.set_match_limits(match_limit=1000)
    box = {}

    def target():
        try:
            pattern.search("a" * 16 + "b")
        except q.QuazelError as exc:
            box["error"] = type(exc)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    assert box.get("error") is q.QuazelErrorMatchlimit


# ---------------------------------------------------------------------------------------------
# Every operation honours the limits

# (a+)+$ against a run of a's and a b tries 2**n ways; 16 is cheap with PCRE2's defaults and
# far beyond a match limit of 1000, with the JIT and without it.
MODERATE_PATTERN = "(a+)+$"
MODERATE_SUBJECT = "a" * 16 + "b"

# The window operations pass an endpos that cuts trailing a's off, so the part PCRE2 may match
# in is the moderate subject again.
OPERATIONS = {
    "search": lambda p, s: p.search(s),
    "match": lambda p, s: p.match(s),
    "fullmatch": lambda p, s: p.fullmatch(s),
    "search_window": lambda p, s: p.search(s + "aa", 0, len(s)),
    "search_fast": lambda p, s: p._search_fast(s, 0),
    "finditer": lambda p, s: [m.span() for m in p.finditer(s)],
    "finditer_window": lambda p, s: [m.span() for m in p.finditer(s + "aa", 0, len(s))],
    "findall": lambda p, s: p.findall(s),
    "findall_window": lambda p, s: p.findall(s + "aa", 0, len(s)),
    "split": lambda p, s: p.split(s),
    "substitute_all": lambda p, s: p.substitute(s, "-", 0),
    "substitute_one": lambda p, s: p.substitute(s, "-", 1),
    "substitute_two": lambda p, s: p._substitute_fast(s, "-", 2),
}


def re_answer(operation, subject):
    """What re gives for MODERATE_PATTERN in the operation OPERATIONS names."""
    compiled = re.compile(MODERATE_PATTERN)
    longer, end = subject + "aa", len(subject)
    answers = {
        "search": lambda: compiled.search(subject),
        "match": lambda: compiled.match(subject),
        "fullmatch": lambda: compiled.fullmatch(subject),
        "search_window": lambda: compiled.search(longer, 0, end),
        "search_fast": lambda: compiled.search(subject),
        "finditer": lambda: [m.span() for m in compiled.finditer(subject)],
        "finditer_window": lambda: [m.span() for m in compiled.finditer(longer, 0, end)],
        "findall": lambda: compiled.findall(subject),
        "findall_window": lambda: compiled.findall(longer, 0, end),
        "split": lambda: compiled.split(subject),
        "substitute_all": lambda: compiled.subn("-", subject),
        "substitute_one": lambda: compiled.subn("-", subject, count=1),
        "substitute_two": lambda: compiled.subn("-", subject, count=2),
    }
    answer = answers[operation]()
    return answer.span() if isinstance(answer, re.Match) else answer


def normalise(result):
    return result.span() if isinstance(result, q.Match) else result


@pytest.mark.parametrize("jit", JIT_MODES)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_lowered_module_limit_stops_a_moderate_search(operation, jit):
    pattern = q.compile(MODERATE_PATTERN, UNICODE, jit=jit)
    run = OPERATIONS[operation]
    assert normalise(run(pattern, MODERATE_SUBJECT)) == re_answer(operation, MODERATE_SUBJECT)
    q.set_match_limits(match_limit=1000)
    with pytest.raises(q.QuazelErrorMatchlimit):
        run(pattern, MODERATE_SUBJECT)
    q.set_match_limits(match_limit=0)
    assert normalise(run(pattern, MODERATE_SUBJECT)) == re_answer(operation, MODERATE_SUBJECT)


@pytest.mark.parametrize("jit", JIT_MODES)
@pytest.mark.parametrize("function", ["search", "match", "fullmatch", "findall"])
def test_module_level_functions_honour_the_limit(function, jit):
    run = getattr(q, function)
    q.set_match_limits(match_limit=1000)
    with pytest.raises(q.QuazelErrorMatchlimit):
        run(MODERATE_PATTERN, MODERATE_SUBJECT, UNICODE, jit=jit)


@pytest.mark.parametrize("jit", JIT_MODES)
def test_bytes_patterns_honour_the_limit(jit):
    pattern = q.compile(MODERATE_PATTERN.encode(), 0, jit=jit)
    subject = MODERATE_SUBJECT.encode()
    q.set_match_limits(match_limit=1000)
    for data in (subject, bytearray(subject), memoryview(subject)):
        with pytest.raises(q.QuazelErrorMatchlimit):
            pattern.search(data)


def test_raising_the_module_limit_lets_a_harder_search_finish():
    # 2**20 backtracking steps: past a limit of 100000, within one of 10**8.
    pattern = q.compile(MODERATE_PATTERN, UNICODE, jit=False)
    subject = "a" * 20 + "b"
    q.set_match_limits(match_limit=100000)
    with pytest.raises(q.QuazelErrorMatchlimit):
        pattern.search(subject)
    q.set_match_limits(match_limit=10**8)
    assert pattern.search(subject) is None


def test_a_limit_error_carries_code_and_context():
    q.set_match_limits(match_limit=1000)
    with pytest.raises(q.QuazelErrorMatchlimit) as info:
        q.compile(MODERATE_PATTERN, UNICODE, jit=False).search(MODERATE_SUBJECT)
    assert info.value.code == q.PCRE2_ERROR_MATCHLIMIT
    assert info.value.args == ("match", "match limit exceeded")


def test_an_inline_limit_only_lowers():
    # PCRE2 takes the smaller of the pattern's (*LIMIT_MATCH=) and the context's limit.
    pattern = q.compile("(*LIMIT_MATCH=1000)" + MODERATE_PATTERN, UNICODE, jit=False)
    with pytest.raises(q.QuazelErrorMatchlimit):
        pattern.search(MODERATE_SUBJECT)
    q.set_match_limits(match_limit=10**9)
    with pytest.raises(q.QuazelErrorMatchlimit):
        pattern.search(MODERATE_SUBJECT)


# (a|aa)+b over 20000 a's matches at once but keeps a backtracking frame per repetition: a few
# MiB of PCRE2 heap in the interpreter, which a heap limit of 1000 KiB refuses. The JIT keeps
# those frames on its own stack and is not bound by the heap limit.
HEAP_PATTERN = "(a|aa)+b"
HEAP_SUBJECT = "a" * 20000 + "b"


@pytest.mark.parametrize("operation", ["search", "match", "fullmatch", "finditer", "findall",
                                       "split", "substitute_all"])
def test_heap_limit_binds_the_interpreter(operation):
    pattern = q.compile(HEAP_PATTERN, UNICODE, jit=False)
    run = OPERATIONS[operation]
    fresh_match_data()
    q.set_match_limits(heap_limit=1000)
    with pytest.raises(q.QuazelErrorHeaplimit):
        run(pattern, HEAP_SUBJECT)
    fresh_match_data()
    q.set_match_limits(heap_limit=0)
    run(pattern, HEAP_SUBJECT)


@pytest.mark.skipif(not JIT_AVAILABLE, reason="no JIT in this PCRE2 build")
def test_heap_limit_does_not_bind_the_jit():
    pattern = q.compile(HEAP_PATTERN, UNICODE, jit=True)
    q.set_match_limits(heap_limit=1)
    assert pattern.search(HEAP_SUBJECT).span() == (0, len(HEAP_SUBJECT))


# ---------------------------------------------------------------------------------------------
# Per-pattern limits

def test_compile_with_limits_makes_an_uncached_pattern():
    cached = q.compile(MODERATE_PATTERN, UNICODE)
    limited = q._compile_with_limits(MODERATE_PATTERN, UNICODE, 1000, 2000)
    assert limited is not cached
    assert limited is not q._compile_with_limits(MODERATE_PATTERN, UNICODE, 1000, 2000)
    assert q.compile(MODERATE_PATTERN, UNICODE) is cached
    assert (limited.match_limit, limited.heap_limit) == (1000, 2000)
    assert (cached.match_limit, cached.heap_limit) == (0, 0)
    assert limited.pattern == cached.pattern and limited.flags == cached.flags
    assert limited.groupindex == cached.groupindex


@pytest.mark.parametrize("match_limit, heap_limit, expected", [
    (None, None, (0, 0)),
    (0, 0, (0, 0)),
    (5, None, (5, 0)),
    (2**32 - 1, 2**32 - 1, (2**32 - 1, 2**32 - 1)),
])
def test_compile_with_limits_values(match_limit, heap_limit, expected):
    pattern = q._compile_with_limits("a", 0, match_limit, heap_limit)
    assert (pattern.match_limit, pattern.heap_limit) == expected


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("a", 0, 2**32, 0), {}, OverflowError, "match_limit must fit in uint32_t"),
    (("a", 0, 0, 2**32), {}, OverflowError, "heap_limit must fit in uint32_t"),
    (("a", 2**32, 0, 0), {}, OverflowError, "flags must fit in uint32_t"),
    (("a", 0, -1, 0), {}, OverflowError, None),
    (("a", 0, "1", 0), {}, TypeError, None),
    (("a", 0, 1.0, 0), {}, TypeError, None),
    (("a", 0, 1), {}, TypeError, None),
    (("a", 0, 1, 0, True), {}, TypeError, None),
    ((1, 0, 1, 0), {}, TypeError, None),
])
def test_compile_with_limits_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        q._compile_with_limits(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_compile_with_limits_keywords_and_jit():
    pattern = q._compile_with_limits(pattern="a", flags=0, match_limit=3, heap_limit=4,
                                     jit=False)
    assert (pattern.match_limit, pattern.heap_limit, pattern.jit) == (3, 4, False)
    assert q._compile_with_limits("a", 0, 3, 4, jit=True).jit == JIT_AVAILABLE


def test_compile_with_limits_reports_compile_errors():
    with pytest.raises(q.QuazelError):
        q._compile_with_limits("(", 0, 1, 1)


def test_pattern_limits_are_read_only():
    pattern = q._compile_with_limits("a", 0, 3, 4)
    for name in ("match_limit", "heap_limit"):
        with pytest.raises(AttributeError):
            setattr(pattern, name, 1)


@pytest.mark.parametrize("jit", JIT_MODES)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_pattern_limit_applies_and_does_not_leak_to_the_cached_pattern(operation, jit):
    run = OPERATIONS[operation]
    limited = q._compile_with_limits(MODERATE_PATTERN, UNICODE, 1000, 0, jit=jit)
    cached = q.compile(MODERATE_PATTERN, UNICODE, jit=jit)
    expected = re_answer(operation, MODERATE_SUBJECT)
    # Alternating on one thread: the same cached context serves both patterns in turn.
    for _ in range(2):
        with pytest.raises(q.QuazelErrorMatchlimit):
            run(limited, MODERATE_SUBJECT)
        assert normalise(run(cached, MODERATE_SUBJECT)) == expected


@pytest.mark.parametrize("jit", JIT_MODES)
def test_pattern_limit_overrides_the_module_limit(jit):
    generous = q._compile_with_limits(MODERATE_PATTERN, UNICODE, 10**7, 0, jit=jit)
    strict = q._compile_with_limits(MODERATE_PATTERN, UNICODE, 1000, 0, jit=jit)
    q.set_match_limits(match_limit=1000)
    assert generous.search(MODERATE_SUBJECT) is None
    q.set_match_limits(match_limit=10**8)
    with pytest.raises(q.QuazelErrorMatchlimit):
        strict.search(MODERATE_SUBJECT)


def test_a_zero_pattern_limit_defers_to_the_module():
    pattern = q._compile_with_limits(MODERATE_PATTERN, UNICODE, 0, 0, jit=False)
    assert pattern.search(MODERATE_SUBJECT) is None
    q.set_match_limits(match_limit=1000)
    with pytest.raises(q.QuazelErrorMatchlimit):
        pattern.search(MODERATE_SUBJECT)


def test_pattern_heap_limit_overrides_the_module_heap_limit():
    strict = q._compile_with_limits(HEAP_PATTERN, UNICODE, 0, 1000, jit=False)
    generous = q._compile_with_limits(HEAP_PATTERN, UNICODE, 0, 10**6, jit=False)
    fresh_match_data()
    with pytest.raises(q.QuazelErrorHeaplimit):
        strict.search(HEAP_SUBJECT)
    q.set_match_limits(heap_limit=1000)
    fresh_match_data()
    assert generous.search(HEAP_SUBJECT).span() == (0, len(HEAP_SUBJECT))


# ---------------------------------------------------------------------------------------------
# Iterators and Match objects

@pytest.mark.parametrize("jit", JIT_MODES)
def test_finditer_keeps_the_limits_of_its_creation(jit):
    pattern = q.compile(MODERATE_PATTERN, UNICODE, jit=jit)
    before = pattern.finditer(MODERATE_SUBJECT)
    q.set_match_limits(match_limit=1000)
    after = pattern.finditer(MODERATE_SUBJECT)
    assert list(before) == []
    with pytest.raises(q.QuazelErrorMatchlimit):
        list(after)


@pytest.mark.parametrize("jit", JIT_MODES)
def test_lastindex_replay_matches_re_under_a_limit_the_match_passed(jit):
    # The replay runs the interpreter again from the match start, under the same limits.
    source = r"(a|aa)+(b)?(c|cc)"
    subject = "a" * 12 + "cc"
    match = q._compile_with_limits(source, UNICODE, 200000, 0, jit=jit).search(subject)
    expected = re.search(source, subject)
    assert match.span() == expected.span()
    assert match.lastindex == expected.lastindex
    assert match.lastgroup == expected.lastgroup


@pytest.mark.parametrize("jit", JIT_MODES)
def test_lastindex_replay_is_bounded_by_the_limits_and_never_raises(jit):
    # Nested groups took part, so lastindex needs the replay; a limit that stops it leaves the
    # answer to the offsets (the group that ended last, the outermost on a tie).
    match = q.compile(r"((a)(b))", 0, jit=jit).search("xab")
    q.set_match_limits(match_limit=1)
    assert (match.lastindex, match.lastindex) == (1, 1)
    q.set_match_limits(match_limit=0)
    assert q.compile(r"((a)(b))", 0, jit=jit).search("xab").lastindex == 1


# ---------------------------------------------------------------------------------------------
# Fresh interpreters

def test_limits_apply_with_the_context_cache_disabled(run_python):
    code = f"""
    import sys
    sys.path.insert(0, {EXTENSION_DIR!r})
    import quazel_ext_c as q
    p = q.compile({MODERATE_PATTERN!r}, q.PCRE2_UTF | q.PCRE2_UCP, jit=False)
    assert p.search({MODERATE_SUBJECT!r}) is None
    q.set_match_limits(match_limit=1000)
    for run in (p.search, p.findall, p.split, lambda s: p.substitute(s, "-", 0),
                lambda s: list(p.finditer(s))):
        try:
            run({MODERATE_SUBJECT!r})
        except q.QuazelErrorMatchlimit:
            continue
        raise AssertionError(run)
    """
    run_python(code, env={"QUAZEL_DISABLE_CONTEXT_CACHE": "1"})


def test_a_first_pattern_limit_does_not_stay_in_the_shared_context(run_python):
    # In a fresh interpreter no context has carried a limit yet; the first one to do so is
    # handed to an unlimited pattern right after.
    code = f"""
    import sys
    sys.path.insert(0, {EXTENSION_DIR!r})
    import quazel_ext_c as q
    flags = q.PCRE2_UTF | q.PCRE2_UCP
    for jit in (True, False):
        limited = q._compile_with_limits({MODERATE_PATTERN!r}, flags, 1000, 0, jit=jit)
        plain = q.compile({MODERATE_PATTERN!r}, flags, jit=jit)
        for _ in range(2):
            try:
                limited.search({MODERATE_SUBJECT!r})
            except q.QuazelErrorMatchlimit:
                pass
            else:
                raise AssertionError("no limit")
            assert plain.search({MODERATE_SUBJECT!r}) is None
            assert plain.findall({MODERATE_SUBJECT!r}) == []
    """
    run_python(code)


def test_reimport_keeps_the_settings(run_python):
    code = f"""
    import sys
    sys.path.insert(0, {EXTENSION_DIR!r})
    import quazel_ext_c as q
    assert q.get_match_limits() == (0, 0)
    q.set_match_limits(123, 456)
    del sys.modules["quazel_ext_c"]
    import quazel_ext_c as again
    assert again.get_match_limits() == (123, 456)
    """
    run_python(code)


# ---------------------------------------------------------------------------------------------
# Catastrophic backtracking is stopped within a second

CATASTROPHIC_CHILD = r"""
import json, sys, time
sys.path.insert(0, EXTENSION_DIR)
import quazel_ext_c as q

def no_match_answer(op, subject):
    return {"search": None, "match": None, "fullmatch": None, "module_search": None,
            "finditer": [], "findall": [], "split": [subject],
            "substitute_all": (subject, 0), "substitute_one": (subject, 0)}[op]

OPS = {
    "search": lambda p, s: p.search(s),
    "match": lambda p, s: p.match(s),
    "fullmatch": lambda p, s: p.fullmatch(s),
    "module_search": lambda p, s: q.search(p.pattern, s, p.flags, jit=JIT),
    "finditer": lambda p, s: list(p.finditer(s)),
    "findall": lambda p, s: p.findall(s),
    "split": lambda p, s: p.split(s),
    "substitute_all": lambda p, s: p.substitute(s, DASH, 0),
    "substitute_one": lambda p, s: p.substitute(s, DASH, 1),
}
DASH = b"-" if isinstance(SOURCE, bytes) else "-"

pattern = q.compile(SOURCE, FLAGS, jit=JIT)
for length, ops in PLAN:
    subject = SUBJECT(length)
    for op in ops:
        started = time.thread_time()
        try:
            result = OPS[op](pattern, subject)
            outcome = "no match" if result == no_match_answer(op, subject) else repr(result)[:80]
        except Exception as exc:
            outcome = type(exc).__name__
        cpu = time.thread_time() - started
        print(json.dumps({"length": length, "op": op, "outcome": outcome, "cpu": cpu,
                          "jit": pattern.jit}), flush=True)
"""

ALL_OPERATIONS = ["search", "match", "fullmatch", "module_search", "finditer", "findall", "split",
                  "substitute_all", "substitute_one"]
# Every operation at the longest subject, search alone at the shortest; with QUAZEL_STRESS
# every operation at every length.
if STRESS:
    PLAN = [(length, ALL_OPERATIONS) for length in (30, 1000, 10000, 100000)]
else:
    PLAN = [(30, ["search"]), (100000, ALL_OPERATIONS)]

# id, pattern source, flags, subject builder, whether the limit error is the only outcome.
# PCRE2 answers some rows before backtracking at all: (x+x+)+y against x's alone fails its
# check for the required y, and the JIT explores (a|aa)+$ over 30 a's (about 1.3 million
# paths) within its limit. Those rows may also give re's answer, no match, within the bound.
CATASTROPHIC = [
    ("nested-plus", "(a+)+$", UNICODE, "lambda n: 'a' * n + 'b'", lambda n: True),
    ("alternation", "(a|aa)+$", UNICODE, "lambda n: 'a' * n + 'b'", lambda n: n >= 1000),
    ("overlap-no-y", "(x+x+)+y", UNICODE, "lambda n: 'x' * n", lambda n: False),
    ("overlap-late-y", "(x+x+)+y", UNICODE, "lambda n: 'x' * n + 'zy'", lambda n: True),
    ("nested-plus-bytes", b"(a+)+$", 0, "lambda n: b'a' * n + b'b'", lambda n: True),
]

CHILD_TIMEOUT = 120
_children = {}


def _child_environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUAZEL_", "PCRE2_"))}
    return env


def _start_all_children():
    """Starts one child per table row and JIT mode at once, so the rows run in parallel."""
    if _children:
        return
    for row_id, source, flags, subject, _ in CATASTROPHIC:
        for jit in (True, False):
            code = (f"EXTENSION_DIR = {EXTENSION_DIR!r}\nSOURCE = {source!r}\n"
                    f"FLAGS = {flags!r}\nJIT = {jit!r}\nSUBJECT = {subject}\n"
                    f"PLAN = {PLAN!r}\n" + CATASTROPHIC_CHILD)
            _children[(row_id, jit)] = subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(code)], env=_child_environment(),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _child_results(row_id, jit):
    child = _children[(row_id, jit)]
    try:
        out, err = child.communicate(timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"{row_id} (jit={jit}) still running after {CHILD_TIMEOUT} s; "
                    f"finished rows:\n{out}")
    assert child.returncode == 0, err
    return [json.loads(line) for line in out.splitlines()]


@pytest.fixture(scope="module")
def catastrophic_children():
    _start_all_children()
    yield
    for child in _children.values():
        if child.poll() is None:
            child.kill()
            child.communicate()
    _children.clear()


@pytest.mark.usefixtures("catastrophic_children")
@pytest.mark.parametrize("jit", JIT_MODES)
@pytest.mark.parametrize("row_id, source, flags, subject, must_raise", CATASTROPHIC,
                         ids=[row[0] for row in CATASTROPHIC])
def test_catastrophic_patterns_stop_within_a_second(row_id, source, flags, subject,
                                                    must_raise, jit):
    results = _child_results(row_id, jit)
    assert len(results) == sum(len(ops) for _, ops in PLAN)
    failures = []
    for result in results:
        if result["jit"] != (jit and JIT_AVAILABLE):
            failures.append(f"{result}: wrong JIT state")
        allowed = set(LIMIT_ERROR_NAMES)
        if not must_raise(result["length"]):
            allowed.add("no match")
        if result["outcome"] not in allowed:
            failures.append(f"{result}: outcome not in {sorted(allowed)}")
        if result["cpu"] >= 1.0:
            failures.append(f"{result}: took a second or more")
    assert not failures, "\n".join(failures)


# ---------------------------------------------------------------------------------------------
# Interrupts and the time budget

# Every match of "a" looks ahead to the final "z": the calls below take many seconds.
SLOW_PATTERN = r"a(?=[^z]*z)"
SLOW_SUBJECT_CODE = "'a' * 200000 + 'z'"
SLOW_CALLS = {
    "findall": "p.findall(s)",
    "split": "p.split(s)",
    "substitute": "p.substitute(s, '', 0)",
    "finditer": "list(p.finditer(s))",
}


@pytest.mark.parametrize("jit", JIT_MODES)
@pytest.mark.parametrize("call", SLOW_CALLS)
def test_ctrl_c_stops_a_long_call(run_python, call, jit):
    proc = run_python(f"""
        import gc, signal, time
        import quazel_ext_c as q
        p = q.compile({SLOW_PATTERN!r}, jit={jit})
        s = {SLOW_SUBJECT_CODE}
        p.findall("aaz"), p.split("aaz"), p.substitute("aaz", "", 0)  # fill the caches
        before = (q.get_match_data_cache_count(), q.get_jit_stack_cache_count())
        # The interval timer's signal arrives like a Ctrl-C, whoever holds the interpreter
        # lock (a timer thread could not run while the call holds it); its handler is the
        # one of SIGINT.
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        started = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            {SLOW_CALLS[call]}
        except KeyboardInterrupt:
            print("interrupted %.1f ms after the signal" % ((time.perf_counter() - started - 0.2) * 1e3))
        else:
            print("completed")
        gc.collect()
        assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before
        assert p.findall("aaz") == ["a", "a"]  # the pattern is still usable
    """)
    assert proc.stdout.startswith("interrupted"), proc.stdout


def test_time_budget_settings():
    assert q.get_time_budget() == 0.0
    try:
        q.set_time_budget(0.25)
        assert q.get_time_budget() == 0.25
    finally:
        q.set_time_budget(0)
    assert q.get_time_budget() == 0.0
    for bad in (-1, float("nan"), 1e10):
        with pytest.raises(ValueError):
            q.set_time_budget(bad)
    with pytest.raises(TypeError):
        q.set_time_budget("1")


@pytest.fixture
def time_budget():
    q.set_time_budget(0.05)
    yield
    q.set_time_budget(0)


@pytest.mark.usefixtures("time_budget")
@pytest.mark.parametrize("jit", JIT_MODES)
@pytest.mark.parametrize("call", ["findall", "split", "substitute", "search_catastrophic",
                                  "match_catastrophic"])
def test_time_budget_stops_a_long_call(call, jit):
    # (Each step of a finditer is a call of its own: the budget bounds every step.)
    p = q.compile(SLOW_PATTERN, jit=jit)
    s = eval(SLOW_SUBJECT_CODE)
    catastrophic = q._compile_with_limits(r"(a+)+$", 0, 10**9, 0, jit=jit)
    calls = {name: (lambda code=code: eval(code, {"p": p, "s": s}))
             for name, code in SLOW_CALLS.items()}
    calls["search_catastrophic"] = lambda: catastrophic.search("a" * 40 + "b")
    calls["match_catastrophic"] = lambda: catastrophic.match("a" * 40 + "b")
    with pytest.raises(TimeoutError, match="time budget"):
        calls[call]()
    # Short calls are untouched by the budget, and results stay exact.
    assert p.findall("aaz") == re.findall(SLOW_PATTERN, "aaz")
    assert catastrophic.search("a" * 10 + "b") is None


def test_time_budget_through_the_package():
    # the drop-in's own names set the same budget, and its calls honour it
    assert quazel.set_time_budget is q.set_time_budget
    quazel.set_time_budget(0.05)
    try:
        assert q.get_time_budget() == quazel.get_time_budget() == 0.05
        p = quazel.compile(r"(a+)+$", match_limit=10**9)
        with pytest.raises(TimeoutError):
            p.search("a" * 40 + "b")
    finally:
        quazel.set_time_budget(0)
