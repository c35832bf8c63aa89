"""The package over str subjects that hold lone surrogates (os.fsdecode, surrogateescape).

Such a str has no UTF-8 form; the package matches it through a copy with a stand-in code
point for each surrogate, made once per str per thread. Each row times one call with
`quazel` and with `re` in the same process and prints the ratio quazel/re (below 1 is faster
than re), over 1 MB of text with a lone surrogate about every 1,000 characters and, for
comparison, the same text without them. The last row is a tokenizer loop (match at each
position, as lexers run) over 100,000 characters.

    python bench/bench_surrogates.py [--repeat 5]
"""
import argparse
import re

import quazel
from bench_match import MB, text_of
from common import fmt, median_time

ROWS = [
    # label, pattern, call (p the compiled pattern, s the subject)
    ("search miss", r"zqx\d", lambda p, s: p.search(s)),
    ("search surrogate class", "[\udc80-\udcff]{2}", lambda p, s: p.search(s)),
    ("findall \\w+", r"\w+", lambda p, s: p.findall(s)),
    ("finditer spans \\S+", r"\S+", lambda p, s: [m.span() for m in p.finditer(s)]),
    ("sub \\s", r"\s", lambda p, s: p.sub("_", s)),
    ("split \\s+", r"\s+", lambda p, s: p.split(s)),
]


def with_surrogates(text):
    # A lone surrogate (an undecodable byte read with surrogateescape) every ~1,000 chars.
    return "".join(text[i:i + 997] + "\udce9" for i in range(0, len(text), 997))[:len(text)]


def tokenize(p, s):
    pos, n = 0, len(s)
    while pos < n:
        m = p.match(s, pos)
        pos = m.end() if m is not None and m.end() > pos else pos + 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    plain = text_of("abcdefghijklmnopqrstuvwxyzéàüß€", MB, 7)
    mixed = with_surrogates(plain)
    for label, pattern, call in ROWS:
        for kind, subject in (("surrogates", mixed), ("none", plain)):
            q, r = quazel.compile(pattern), re.compile(pattern)
            tq = median_time(lambda: call(q, subject), args.repeat)
            tr = median_time(lambda: call(r, subject), args.repeat)
            print(f"{label:<26} {kind:<10} quazel {fmt(tq)}  re {fmt(tr)}  ratio {tq / tr:5.2f}")
    short = mixed[:100_000]
    q, r = quazel.compile(r"\w+|\s+|[^\w\s]"), re.compile(r"\w+|\s+|[^\w\s]")
    tq = median_time(lambda: tokenize(q, short), args.repeat)
    tr = median_time(lambda: tokenize(r, short), args.repeat)
    print(f"{'tokenizer loop (100k)':<26} {'surrogates':<10} quazel {fmt(tq)}  re {fmt(tr)}  "
          f"ratio {tq / tr:5.2f}")


if __name__ == "__main__":
    main()
