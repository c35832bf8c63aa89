"""The grep command: quazel PATTERN [FILE...] (also python -m quazel).

Files are read in blocks of whole lines and each block is searched at once with a pattern
that cannot match across a line end (see _grep_pattern), so time is linear in the input and
memory stays flat. Standard input is searched as it arrives. Many files are searched by
worker processes, each file's output kept together and in order; a large file is cut into
runs of lines searched by worker processes side by side. (Processes, not threads: the
engine keeps the interpreter lock for blocks this small, and the per-line work is Python.)

Imports stay few and late: the command is often run on one small input, where start-up
time is most of the cost.
"""

from __future__ import annotations

import os
import sys

VERSION = "quazel grep 1.0"

HELP = """\
Usage: quazel [OPTION]... PATTERNS [FILE]...
Search for PATTERNS in each FILE (a directory is searched recursively).
When FILE is '-', or there is none, read standard input (the working directory with -r).
PATTERNS use PCRE2 syntax, as grep -P; a newline in PATTERNS separates patterns.

Text is UTF-8: '.' and classes match characters and -i folds Unicode case (É matches é,
K matches the Kelvin sign); \\w, \\d, \\s and \\b are ASCII-only, as in grep -P. Invalid
UTF-8 bytes match nothing and no match crosses them. With --bytes the input is bytes:
'.' matches one byte and -i folds ASCII letters only.

Matching:
  -e, --regexp=PATTERNS     use PATTERNS (may be repeated)
  -f, --file=FILE           take PATTERNS from FILE, one per line
  -F, --fixed-strings       PATTERNS are strings, not regular expressions
  -i, --ignore-case         ignore case (Unicode folding; ASCII with --bytes)
      --no-ignore-case      do not ignore case (default)
  -w, --word-regexp         match only whole words
  -x, --line-regexp         match only whole lines
  -U, --multiline           let matches span lines (reads each file whole)
      --bytes               search bytes instead of UTF-8 text
  -P, --perl-regexp         accepted for compatibility (always on)
Selection and output:
  -v, --invert-match        select non-matching lines
  -m, --max-count=NUM       stop after NUM selected lines
  -c, --count               print only a count of selected lines per file
  -l, --files-with-matches  print only names of files with selected lines
  -L, --files-without-match print only names of files without selected lines
  -q, --quiet, --silent     print nothing; exit 0 on the first selected line
  -s, --no-messages         suppress messages about missing or unreadable files
  -o, --only-matching       print only the matched (non-empty) parts of lines
  -n, --line-number         prefix the line number
  -b, --byte-offset         prefix the byte offset of the line (of the part with -o)
  -H, --with-filename       prefix the file name (default with several files)
  -h, --no-filename         do not prefix file names
  -Z, --null                print a NUL byte after file names
  -z, --null-data           lines end with a NUL byte, not a newline
      --color[=WHEN], --colour[=WHEN]
                            highlight matches; WHEN is always, never or auto
      --line-buffered       flush output after every block of lines (default on a tty)
Context:
  -A, --after-context=NUM   print NUM lines after each selected line
  -B, --before-context=NUM  print NUM lines before
  -C, --context=NUM         both
Files:
  -r, --recursive           search directories (symbolic links only on the command line)
  -R, --dereference-recursive
                            search directories, following all symbolic links
  -a, --text                search binary files as text
  -I                        skip binary files (same as --binary-files=without-match)
      --binary-files=TYPE   binary (default), text or without-match
      --include=GLOB        search only files whose base name matches GLOB
      --exclude=GLOB        skip files whose base name matches GLOB
      --exclude-dir=GLOB    skip directories whose base name matches GLOB
  -g, --glob=GLOB           search only files matching GLOB, skip those matching !GLOB
                            (ripgrep style; a GLOB with '/' matches the path below the
                            searched directory)
  -j, --threads=NUM         search files in NUM worker processes (default: CPUs, at most 12)
      --version             print the version and exit
      --help                print this help and exit

A file is binary when it holds a NUL byte or, for the lines to be printed, invalid UTF-8;
its lines are not printed but "binary file matches" is said instead, as grep does.
Exit status: 0 if a line is selected, 1 if none is, 2 if an error occurred (0 with -q
when a line was selected).
"""


class UsageError(Exception):
    pass


# Options: name -> (dest, takes_argument). Short names are one character.
_FLAGS = {
    "i": "ignore_case", "ignore-case": "ignore_case", "no-ignore-case": "no_ignore_case",
    "v": "invert", "invert-match": "invert", "w": "word", "word-regexp": "word",
    "x": "line", "line-regexp": "line", "c": "count", "count": "count",
    "l": "files_with", "files-with-matches": "files_with",
    "L": "files_without", "files-without-match": "files_without",
    "q": "quiet", "quiet": "quiet", "silent": "quiet", "s": "no_messages",
    "no-messages": "no_messages", "o": "only", "only-matching": "only",
    "n": "line_number", "line-number": "line_number", "b": "byte_offset",
    "byte-offset": "byte_offset", "H": "with_name", "with-filename": "with_name",
    "h": "no_name", "no-filename": "no_name", "Z": "null", "null": "null",
    "z": "null_data", "null-data": "null_data", "F": "fixed", "fixed-strings": "fixed",
    "P": "perl", "perl-regexp": "perl", "U": "multiline", "multiline": "multiline",
    "bytes": "bytes", "line-buffered": "line_buffered", "r": "recursive",
    "recursive": "recursive", "R": "deref", "dereference-recursive": "deref",
    "a": "text", "text": "text", "I": "skip_binary", "version": "version", "help": "help",
}
_VALUED = {
    "e": "regexp", "regexp": "regexp", "f": "file", "file": "file", "m": "max_count",
    "max-count": "max_count", "A": "after", "after-context": "after", "B": "before",
    "before-context": "before", "C": "context", "context": "context",
    "include": "include", "exclude": "exclude", "exclude-dir": "exclude_dir",
    "g": "glob", "glob": "glob", "j": "threads", "threads": "threads",
    "binary-files": "binary_files",
}
_LISTS = {"regexp", "file", "include", "exclude", "exclude_dir", "glob"}


class Options:
    def __init__(self):
        for dest in set(_FLAGS.values()):
            setattr(self, dest, False)
        for dest in set(_VALUED.values()):
            setattr(self, dest, [] if dest in _LISTS else None)
        self.color = "auto"
        self.operands: list[str] = []
        self.order: list[str] = []  # last of -h/-H wins


def _set(opts: Options, dest: str, value):
    if dest in _LISTS:
        getattr(opts, dest).append(value)
    else:
        setattr(opts, dest, value)
    if dest in ("with_name", "no_name"):
        opts.order.append(dest)


def _next_value(argv: list[str], i: int, message: str) -> tuple[str, int]:
    if i >= len(argv):
        raise UsageError(message)
    return argv[i], i + 1


def parse_args(argv: list[str]) -> Options:
    opts = Options()
    i = 0
    n = len(argv)
    while i < n:
        arg = argv[i]
        i += 1
        if arg == "--":
            opts.operands.extend(argv[i:])
            break
        if arg.startswith("--"):
            name, eq, value = arg[2:].partition("=")
            if name in ("color", "colour"):
                opts.color = value if eq else "auto"
                if opts.color not in ("always", "never", "auto", "yes", "no", "tty",
                                      "force", "none", "if-tty"):
                    raise UsageError(f"invalid argument '{opts.color}' for '--color'")
                continue
            if name in _VALUED:
                if not eq:
                    value, i = _next_value(argv, i, f"option '--{name}' requires an argument")
                _set(opts, _VALUED[name], value)
            elif name in _FLAGS:
                if eq:
                    raise UsageError(f"option '--{name}' doesn't allow an argument")
                _set(opts, _FLAGS[name], True)
            else:
                raise UsageError(f"unrecognized option '{arg}'")
            continue
        if arg.startswith("-") and len(arg) > 1:
            j = 1
            while j < len(arg):
                ch = arg[j]
                j += 1
                if ch in _VALUED:
                    value = arg[j:]
                    if not value:
                        value, i = _next_value(argv, i, f"option requires an argument -- '{ch}'")
                    _set(opts, _VALUED[ch], value)
                    break
                if ch in _FLAGS:
                    _set(opts, _FLAGS[ch], True)
                elif ch.isdigit():
                    # -NUM is -C NUM, as in grep.
                    k = j
                    while k < len(arg) and arg[k].isdigit():
                        k += 1
                    opts.context = arg[j - 1:k]
                    j = k
                else:
                    raise UsageError(f"invalid option -- '{ch}'")
            continue
        opts.operands.append(arg)
    return opts


def _number(value, what: str) -> int:
    try:
        number = int(value)
    except (TypeError, ValueError):
        raise UsageError(f"invalid {what} argument '{value}'") from None
    if number < 0 and what != "max count":
        raise UsageError(f"invalid {what} argument '{value}'")
    return number


# GNU grep's default colours (GREP_COLORS ms=01;31:fn=35:ln=32:bn=32:se=36).
_SGR_END = b"\x1b[m\x1b[K"
_MATCH_ON = b"\x1b[01;31m\x1b[K"
_NAME_ON = b"\x1b[35m\x1b[K"
_NUMBER_ON = b"\x1b[32m\x1b[K"
_SEP_ON = b"\x1b[36m\x1b[K"

_CHUNK = 1 << 20
_NUL_TO_EOL = bytes.maketrans(b"\0", b"\n")


class Config:
    """Settings shared by every file search (built once from the options)."""

    def __init__(self, opts: Options, matcher, with_name: bool, color: bool):
        self.matcher = matcher
        for name in ("invert", "count", "files_with", "files_without", "quiet", "only",
                     "line_number", "byte_offset", "null", "multiline"):
            setattr(self, name, getattr(opts, name))
        self.with_name = with_name
        self.eol = 0 if opts.null_data else 10
        self.eol_byte = b"\0" if opts.null_data else b"\n"
        self.color = color
        self.max_count = _number(opts.max_count, "max count") if opts.max_count else -1
        context = _number(opts.context, "context length") if opts.context else 0
        self.after = _number(opts.after, "context length") if opts.after else context
        self.before = _number(opts.before, "context length") if opts.before else context
        self.context = (self.after or self.before) and not (
            self.count or self.files_with or self.files_without or self.quiet)
        binary_files = opts.binary_files or ("without-match" if opts.skip_binary else
                                             "text" if opts.text else "binary")
        if binary_files not in ("binary", "text", "without-match"):
            raise UsageError(f"invalid argument '{binary_files}' for '--binary-files'")
        self.binary_files = binary_files
        self.check_encoding = not matcher.byte_mode and binary_files != "text"
        # Stop at the first selected line when nothing more is needed from the file.
        self.first_only = self.quiet or self.files_with or self.files_without
        self.group_separator = _SEP_ON + b"--" + _SGR_END + b"\n" if color else b"--\n"


# What a file's first group of lines was (see Output.write_file_part).
GROUP_PRINTED = 2
GROUP_SUPPRESSED = 1


class Output:
    """Writes the output of successive files, with context groups of different files
    separated as grep separates them."""

    def __init__(self, stream, cfg: Config, line_buffered: bool):
        self.stream = stream
        self.cfg = cfg
        self.line_buffered = line_buffered
        self.printed = False

    def write_file_part(self, text: bytes, first_group: int):
        """Writes text; first_group tells that it holds the file's first group of lines:
        GROUP_PRINTED (its lines were printed, or dropped for invalid UTF-8 after the
        separator, as grep does) or GROUP_SUPPRESSED (a binary file's matching lines, only
        reported: grep writes no separator before the report but separates the next
        group from it)."""
        if first_group:
            if first_group == GROUP_PRINTED and self.printed and self.cfg.context:
                self.stream.write(self.cfg.group_separator)
            self.printed = True
        if text:
            self.stream.write(text)
            if self.line_buffered:
                self.stream.flush()

    def flush_search(self, fs: "FileSearch"):
        first = 0 if fs.started else fs.emitted
        if fs.out or first:
            text = b"".join(fs.out)
            fs.out.clear()
            self.write_file_part(text, first)
            fs.started |= bool(first)


def _valid_utf8(text: bytes) -> bool:
    if text.isascii():
        return True
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


_PEEK = 1 << 16


def read_chunks(fd: int, eol: bytes, size: int = _CHUNK, start: int = 0, end: int = -1,
                peek: bool = False):
    """Yields (buf, lo, hi, base): buf[lo:hi] is a run of whole lines read from fd, and
    buf[0] lies at offset base of the input. Blocks are searched where they were read, not
    copied; only a line cut by a read boundary is joined up (and searched on its own). The
    last line may lack its terminator.

    With peek (a named file, not a stream) the first block is only its first 64 KiB when
    those hold a NUL byte: the file is binary from that block on either way, and a search
    that skips binary files then reads no more of it."""
    pending: list[bytes] = []  # the start of a cut line
    pending_base = 0
    offset = start
    read = os.read
    while True:
        if end >= 0:
            # A range of a file (a segment searched by one worker).
            data = os.pread(fd, min(size, end - offset), offset) if offset < end else b""
        elif peek:
            peek = False
            data = read(fd, _PEEK)
            if len(data) == _PEEK and b"\0" not in data:
                data += read(fd, size - _PEEK)
        else:
            data = read(fd, size)
        if not data:
            if pending:
                line = b"".join(pending)
                yield line, 0, len(line), pending_base
            return
        base = offset
        offset += len(data)
        lo = 0
        if pending:
            first = data.find(eol)
            if first < 0:
                pending.append(data)
                continue
            pending.append(data[:first + 1])
            line = b"".join(pending)
            pending = []
            yield line, 0, len(line), pending_base
            lo = first + 1
        cut = data.rfind(eol) + 1
        if cut > lo:
            yield data, lo, cut, base
        if cut < len(data):
            pending.append(data[max(cut, lo):])
            pending_base = base + max(cut, lo)


class _Stop(Exception):
    """Ends the search of one file early."""


class FileSearch:
    """Searches one input and collects its output in self.out (a list of bytes)."""

    def __init__(self, cfg: Config, name: str, flush=None):
        self.cfg = cfg
        self.name = name
        self.out: list[bytes] = []
        self.flush = flush  # called with the output after each block, or None
        self.selected = 0
        self.binary = False          # a NUL byte was seen: print no more lines
        self.binary_matched = False  # and a line was selected after it
        self.encoding_error = False  # a line to print held invalid UTF-8
        self.last_end = -1           # absolute offset after the last printed line
        self.after_left = 0
        self.stopping = False        # -m reached: only trailing context is left
        self.started = False         # some of the output was written already
        self.first_line = 1          # number of the input's first line
        raw = os.fsencode(name)
        if cfg.with_name:
            if cfg.color:
                raw = _NAME_ON + raw + _SGR_END
            self.name_bytes = raw
            if cfg.null:
                self.name_prefix = {":": raw + b"\0", "-": raw + b"\0"}
            elif cfg.color:
                self.name_prefix = {s: raw + _SEP_ON + s.encode() + _SGR_END for s in ":-"}
            else:
                self.name_prefix = {":": raw + b":", "-": raw + b"-"}
        else:
            self.name_bytes = raw if not cfg.color else _NAME_ON + raw + _SGR_END
            self.name_prefix = {":": b"", "-": b""}

    # -- output -------------------------------------------------------------------------

    def _head(self, sep: str, lineno: int, offset: int) -> bytes:
        cfg = self.cfg
        head = self.name_prefix[sep]
        for wanted, number in ((cfg.line_number, lineno), (cfg.byte_offset, offset)):
            if not wanted:
                continue
            if cfg.color:
                head += (_NUMBER_ON + str(number).encode() + _SGR_END
                         + _SEP_ON + sep.encode() + _SGR_END)
            else:
                head += str(number).encode() + sep.encode()
        return head

    def _printable(self, text: bytes) -> bool:
        if self.cfg.check_encoding and not _valid_utf8(text):
            # grep's rule: such a line is not printed and the file is reported as binary.
            self.encoding_error = True
            return False
        return True

    @property
    def emitted(self) -> int:
        """Whether a group of lines was output: GROUP_PRINTED, GROUP_SUPPRESSED or 0."""
        if self.last_end >= 0:
            return GROUP_PRINTED
        return GROUP_SUPPRESSED if self.binary_matched else 0

    def _separator(self, start: int):
        # Before the file's first group the driver decides (Output.write_file_part).
        if self.cfg.context and self.last_end >= 0 and start != self.last_end:
            self.out.append(self.cfg.group_separator)

    def emit(self, line: bytes, sep: str, lineno: int, offset: int):
        cfg = self.cfg
        out = self.out
        if cfg.only:
            if sep == ":" and not cfg.invert:
                for s, e in cfg.matcher.spans(line):
                    part = line[s:e]
                    if not self._printable(part):
                        continue
                    if cfg.color:
                        part = _MATCH_ON + part + _SGR_END
                    out.append(self._head(sep, lineno, offset + s) + part + cfg.eol_byte)
            self.last_end = offset + len(line) + 1
            return
        self._separator(offset)
        if not self._printable(line):
            self.last_end = offset + len(line) + 1
            return
        if cfg.color and sep == ":" and not cfg.invert:
            pieces = []
            last = 0
            for s, e in cfg.matcher.spans(line):
                pieces.append(line[last:s])
                pieces.append(_MATCH_ON + line[s:e] + _SGR_END)
                last = e
            pieces.append(line[last:])
            line = b"".join(pieces)
        out.append(self._head(sep, lineno, offset) + line + cfg.eol_byte)
        self.last_end = offset + len(line) + 1

    # -- searching ----------------------------------------------------------------------

    def _check_binary(self, chunk: bytes, nul_ok: bool = False) -> bytes:
        """Returns the block to search: in a binary file NUL bytes end lines, as in grep.
        With nul_ok the caller searches with a matcher that treats NUL bytes as line ends
        itself, so the block is not rewritten."""
        cfg = self.cfg
        if cfg.binary_files == "text" or cfg.eol != 10:
            return chunk
        if not self.binary and b"\0" in chunk:
            self.binary = True
            if cfg.binary_files == "without-match":
                raise _Stop
        if self.binary and not nul_ok:
            return chunk.translate(_NUL_TO_EOL)
        return chunk

    def _select(self) -> bool:
        """Counts one selected line; True when the line is to be printed."""
        cfg = self.cfg
        self.selected += 1
        if cfg.first_only:
            raise _Stop
        if self.binary and not cfg.count:
            self.binary_matched = True
            raise _Stop
        if self.selected == cfg.max_count:
            self.stopping = True
        return not cfg.count

    def run(self, chunks) -> None:
        cfg = self.cfg
        try:
            if cfg.max_count == 0:
                return
            if cfg.context or cfg.invert:
                self._run_lines(chunks)
            else:
                self._run_fast(chunks)
        except _Stop:
            pass

    def _run_fast(self, chunks):
        cfg = self.cfg
        lines = cfg.matcher.lines
        eol = cfg.eol
        eol_byte = cfg.eol_byte
        numbered = cfg.line_number
        plain = not (cfg.only or cfg.color or cfg.byte_offset)
        prefix = self.name_prefix[":"]
        out = self.out
        lineno = self.first_line
        flush = self.flush
        limit = 1 if cfg.first_only else cfg.max_count
        # Plain strings find the lines of binary data without NUL bytes turned into line
        # ends (a copy of every block, slower than the search).
        literals_apply = cfg.matcher.literals_apply
        count_only = cfg.count and not cfg.first_only
        matcher = cfg.matcher
        # -o without anything that needs the place of each part: the parts of a block
        # come from one search (see Matcher.only_parts).
        only_parts = (cfg.only and not (cfg.color or cfg.byte_offset or numbered)
                      and limit < 0 and eol == 10)
        for buf, lo, hi, base in chunks:
            nul_ok = literals_apply(buf, eol)
            buf = self._check_binary(buf, nul_ok)
            if count_only:
                n = cfg.matcher.count(buf, lo, hi, eol, limit, nul_ok and self.binary)
                self.selected += n
                if limit > 0:
                    limit -= n
                    if limit == 0:
                        raise _Stop
                continue
            parts = None if not only_parts or self.binary else \
                matcher.only_parts(buf, lo, hi)
            if parts is not None:
                if parts:
                    # Only whether lines were selected matters without -c and -m.
                    self.selected += 1
                    out.append(prefix + (b"\n" + prefix).join(parts) + b"\n")
                    self.last_end = base + hi
                if flush is not None and out:
                    flush(self)
                continue
            found = lines(buf, lo, hi, eol, limit, nul_ok and self.binary)
            counted = lo  # line numbers: lineno is the number of the line at counted
            if found:
                if cfg.first_only or (self.binary and not cfg.count):
                    self._select()  # raises _Stop
                self.selected += len(found)
                if limit > 0:
                    limit -= len(found)
                if not cfg.count:
                    cpos = lo
                    cline = lineno
                    if plain and (not cfg.check_encoding or buf.isascii()):
                        # The common case, kept lean: whole lines, no checks per line.
                        for ls, le in found:
                            line = buf[ls:le + 1]
                            if le >= hi:
                                line += eol_byte
                            if numbered:
                                cline += buf.count(eol_byte, cpos, ls)
                                cpos = ls
                                out.append(b"%s%d:%s" % (prefix, cline, line))
                            else:
                                out.append(prefix + line if prefix else line)
                    else:
                        for ls, le in found:
                            if numbered:
                                cline += buf.count(eol_byte, cpos, ls)
                                cpos = ls
                            self.emit(buf[ls:le], ":", cline, base + ls)
                    if numbered:
                        lineno = cline
                        counted = cpos
                if limit == 0:
                    raise _Stop
            if numbered:
                lineno += buf.count(eol_byte, counted, hi)
            if flush is not None and out:
                flush(self)

    def _run_lines(self, chunks):
        from collections import deque
        cfg = self.cfg
        lines = cfg.matcher.lines
        eol = cfg.eol
        eol_byte = cfg.eol_byte
        invert = cfg.invert
        before = deque(maxlen=cfg.before) if cfg.before and cfg.context else None
        after = cfg.after if cfg.context else 0
        lineno = self.first_line - 1
        flush = self.flush
        for buf, lo, hi, base in chunks:
            buf = self._check_binary(buf)
            if invert and cfg.count and not cfg.context and cfg.max_count < 0:
                matched = len(lines(buf, lo, hi, eol))
                total = buf.count(eol_byte, lo, hi) + (0 if buf[hi - 1] == eol else 1)
                self.selected += total - matched
                continue
            found = lines(buf, lo, hi, eol)
            k = 0
            nxt = found[0][0] if found else -1
            pos = lo
            while pos < hi:
                le = buf.find(eol_byte, pos, hi)
                if le < 0:
                    le = hi
                lineno += 1
                is_match = pos == nxt
                if is_match:
                    k += 1
                    nxt = found[k][0] if k < len(found) else -1
                if is_match != invert and not self.stopping:
                    if self._select():
                        if before:
                            for b_line, b_no, b_off in before:
                                self.emit(b_line, "-", b_no, b_off)
                            before.clear()
                        self.emit(buf[pos:le], ":", lineno, base + pos)
                        self.after_left = after
                elif self.after_left > 0:
                    self.emit(buf[pos:le], "-", lineno, base + pos)
                    self.after_left -= 1
                elif self.stopping:
                    raise _Stop
                elif before is not None:
                    before.append((buf[pos:le], lineno, base + pos))
                if self.stopping and self.after_left == 0:
                    raise _Stop
                pos = le + 1
            if flush is not None and self.out:
                flush(self)

    def run_multiline(self, data: bytes) -> None:
        """-U: matches may span lines; each line a match touches is printed once."""
        cfg = self.cfg
        matcher = cfg.matcher
        eol_byte = cfg.eol_byte
        n = len(data)
        try:
            if b"\0" in data and cfg.binary_files != "text" and cfg.eol == 10:
                self.binary = True
                if cfg.binary_files == "without-match":
                    return
            done = 0
            lineno = 1
            counted = 0
            for pat, a, b, opts in matcher._pieces(data):
                sub = data if (a == 0 and b == n) else data[a:b]
                for m in pat.finditer(sub, 0, -1, opts):
                    s, e = m.start() + a, m.end() + a
                    if s >= n and n and data[-1] == cfg.eol:
                        break
                    ls = data.rfind(eol_byte, 0, s) + 1
                    last = max(s, e - 1)
                    le = data.find(eol_byte, last)
                    if le < 0:
                        le = n
                    if cfg.only:
                        if e > s and self._select():
                            lineno += data.count(eol_byte, counted, s)
                            counted = s
                            part = data[s:e]
                            if not self._printable(part):
                                continue
                            if cfg.color:
                                part = _MATCH_ON + part + _SGR_END
                            self.out.append(self._head(":", lineno, s) + part + eol_byte)
                        continue
                    if le < done:
                        continue
                    ls = max(ls, done)
                    lineno += data.count(eol_byte, counted, ls)
                    counted = ls
                    # The lines from ls to le, each once.
                    p = ls
                    number = lineno
                    while True:
                        q = data.find(eol_byte, p, le)
                        if q < 0:
                            q = le
                        if self._select():
                            self.emit(data[p:q], ":", number, p)
                        if self.stopping:
                            raise _Stop
                        if q >= le:
                            break
                        p = q + 1
                        number += 1
                    done = le + 1
        except _Stop:
            pass

    def finish(self, errors: list[str]) -> bool:
        """Appends the per-file summary (count, name) and returns whether it matched."""
        cfg = self.cfg
        matched = self.selected > 0
        if cfg.count:
            self.out.append(self.name_prefix[":"] + str(self.selected).encode() + b"\n")
        if cfg.files_with and matched or cfg.files_without and not matched:
            self.out.append(self.name_bytes + (b"\0" if cfg.null else b"\n"))
        if (self.binary_matched or self.encoding_error) and not cfg.quiet:
            errors.append(f"{self.name}: binary file matches")
        # As in GNU grep (3.5 and later), -L leaves the exit status to whether lines matched.
        return matched


def _globber(opts: Options):
    """Returns (file_ok(name, rel), dir_ok(name, rel)) or None without glob options."""
    if not (opts.include or opts.exclude or opts.exclude_dir or opts.glob):
        return None
    from fnmatch import fnmatchcase

    def matches(glob, name, rel):
        return fnmatchcase(rel if "/" in glob else name, glob.lstrip("/"))

    plus = [g for g in opts.glob if not g.startswith("!")]
    minus = [g[1:] for g in opts.glob if g.startswith("!")]

    def file_ok(name, rel, walked=True):
        if opts.include and not any(fnmatchcase(name, g) for g in opts.include):
            return False
        if any(fnmatchcase(name, g) for g in opts.exclude):
            return False
        if walked:
            if any(matches(g, name, rel) for g in minus):
                return False
            if plus and not any(matches(g, name, rel) for g in plus):
                return False
        return True

    def dir_ok(name, rel):
        if any(fnmatchcase(name, g) for g in opts.exclude_dir):
            return False
        return not any(matches(g.rstrip("/"), name, rel) for g in minus)

    return file_ok, dir_ok


def walk(root: str, follow: bool, globs, errors: list[str], quiet_errors: bool):
    """Yields the regular files below root: each directory's files in name order, then its
    subdirectories. Symbolic links are skipped unless follow is set."""
    stack = [(root, "")]
    seen = set()
    while stack:
        path, rel = stack.pop()
        files = []
        dirs = []
        try:
            with os.scandir(path) as it:
                for entry in it:
                    try:
                        if entry.is_dir(follow_symlinks=follow):
                            dirs.append(entry.name)
                        elif entry.is_file(follow_symlinks=follow):
                            files.append(entry.name)
                    except OSError:
                        continue
        except OSError as exc:
            if not quiet_errors:
                errors.append(f"{path}: {exc.strerror}")
            continue
        if follow:
            try:
                st = os.stat(path)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in seen:
                continue  # a cycle of links
            seen.add((st.st_dev, st.st_ino))
        files.sort()
        dirs.sort()
        if path == "." and root == ".":
            prefix = ""  # grep -r with no operand names files without "./"
        else:
            prefix = path if path.endswith("/") else path + "/"
        rel_prefix = rel + "/" if rel else ""
        if globs is None:
            for name in files:
                yield prefix + name
        else:
            file_ok, dir_ok = globs
            for name in files:
                if file_ok(name, rel_prefix + name):
                    yield prefix + name
            dirs = [d for d in dirs if dir_ok(d, rel_prefix + d)]
        for name in reversed(dirs):
            stack.append((prefix + name, rel_prefix + name))


def _search_path(cfg: Config, path: str, errors: list[str], quiet_errors: bool, flush=None,
                 segments: int = 1, output: Output | None = None):
    """Searches one named file (or '-'); returns (FileSearch or None, status)."""
    if path == "-":
        fs = FileSearch(cfg, "(standard input)", flush)
        fd = sys.stdin.fileno()
        try:
            _feed(fs, fd)
        except BrokenPipeError:
            raise
        except OSError as exc:
            errors.append(f"(standard input): {exc.strerror}")
            return None, 2
        except _EngineError as exc:
            errors.append(f"(standard input): {exc}")
            return fs, 2
        return fs, 0
    fs = FileSearch(cfg, path, flush)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as exc:
        if not quiet_errors:
            errors.append(f"{path}: {exc.strerror}")
        return None, 2
    try:
        if segments > 1 and output is not None:
            import stat
            st = os.fstat(fd)
            if stat.S_ISREG(st.st_mode) and st.st_size >= _SEGMENT_MIN:
                fs = _search_segments(cfg, path, fd, st.st_size, segments, output)
                return fs, 0
        _feed(fs, fd, peek=True)
    except BrokenPipeError:
        raise
    except IsADirectoryError:
        if not quiet_errors:
            errors.append(f"{path}: Is a directory")
        return None, 2
    except OSError as exc:
        if not quiet_errors:
            errors.append(f"{path}: {exc.strerror}")
        return None, 2
    except _EngineError as exc:
        errors.append(f"{path}: {exc}")
        return fs, 2
    finally:
        os.close(fd)
    return fs, 0


class _EngineError(Exception):
    pass


def _feed(fs: FileSearch, fd: int, peek: bool = False):
    import quazel_ext_c
    cfg = fs.cfg
    try:
        if cfg.multiline:
            parts = []
            while True:
                data = os.read(fd, _CHUNK)
                if not data:
                    break
                parts.append(data)
            fs.run_multiline(b"".join(parts))
        else:
            fs.run(read_chunks(fd, cfg.eol_byte, peek=peek))
    except quazel_ext_c.QuazelError as exc:
        message = exc.args[1] if len(exc.args) > 1 else str(exc)
        raise _EngineError(message) from None


# -- parallel search ----------------------------------------------------------------------

def _fork_workers(jobs: int, work, wanted=None, forked=None):
    """Runs work(k, send) in jobs forked processes (k = 0 .. jobs-1); send(obj) passes an
    object of marshal's types back. Yields (k, obj) in the order they arrive. Closing the
    generator early stops the workers. When wanted(k) is false, worker k's messages are
    left in its pipe, so that it waits (flow control). forked() is called in this process
    once all are forked, before any message is read."""
    # marshal and poll, not pickle and selectors: those two imports alone took longer
    # than the search of a tree of a few thousand files.
    import gc
    import marshal
    import select
    sys.stdout.flush()
    sys.stderr.flush()
    # The workers are short-lived and make no cycles worth collecting: without the
    # collector (and with the parent's objects frozen) they do not write to, and so copy,
    # every page of the parent's heap they share.
    gc.freeze()
    children = []
    for k in range(jobs):
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                gc.disable()
                os.close(rfd)

                def send(obj):
                    payload = marshal.dumps(obj)
                    view = memoryview(len(payload).to_bytes(8, "little") + payload)
                    while view:
                        view = view[os.write(wfd, view):]
                work(k, send)
            except BaseException:
                code = 3
            os._exit(code)
        os.close(wfd)
        children.append((pid, rfd, k))
    gc.unfreeze()
    poller = select.poll()
    buffers = {}
    live = {}
    for pid, rfd, k in children:
        poller.register(rfd, select.POLLIN)
        buffers[rfd] = bytearray()
        live[rfd] = k
    registered = set(live)
    finished = False
    try:
        if forked is not None:
            forked()
        while live:
            if wanted is not None:
                for rfd, k in live.items():
                    if wanted(k) != (rfd in registered):
                        if rfd in registered:
                            poller.unregister(rfd)
                            registered.discard(rfd)
                        else:
                            poller.register(rfd, select.POLLIN)
                            registered.add(rfd)
            for rfd, _ in poller.poll():
                data = os.read(rfd, 1 << 20)
                if not data:
                    poller.unregister(rfd)
                    registered.discard(rfd)
                    os.close(rfd)
                    del live[rfd]
                    continue
                buf = buffers[rfd]
                buf += data
                while len(buf) >= 8:
                    size = int.from_bytes(buf[:8], "little")
                    if len(buf) < 8 + size:
                        break
                    obj = marshal.loads(memoryview(buf)[8:8 + size])
                    del buf[:8 + size]
                    yield live[rfd], obj
        finished = True
    finally:
        for pid, rfd, k in children:
            if not finished:
                try:
                    os.kill(pid, 15)  # SIGTERM (the signal module costs an import of enum)
                except OSError:
                    pass
        for pid, rfd, k in children:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        for rfd in live:
            os.close(rfd)


# Bytes of the names of the files a walk hands to the workers (the pages are only taken as
# they are written; names beyond are searched by the parent at the end), and of the pipe of
# tokens (when it is full, a thread goes on handing them out).
_NAMES_CAPACITY = 1 << 30
_PIPE_ROOM = 1 << 20


def _search_parallel(cfg: Config, paths: list[str], more, jobs: int, output: Output,
                     quiet_errors: bool):
    """Searches paths, then those the iterator more yields (the rest of a walk), in jobs
    forked processes; output is written in path order as the results come in. The
    workers start on the first paths while this process walks on."""
    import mmap
    # Work is handed out through a pipe of 12-byte tokens, each for `run` consecutive
    # files (or fewer at the end): the number of the first, how many, and where their
    # names lie in memory shared with the workers. Whichever worker is free takes the next
    # token, so that a worker stuck on a large file does not hold up the rest.
    run = 8
    capacity = _NAMES_CAPACITY
    names = mmap.mmap(-1, capacity, flags=mmap.MAP_SHARED | getattr(mmap, "MAP_NORESERVE", 0))
    task_r, task_w = os.pipe()
    try:
        import fcntl
        fcntl.fcntl(task_w, 1031, _PIPE_ROOM)  # F_SETPIPE_SZ: the tokens of a big walk
    except OSError:
        pass
    count = 0  # paths handed out
    used = 0   # bytes of names
    leftover: list[str] = []  # paths beyond the names' capacity: searched here at the end

    def tokens(source):
        """Stores the names of source and yields a token per run of them."""
        group: list[bytes] = []
        for path in source:
            raw = os.fsencode(path)
            group.append(len(raw).to_bytes(4, "little") + raw)
            if len(group) == run:
                yield _store(group)
                group = []
        if group:
            yield _store(group)

    def _store(group):
        nonlocal count, used
        data = b"".join(group)
        if used + len(data) > capacity:
            raise _Full(group)
        names[used:used + len(data)] = data
        token = (count.to_bytes(4, "little") + len(group).to_bytes(4, "little")
                 + used.to_bytes(4, "little"))
        count += len(group)
        used += len(data)
        return token

    def feed(source, blocking):
        """Hands the runs of source out; without blocking, returns what is left when the
        pipe is full (an iterator) or None."""
        pending = []
        it = tokens(source)
        try:
            for token in it:
                pending.append(token)
                if len(pending) < 16:  # 192 bytes: one atomic write
                    continue
                data = b"".join(pending)
                pending = []
                try:
                    os.write(task_w, data)
                except BlockingIOError:
                    return data, it
            if pending:
                try:
                    os.write(task_w, b"".join(pending))
                except BlockingIOError:
                    return b"".join(pending), it
        except _Full as full:
            leftover.extend(os.fsdecode(raw[4:]) for raw in full.args[0])
            leftover.extend(source)
            if pending:
                return b"".join(pending), iter(())
        return None

    def finish_feed(rest):
        # The pipe filled up: a thread goes on with blocking writes, as this process must
        # read the results meanwhile.
        data, it = rest
        try:
            os.set_blocking(task_w, True)
            while data:
                data = data[os.write(task_w, data):]
            for token in it:
                os.write(task_w, token)
        except _Full as full:
            leftover.extend(os.fsdecode(raw[4:]) for raw in full.args[0])
            leftover.extend(more)
        except OSError:
            pass  # the workers are gone
        finally:
            os.close(task_w)

    feeder = None
    started = False
    os.write(task_w, b"".join(tokens(paths)))

    def forked():
        nonlocal feeder, started
        started = True
        os.close(task_r)
        os.set_blocking(task_w, False)
        rest = feed(more, False)
        if rest is None:
            os.close(task_w)
        else:
            import threading
            feeder = threading.Thread(target=finish_feed, args=(rest,), daemon=True)
            feeder.start()

    def runs():
        while True:
            token = os.read(task_r, 12)
            if len(token) < 12:
                return
            first = int.from_bytes(token[:4], "little")
            n = int.from_bytes(token[4:8], "little")
            at = int.from_bytes(token[8:], "little")
            group = []
            for _ in range(n):
                size = int.from_bytes(names[at:at + 4], "little")
                group.append(os.fsdecode(names[at + 4:at + 4 + size]))
                at += 4 + size
            yield first, group

    # Without context lines, the results of consecutive files without messages are sent
    # as one (the parent's work per file is what keeps it behind the workers).
    merge = not cfg.context

    def work(k, send):
        os.close(task_w)  # the tokens end when the parent closes its copy
        # Results go back in batches: one message per file costs the parent too much.
        # A result: (first file, number of files, output, messages, matched, status,
        # whether a group of lines was output).
        batch = []
        size = 0
        for start, group in runs():
            texts = []
            first = start
            stop = start + len(group)
            matched = False
            emitted = 0
            status = 0
            for index, path in enumerate(group, start):
                errors: list[str] = []
                fs, st = _search_path(cfg, path, errors, quiet_errors)
                m = fs.finish(errors) if fs is not None else False
                text = b"".join(fs.out) if fs else b""
                e = fs.emitted if fs is not None else 0
                size += len(text)
                if merge and not errors:
                    texts.append(text)
                    matched |= m
                    emitted = max(emitted, e)
                    status = max(status, st)
                    continue
                if index > first:
                    batch.append((first, index - first, b"".join(texts), [], matched,
                                  status, emitted))
                batch.append((index, 1, text, errors, m, st, e))
                texts = []
                first = index + 1
                matched = False
                emitted = 0
                status = 0
            if first < stop:
                batch.append((first, stop - first, b"".join(texts), [], matched,
                              status, emitted))
            if len(batch) >= 16 or size >= 1 << 18:
                send(batch)
                batch = []
                size = 0
        if batch:
            send(batch)

    results = {}
    next_index = 0
    any_match = False
    status = 0
    workers = _fork_workers(jobs, work, forked=forked)
    try:
        for _, batch in workers:
            for result in batch:
                results[result[0]] = result
            while next_index in results:
                _, files, text, errors, matched, st, emitted = results.pop(next_index)
                next_index += files
                output.write_file_part(text, emitted)
                _report(output, errors)
                any_match |= matched
                status = max(status, st)
    finally:
        workers.close()  # stops the workers if they are still at work, and so the feeder
        if not started:
            os.close(task_r)
            os.close(task_w)
        if feeder is not None:
            feeder.join()
        names.close()
    if next_index < count:
        status = 2  # a worker failed
    for path in leftover:
        file_errors: list[str] = []
        fs, st = _search_path(cfg, path, file_errors, quiet_errors)
        if fs is not None:
            any_match |= fs.finish(file_errors)
            output.flush_search(fs)
        _report(output, file_errors)
        status = max(status, st)
    return any_match, status


class _Full(Exception):
    """The shared memory for names is full; args[0] holds the names not stored."""


def _report(output: Output, errors: list[str]):
    """Writes messages to standard error, after the output before them."""
    if errors:
        output.stream.flush()
        for e in errors:
            sys.stderr.write(f"quazel: {e}\n")


# A file this large is cut into runs of lines searched by several workers. Below 16 MiB the
# fork costs more than it saves even for a rare pattern; above it, files with many matching
# lines take half the time.
_SEGMENT_MIN = 16 << 20


def _segment_bounds(fd: int, size: int, parts: int, eol: bytes) -> list[int]:
    """Offsets that cut a file into parts at line starts (fewer parts for long lines)."""
    bounds = [0]
    for k in range(1, parts):
        at = size * k // parts
        if at <= bounds[-1]:
            continue
        while at < size:
            window = os.pread(fd, 65536, at)
            if not window:
                at = size
                break
            cut = window.find(eol)
            if cut >= 0:
                at += cut + 1
                break
            at += len(window)
        if bounds[-1] < at < size:
            bounds.append(at)
    bounds.append(size)
    return bounds


def _search_segments(cfg: Config, path: str, fd: int, size: int, jobs: int, output: Output):
    """Searches one large file in jobs processes, each a run of whole lines, for options
    without context or limits (which need to know the lines before a run).
    The first run's output is written as it comes; the others wait in their pipes once
    8 MB is buffered each, so memory stays bounded whatever the output. Returns the
    FileSearch for the file's summary."""
    bounds = _segment_bounds(fd, size, jobs, cfg.eol_byte)
    parts = len(bounds) - 1
    # With line numbers each worker first counts its run's lines and waits for the number
    # of lines before its run, which the parent sends when the earlier counts are in.
    numbered = cfg.line_number
    first_lines = [os.pipe() for _ in range(parts)] if numbered else []

    def work(k, send):
        import quazel_ext_c
        fs = FileSearch(cfg, path, flush=lambda f: (send(b"".join(f.out)), f.out.clear()))
        if numbered:
            for _, w in first_lines:
                os.close(w)
            lines = 0
            for at in range(bounds[k], bounds[k + 1], _CHUNK):
                lines += os.pread(fd, min(_CHUNK, bounds[k + 1] - at), at).count(cfg.eol_byte)
            send(("lines", lines))
            reply = os.read(first_lines[k][0], 8)
            if len(reply) < 8:
                return
            fs.first_line = int.from_bytes(reply, "little")
        try:
            fs.run(read_chunks(fd, cfg.eol_byte, start=bounds[k], end=bounds[k + 1]))
            error = None
        except quazel_ext_c.QuazelError as exc:
            error = exc.args[1] if len(exc.args) > 1 else str(exc)
        send(b"".join(fs.out))
        send(("done", fs.selected, fs.binary, fs.binary_matched, fs.encoding_error,
              fs.emitted, error))

    pending = [[] for _ in range(parts)]  # output of runs not yet writable
    buffered = [0] * parts
    done = [None] * parts
    counts = [None] * parts
    fs = FileSearch(cfg, path)
    current = 0  # the run whose output is being written
    told = 0     # runs whose workers know their first line number
    binary = False

    def wanted(k):
        return k == current or buffered[k] < (1 << 23)

    def write(text):
        if text and not binary:
            fs.out.append(text)
            output.flush_search(fs)

    try:
        for k, obj in _fork_workers(parts, work, wanted):
            if isinstance(obj, bytes):
                if k == current:
                    write(obj)
                else:
                    pending[k].append(obj)
                    buffered[k] += len(obj)
                continue
            if obj[0] == "lines":
                counts[k] = obj[1]
                while told < parts and None not in counts[:told]:
                    first = 1 + sum(counts[:told])
                    os.write(first_lines[told][1], first.to_bytes(8, "little"))
                    told += 1
                continue
            done[k] = obj
            while current < parts and done[current] is not None:
                _, selected, is_binary, binary_matched, encoding_error, emitted, error = \
                    done[current]
                if error is not None:
                    raise _EngineError(error)
                if binary:
                    # From the first NUL byte on the file is binary, as in one pass.
                    fs.binary_matched |= selected > 0
                else:
                    fs.binary_matched |= binary_matched
                binary |= is_binary
                fs.binary |= is_binary
                fs.selected += selected
                fs.encoding_error |= encoding_error
                if emitted:
                    fs.last_end = 0
                current += 1
                if current < parts:
                    for text in pending[current]:
                        write(text)
                    pending[current] = []
                    buffered[current] = 0
    finally:
        for r, w in first_lines:
            os.close(r)
            os.close(w)
    return fs


def _default_jobs() -> int:
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, 12))


def _gather_patterns(opts: Options) -> list[str] | None:
    patterns: list[str] = []
    for p in opts.regexp:
        patterns.extend(p.split("\n"))
    for path in opts.file:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as fh:
                data = fh.read()
        text = os.fsdecode(data)
        if text.endswith("\n"):
            text = text[:-1]
        if text or data:
            patterns.extend(text.split("\n"))
    if not opts.regexp and not opts.file:
        if not opts.operands:
            return None
        patterns.extend(opts.operands.pop(0).split("\n"))
    return patterns


def main(argv: list[str] | None = None) -> int:
    if argv is None:
        argv = sys.argv[1:]
    err = sys.stderr
    try:
        opts = parse_args(argv)
        if opts.help:
            sys.stdout.write(HELP)
            return 0
        if opts.version:
            import quazel_ext_c
            sys.stdout.write(f"{VERSION} (PCRE2 {quazel_ext_c.get_library_version()})\n")
            return 0
        try:
            patterns = _gather_patterns(opts)
        except OSError as exc:
            err.write(f"quazel: {exc.filename}: {exc.strerror}\n")
            return 2
        if patterns is None:
            raise UsageError("no pattern given")
        return _run(opts, patterns)
    except UsageError as exc:
        err.write(f"quazel: {exc}\nUsage: quazel [OPTION]... PATTERNS [FILE]...\n"
                  "Try 'quazel --help' for more information.\n")
        return 2
    except KeyboardInterrupt:
        return _interrupted()


def _run(opts: Options, patterns: list[str]) -> int:
    from quazel._grep_pattern import Matcher, PatternError, combine
    err = sys.stderr
    out = sys.stdout.buffer
    if not patterns:
        text = "(?!)"  # -f with an empty file: nothing matches
    else:
        text = combine(patterns, opts.fixed, opts.word, opts.line)
    try:
        matcher = Matcher(text, ignore_case=opts.ignore_case and not opts.no_ignore_case,
                          utf=not opts.bytes, multiline=opts.multiline,
                          per_line=opts.null_data)
    except PatternError as exc:
        err.write(f"quazel: invalid pattern: {exc}\n")
        return 2

    recursive = opts.recursive or opts.deref
    operands = opts.operands or (["."] if recursive else ["-"])
    stdout_tty = os.isatty(out.fileno()) if hasattr(out, "fileno") else False
    color = opts.color in ("always", "yes", "force") or (
        opts.color in ("auto", "tty", "if-tty") and stdout_tty
        and os.environ.get("TERM", "dumb") != "dumb")
    globs = _globber(opts)
    errors: list[str] = []

    # The operands expanded into the inputs, as they are walked.
    dirs = [op != "-" and os.path.isdir(op) for op in operands]

    def expand():
        for op, is_dir in zip(operands, dirs):
            if is_dir:
                yield from walk(op, opts.deref, globs, errors, opts.no_messages)
            elif globs is None or op == "-" or globs[0](os.path.basename(op), op, False):
                yield op

    many = len(operands) > 1 or any(dirs)
    if opts.order:
        with_name = opts.order[-1] == "with_name"
    else:
        with_name = many
    if opts.multiline and (opts.invert or opts.after or opts.before or opts.context):
        raise UsageError("-U cannot be combined with -v, -A, -B or -C")
    cfg = Config(opts, matcher, with_name, color)
    line_buffered = opts.line_buffered or stdout_tty

    jobs = _number(opts.threads, "threads") if opts.threads else _default_jobs()
    inputs = expand()
    parallel = False
    if jobs > 1 and "-" not in operands and not cfg.quiet:
        # Many files are searched in parallel, the workers starting on the first ones
        # while the walk goes on.
        first = [path for _, path in zip(range(16), inputs)]
        parallel = len(first) == 16
        if not parallel:
            inputs = first
    else:
        inputs = list(inputs)
    status = 0
    any_match = False
    output = Output(out, cfg, line_buffered)
    try:
        if parallel:
            matched, st = _search_parallel(cfg, first, inputs, jobs, output, opts.no_messages)
            any_match |= matched
            status = max(status, st)
            _report(output, errors)  # the walk's, found as the search went on
        else:
            _report(output, errors)  # the walk is over: its messages come first
            flush = None if cfg.count else output.flush_search
            # A large file is cut into runs of lines searched side by side, when no option
            # needs to know what lies before a run.
            segments = jobs if not (cfg.context or cfg.max_count >= 0 or cfg.multiline
                                    or cfg.first_only or line_buffered) else 1
            for path in inputs:
                file_errors: list[str] = []
                fs, st = _search_path(cfg, path, file_errors, opts.no_messages, flush,
                                      segments, output)
                if fs is not None:
                    any_match |= fs.finish(file_errors)
                    output.flush_search(fs)
                _report(output, file_errors)
                status = max(status, st)
                if any_match and cfg.quiet:
                    break
        out.flush()
        if errors:
            status = 2
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, as grep does.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    if any_match and cfg.quiet:
        return 0
    if status:
        return status
    return 0 if any_match else 1


def main_entry() -> None:
    """Console-script entry point (the `quazel` command)."""
    raise SystemExit(main())


def _interrupted() -> int:
    # Ctrl-C: stop quietly with the shell's status for SIGINT, as grep does.
    return 130
