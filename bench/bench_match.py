"""Single-match speed of quazel_ext_c against re (and regex when installed), side by side.

Measures compiled Pattern.search, match and fullmatch on a short ASCII str (per-call overhead,
fullmatch misses), on 1 MB ASCII str, non-ASCII str and bytes subjects with the match near
the end, on a 1 MB subject where match fails at pos, the per-call cost of match(s, pos) and
search(s, m.end()) loops over 1M-character strs, of a keyword match(s, pos) whose required
letter is absent from a 200K-character str, and of search(buf, pos) over 10 MB buffers,
lastindex against the match itself, and the spans of many matches over a long non-ASCII str.
Prints the median time per call and the ratio to re (below 1 means faster than re).

    PYTHONPATH=BUILD_DIR python bench/bench_match.py [--repeat 7] [--haystacks DIR]

Measure an optimised build (pip install ., or CMake with -DCMAKE_BUILD_TYPE=Release).

--haystacks DIR adds cases on real texts from DIR (sherlock.txt, UnicodeData-15.0.0.txt) when
they are there; the texts are read in place, never copied.
"""
import argparse
import os
import random
import re
import sys

import quazel_ext_c as q
from common import fmt, time_call

try:
    import regex
except ImportError:  # optional: pip install regex
    regex = None

UTF = q.PCRE2_UTF | q.PCRE2_UCP
MB = 1 << 20


def words(alphabet, count, seed):
    rng = random.Random(seed)
    return [''.join(rng.choice(alphabet) for _ in range(rng.randint(2, 9))) for _ in range(count)]


def text_of(alphabet, size_chars, seed):
    vocabulary = words(alphabet, 2000, seed)
    rng = random.Random(seed + 1)
    parts, length = [], 0
    while length < size_chars:
        word = rng.choice(vocabulary)
        parts.append(word)
        length += len(word) + 1
    return ' '.join(parts)[:size_chars]


def compile_all(pattern, is_bytes):
    engines = {"quazel": q.compile(pattern, 0 if is_bytes else UTF), "re": re.compile(pattern)}
    if regex is not None:
        engines["regex"] = regex.compile(pattern)
    return engines






class Table:
    def __init__(self):
        self.rows = []
        names = ["quazel", "re"] + (["regex"] if regex is not None else [])
        self.names = names
        header = f"{'case':58} " + " ".join(f"{n:>11}" for n in names) + "  quazel/re"
        if regex is not None:
            header += "  regex/re"
        print(header)
        print("-" * len(header))

    def add(self, label, timings, target=None):
        ratio = timings["quazel"] / timings["re"]
        line = f"{label:58} " + " ".join(fmt(timings[n]).rjust(11) for n in self.names)
        line += f"  {ratio:9.3f}"
        if regex is not None:
            line += f"  {timings['regex'] / timings['re']:8.3f}"
        if target is not None:
            line += "   ok" if ratio <= target else f"   MISSED target <= {target}"
        print(line, flush=True)
        self.rows.append((label, ratio, target))


def check_same(label, results):
    spans = {name: (m.span() if m is not None else None) for name, m in results.items()}
    if len(set(spans.values())) != 1:
        raise SystemExit(f"{label}: engines disagree: {spans}")


def single_case(table, label, pattern, subject, mode, repeat, target=None, pos=0):
    engines = compile_all(pattern, isinstance(subject, bytes))
    calls = {name: getattr(p, mode) for name, p in engines.items()}
    check_same(label, {name: call(subject, pos) for name, call in calls.items()})
    timings = {name: time_call(lambda call=call: call(subject, pos), repeat)
               for name, call in calls.items()}
    table.add(label, timings, target)


def spans_case(table, label, pattern, subject, repeat):
    engines = compile_all(pattern, False)

    def via_finditer(p):
        return [m.span() for m in p.finditer(subject)]

    def via_search(p):
        out, pos, search = [], 0, p.search
        while True:
            m = search(subject, pos)
            if m is None:
                return out
            span = m.span()
            out.append(span)
            pos = span[1] if span[1] > span[0] else span[1] + 1

    quazel_way = via_finditer
    try:
        via_finditer(engines["quazel"])
    except (NotImplementedError, AttributeError):
        quazel_way = via_search
        label += " (repeated search)"
    runs = {name: (quazel_way if name == "quazel" else via_finditer) for name in engines}
    first = {name: runs[name](p) for name, p in engines.items()}
    if len({len(v) for v in first.values()}) != 1 or first["quazel"] != first["re"]:
        raise SystemExit(f"{label}: engines disagree")
    label += f" [{len(first['re'])} matches]"
    timings = {name: time_call(lambda p=p, run=runs[name]: run(p), max(3, repeat // 2), 0.2)
               for name, p in engines.items()}
    table.add(label, timings)


def loop_case(table, label, make_loop, calls, repeat, is_bytes=False, pattern=None,
              engines=None):
    """Per-call time of a loop of `calls` calls that make_loop(compiled pattern) builds."""
    engines = engines or compile_all(pattern, is_bytes)
    loops = {name: make_loop(p) for name, p in engines.items()}
    results = {name: loop() for name, loop in loops.items()}
    if len({repr(r) for r in results.values()}) != 1:
        raise SystemExit(f"{label}: engines disagree: {results}")
    timings = {name: time_call(loop, max(3, repeat // 2), 0.2) / calls
               for name, loop in loops.items()}
    table.add(label, timings)


def loop_cases(table, repeat):
    """The loops that convert a position per call: a lexer's match(s, pos), a scan's
    search(s, m.end()), and the same over large buffers."""
    import mmap

    n = 1_000_000
    for name, text in [("ascii", "a" * (n - 1) + " "), ("CJK", "\u4e2d" * (n - 1) + " "),
                       ("ascii + one é", "a" * (n // 2) + "é" + "a" * (n // 2 - 2) + " ")]:
        positions = range(0, n, 50)

        def lexer(p, text=text):
            match = p.match
            return lambda: [match(text, pos) is not None for pos in positions][-1]

        loop_case(table, f"match(s, pos) loop, 1M-char {name} str", lexer, len(positions),
                  repeat, pattern=r"\w")

        def scan(p, text=text):
            search = p.search

            def run():
                count, m = 0, search(text)
                while m is not None:
                    count += 1
                    m = search(text, m.end() + 49)
                return count
            return run

        loop_case(table, f"search(s, m.end()) loop, 1M-char {name} str", scan, n // 50,
                  repeat, pattern=r"\w")

    # A SQL lexer's keyword rule tried at every token of a 200,000-character statement: its
    # required last letter ("Y") occurs nowhere after pos, and looking for it must not run to
    # the subject's end on every call.
    statement = "col1, " * 33_333
    positions = range(0, 20_000, 20)

    def keyword_lexer(p):
        match = p.match
        return lambda: [match(statement, pos) is not None for pos in positions][-1]

    loop_case(table, "match(s, pos) loop, 200K-char ascii str, absent keyword", keyword_lexer,
              len(positions), repeat, pattern=r"-?0x[0-9A-F]+")

    size = 10 * MB
    raw = bytearray(b"x" * size)
    raw[size // 2 + 100] = ord("a")
    for name, buf in [("bytearray", raw), ("mmap", None)]:
        if buf is None:
            buf = mmap.mmap(-1, size)
            buf.write(bytes(raw))

        def at_pos(p, buf=buf):
            search = p.search
            return lambda: [search(buf, size // 2).start() for _ in range(100)][-1]

        loop_case(table, f"search(buf, 5M) on a 10 MB {name}", at_pos, 100, repeat,
                  is_bytes=True, pattern=rb"a")
    mapped = mmap.mmap(-1, size)
    mapped.write(b"".join(b"x" * 10239 + b"a" for _ in range(size // 10240)))

    def mmap_scan(p):
        search = p.search

        def run():
            count, m = 0, search(mapped)
            while m is not None:
                count += 1
                m = search(mapped, m.end())
            return count
        return run

    loop_case(table, "search(mmap, m.end()) loop, 10 MB [1024 matches]", mmap_scan, 1024,
              repeat, is_bytes=True, pattern=rb"a")


def lastindex_cases(table, repeat):
    """lastindex against the match itself: the target is lastindex <= 1.5x the match."""
    cases = [
        ("alternation of 1500 words", "(" + "|".join("w%04d" % i for i in range(1500)) + ")(a)",
         "w0001a"),
        ("(\\.|[^#])*(#.*)?", r"(\\.|[^#])*(#.*)?", "text \\# with an escape # comment"),
        ("tokenizer (?P<a>..)|(?P<b>..)|...",
         r"(?P<num>\d+)|(?P<name>[A-Za-z_]\w*)|(?P<op>[-+*/=])|(?P<ws>\s+)", "counter"),
        ("nested groups ((a+)(b+))+, needs a replay", r"((a+)(b+))+", "aabbab"),
    ]
    for label, pattern, subject in cases:
        target = None if "replay" in label else 1.5
        engines = compile_all(pattern, False)
        timings, costs = {}, {}
        for name, p in engines.items():
            match = p.match
            try:
                want = match(subject).lastindex
            except Exception as exc:  # noqa: BLE001 - an engine that cannot answer
                print(f"lastindex, {label}: {name} raises {type(exc).__name__}")
                break
            only = time_call(lambda: match(subject), repeat)
            both = time_call(lambda: match(subject).lastindex, repeat)
            timings[name] = both
            costs[name] = both / only
        else:
            table.add(f"lastindex, {label} (match+lastindex)", timings)
            verdict = "" if target is None else (
                "   ok" if costs["quazel"] <= target else f"   MISSED target <= {target}")
            print(f"{'':58}   lastindex/match: quazel {costs['quazel']:.2f}, "
                  f"re {costs['re']:.2f}{verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="rounds per measurement (median)")
    parser.add_argument("--haystacks", metavar="DIR", help="directory of real texts to add")
    args = parser.parse_args()
    repeat = args.repeat

    print(f"quazel_ext_c {q.__version__} on PCRE2 {q.PCRE2_VERSION}; Python {sys.version.split()[0]}"
          f"; regex {'%s' % regex.__version__ if regex else 'not installed'}")
    print(f"JIT anchoring workaround: {q._jit_anchor_fixup_needed()}\n")
    table = Table()

    short = "contact: bob@example.com today"
    for mode, pattern in [("search", r"(\w+)@(\w+)\.com"), ("match", r"(\w+): (\w+)@"),
                          ("fullmatch", r"[\w: ]+@[\w.]+ \w+")]:
        single_case(table, f"short ascii str {len(short)} chars, {mode} {pattern}", pattern,
                    short, mode, repeat, target=0.7)

    ascii_text = text_of("abcdefghijklmnopqrstuvwxyz", MB - 16, 1)
    mixed_text = text_of("abcdéfghïjklmnöpqrstüvwxyzабвгдежзий", MB // 2 - 16, 2)
    subjects = [
        ("1 MB ascii str", ascii_text + " needle12345"),
        ("1 MB non-ascii str", mixed_text + " needle12345"),
        ("1 MB bytes", (ascii_text + " needle12345").encode()),
    ]
    for name, subject in subjects:
        size = len(subject.encode()) if isinstance(subject, str) else len(subject)
        text = subject.decode() if isinstance(subject, bytes) else subject
        body = "[a-z ]" if text.isascii() else "[^0-9]"
        cases = [
            ("search", "literal", r"needle(\d+)"),
            ("search", "class", r"[0-9]{5}"),
            ("match", "class", body + r"+needle(\d+)"),
            ("match", "literal", text.split()[0] + " " + body + r"*needle(\d+)"),
            ("fullmatch", "class", body + r"+needle\d+"),
            ("fullmatch", "literal", text.split()[0] + " " + body + r"*needle\d+"),
        ]
        for mode, kind, pattern in cases:
            if isinstance(subject, bytes):
                pattern = pattern.encode()
            single_case(table, f"{name} ({size} B), {mode} {kind}", pattern, subject, mode,
                        repeat, target=0.2)

    single_case(table, r"short ascii str, fullmatch miss \w+", r"\w+", short, "fullmatch", repeat,
                target=1.0)
    single_case(table, r"short ascii str, fullmatch miss (\w+) (\w+)", r"(\w+) (\w+)", short,
                "fullmatch", repeat, target=1.0)

    fail_subject = "X" + "2025-10-08 " * (MB // 11)
    for pattern, note in [(r"\d+", "digits after X"), (r"[0-9-]+ ", "class"),
                          (r"2025(-\d\d)+", "literal")]:
        single_case(table, f"1 MB str, match fails at pos ({note})", pattern, fail_subject,
                    "match", repeat, target=2.0)
        single_case(table, f"1 MB str, fullmatch fails at pos ({note})", pattern, fail_subject,
                    "fullmatch", repeat, target=2.0)

    long_text = text_of("abcdéfghïjklmnöpqrstüvwxyzабвгдежзий", MB // 2, 3)
    spans_case(table, r"spans of \w+ over 0.5M-char non-ascii str", r"\w+", long_text, repeat)

    loop_cases(table, repeat)
    lastindex_cases(table, repeat)

    if args.haystacks:
        sherlock = os.path.join(args.haystacks, "sherlock.txt")
        if os.path.exists(sherlock):
            with open(sherlock, encoding="utf-8") as fh:
                text = fh.read()
            single_case(table, "sherlock.txt, search a line near the end",
                        r"End of the Project Gutenberg", text, "search", repeat)
            spans_case(table, r"sherlock.txt, spans of \w+", r"\w+", text, repeat)
        unicode_data = os.path.join(args.haystacks, "UnicodeData-15.0.0.txt")
        if os.path.exists(unicode_data):
            with open(unicode_data, encoding="utf-8") as fh:
                text = fh.read()
            single_case(table, "UnicodeData, search a late code point", r"1F9FF;[^;]*;", text,
                        "search", repeat)

    missed = [row for row in table.rows if row[2] is not None and row[1] > row[2]]
    print(f"\n{len(table.rows) - len(missed)} of {len(table.rows)} rows within target"
          if any(r[2] for r in table.rows) else "")
    for label, ratio, target in missed:
        print(f"  missed: {label}: {ratio:.3f} > {target}")


if __name__ == "__main__":
    main()
