"""The package as a drop-in for re: per-call costs on a short str and scans over 1 MB.

Every row times the same statement with `quazel` and with `re` in one process (timeit, the
statement compiled once, no lambda in between) and prints the ratio quazel/re (below 1 is
faster than re). The rows are the everyday calls of code that does `import quazel as re`:
a compiled Pattern on a 30-character str, the module-level functions on a cache hit, and
finditer (reading spans) and findall of \\w+ over 1 MB of ASCII and of non-ASCII text. Under
each finditer row, where the C harness builds (bench/engines.py), a floor: PCRE2's JIT
counting the same matches from C plus the statement's own loop and span() over Matches
already made, as a share of re's time. The last lines give the size of a Match and its
create-and-free cost.

    python bench/bench_dropin.py [--repeat 7]
"""
import argparse
import re
import statistics
import sys
import timeit

import quazel
from bench_match import MB, text_of

SHORT = "The quick brown fox jumps over"  # 30 characters
assert len(SHORT) == 30

COMPILED = [
    # label, pattern, statement (p is the compiled pattern, s the subject)
    ("search literal hit", "fox", "p.search(s)"),
    ("search literal miss", "cat", "p.search(s)"),
    ("search groups hit", r"(\w+) (\w+)$", "p.search(s)"),
    ("search groups hit + .groups()", r"(\w+) (\w+)$", "p.search(s).groups()"),
    ("match hit", r"The \w+", "p.match(s)"),
    ("match miss", r"quick", "p.match(s)"),
    ("fullmatch miss", r"The .* dogs", "p.fullmatch(s)"),
    ("search pos/endpos", r"o\w", "p.search(s, 5, 25)"),
    ("findall short", r"o\w", "p.findall(s)"),
    ("sub literal", r"\s", "p.sub('_', s)"),
    ("subn literal", r"o", "p.subn('0', s)"),
    ("sub function", r"o", "p.sub(f, s)"),
    ("split", r"\s", "p.split(s)"),
    ("search bytearray hit", rb"fox", "p.search(b)"),
    ("search bytearray miss", rb"cat", "p.search(b)"),
    ("sub literal, count=1", r"o", "p.sub('0', s, 1)"),
    ("split on a literal", r" ", "p.split(s)"),
    ("findall of a literal", r"o", "p.findall(s)"),
    ("scanner().match() to the end", r"\w+|\s", "sc = p.scanner(s)\nwhile sc.match(): pass"),
]

MODULE = [
    ("search", "fox", "m.search('fox', s)"),
    ("match", "The", "m.match('The', s)"),
    ("fullmatch miss", "The .* dogs", "m.fullmatch('The .* dogs', s)"),
    ("findall", r"o\w", r"m.findall(r'o\w', s)"),
    ("sub", r"\s", r"m.sub(r'\s', '_', s)"),
    ("split", r"\s", r"m.split(r'\s', s)"),
]


def upper_group(m):
    return m.group().upper()


def per_call(statement, namespace, repeat):
    timer = timeit.Timer(statement, globals=namespace)
    loops, _ = timer.autorange()
    loops = max(loops, 1) * 2
    return min(t / loops for t in timer.repeat(repeat, loops))


def show(label, quazel_time, re_time, target):
    ratio = quazel_time / re_time
    mark = "" if target is None else ("  ok" if ratio <= target else f"  above {target}")
    print(f"{label:<40} quazel {fmt(quazel_time)}  re {fmt(re_time)}  ratio {ratio:5.2f}{mark}")


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} us"
    return f"{seconds * 1e3:8.2f} ms"


def c_limit():
    """The C harness, or None (with the reason printed) where it cannot be built."""
    try:
        import engines
        found, missing = engines.load()
    except Exception as exc:  # noqa: BLE001 - the floor is optional
        print(f"(no floor: {exc})")
        return None
    if "C" not in found:
        print(f"(no floor: {missing.get('C')})")
    return found.get("C")


def show_floor(limit, text, utf, re_time, repeat):
    # ASCII text runs quazel's non-UTF twin; the floor counts with the same options.
    counter = limit.compile(r"\w+", utf)
    data = text.encode()
    count = statistics.median(timeit.Timer(lambda: counter.count(data)).repeat(repeat, 1))
    held = list(quazel.compile(r"\w+").finditer(text))
    loop = statistics.median(
        timeit.Timer("for m in held: m.span()", globals={"held": held}).repeat(repeat, 1))
    print(f"{'  floor (C count + loop and span)':<40} {fmt(count)} + {fmt(loop)}"
          f"  = {(count + loop) / re_time:.2f} of re")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    print(f"Python {sys.version.split()[0]}, quazel {quazel.__version__}, "
          f"PCRE2 {quazel.get_library_version()}")

    print("\ncompiled Pattern, 30-character str (target: ratio at most 0.6)")
    for label, pattern, statement in COMPILED:
        times = {}
        for name, module in (("quazel", quazel), ("re", re)):
            namespace = {"p": module.compile(pattern), "s": SHORT, "f": upper_group,
                         "b": bytearray(SHORT.encode())}
            times[name] = per_call(statement, namespace, args.repeat)
        show(label, times["quazel"], times["re"], 0.6)

    print("\nmodule-level functions, cache hit (target: ratio at most 0.5)")
    for label, pattern, statement in MODULE:
        times = {}
        for name, module in (("quazel", quazel), ("re", re)):
            module.compile(pattern)
            times[name] = per_call(statement, {"m": module, "s": SHORT}, args.repeat)
        show(label, times["quazel"], times["re"], 0.5)

    print("\n\\w+ over 1 MB (target: ratio at most 0.5, i.e. 2x faster)")
    limit = c_limit()
    texts = [("ASCII", text_of("abcdefghij klmnop", MB, 7)),
             ("non-ASCII", text_of("abcdéfghïj klmnøp", MB, 7))]
    for text_label, text in texts:
        for label, statement in (("finditer spans", "for m in p.finditer(s): m.span()"),
                                 ("findall", "p.findall(s)")):
            times = {}
            for name, module in (("quazel", quazel), ("re", re)):
                namespace = {"p": module.compile(r"\w+"), "s": text}
                times[name] = statistics.median(
                    timeit.Timer(statement, globals=namespace).repeat(args.repeat, 1))
            show(f"{label}, {text_label}", times["quazel"], times["re"], 0.5)
            if label == "finditer spans" and limit is not None:
                show_floor(limit, text, text_label != "ASCII", times["re"], args.repeat)

    print("\nMatch objects")
    for name, module in (("quazel", quazel), ("re", re)):
        p = module.compile(r"(\w+) (\w+)")
        m = p.match(SHORT)
        cost = per_call("p.match(s)", {"p": p, "s": SHORT}, args.repeat)
        keep = per_call("p.match(s) is None", {"p": p, "s": SHORT}, args.repeat)
        print(f"{name:<8} sys.getsizeof(Match) {sys.getsizeof(m):4d} bytes; "
              f"match + free {fmt(cost)} (+compare {fmt(keep)})")


if __name__ == "__main__":
    main()
