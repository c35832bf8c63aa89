"""split and substitution speed of quazel_ext_c against re (and regex when installed).

Cases, each over 1 MB and 10 MB haystacks of ASCII str, non-ASCII str and bytes:
  split       Pattern._split_fast on a separator pattern
  split-grp   the same with a capturing group (group texts between the pieces)
  sub-lit     Pattern._substitute_fast with a literal replacement (all matches)
  sub-lit-3   the same bounded to 3 replacements
  sub-tmpl    Pattern._substitute_python_fast with a one-group re template
plus a split of a bytes subject with a UTF pattern and many matches, which must stay linear.
Prints the median time per call and the ratio quazel/re (below 1 means faster than re).

    PYTHONPATH=build python bench/bench_split_sub.py [--repeat 5] [--sizes 1,10]
                                                     [--haystacks DIR]

--haystacks DIR adds the same cases over the texts found there (sherlock.txt,
UnicodeData-15.0.0.txt), read as they are.
"""
import argparse
import os
import random
import re
import statistics

import quazel_ext_c as q
from common import fmt, time_call

try:
    import regex
except ImportError:  # optional: pip install regex
    regex = None

UTF = q.PCRE2_UTF | q.PCRE2_UCP
MB = 1 << 20

ASCII_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
NON_ASCII_LETTERS = "abcdeéèàüöñçßøåæœλμπσжщяאבג日本語中文한국"


def text_of(alphabet, size_chars, seed):
    """Words, a number now and then, a ';' about every 100 characters, lines of ~70."""
    rng = random.Random(seed)
    vocabulary = [''.join(rng.choice(alphabet) for _ in range(rng.randint(2, 9)))
                  for _ in range(3000)]
    parts, length, column = [], 0, 0
    while length < size_chars:
        roll = rng.random()
        if roll < 0.04:
            word = str(rng.randint(0, 99999))
        elif roll < 0.055:
            word = ";"
        else:
            word = rng.choice(vocabulary)
        column += len(word) + 1
        if column > 70:
            parts.append(word + "\n")
            column = 0
        else:
            parts.append(word + " ")
        length += len(word) + 1
    return ''.join(parts)[:size_chars]






def engines(pattern, is_bytes):
    flags = 0 if is_bytes else UTF
    found = {"quazel": q.compile(pattern, flags), "re": re.compile(pattern)}
    if regex is not None:
        found["regex"] = regex.compile(pattern)
    return found


def cases_for(subject):
    """(name, {engine: callable}) for one haystack; the callables return comparable results."""
    is_bytes = isinstance(subject, bytes)
    enc = (lambda s: s.encode()) if is_bytes else (lambda s: s)
    out = []

    split = engines(enc(r";"), is_bytes)
    split_grp = engines(enc(r"\s*(;)\s*"), is_bytes)
    digits = engines(enc(r"\d+"), is_bytes)
    digits_grp = engines(enc(r"(\d+)"), is_bytes)
    lit, tmpl = enc("#"), enc(r"<\1>")

    def row(name, table, native, python):
        calls = {"quazel": (lambda p=table["quazel"]: native(p))}
        for engine in ("re", "regex"):
            if engine in table:
                calls[engine] = (lambda p=table[engine]: python(p))
        out.append((name, calls))

    row("split", split, lambda p: p._split_fast(subject, 0), lambda p: p.split(subject))
    row("split-grp", split_grp, lambda p: p._split_fast(subject, 0), lambda p: p.split(subject))
    row("sub-lit", digits, lambda p: p._substitute_fast(subject, lit, 0),
        lambda p: p.subn(lit, subject))
    row("sub-lit-3", digits, lambda p: p._substitute_fast(subject, lit, 3),
        lambda p: p.subn(lit, subject, count=3))
    row("sub-tmpl", digits_grp, lambda p: p._substitute_python_fast(subject, tmpl, 0),
        lambda p: p.subn(tmpl, subject))
    return out


def check_agreement(name, calls):
    results = {engine: fn() for engine, fn in calls.items()}
    reference = results["re"]
    for engine, value in results.items():
        if value != reference:
            raise SystemExit(f"{name}: {engine} disagrees with re")


def run_haystack(label, subject, repeat, ratios):
    for name, calls in cases_for(subject):
        check_agreement(f"{label} {name}", calls)
        times = {engine: time_call(fn, repeat) for engine, fn in calls.items()}
        ratio = times["quazel"] / times["re"]
        ratios.append((f"{label} {name}", ratio))
        line = f"{label:<22} {name:<10}"
        for engine in ("quazel", "re", "regex"):
            if engine in times:
                line += f"  {engine} {fmt(times[engine])}"
        line += f"   quazel/re {ratio:6.3f}"
        if "regex" in times:
            line += f"  quazel/regex {times['quazel'] / times['regex']:6.3f}"
        print(line, flush=True)


def run_utf_bytes_scan(repeat, size_mb):
    """Split of a UTF-8 bytes subject with a UTF pattern: 20,000 matches per MB."""
    chunk = ("é" * 24).encode() + b","  # 49 bytes, one match each ~52 bytes
    subject = chunk * (size_mb * MB // len(chunk))
    native = q.compile(rb",", q.PCRE2_UTF)
    reference = re.compile(",")
    text = subject.decode()
    expected = [piece.encode() for piece in reference.split(text)]
    if native._split_fast(subject, 0) != expected:
        raise SystemExit("utf-bytes split disagrees with re")
    t_native = time_call(lambda: native._split_fast(subject, 0), repeat)
    t_re = time_call(lambda: reference.split(text), repeat)
    matches = subject.count(b",")
    print(f"utf-bytes {size_mb:>3} MB        split       quazel {fmt(t_native)}"
          f"  re(str) {fmt(t_re)}   ({matches} matches, quazel/re {t_native / t_re:6.3f})",
          flush=True)
    return t_native, t_re


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--sizes", default="1,10", help="haystack sizes in MB, comma-separated")
    parser.add_argument("--haystacks", help="directory with sherlock.txt, UnicodeData-15.0.0.txt")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]

    print(f"PCRE2 {q.PCRE2_VERSION}, quazel {q.__version__}, "
          f"regex {'absent' if regex is None else regex.__version__}")
    ratios = []
    for size in sizes:
        ascii_text = text_of(ASCII_LETTERS, size * MB, 1)
        wide_text = text_of(NON_ASCII_LETTERS, size * MB, 2)
        run_haystack(f"ascii str {size} MB", ascii_text, args.repeat, ratios)
        run_haystack(f"non-ascii str {size} MB", wide_text, args.repeat, ratios)
        run_haystack(f"bytes {size} MB", ascii_text.encode(), args.repeat, ratios)
    if args.haystacks:
        for name in ("sherlock.txt", "UnicodeData-15.0.0.txt"):
            path = os.path.join(args.haystacks, name)
            if os.path.exists(path):
                with open(path, "rb") as handle:
                    data = handle.read()
                run_haystack(f"{name} str", data.decode("utf-8", "replace"), args.repeat, ratios)
                run_haystack(f"{name} bytes", data, args.repeat, ratios)

    scan_times = [(size, *run_utf_bytes_scan(args.repeat, size)) for size in sizes]
    if len(scan_times) >= 2:
        (small, q_small, re_small), (large, q_large, re_large) = scan_times[0], scan_times[-1]
        print(f"utf-bytes scan: {large} MB takes {q_large / q_small:.1f}x the time of "
              f"{small} MB (re on the text: {re_large / re_small:.1f}x; size ratio "
              f"{large / small:.0f}x; a check on every attempt would be quadratic)")

    first = [r for label, r in ratios if f" {sizes[0]} MB " in label + " "]
    if first:
        print(f"worst quazel/re at {sizes[0]} MB: {max(first):.3f}  "
              f"(target <= 0.200); geometric mean "
              f"{statistics.geometric_mean(first):.3f}")


if __name__ == "__main__":
    main()
