"""Writes a generated sample text (deterministic) to standard output or a file.

    python -m quazel.sample [--lines N] [--output FILE]
"""

from __future__ import annotations

import argparse
import random
import sys

_NAMES = ["Holmes", "Watson", "Lestrade", "Hudson", "Adler", "Moriarty", "Gregson", "Mycroft"]
_PLACES = ["Baker Street", "Paddington", "the Strand", "Whitechapel", "Kensington", "Zürich",
           "Montréal", "Göteborg"]
_VERBS = ["visited", "wrote to", "met", "followed", "telegraphed", "dined with", "watched"]
_THINGS = ["a letter", "the ledger", "an old map", "a blue carbuncle", "the speckled band",
           "a yellow face", "three gables", "the dancing men"]


def lines(count: int, seed: int = 1891):
    rng = random.Random(seed)
    for number in range(1, count + 1):
        year = rng.randint(1850, 1930)
        who, whom = rng.sample(_NAMES, 2)
        line = (f"{who} {rng.choice(_VERBS)} {whom} near {rng.choice(_PLACES)} in {year}, "
                f"carrying {rng.choice(_THINGS)}")
        if number % 7 == 0:
            line += f"; contact {who.lower()}@example.org or +44 20 {rng.randint(1000, 9999)}"
        yield line + "."


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Write a generated sample text.")
    ap.add_argument("--lines", type=int, default=2000)
    ap.add_argument("--output", help="file to write (standard output when absent)")
    args = ap.parse_args(argv)
    text = "\n".join(lines(args.lines)) + "\n"
    if args.output:
        with open(args.output, "w", encoding="utf-8") as fh:
            fh.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
