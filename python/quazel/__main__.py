"""python -m quazel PATTERN [FILE...]: print the lines that match, like grep.

Exit status: 0 when a line matched, 1 when none did, 2 on an error (as grep).
"""

from __future__ import annotations

import argparse
import mmap
import os
import sys

import quazel


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(prog="python -m quazel",
                                 description="Print lines that match a regular expression.")
    ap.add_argument("pattern", help="regular expression (re syntax)")
    ap.add_argument("files", nargs="*", help="files to search (standard input when none or -)")
    ap.add_argument("-i", "--ignore-case", action="store_true", help="ignore case")
    ap.add_argument("-o", "--only-matching", action="store_true",
                    help="print only the matched parts, one per line")
    ap.add_argument("-c", "--count", action="store_true", help="print only a count of lines")
    ap.add_argument("-n", "--line-number", action="store_true", help="prefix line numbers")
    ap.add_argument("-H", "--with-filename", action="store_true", default=None,
                    help="prefix file names (default when more than one file)")
    return ap


def _lines_with_matches(pattern, data, want_matches):
    """Yields (line_number, line, matches) for each line on which a match starts."""
    size = len(data)
    pos = 0
    line_number = 1
    counted_to = 0
    while pos < size:
        m = pattern.search(data, pos)
        if m is None:
            return
        start = m.start()
        if start >= size:
            # An empty match after the final newline is not on any line.
            return
        line_start = data.rfind(b"\n", 0, start) + 1
        line_end = data.find(b"\n", start)
        if line_end < 0:
            line_end = size
        line_number += data[counted_to:line_start].count(b"\n")
        counted_to = line_start
        matches = []
        if want_matches:
            matches = [x.group() for x in pattern.finditer(data, line_start, line_end)]
        yield line_number, data[line_start:line_end], matches
        pos = line_end + 1


def _search_file(pattern, data, name, args, out) -> int:
    count = 0
    prefix = f"{name}:" if args.with_filename else ""
    for number, line, matches in _lines_with_matches(pattern, data, args.only_matching):
        count += 1
        if args.count:
            continue
        head = prefix.encode() + (f"{number}:".encode() if args.line_number else b"")
        if args.only_matching:
            for text in matches:
                if text:
                    out.write(head + text + b"\n")
        else:
            out.write(head + line + b"\n")
    if args.count:
        out.write(prefix.encode() + f"{count}\n".encode())
    return count


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    flags = quazel.MULTILINE | (quazel.IGNORECASE if args.ignore_case else 0)
    try:
        pattern = quazel.compile(os.fsencode(args.pattern), flags)
    except quazel.error as exc:
        print(f"quazel: invalid pattern: {exc}", file=sys.stderr)
        return 2
    files = args.files or ["-"]
    if args.with_filename is None:
        args.with_filename = len(files) > 1
    out = sys.stdout.buffer
    matched = False
    status = 0
    for name in files:
        try:
            if name == "-":
                data = sys.stdin.buffer.read()
                matched |= _search_file(pattern, data, "(standard input)", args, out) > 0
                continue
            with open(name, "rb") as fh:
                size = os.fstat(fh.fileno()).st_size
                if size == 0:
                    matched |= _search_file(pattern, b"", name, args, out) > 0
                    continue
                with mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as data:
                    matched |= _search_file(pattern, data, name, args, out) > 0
        except BrokenPipeError:
            # The reader went away (e.g. `| head`): stop quietly, as grep does.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            return 0  # output was being written, so lines had matched
        except OSError as exc:
            print(f"quazel: {name}: {exc.strerror}", file=sys.stderr)
            status = 2
        except quazel.QuazelError as exc:
            print(f"quazel: {name}: {exc}", file=sys.stderr)
            status = 2
    try:
        out.flush()
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    if status:
        return status
    return 0 if matched else 1


if __name__ == "__main__":
    raise SystemExit(main())
