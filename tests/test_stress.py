"""Thread stress: many threads matching while others change every module setting, one iterator
shared by many threads, a bytearray resized under running scans, and fork() afterwards.

Each case runs in a fresh interpreter (the settings it races are process-wide) and compares
every result with the answer computed beforehand in a single thread. Slow: set QUAZEL_STRESS=1.
"""
import os

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("QUAZEL_STRESS"), reason="set QUAZEL_STRESS=1")

# Shared by the scripts below: the cases, their single-thread answers, and a thread runner that
# collects failures instead of losing them in a thread.
PRELUDE = r"""
import os, random, sys, threading
import quazel, quazel_ext_c as q

LONG = ("héllo wörld bob@example.com 42 " * 12000)          # above the lock-release threshold
CASES = [
    (r"(\w+)@(\w+)\.com", "mail bob@example.com and amy@host.com now"),
    (r"(\w+)@(\w+)\.com", LONG),
    (r"\d+", LONG[:20000]),
    (r"(?P<w>[a-zé]+)|(?P<d>\d+)", "abc 123 é9 xyz"),
    (r"x*", "axxbxc"),
    (r"(?i)WÖRLD", LONG),
]
TEMPLATE = r"<\1>"

def answers(pattern, subject):
    p = quazel.compile(pattern)
    repl = TEMPLATE if p.groups else "-"
    return (
        (m := p.search(subject)) and (m.span(), m.groups()),
        p.findall(subject),
        [m.span() for m in p.finditer(subject)],
        p.split(subject, 5),
        p.sub(repl, subject),
        p.subn(lambda m: m.group(0)[::-1], subject, 7),
        q.compile(pattern, q.PCRE2_UTF | q.PCRE2_UCP).findall(subject),
    )

EXPECTED = [answers(p, s) for p, s in CASES]
errors = []

def guarded(fn, *args):
    def run():
        try:
            fn(*args)
        except BaseException as exc:
            errors.append(repr(exc))
    return run

def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads: t.start()
    for t in threads: t.join()
    assert not errors, errors[:5]
"""

SETTINGS_RACE = PRELUDE + r"""
stop = threading.Event()
defaults = (q.get_match_data_cache_size(), q.get_jit_stack_cache_size(), q.get_jit_stack_limits(),
            q.get_match_limits())

def matcher(seed):
    rng = random.Random(seed)
    for _ in range(ROUNDS):
        i = rng.randrange(len(CASES))
        got = answers(*CASES[i])
        assert got == EXPECTED[i], (i, CASES[i][0])

def racer(seed):
    rng = random.Random(seed)
    actions = [
        lambda: q.set_match_data_cache_size(rng.randrange(0, 9)),
        lambda: q.set_jit_stack_cache_size(rng.randrange(0, 9)),
        q.clear_match_data_cache, q.clear_jit_stack_cache, q.clear_pattern_cache, quazel.purge,
        lambda: q.set_jit_stack_limits(*rng.choice([(32768, 1048576), (65536, 2097152)])),
        lambda: q.set_match_limits(match_limit=rng.choice([0, 50_000_000]),
                                   heap_limit=rng.choice([0, 50_000_000])),
    ]
    while not stop.is_set():
        rng.choice(actions)()

matchers = [guarded(matcher, i) for i in range(32)]
racers = [guarded(racer, 1000 + i) for i in range(2)]
threads = [threading.Thread(target=t) for t in matchers + racers]
for t in threads: t.start()
for t in threads[:32]: t.join()
stop.set()
for t in threads[32:]: t.join()
assert not errors, errors[:5]
q.set_match_data_cache_size(defaults[0]); q.set_jit_stack_cache_size(defaults[1])
q.set_jit_stack_limits(*defaults[2]); q.set_match_limits(*defaults[3])
assert [answers(p, s) for p, s in CASES] == EXPECTED

# fork() after all that: the child compiles and matches with the caches the parent left.
pid = os.fork()
if pid == 0:
    try:
        ok = (quazel.compile(r"(?P<y>\d{4})-(\d\d)").search("on 2024-05-01").span() == (3, 10)
              and answers(*CASES[0]) == EXPECTED[0]
              and q.compile(r"ü+", q.PCRE2_UTF).findall("aüüb") == ["üü"])
    except BaseException:
        ok = False
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""


@pytest.mark.parametrize("env", [
    {}, {"QUAZEL_CACHE_PATTERN_GLOBAL": "1"}, {"QUAZEL_DISABLE_CONTEXT_CACHE": "1"},
], ids=["thread-caches", "global-caches", "no-context-cache"])
def test_matching_while_settings_race_then_fork(run_python, env):
    code = SETTINGS_RACE.replace("ROUNDS", os.environ.get("QUAZEL_STRESS_ROUNDS", "30"))
    assert run_python(code, env=env).stdout.strip() == "ok"


SHARED_ITERATOR = PRELUDE + r"""
subject = "ab12 " * 60000                      # long enough to release the interpreter lock
pattern = quazel.compile(r"(\d)(\d)|b")
want = [m.span() for m in pattern.finditer(subject)]
busy_want = quazel.findall(r"\w+", LONG)
def busy():                                     # other threads scanning meanwhile
    for _ in range(3):
        assert quazel.findall(r"\w+", LONG) == busy_want
for make in (lambda: pattern.finditer(subject), lambda: q.compile(r"(\d)(\d)|b").finditer(subject)):
    it = make()
    seen = [[] for _ in range(32)]
    def step(out):
        for m in it:
            assert m.group(0) == subject[m.start():m.end()]
            out.append(m.span())
    run_threads([guarded(step, out) for out in seen] + [guarded(busy) for _ in range(4)])
    got = sorted(span for out in seen for span in out)
    assert got == want, (len(got), len(want))          # every span exactly once
    assert all(out == sorted(out) for out in seen)    # in order within each thread
print("ok")
"""


def test_one_finditer_shared_by_32_threads(run_python):
    assert run_python(SHARED_ITERATOR).stdout.strip() == "ok"


RESIZED_BUFFER = PRELUDE + r"""
BASE = b"key=value; other=thing; " * 4000
EXTRA = b"late=entry; " * 2000
pattern = quazel.compile(rb"(\w+)=(\w+)")
native = q.compile(rb"(\w+)=(\w+)")
OPS = [pattern.findall, lambda d: pattern.split(d, 3), lambda d: [m.span() for m in pattern.finditer(d)],
       lambda d: pattern.sub(rb"\2=\1", d), native.findall, lambda d: native.split(d, 2),
       lambda d: [m.group(2) for m in native.finditer(d)]]
def plain(value):
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    return bytes(value) if isinstance(value, (bytearray, memoryview)) else value
allowed = [(plain(op(BASE)), plain(op(BASE + EXTRA))) for op in OPS]
buf = bytearray(BASE)
stop = threading.Event()
outcomes = {"result": 0, "BufferError": 0}

def scanner():
    for _ in range(ROUNDS):
        for op, states in zip(OPS, allowed):    # each operation sees one state or the other
            try:
                got = plain(op(buf))
            except BufferError:
                outcomes["BufferError"] += 1
                continue
            assert got in states, ("result of neither buffer state", OPS.index(op), len(got), [len(s) for s in states])
            outcomes["result"] += 1

def resizer():
    while not stop.is_set():
        try:
            buf.extend(EXTRA)
            del buf[len(BASE):]
        except BufferError:      # a view is open right now: try again
            pass

scanners = [threading.Thread(target=guarded(scanner)) for _ in range(8)]
resizers = [threading.Thread(target=guarded(resizer)) for _ in range(2)]
for t in scanners + resizers: t.start()
for t in scanners: t.join()
stop.set()
for t in resizers: t.join()
assert not errors, errors[:5]
assert outcomes["result"] > 0, outcomes
print("ok", outcomes)
"""


def test_bytearray_resized_under_running_scans(run_python):
    code = RESIZED_BUFFER.replace("ROUNDS", os.environ.get("QUAZEL_STRESS_ROUNDS", "30"))
    assert run_python(code).stdout.startswith("ok")
