"""Scan speed of quazel_ext_c (finditer, findall) against re and regex, side by side.

Cases, each over 1 MB and 10 MB haystacks (ASCII str, non-ASCII str, bytes, and bytes with a
UTF pattern):
  - finditer, plain iteration;
  - finditer, reading every match's span (the 10MB/1MB scaling of the non-ASCII case shows
    whether position conversion stays linear);
  - findall;
  - a bytes scan over a partial range with a UTF pattern (pos > 0), where PCRE2's UTF check
    is not repeated for every attempt;
then the email, URI and IPv4 patterns of mariomka/regex-benchmark over a generated ~6 MB text,
counting matches with findall as that benchmark's Python entry does; then the package's str
patterns on 1 MB of ASCII text against the same patterns as bytes (target <= 1.5) and against
re (finditer reading spans and findall of \\w+, target at least 2x faster), each measured with
the non-UTF twin that ASCII str subjects run on and with it switched off (the cost before it).

Prints median times and the ratio quazel/re (below 1 means faster than re; 0.2 is 5x).

    PYTHONPATH=build:python python bench/bench_scan.py [--repeat 5] [--sizes 1,10]
                                                        [--pattern P] [--haystacks DIR]

--haystacks DIR runs the trio on DIR/input-text.txt instead of the generated text when present.
"""
import argparse
import os
import random
import re
import sys

import quazel_ext_c as q
from common import fmt, median_time

try:
    import regex
except ImportError:  # optional: pip install regex
    regex = None

UTF = q.PCRE2_UTF | q.PCRE2_UCP
MB = 1 << 20

# Sparse enough that the engine, not the Python loop, dominates; dense enough for many matches.
BULK_PATTERN = r"\w+ing\b"
TRIO = [
    ("email", r"[\w\.+-]+@[\w\.-]+\.[\w\.-]+"),
    ("uri", r"[\w]+://[^/\s?#]+[^\s?#]+(?:\?[^\s#]*)?(?:#[^\s]*)?"),
    ("ipv4", r"(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9])\.){3}"
             r"(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9])"),
]


# ---------------------------------------------------------------------------------------------
# Data


def vocabulary(alphabet, count, rng):
    out = []
    for _ in range(count):
        word = "".join(rng.choice(alphabet) for _ in range(rng.randint(2, 8)))
        if rng.random() < 0.08:
            word += "ing"
        out.append(word)
    return out


def text_of(alphabet, size_bytes, seed):
    """Words from `alphabet` separated by spaces, about size_bytes of UTF-8."""
    rng = random.Random(seed)
    words = vocabulary(alphabet, 3000, rng)
    parts, length = [], 0
    while length < size_bytes:
        word = rng.choice(words)
        parts.append(word)
        length += len(word.encode()) + 1
        if rng.random() < 0.05:
            parts[-1] += "."
    return " ".join(parts)


def trio_text(size_bytes, seed=7):
    """Prose with emails, URIs and IPv4 addresses sprinkled in, like the benchmark's input."""
    rng = random.Random(seed)
    words = vocabulary("abcdefghijklmnopqrstuvwxyz", 4000, rng)
    tlds = ["com", "org", "net", "io", "co.uk"]
    lines, length = [], 0
    while length < size_bytes:
        line = [rng.choice(words) for _ in range(rng.randint(6, 14))]
        roll = rng.random()
        if roll < 0.03:
            line.insert(rng.randrange(len(line)), f"{rng.choice(words)}.{rng.choice(words)}"
                        f"@{rng.choice(words)}.{rng.choice(tlds)}")
        elif roll < 0.06:
            line.insert(rng.randrange(len(line)),
                        f"{rng.choice(['http', 'https', 'ftp'])}://www.{rng.choice(words)}."
                        f"{rng.choice(tlds)}/{rng.choice(words)}/{rng.choice(words)}"
                        f"?q={rng.choice(words)}#{rng.choice(words)}")
        elif roll < 0.08:
            line.insert(rng.randrange(len(line)),
                        ".".join(str(rng.randint(0, 299)) for _ in range(4)))
        text = " ".join(line)
        lines.append(text)
        length += len(text) + 1
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Timing and printing






class Table:
    def __init__(self):
        self.names = ["quazel", "re"] + (["regex"] if regex is not None else [])
        self.rows = []

    def header(self, title):
        line = f"{title:62} " + " ".join(f"{n:>11}" for n in self.names) + "  quazel/re"
        if regex is not None:
            line += "  regex/re"
        print()
        print(line)
        print("-" * len(line))

    def add(self, label, timings, target=None):
        ratio = timings["quazel"] / timings["re"]
        line = f"{label:62} " + " ".join(
            (fmt(timings[n]) if n in timings else "-").rjust(11) for n in self.names)
        line += f"  {ratio:9.3f}"
        if regex is not None:
            line += f"  {timings['regex'] / timings['re']:8.3f}" if "regex" in timings else " " * 10
        if target is not None:
            line += "   ok" if ratio <= target else f"   MISSED target <= {target}"
        print(line, flush=True)
        self.rows.append((label, ratio, target, timings))
        return ratio


# ---------------------------------------------------------------------------------------------
# Cases

# Patterns whose str form, run on ASCII text, must cost at most 1.5x their bytes form.
TWIN_PATTERNS = [r"(?i)lazy dog", r"\w+", r"[a-zA-Z]+ing", "singing and"]


def twin_section(repeat):
    """The package's str patterns on ASCII text: against bytes, and against re."""
    import quazel
    text = text_of("abcdefghijklmnopqrstuvwxyz", MB, 3)
    text = text.replace("ing ", "ing and ", 2000).replace("ab", "lazy dog", 500)
    data = text.encode()
    print()
    line = (f"{'package, 1 MB ASCII text':44} {'twin':>5} {'str':>11} {'bytes':>11} {'re':>11}"
            "   str/bytes     re/str")
    print(line)
    print("-" * len(line))
    rows = [(f"findall {pat!r}", pat, op_findall) for pat in TWIN_PATTERNS]
    # No match anywhere: the whole cost is PCRE2's scan of the 1 MB.
    rows += [(f"search, no match, {pat!r}", pat, op_search)
             for pat in (r"(?i)zebra crossing", r"\w+ing\d")]
    rows.append((f"finditer+span {r'\w+'!r}", r"\w+", op_spans))
    for label, pattern, op in rows:
        as_str, as_bytes = quazel.compile(pattern), quazel.compile(pattern.encode())
        ref = re.compile(pattern)
        if op(as_str, text) != op(ref, text) or count_of(op(as_bytes, data)) != count_of(
                op(ref, text)) or op is op_search and not op(ref, text):
            raise SystemExit(f"{label}: quazel and re disagree")
        t_re = median_time(lambda: op(ref, text), repeat)
        t_bytes = median_time(lambda: op(as_bytes, data), repeat)
        for twin in (False, True):
            previous = q._set_ascii_twin(twin)
            try:
                t_str = median_time(lambda: op(as_str, text), repeat)
            finally:
                q._set_ascii_twin(previous)
            ratio, speedup = t_str / t_bytes, t_re / t_str
            marks = "ok" if ratio <= 1.5 else "MISSED <= 1.5"
            if pattern == r"\w+":
                marks += ", " + ("ok" if speedup >= 2 else "MISSED re/str >= 2")
            print(f"{label:44} {'on' if twin else 'off':>5} {fmt(t_str):>11} {fmt(t_bytes):>11}"
                  f" {fmt(t_re):>11}   {ratio:9.2f}  {speedup:9.2f}   "
                  + (marks if twin else ""), flush=True)


def engines_for(pattern, kind):
    """Compiled patterns per engine. kind: 'str', 'bytes' or 'bytes-utf'."""
    if kind == "bytes-utf":
        # re has no UTF mode for bytes: it runs the same pattern over the decoded text.
        out = {"quazel": q.compile(pattern.encode(), UTF), "re": re.compile(pattern)}
        if regex is not None:
            out["regex"] = regex.compile(pattern, regex.V0)
        return out
    if kind == "bytes":
        pattern = pattern.encode()
    out = {"quazel": q.compile(pattern, UTF if kind == "str" else 0), "re": re.compile(pattern)}
    if regex is not None:
        out["regex"] = regex.compile(pattern, regex.V0)
    return out


def op_iterate(p, subject, pos=0):
    n = 0
    for _ in p.finditer(subject, pos):
        n += 1
    return n


def op_spans(p, subject, pos=0):
    return [m.span() for m in p.finditer(subject, pos)]


def op_findall(p, subject, pos=0):
    return p.findall(subject, pos)


def op_search(p, subject, pos=0):
    return p.search(subject, pos) is None


OPS = [("finditer", op_iterate), ("finditer+span", op_spans), ("findall", op_findall)]


def count_of(result):
    return result if isinstance(result, int) else len(result)


def run_case(table, label, engines, op, subjects, repeat, pos=0, target=None):
    """subjects: (what quazel scans, what re and regex scan); equal unless bytes with UTF."""
    mine, theirs = subjects
    run_on = {name: (mine if name == "quazel" else theirs) for name in engines}
    results = {name: op(p, run_on[name], pos) for name, p in engines.items()}
    if mine is theirs and results["quazel"] != results["re"]:
        raise SystemExit(f"{label}: quazel and re disagree")
    if count_of(results["quazel"]) != count_of(results["re"]):
        raise SystemExit(f"{label}: quazel and re disagree on the match count")
    timings = {name: median_time(lambda p=p, s=run_on[name]: op(p, s, pos), repeat)
               for name, p in engines.items()}
    label = f"{label} [{count_of(results['quazel'])}]"
    return table.add(label, timings, target), timings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="rounds per measurement (median)")
    parser.add_argument("--sizes", default="1,10", help="haystack sizes in MB, comma-separated")
    parser.add_argument("--pattern", default=BULK_PATTERN,
                        help=f"pattern of the bulk cases (default {BULK_PATTERN!r})")
    parser.add_argument("--haystacks", metavar="DIR",
                        help="directory holding input-text.txt for the email/URI/IPv4 trio")
    parser.add_argument("--twin-only", action="store_true",
                        help="run only the package's str-on-ASCII rows")
    args = parser.parse_args()
    if args.twin_only:
        twin_section(args.repeat)
        return
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"quazel_ext_c {q.__version__} on PCRE2 {q.PCRE2_VERSION}; "
          f"Python {sys.version.split()[0]}; "
          f"regex {regex.__version__ if regex else 'not installed'}; "
          f"JIT anchoring workaround {q._jit_anchor_fixup_needed()}")
    print(f"bulk pattern {args.pattern!r}; [n] = match count; target quazel/re <= 0.2 at 1 MB")
    table = Table()
    spans_time = {}

    haystacks = {}
    for size in sizes:
        ascii_text = text_of("abcdefghijklmnopqrstuvwxyz", size * MB, 1)
        # Starts with ASCII so that byte 1 and character 1 are the same start (partial case).
        mixed_text = "x " + text_of("abcdéfghïjklmnöpqrstüvwxyzабвгдежзий日本語", size * MB, 2)
        haystacks[size] = [
            ("ascii str", "str", (ascii_text, ascii_text)),
            ("non-ascii str", "str", (mixed_text, mixed_text)),
            ("bytes", "bytes", (ascii_text.encode(),) * 2),
            ("bytes, UTF pattern", "bytes-utf", (mixed_text.encode(), mixed_text)),
        ]

    for size in sizes:
        table.header(f"{size} MB haystacks")
        for name, kind, subjects in haystacks[size]:
            engines = engines_for(args.pattern, kind)
            for op_name, op in OPS:
                repeat = args.repeat if size <= 1 else max(3, args.repeat // 2)
                if op_name == "finditer+span" and name == "non-ascii str":
                    repeat = args.repeat  # the scaling below divides two of these
                _, timings = run_case(
                    table, f"{op_name:14} {name}", engines, op, subjects, repeat,
                    target=0.2 if size == 1 else None)
                if op_name == "finditer+span" and name == "non-ascii str":
                    spans_time[size] = timings
        # Partial range of a bytes subject with a UTF pattern: PCRE2's UTF check of the range is
        # not repeated per attempt (that would make the scan quadratic). re gets pos=1 on the
        # text: one character, the same start as byte 1 since the text begins with ASCII.
        name, kind, subjects = haystacks[size][3]
        engines = engines_for(args.pattern, kind)
        for op_name, op in OPS:
            if op_name == "finditer+span":
                continue
            run_case(table, f"{op_name:14} bytes, UTF pattern, pos=1 (partial)", engines, op,
                     subjects, max(3, args.repeat // 2), pos=1)

    if 1 in spans_time and 10 in spans_time:
        print("\nfinditer+span over non-ascii str, 10 MB time / 1 MB time "
              "(target <= 11 for quazel):")
        for name in table.names:
            if name in spans_time[1]:
                scale = spans_time[10][name] / spans_time[1][name]
                mark = ("   ok" if scale <= 11 else "   MISSED") if name == "quazel" else ""
                print(f"  {name:8} {scale:6.2f}{mark}")

    text = None
    source = "generated"
    if args.haystacks:
        path = os.path.join(args.haystacks, "input-text.txt")
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as handle:
                text = handle.read()
            source = path
    if text is None:
        text = trio_text(6 * MB)
    table.header(f"regex-benchmark trio over {len(text.encode()) / MB:.1f} MB ({source}); "
                 "target quazel/re <= 0.1")
    for name, pattern in TRIO:
        engines = engines_for(pattern, "str")
        run_case(table, f"findall count {name}", engines, op_findall, (text, text), args.repeat,
                 target=0.1)
    twin_section(args.repeat)


if __name__ == "__main__":
    main()
