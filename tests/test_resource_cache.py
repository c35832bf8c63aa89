"""Match resource caches: the module functions, per-thread isolation, thread-state lifetime,
the global strategy and the context-cache switch.

Tests in the "with matching" sections need Pattern matching to be available; the rest only
use the cache functions themselves.
"""
import os
import re
import threading

import pytest

import quazel_ext_c as q

DEFAULT_LIMITS = (32768, 1048576)
LOCKED_MESSAGE = ("cache strategy already locked to '{}'; set QUAZEL_CACHE_PATTERN_GLOBAL=1 "
                  "before importing quazel to enable the global cache")

thread_local_only = pytest.mark.skipif(
    q.get_cache_strategy() != "thread-local",
    reason="in-process tests assume the default thread-local strategy")


def in_new_thread(fn, *args):
    """Run fn(*args) on a fresh thread and return its result (or raise its exception)."""
    box = {}

    def target():
        try:
            box["value"] = fn(*args)
        except BaseException as exc:  # handed back to the caller
            box["error"] = exc

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["value"]


def snapshot():
    return {
        "match_size": q.get_match_data_cache_size(),
        "jit_size": q.get_jit_stack_cache_size(),
        "limits": q.get_jit_stack_limits(),
    }


DEFAULT_SNAPSHOT = {"match_size": 1, "jit_size": 1, "limits": DEFAULT_LIMITS}


@pytest.fixture(autouse=True)
def restore_main_thread_settings():
    yield
    if q.get_cache_strategy() == "thread-local":
        q.set_match_data_cache_size(1)
        q.set_jit_stack_cache_size(1)
        q.set_jit_stack_limits(*DEFAULT_LIMITS)


# ---------------------------------------------------------------------------------------------
# Module functions

FUNCTION_DOCS = [
    ("get_match_data_cache_size", "Return the capacity of the reusable match-data cache."),
    ("set_match_data_cache_size", "Set the capacity of the reusable match-data cache."),
    ("clear_match_data_cache", "Release all cached PCRE2 match-data buffers."),
    ("get_match_data_cache_count",
     "Return the number of cached match-data buffers currently stored."),
    ("get_jit_stack_cache_size", "Return the capacity of the reusable JIT stack cache."),
    ("set_jit_stack_cache_size", "Set the capacity of the reusable JIT stack cache."),
    ("clear_jit_stack_cache", "Release all cached PCRE2 JIT stacks."),
    ("get_jit_stack_cache_count", "Return the number of cached JIT stacks currently stored."),
    ("get_jit_stack_limits", "Return the configured (start, max) JIT stack sizes."),
    ("set_jit_stack_limits", "Set the (start, max) sizes for newly created JIT stacks."),
    ("get_cache_strategy", "Return the active caching strategy ('thread-local' or 'global')."),
    ("set_cache_strategy", "Set the caching strategy to 'thread-local' (default) or 'global'."),
    ("_debug_thread_cache_count",
     "Return the number of live thread cache states (requires QUAZEL_DEBUG=1)."),
]


@pytest.mark.parametrize("name, doc", FUNCTION_DOCS)
def test_function_docs(name, doc):
    assert getattr(q, name).__doc__ == doc


@thread_local_only
def test_fresh_thread_starts_with_defaults():
    def probe():
        return snapshot(), q.get_match_data_cache_count(), q.get_jit_stack_cache_count()

    assert in_new_thread(probe) == (DEFAULT_SNAPSHOT, 0, 0)


@thread_local_only
@pytest.mark.parametrize("size, capacity", [
    (0, 0), (1, 1), (5, 1), (2**64 - 1, 1), (True, 1), (False, 0),
])
@pytest.mark.parametrize("kind", ["match_data", "jit_stack"])
def test_set_cache_size_clamps_to_one_slot(kind, size, capacity):
    setter = getattr(q, f"set_{kind}_cache_size")
    getter = getattr(q, f"get_{kind}_cache_size")

    def run():
        assert setter(size) is None
        return getter(), getattr(q, f"get_{kind}_cache_count")()

    assert in_new_thread(run) == (capacity, 0)


class IntLike:
    def __index__(self):
        return 7


@thread_local_only
def test_size_arguments_accept_index_objects():
    def run():
        q.set_match_data_cache_size(IntLike())
        q.set_jit_stack_limits(IntLike(), IntLike())
        return q.get_match_data_cache_size(), q.get_jit_stack_limits()

    assert in_new_thread(run) == (1, (7, 7))


@pytest.mark.parametrize("call, exc, message", [
    (lambda: q.set_match_data_cache_size(-1), OverflowError, None),
    (lambda: q.set_match_data_cache_size(2**64), OverflowError, None),
    (lambda: q.set_match_data_cache_size(1.0), TypeError, None),
    (lambda: q.set_match_data_cache_size("1"), TypeError, None),
    (lambda: q.set_match_data_cache_size(), TypeError, None),
    (lambda: q.set_match_data_cache_size(1, 2), TypeError, None),
    (lambda: q.set_match_data_cache_size(size=1), TypeError, None),
    (lambda: q.set_jit_stack_cache_size(-1), OverflowError, None),
    (lambda: q.set_jit_stack_cache_size(None), TypeError, None),
    (lambda: q.set_jit_stack_cache_size(), TypeError, None),
    (lambda: q.set_jit_stack_limits(0, 10), ValueError,
     "start and max must be greater than zero"),
    (lambda: q.set_jit_stack_limits(10, 0), ValueError,
     "start and max must be greater than zero"),
    (lambda: q.set_jit_stack_limits(0, 0), ValueError,
     "start and max must be greater than zero"),
    (lambda: q.set_jit_stack_limits(20, 10), ValueError, "start must be <= max"),
    (lambda: q.set_jit_stack_limits(-1, 10), OverflowError, None),
    (lambda: q.set_jit_stack_limits(10, -1), OverflowError, None),
    (lambda: q.set_jit_stack_limits(10, 2**64), OverflowError, None),
    (lambda: q.set_jit_stack_limits(1.5, 10), TypeError, None),
    (lambda: q.set_jit_stack_limits(10), TypeError, None),
    (lambda: q.set_jit_stack_limits(1, 2, 3), TypeError, None),
    (lambda: q.set_cache_strategy("x"), ValueError, "unsupported cache strategy 'x'"),
    (lambda: q.set_cache_strategy(""), ValueError, "unsupported cache strategy ''"),
    (lambda: q.set_cache_strategy("Global"), ValueError, "unsupported cache strategy 'Global'"),
    (lambda: q.set_cache_strategy(b"global"), TypeError, None),
    (lambda: q.set_cache_strategy(1), TypeError, None),
    (lambda: q.set_cache_strategy(), TypeError, None),
    (lambda: q.set_cache_strategy("global\0"), ValueError, None),
    (lambda: q.get_match_data_cache_size(1), TypeError, None),
    (lambda: q.clear_match_data_cache(1), TypeError, None),
    (lambda: q.get_jit_stack_limits(1), TypeError, None),
    (lambda: q._debug_thread_cache_count(1), TypeError, None),
])
def test_argument_errors(call, exc, message):
    before = snapshot()
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
        assert type(info.value) is exc
    assert snapshot() == before


@thread_local_only
@pytest.mark.parametrize("start, max_", [(1, 1), (10, 20), (4096, 4096), (2**40, 2**41)])
def test_jit_stack_limits_round_trip(start, max_):
    def run():
        assert q.set_jit_stack_limits(start, max_) is None
        return q.get_jit_stack_limits()

    assert in_new_thread(run) == (start, max_)


def test_jit_stack_limits_are_ints():
    start, max_ = q.get_jit_stack_limits()
    assert type(start) is int and type(max_) is int


@thread_local_only
def test_strategy_thread_local_by_default():
    assert q.get_cache_strategy() == "thread-local"
    assert q.set_cache_strategy("thread-local") is None
    with pytest.raises(RuntimeError) as info:
        q.set_cache_strategy("global")
    assert str(info.value) == LOCKED_MESSAGE.format("thread-local")
    assert q.get_cache_strategy() == "thread-local"


def test_debug_count_disabled_by_default():
    # The test process may have been started with QUAZEL_DEBUG; only check the shape here.
    assert isinstance(q._debug_thread_cache_count(), int)


@thread_local_only
def test_clear_functions_keep_capacity():
    def run():
        q.set_match_data_cache_size(1)
        q.clear_match_data_cache()
        q.clear_jit_stack_cache()
        return (q.get_match_data_cache_size(), q.get_match_data_cache_count(),
                q.get_jit_stack_cache_size(), q.get_jit_stack_cache_count())

    assert in_new_thread(run) == (1, 0, 1, 0)


# ---------------------------------------------------------------------------------------------
# Per-thread isolation

@thread_local_only
def test_settings_do_not_leak_across_threads():
    changed = threading.Event()
    checked = threading.Event()
    seen = {}

    def changer():
        q.set_match_data_cache_size(0)
        q.set_jit_stack_cache_size(0)
        q.set_jit_stack_limits(100, 200)
        seen["changer"] = snapshot()
        changed.set()
        checked.wait(10)
        seen["changer_after"] = snapshot()

    def observer():
        changed.wait(10)
        seen["observer"] = snapshot()
        q.set_jit_stack_limits(300, 400)
        checked.set()

    threads = [threading.Thread(target=changer), threading.Thread(target=observer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    changed_snapshot = {"match_size": 0, "jit_size": 0, "limits": (100, 200)}
    assert seen["changer"] == changed_snapshot
    assert seen["observer"] == DEFAULT_SNAPSHOT
    assert seen["changer_after"] == changed_snapshot
    assert snapshot() == DEFAULT_SNAPSHOT
    # A thread started after all of that begins from the defaults again.
    assert in_new_thread(snapshot) == DEFAULT_SNAPSHOT


# ---------------------------------------------------------------------------------------------
# Thread-state lifetime (fresh interpreters, so the debug count starts from a known state)

DEBUG_COUNT_CODE = r"""
import threading, time
import quazel_ext_c as q

MATCH = MATCH_FLAG

def wait_count(expected):
    for _ in range(500):
        if q._debug_thread_cache_count() == expected:
            return expected
        time.sleep(0.01)
    return q._debug_thread_cache_count()

start = q._debug_thread_cache_count()
assert start == 0, start
q.get_match_data_cache_size()
base = q._debug_thread_cache_count()
assert base == 1, base

if MATCH:
    pattern = q.compile(r"(\w+)@(\w+)")
    def touch():
        assert pattern.search("mail bob@example today").span() == (5, 16)
else:
    def touch():
        q.get_jit_stack_limits()

errors = []
for rounds in range(3):
    n = 6
    barrier = threading.Barrier(n + 1, timeout=60)
    def worker():
        try:
            touch()
            touch()   # a second use on the same thread reuses its state
        except BaseException as exc:
            errors.append(repr(exc))
            barrier.abort()
            return
        barrier.wait()
        barrier.wait()
    threads = [threading.Thread(target=worker) for _ in range(n)]
    for t in threads:
        t.start()
    try:
        barrier.wait()
    except threading.BrokenBarrierError:
        raise SystemExit(f"worker failed: {errors}")
    alive = q._debug_thread_cache_count()
    assert alive == base + n, (rounds, alive)
    barrier.wait()
    for t in threads:
        t.join()
    after = wait_count(base)
    assert after == base, (rounds, after)

# A thread that never touches the caches has no state.
t = threading.Thread(target=lambda: None)
t.start(); t.join()
assert q._debug_thread_cache_count() == base
print("ok")
"""


@pytest.mark.parametrize("value", ["1", "yes", "true", "on"])
def test_debug_count_follows_threads(run_python, value):
    proc = run_python(DEBUG_COUNT_CODE.replace("MATCH_FLAG", "False"), env={"QUAZEL_DEBUG": value})
    assert proc.stdout.strip() == "ok"


def test_debug_count_follows_matching_threads(run_python):
    # Needs Pattern.search.
    proc = run_python(DEBUG_COUNT_CODE.replace("MATCH_FLAG", "True"), env={"QUAZEL_DEBUG": "1"})
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("env", [
    {}, {"QUAZEL_DEBUG": "0"}, {"QUAZEL_DEBUG": ""}, {"QUAZEL_DEBUG": "false"},
    {"QUAZEL_DEBUG": "no"}, {"PCRE2_DEBUG": "1"},
])
def test_debug_count_off(run_python, env):
    code = """
        import threading, quazel_ext_c as q
        q.get_match_data_cache_size()
        t = threading.Thread(target=q.get_jit_stack_limits); t.start(); t.join()
        print(q._debug_thread_cache_count())
    """
    assert run_python(code, env=env).stdout.strip() == "-1"


def test_thread_state_freed_without_threading_module(run_python):
    code = """
        import _thread, time, quazel_ext_c as q
        done = _thread.allocate_lock(); done.acquire()
        def worker():
            q.set_jit_stack_limits(64, 128)
            done.release()
        _thread.start_new_thread(worker, ())
        done.acquire()
        for _ in range(500):
            if q._debug_thread_cache_count() == 0:
                break
            time.sleep(0.01)
        print(q._debug_thread_cache_count(), q.get_jit_stack_limits())
    """
    out = run_python(code, env={"QUAZEL_DEBUG": "1"}).stdout.split(None, 1)
    assert out[0] == "0"
    assert out[1].strip() == str(DEFAULT_LIMITS)


def test_reimport_keeps_settings(run_python):
    code = """
        import sys, quazel_ext_c as q
        q.set_jit_stack_limits(64, 128)
        q.set_match_data_cache_size(0)
        del sys.modules["quazel_ext_c"]
        import quazel_ext_c as q2
        print(q2.get_jit_stack_limits(), q2.get_match_data_cache_size(),
              q2._debug_thread_cache_count())
    """
    out = run_python(code, env={"QUAZEL_DEBUG": "1"}).stdout.strip()
    assert out == "(64, 128) 0 1"


# ---------------------------------------------------------------------------------------------
# Global strategy

GLOBAL_CODE = r"""
import threading
import quazel_ext_c as q

assert q.get_cache_strategy() == "global"
assert q.set_cache_strategy("global") is None
try:
    q.set_cache_strategy("thread-local")
except RuntimeError as exc:
    print(exc)
try:
    q.set_cache_strategy("x")
except ValueError as exc:
    print(exc)

assert q.get_match_data_cache_size() == 1
assert q.get_jit_stack_cache_size() == 1
assert q.get_jit_stack_limits() == (32768, 1048576)

def change():
    q.set_match_data_cache_size(0)
    q.set_jit_stack_cache_size(0)
    q.set_jit_stack_limits(100, 200)
t = threading.Thread(target=change); t.start(); t.join()
# Settings live in the process, not in the thread that made them.
print(q.get_match_data_cache_size(), q.get_jit_stack_cache_size(), q.get_jit_stack_limits())
seen = []
t = threading.Thread(target=lambda: seen.append(q.get_jit_stack_limits())); t.start(); t.join()
print(seen[0])
q.set_match_data_cache_size(3)
q.set_jit_stack_cache_size(3)
print(q.get_match_data_cache_size(), q.get_jit_stack_cache_size(),
      q.get_match_data_cache_count(), q.get_jit_stack_cache_count())
# The module functions need no per-thread state under this strategy.
t = threading.Thread(target=q.get_match_data_cache_count); t.start(); t.join()
print(q._debug_thread_cache_count())
"""


@pytest.mark.parametrize("env", [
    {"QUAZEL_CACHE_PATTERN_GLOBAL": "1"},
    {"PCRE2_CACHE_PATTERN_GLOBAL": "1"},
])
def test_global_strategy(run_python, env):
    out = run_python(GLOBAL_CODE, env={**env, "QUAZEL_DEBUG": "1"}).stdout.splitlines()
    assert out == [
        LOCKED_MESSAGE.format("global"),
        "unsupported cache strategy 'x'",
        "0 0 (100, 200)",
        "(100, 200)",
        "1 1 0 0",
        "0",
    ]


@pytest.mark.parametrize("env", [
    {}, {"QUAZEL_CACHE_PATTERN_GLOBAL": "0"},
    {"QUAZEL_CACHE_PATTERN_GLOBAL": "", "PCRE2_CACHE_PATTERN_GLOBAL": "1"},
])
def test_thread_local_strategy_from_environment(run_python, env):
    code = "import quazel_ext_c as q; print(q.get_cache_strategy())"
    assert run_python(code, env=env).stdout.strip() == "thread-local"


# ---------------------------------------------------------------------------------------------
# With matching: caches filled and drained by real matches

@thread_local_only
def test_match_fills_thread_slot():
    def run():
        p = q.compile(r"(a)(b)?")
        counts = []
        assert p.search("xxab").span() == (2, 4)
        counts.append(q.get_match_data_cache_count())
        q.clear_match_data_cache()
        counts.append(q.get_match_data_cache_count())
        assert q.compile(r"(a)b").search("zaz") is None  # runs PCRE2 and fails
        counts.append(q.get_match_data_cache_count())
        q.set_match_data_cache_size(0)
        counts.append(q.get_match_data_cache_count())
        for _ in range(3):
            assert p.match("ab").group(1) == "a"
        counts.append(q.get_match_data_cache_count())
        q.set_match_data_cache_size(5)
        assert p.fullmatch("ab").groups() == ("a", "b")
        counts.append(q.get_match_data_cache_count())
        return counts

    assert in_new_thread(run) == [1, 0, 1, 0, 0, 1]


@thread_local_only
def test_cached_block_grows_for_more_groups():
    many = "".join(f"({c})" for c in "abcdefghijklmnopqrst")
    subject = "__abcdefghijklmnopqrst__"

    def run():
        results = []
        for pattern in [r"(a)", many, r"(a)", "x*", many]:
            m = q.compile(pattern).search(subject)
            ref = re.search(pattern, subject)
            results.append((m.span(), m.groups()) == (ref.span(), ref.groups()))
            results.append(q.get_match_data_cache_count() == 1)
        return results

    assert all(in_new_thread(run))


@thread_local_only
def test_jit_stack_slot_after_jit_match():
    def run():
        p = q.compile(r"[a-z]+\d", jit=None)
        if not p.jit:
            pytest.skip("no JIT for this pattern")
        assert p.search("-- abc1 --").span() == (3, 7)
        first = q.get_jit_stack_cache_count()
        q.set_jit_stack_limits(65536, 2 * 1048576)
        second = q.get_jit_stack_cache_count()
        assert p.search("-- abc1 --").span() == (3, 7)
        third = q.get_jit_stack_cache_count()
        q.set_jit_stack_cache_size(0)
        assert p.search("-- abc1 --").span() == (3, 7)
        return first, second, third, q.get_jit_stack_cache_count()

    assert in_new_thread(run) == (1, 0, 1, 0)


@thread_local_only
def test_many_threads_share_a_pattern_with_their_own_settings():
    pattern = q.compile(r"(?P<word>[a-z]+)-(?P<num>\d+)")
    subjects = [f"{'x' * i} abc-{i} tail" for i in range(16)]
    failures = []
    barrier = threading.Barrier(8, timeout=60)

    def worker(k):
        try:
            barrier.wait()
            check(k)
        except BaseException as exc:
            failures.append((k, repr(exc)))
            barrier.abort()

    def check(k):
        if k % 2:
            q.set_match_data_cache_size(0)
            q.set_jit_stack_limits(4096 * (k + 1), 1048576)
        for rounds in range(200):
            s = subjects[(k + rounds) % len(subjects)]
            m = pattern.search(s)
            ref = re.search(r"(?P<word>[a-z]+)-(?P<num>\d+)", s)
            if (m.span(), m.groupdict()) != (ref.span(), ref.groupdict()):
                failures.append((k, s))
        expected_size = 0 if k % 2 else 1
        expected_limits = (4096 * (k + 1), 1048576) if k % 2 else DEFAULT_LIMITS
        if (q.get_match_data_cache_size(), q.get_jit_stack_limits()) != (expected_size,
                                                                           expected_limits):
            failures.append((k, "settings"))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_global_strategy_with_matching(run_python):
    code = r"""
        import threading, re, quazel_ext_c as q
        p = q.compile(r"(\d+)-(\d+)")
        assert p.search("a 12-34 b").groups() == ("12", "34")
        print(q.get_match_data_cache_count())
        seen = []
        def worker():
          try:
            for i in range(300):
                s = f"x{i}-{i * 7}y"
                m = p.search(s)
                if m.groups() != re.search(r"(\d+)-(\d+)", s).groups():
                    seen.append(s)
          except BaseException as exc:
            seen.append(repr(exc))
        threads = [threading.Thread(target=worker) for _ in range(6)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(seen, q.get_match_data_cache_count())
        q.clear_match_data_cache()
        print(q.get_match_data_cache_count())
        q.set_match_data_cache_size(0)
        p.search("1-2")
        print(q.get_match_data_cache_count())
    """
    env = {"QUAZEL_CACHE_PATTERN_GLOBAL": "1"}
    assert run_python(code, env=env).stdout.split() == ["1", "[]", "1", "0", "0"]


CONTEXT_CODE = r"""
import threading, re, quazel_ext_c as q
cases = [(r"(a+)(b)?", "xxaab"), (r"\d+", "ab 123"), (r"^(?:x|y)+$", "xyxy"), (r"z", "abc")]
for pattern, subject in cases * 50:
    p = q.compile(pattern)
    for op in ("match", "search", "fullmatch"):
        for pos, endpos in [(0, len(subject)), (1, len(subject)), (0, len(subject) - 1)]:
            m = getattr(p, op)(subject, pos, endpos)
            ref = getattr(re.compile(pattern), op)(subject, pos, endpos)
            assert (m is None) == (ref is None), (pattern, subject, op, pos, endpos)
            if m is not None:
                assert m.span() == ref.span() and m.groups() == ref.groups()
errors = []
def worker():
    try:
        p = q.compile(r"(\w)(\w)")
        for _ in range(200):
            assert p.search("  ab").groups() == ("a", "b")
    except BaseException as exc:
        errors.append(repr(exc))
threads = [threading.Thread(target=worker) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
assert errors == [], errors
print("ok")
"""


@pytest.mark.parametrize("env", [
    {"QUAZEL_DISABLE_CONTEXT_CACHE": "1"},
    {"PCRE2_DISABLE_CONTEXT_CACHE": "1"},
    {"QUAZEL_DISABLE_CONTEXT_CACHE": "1", "QUAZEL_CACHE_PATTERN_GLOBAL": "1"},
    {"QUAZEL_DISABLE_CONTEXT_CACHE": "0"},
])
def test_context_cache_switch(run_python, env):
    # Matching with and without the context cache (and with JIT stacks attached to contexts)
    # gives the same results as re.
    assert run_python(CONTEXT_CODE, env=env).stdout.strip() == "ok"


@pytest.mark.parametrize("disable, expected", [("1", "0"), ("0", "1")])
def test_context_cache_alone_needs_thread_state_under_global_strategy(run_python, disable,
                                                                      expected):
    # Match data and JIT stacks are held globally here, so a thread state exists only for the
    # per-thread context cache: none with the cache off, the main thread's with it on (the
    # worker's went away with its thread).
    code = """
        import threading, quazel_ext_c as q
        p = q.compile(r"a(b)")
        t = threading.Thread(target=lambda: p.search("xab")); t.start(); t.join()
        assert p.search("ab").span() == (0, 2)
        print(q._debug_thread_cache_count(), p.jit)
    """
    env = {"QUAZEL_DISABLE_CONTEXT_CACHE": disable, "QUAZEL_CACHE_PATTERN_GLOBAL": "1",
           "QUAZEL_DEBUG": "1"}
    count, jit = run_python(code, env=env).stdout.split()
    if jit != "True":
        pytest.skip("without JIT a plain search uses no match context")
    assert count == expected


STRESS_CODE = r"""
import random, re, threading
import quazel_ext_c as q

PATTERNS = [r"(a)", r"(\w+)@(\w+)", "".join(f"({c})" for c in "abcdefghij"), r"\d+", r"x*"]
SUBJECTS = ["__abcdefghij__ bob@host 42", "aaa", "no digits", "99 bottles"]
compiled = [(q.compile(p), re.compile(p)) for p in PATTERNS]
errors = []

def worker(seed):
    rng = random.Random(seed)
    try:
        for _ in range(ROUNDS):
            ours, ref = rng.choice(compiled)
            s = rng.choice(SUBJECTS)
            op = rng.choice(("match", "search", "fullmatch"))
            m, r = getattr(ours, op)(s), getattr(ref, op)(s)
            if (m is None) != (r is None) or (m and (m.span(), m.groups()) != (r.span(), r.groups())):
                errors.append((op, s))
            k = rng.random()
            if k < 0.02:
                q.set_match_data_cache_size(rng.choice((0, 1)))
            elif k < 0.04:
                q.set_jit_stack_cache_size(rng.choice((0, 1)))
            elif k < 0.05:
                q.clear_match_data_cache(); q.clear_jit_stack_cache()
            elif k < 0.06:
                q.set_jit_stack_limits(rng.choice((4096, 32768)), 1048576)
    except BaseException as exc:
        errors.append(repr(exc))

base = q._debug_thread_cache_count()
for wave in range(WAVES):
    threads = [threading.Thread(target=worker, args=(wave * 100 + i,)) for i in range(12)]
    for t in threads: t.start()
    for t in threads: t.join()
assert errors == [], errors[:5]
assert q._debug_thread_cache_count() == base, (q._debug_thread_cache_count(), base)
print("ok")
"""


@pytest.mark.skipif(not os.environ.get("QUAZEL_STRESS"),
                    reason="set QUAZEL_STRESS=1")
@pytest.mark.parametrize("env", [
    {}, {"QUAZEL_CACHE_PATTERN_GLOBAL": "1"}, {"QUAZEL_DISABLE_CONTEXT_CACHE": "1"},
])
def test_stress_many_threads(run_python, env):
    code = STRESS_CODE.replace("ROUNDS", "4000").replace("WAVES", "6")
    assert run_python(code, env={**env, "QUAZEL_DEBUG": "1"}).stdout.strip() == "ok"
