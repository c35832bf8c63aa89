"""Per-call costs on a short str: the pyperf program behind the report's per-call rows.

Each benchmark is one (case, engine) pair named "case | engine"; the engines of a case run one
after another. bench/report.py runs it with pyperf's options and reads the JSON it writes; it
also runs standalone:

    .venv/bin/python bench/percall.py --fast -o percall.json

The C limit runs `loops` attempts inside one C call, so it has no Python call in it at all.
"""
import itertools
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engines as E  # noqa: E402

SUBJECT = "the quick brown fox jumps 1888"      # 30 characters
GROUPS = r"(?P<word>\w+) (?P<year>\d+)"

# (case, pattern, method, hit expected); method is the Pattern method, or "module.<fn>".
CALLS = [
    ("search literal hit", "fox", "search", True),
    ("search literal miss", "wolf", "search", False),
    ("search groups hit", GROUPS, "search", True),
    ("match hit", r"the \w+", "match", True),
    ("match miss", r"\d+", "match", False),
    ("fullmatch hit", r"[\w ]+", "fullmatch", True),
    ("fullmatch miss", r"[a-z ]+", "fullmatch", False),
    ("module search hit", "fox", "module.search", True),
    ("module match miss", r"\d+", "module.match", False),
]
ACCESS = [("Match.group(1)", lambda m: m.group(1)), ("Match.span()", lambda m: m.span()),
          ("Match.groups()", lambda m: m.groups())]


def timer(fn, arg):
    def run(loops):
        it = itertools.repeat(arg, loops)
        start = time.perf_counter()
        for a in it:
            fn(a)
        return time.perf_counter() - start
    return run


def cases(found):
    """[(case, {engine: run(loops) -> seconds})], each call checked against re first."""
    out = []
    runs = {}
    for name, engine in found.items():
        if name in ("C",):
            continue
        runs[name] = timer(lambda p, engine=engine, name=name: E.compile_with(name, engine, p),
                           "fox")
    out.append(("compile hit", runs))
    data = SUBJECT.encode()
    for case, pattern, method, hit in CALLS:
        runs = {}
        for name, engine in found.items():
            if name == "C":
                if method.startswith("module."):
                    continue
                options = {"search": 0, "match": engine.ANCHORED,
                           "fullmatch": engine.ANCHORED | engine.ENDANCHORED}[method]
                p = engine.compile(pattern, True, options)
                if (p.match_loop(data, 0, 1) == 1) != hit:
                    raise SystemExit(f"{case}: C limit disagrees")
                runs[name] = (lambda loops, p=p: _c_time(p, data, 0, loops))
                continue
            if method.startswith("module."):
                fn_name = method.split(".")[1]
                if name == "native":
                    fn = getattr(engine, fn_name)
                    call = (lambda s, fn=fn, p=pattern: fn(p, s, E.UTF))
                else:
                    call = (lambda s, fn=getattr(engine, fn_name), p=pattern: fn(p, s))
            else:
                call = getattr(E.compile_with(name, engine, pattern), method)
            m = call(SUBJECT)
            expected = getattr(found["re"].compile(pattern), method.split(".")[-1])(SUBJECT)
            if (m is not None) != hit or (m and m.span() != expected.span()):
                raise SystemExit(f"{case}: {name} disagrees with re ({m!r})")
            runs[name] = timer(call, SUBJECT)
        out.append((case, runs))
    for case, access in ACCESS:
        runs = {}
        for name, engine in found.items():
            if name == "C":
                continue
            m = E.compile_with(name, engine, GROUPS).search(SUBJECT)
            if access(m) != access(found["re"].search(GROUPS, SUBJECT)):
                raise SystemExit(f"{case}: {name} disagrees with re")
            runs[name] = timer(access, m)
        out.append((case, runs))
    return out


def _c_time(p, data, options, loops):
    start = time.perf_counter()
    p.match_loop(data, options, loops)
    return time.perf_counter() - start


def main():
    import pyperf
    runner = pyperf.Runner()
    found, _missing = E.load()
    for case, runs in cases(found):
        for name, run in runs.items():
            runner.bench_time_func(f"{case} | {name}", run)


if __name__ == "__main__":
    main()
