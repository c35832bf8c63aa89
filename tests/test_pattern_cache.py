"""The compiled-pattern cache: keys, FIFO eviction, eligibility, per-thread and global modes,
clearing, and release of a thread's Patterns when the thread ends."""
import gc
import os
import sys
import threading
import time
import uuid

import pytest

import quazel_ext_c as q

CASELESS = 0x8


def unique(prefix="p"):
    """A pattern text no earlier test has compiled."""
    return f"{prefix}-{uuid.uuid4().hex}"


def live_patterns_of(text):
    return [o for o in gc.get_objects() if type(o) is q.Pattern and o.pattern is text]


def run_in_thread(func):
    result = []
    t = threading.Thread(target=lambda: result.append(func()))
    t.start()
    t.join()
    return result[0]


@pytest.fixture(autouse=True)
def empty_cache():
    q.clear_pattern_cache()
    yield
    q.clear_pattern_cache()


# ---------------------------------------------------------------------------------------------
# Keys


def test_same_request_returns_same_object():
    text = unique()
    assert q.compile(text) is q.compile(text)
    assert q.compile(text, CASELESS) is q.compile(text, CASELESS)
    assert q.compile(text.encode()) is q.compile(text.encode())
    # an equal str object built separately hits the same entry
    assert q.compile(text) is q.compile("".join(list(text)))


@pytest.mark.parametrize("first, second", [
    ({}, {"flags": CASELESS}),
    ({}, {"jit": True}),             # explicit jit is part of the key even when equal
    ({}, {"jit": False}),
    ({"jit": True}, {"jit": False}),
])
def test_different_keys_give_different_objects(first, second):
    text = unique()
    assert q.compile(text, **first) is not q.compile(text, **second)


def test_jit_none_is_the_omitted_key():
    text = unique()
    assert q.compile(text) is q.compile(text, jit=None)


def test_equal_jit_truth_values_share_an_entry():
    text = unique()
    assert q.compile(text, jit=True) is q.compile(text, jit=1)


def test_str_and_bytes_never_share():
    text = unique()
    assert q.compile(text) is not q.compile(text.encode())


@pytest.mark.parametrize("flag", ["-b", "-bb"])
def test_str_and_bytes_keys_are_never_compared(run_python, flag):
    # An ASCII str and its bytes hash alike; comparing them would warn under -b, and under -bb
    # the failed lookup would stop caching both.
    proc = run_python("""
        import quazel_ext_c as q
        text, data = q.compile("abc"), q.compile(b"abc")
        print(q.compile("abc") is text, q.compile(b"abc") is data)
    """, args=(flag,))
    assert proc.stdout.split() == ["True", "True"]
    assert "BytesWarning" not in proc.stderr


def test_flags_key_is_the_requested_value():
    # (?i) changes the effective flags but not the key
    text = "(?i)" + unique()
    p = q.compile(text)
    assert p.flags & CASELESS
    assert q.compile(text, 0) is p
    assert q.compile(text, CASELESS) is not p


def test_default_change_changes_the_effective_key():
    text = unique()
    saved = q.configure()
    try:
        with_jit = q.compile(text)
        q.configure(jit=False)
        without = q.compile(text)
        assert without is not with_jit and without.jit is False
        q.configure(jit=True)
        assert q.compile(text) is with_jit
    finally:
        q.configure(jit=saved)


# ---------------------------------------------------------------------------------------------
# Eligibility


def test_subclass_patterns_are_never_cached():
    class S(str):
        pass

    class B(bytes):
        pass

    text = unique()
    assert q.compile(S(text)) is not q.compile(S(text))
    s = S(text)
    assert q.compile(s) is not q.compile(s)
    b = B(text.encode())
    assert q.compile(b) is not q.compile(b)
    # a subclass request does not fill the entry an exact str would use
    exact = q.compile(text)
    assert q.compile(S(text)) is not exact


# A long character class compiles to a small program, so length alone is what is tested.
@pytest.mark.parametrize("make", [
    lambda n: "[" + "a" * (n - 2) + "]",
    lambda n: b"[" + b"a" * (n - 2) + b"]",
    lambda n: "[" + "é" * (n - 2) + "]",      # code points count, not UTF-8 bytes
])
def test_length_limit_is_65536_units(make):
    at_limit, over = make(65536), make(65537)
    assert q.compile(at_limit) is q.compile(at_limit)
    assert q.compile(over) is not q.compile(over)


def test_errors_are_not_cached():
    for _ in range(2):
        with pytest.raises(q.QuazelErrorMissingClosingParenthesis):
            q.compile("(" + unique())


# ---------------------------------------------------------------------------------------------
# Eviction and clearing


def test_fifo_eviction_after_128_newer_keys():
    texts = [unique(f"e{i}") for i in range(129)]
    first = q.compile(texts[0])
    second = q.compile(texts[1])
    for text in texts[2:128]:
        q.compile(text)
    # a hit does not move an entry to the back of the queue
    assert q.compile(texts[0]) is first
    q.compile(texts[128])                # the 129th key evicts the oldest
    assert q.compile(texts[1]) is second
    assert q.compile(texts[0]) is not first


def test_evicted_patterns_are_released():
    text = unique("evicted")
    q.compile(text)
    for i in range(128):
        q.compile(unique(f"fill{i}"))
    assert live_patterns_of(text) == []


def test_clear_pattern_cache():
    text = unique()
    p = q.compile(text)
    assert q.clear_pattern_cache() is None
    assert q.compile(text) is not p
    with pytest.raises(TypeError):
        q.clear_pattern_cache(1)


def test_clear_releases_cached_patterns():
    text = unique("cleared")
    q.compile(text)
    base = sys.getrefcount(text)
    q.clear_pattern_cache()
    # the key tuple and the Pattern each held the text
    assert sys.getrefcount(text) == base - 2
    assert live_patterns_of(text) == []


# ---------------------------------------------------------------------------------------------
# Threads (the default per-thread mode)


def test_threads_get_their_own_patterns():
    text = unique()
    mine = q.compile(text)
    theirs = run_in_thread(lambda: (q.compile(text), q.compile(text)))
    assert theirs[0] is theirs[1]
    assert theirs[0] is not mine
    assert q.compile(text) is mine


def test_clearing_in_a_thread_leaves_other_threads_alone():
    text = unique()
    mine = q.compile(text)
    assert run_in_thread(q.clear_pattern_cache) is None
    assert q.compile(text) is mine


def test_thread_patterns_are_released_when_the_thread_ends():
    text = unique("thread")
    base = sys.getrefcount(text)
    held = []

    def work():
        q.compile(text)
        q.compile(text, CASELESS)
        held.append(sys.getrefcount(text) - base)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert held == [4]                   # two keys and two Patterns, owned by the thread's cache
    deadline = time.monotonic() + 10
    while sys.getrefcount(text) != base and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sys.getrefcount(text) == base
    assert live_patterns_of(text) == []


def test_many_short_threads():
    texts = [unique(f"t{i}") for i in range(4)]

    def work():
        objs = [q.compile(t) for t in texts]
        return all(q.compile(t) is o for t, o in zip(texts, objs))

    threads = [threading.Thread(target=work) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    deadline = time.monotonic() + 10
    while any(live_patterns_of(t) for t in texts) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not any(live_patterns_of(t) for t in texts)


# ---------------------------------------------------------------------------------------------
# Modes chosen at import (subprocesses)

THREAD_SHARING = """
    import threading, quazel_ext_c as q
    mine = q.compile("shared")
    out = []
    t = threading.Thread(target=lambda: out.append(q.compile("shared")))
    t.start(); t.join()
    print("same" if out[0] is mine else "different")
"""


@pytest.mark.parametrize("env, expected", [
    ({}, "different"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "1"}, "same"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "yes"}, "same"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "0"}, "different"),
    ({"PCRE2_CACHE_PATTERN_GLOBAL": "true"}, "same"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "", "PCRE2_CACHE_PATTERN_GLOBAL": "1"}, "different"),
])
def test_mode_setting(run_python, env, expected):
    assert run_python(THREAD_SHARING, env=env).stdout.split() == [expected]


def test_global_mode_cache_behaviour(run_python):
    code = """
        import sys, threading, quazel_ext_c as q
        texts = [f"g{i}" for i in range(129)]
        first = q.compile(texts[0])
        for t in texts[1:128]:
            q.compile(t)
        # another thread's compiles go into the same cache and count towards eviction
        th = threading.Thread(target=lambda: q.compile(texts[128]))
        th.start(); th.join()
        assert q.compile(texts[0]) is not first
        kept = q.compile(texts[5])
        # clearing from any thread clears the process-wide cache
        th = threading.Thread(target=q.clear_pattern_cache)
        th.start(); th.join()
        assert q.compile(texts[5]) is not kept
        print("ok")
    """
    assert run_python(code, env={"QUAZEL_CACHE_PATTERN_GLOBAL": "1"}).stdout.split() == ["ok"]


def test_global_mode_many_threads(run_python):
    code = """
        import sys, threading, quazel_ext_c as q
        texts = [f"w{i % 40}" for i in range(400)]
        results = []
        start = threading.Barrier(8)
        def work():
            start.wait()
            results.append([q.compile(t) for t in texts])
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        expected = [q.compile(t) for t in texts]
        # With the GIL a miss, its compile and its store run without a switch, so every
        # thread sees the first stored object; without it only the later rounds agree.
        window = slice(None) if sys._is_gil_enabled() else slice(-40, None)
        same = all(all(a is b for a, b in zip(r[window], expected[window])) for r in results)
        print(len(results), same)
    """
    out = run_python(code, env={"QUAZEL_CACHE_PATTERN_GLOBAL": "1"}).stdout.split()
    assert out == ["8", "True"]


def test_mode_survives_reimport(run_python):
    code = """
        import os, sys, threading
        import quazel_ext_c as q
        os.environ["QUAZEL_CACHE_PATTERN_GLOBAL"] = "1"
        del sys.modules["quazel_ext_c"]
        import quazel_ext_c as q2
        assert q2 is not q
        mine = q2.compile("again")
        out = []
        t = threading.Thread(target=lambda: out.append(q2.compile("again")))
        t.start(); t.join()
        print("same" if out[0] is mine else "different")
    """
    assert run_python(code).stdout.split() == ["different"]
