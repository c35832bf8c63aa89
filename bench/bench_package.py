"""The quazel package against re (and regex when installed) through the re-style API.

Module-level calls on short strings (cache hits, so the per-call overhead of the package
shows), and Pattern.sub over 1 MB with a literal, a one-group template, a two-group template
and a callable. Prints median times and the ratio to re (below 1 means faster than re).

    python bench/bench_package.py [--repeat 7]
"""
import argparse
import re

import quazel
from bench_match import MB, text_of
from common import fmt, time_call

try:
    import regex
except ImportError:  # optional: pip install regex
    regex = None

ENGINES = [("quazel", quazel), ("re", re)] + ([("regex", regex)] if regex else [])


def row(label, timings):
    base = timings["re"]
    cells = "  ".join(f"{name} {fmt(t)} ({t / base:5.2f}x)" for name, t in timings.items())
    print(f"{label:<44} {cells}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    short = "The quick brown fox jumps over 13 lazy dogs"
    print("module-level functions on a short str (pattern cache hits)")
    for name, pattern in [("search", r"\d+"), ("match", r"The"), ("fullmatch", r".*dogs"),
                          ("findall", r"o\w"), ("sub", r"\s")]:
        timings = {}
        for engine_name, module in ENGINES:
            fn = getattr(module, name)
            if name == "sub":
                timings[engine_name] = time_call(lambda: fn(pattern, "_", short), args.repeat)
            else:
                timings[engine_name] = time_call(lambda: fn(pattern, short), args.repeat)
        row(f"{name}({pattern!r}, short)", timings)

    text = text_of("abcdefghij klmnop", MB, 7)
    print("\nPattern.sub over 1 MB ASCII str")
    cases = [
        ("literal", r"\b(a)(\w*)", "X"),
        ("one-group template", r"\b(a)(\w*)", r"<\2>"),
        ("two-group template", r"\b(a)(\w*)", r"\2\1"),
        ("callable", r"\b(a)(\w*)", lambda m: m.group(2)),
    ]
    for label, pattern, repl in cases:
        timings = {}
        for engine_name, module in ENGINES:
            compiled = module.compile(pattern)
            timings[engine_name] = time_call(lambda: compiled.sub(repl, text), args.repeat,
                                             min_time=0.2)
        row(f"sub {label}", timings)


if __name__ == "__main__":
    main()
