"""Patterns of the grep command: line-bounded matching over blocks of lines.

grep matches each line as its own subject. Calling the engine once per line costs a
Python round trip per line, so the command searches blocks of whole lines at once with a
rewritten pattern that cannot match a line end:

- every item that could match a newline is narrowed (`\\s` becomes `[^\\S\\n]`, `[^x]`
  becomes `[^x\\n]`, `.` becomes `\\N`, other character escapes and risky classes are
  wrapped in `(?:(?!\\n)...)`);
- `\\A`, `\\z` and `\\Z` become `^` and `$`, and the pattern is compiled in multiline mode.

After the rewrite no item consumes a newline and every assertion behaves at a line end
in the block as it does at the end of a one-line subject (a newline is neither a word
character nor anything an item can match), so the lines found in a block are exactly the
lines grep finds, lookarounds included. Constructs whose meaning depends on the subject
as a whole (`\\G`, `\\X`, `\\C`, backtracking verbs and newline conventions `(*...)`,
extended mode, turning multiline off, callouts) make the rewrite give up; such patterns
are searched one line at a time, which is slower but exact.

Two shortcuts keep the block search from trying the pattern where it cannot match. When
every match holds some string (`[a-z]+ing` holds "ing"), a byte search for the string finds
the lines worth matching, and each is matched as a subject of its own, as grep matches
lines. Text with invalid UTF-8 is searched with each invalid byte made a newline, which
changes no answer of a pattern without `^` and `$` (in PCRE2's invalid-UTF mode, nothing
matches an invalid byte and no match crosses one).
"""

from __future__ import annotations

import codecs

import quazel_ext_c as _c

MATCH_INVALID_UTF = 0x04000000
NOTBOL = 0x1
NOTEOL = 0x2

# Escapes that can never match a newline and need no change (backslash letter).
_SAFE_ESCAPES = frozenset("dwShVNbBKtreafE")
# Escapes that match one character possibly a newline: replaced by a class without it.
_NARROWED = {"s": r"[^\S\n]", "D": r"[^\d\n]", "W": r"[^\w\n]", "H": r"[^\h\n]",
             "v": r"[^\V\n]", "R": r"[^\V\n]", "A": "^", "z": "$", "Z": "$"}
# Escapes after which the command falls back to one subject per line.
_WHOLE_SUBJECT_ESCAPES = frozenset("GXC")
_SAFE_POSIX = frozenset(["alpha", "digit", "alnum", "upper", "lower", "punct", "xdigit",
                         "word", "graph", "print", "blank"])


class _GiveUp(Exception):
    pass


def _escape_end(p: str, i: int) -> int:
    """End of the escape starting with the backslash at p[i] (one past its last char)."""
    n = len(p)
    if i + 1 >= n:
        return n
    c = p[i + 1]
    j = i + 2
    if c in "xopPNgk" and j < n and p[j] in "{<'":
        close = {"{": "}", "<": ">", "'": "'"}[p[j]]
        k = p.find(close, j + 1)
        return n if k < 0 else k + 1
    if c == "x":
        while j < n and j < i + 4 and p[j] in "0123456789abcdefABCDEF":
            j += 1
        return j
    if c in "pP":
        return min(j + 1, n)
    if c == "c":
        return min(j + 1, n)
    if c in "g" and j < n and p[j] in "+-":
        j += 1
    if c.isdigit() or c == "g":
        while j < n and p[j].isdigit():
            j += 1
        return j
    return j


def _class_end(p: str, i: int) -> tuple[int, bool, bool]:
    """Scans the class starting at p[i] == '['; returns (end, negated, may_match_newline)."""
    n = len(p)
    j = i + 1
    negated = j < n and p[j] == "^"
    if negated:
        j += 1
    risky = False
    first = True
    prev_literal: str | None = None
    while j < n:
        c = p[j]
        if c == "]" and not first:
            return j + 1, negated, risky
        first = False
        if c == "\\":
            if j + 1 < n and p[j + 1] == "Q":
                k = p.find("\\E", j + 2)
                k = n if k < 0 else k
                j = k + 2
                prev_literal = None
                continue
            end = _escape_end(p, j)
            letter = p[j + 1] if j + 1 < n else ""
            if letter.isalnum() and letter not in "dwSh":
                risky = True
            prev_literal = letter if not letter.isalnum() else None
            j = end
            continue
        if c == "[" and j + 1 < n and p[j + 1] in ":.=":
            k = p.find(p[j + 1] + "]", j + 2)
            if k < 0:
                raise _GiveUp
            name = p[j + 2:k]
            if name.startswith("^") or name not in _SAFE_POSIX:
                risky = True
            j = k + 2
            prev_literal = None
            continue
        if c == "-" and prev_literal is not None and j + 1 < n and p[j + 1] != "]":
            # A range: its low end is the previous literal.
            if ord(prev_literal) <= 10 or p[j + 1] == "\\":
                risky = True
            prev_literal = None
            j += 1
            continue
        prev_literal = c
        j += 1
    raise _GiveUp  # unterminated: let the compiler report it on the original


def line_bounded(p: str) -> str | None:
    """The block form of pattern p (see the module docstring), or None when p needs one
    subject per line."""
    out: list[str] = []
    n = len(p)
    i = 0
    try:
        while i < n:
            c = p[i]
            if c == "\\":
                if i + 1 < n and p[i + 1] == "Q":
                    k = p.find("\\E", i + 2)
                    k = n if k < 0 else k + 2
                    out.append(p[i:k])
                    i = k
                    continue
                end = _escape_end(p, i)
                letter = p[i + 1] if i + 1 < n else ""
                if letter in _WHOLE_SUBJECT_ESCAPES:
                    return None
                if letter == "N" and end - i > 2:
                    out.append("(?:(?!\\n)" + p[i:end] + ")")  # \N{U+..} names a character
                elif letter in _NARROWED:
                    out.append(_NARROWED[letter])
                elif letter in _SAFE_ESCAPES or letter in "gk" or not letter.isalnum():
                    out.append(p[i:end])
                elif letter.isdigit() and letter != "0" and end - i == 2:
                    out.append(p[i:end])  # a single-digit back reference
                else:
                    # \x.., \0.., \o{}, \c., \N{U+..}, \p, \P, \n, \1n..: one character
                    # that might be a newline.
                    out.append("(?:(?!\\n)" + p[i:end] + ")")
                i = end
            elif c == "[":
                end, negated, risky = _class_end(p, i)
                body = p[i:end]
                if negated:
                    out.append(body[:-1] + "\\n]")
                elif risky:
                    out.append("(?:(?!\\n)" + body + ")")
                else:
                    out.append(body)
                i = end
            elif c == ".":
                out.append("\\N")
                i += 1
            elif c == "(" and p.startswith("(*", i):
                return None
            elif c == "(" and p.startswith("(?", i):
                j = i + 2
                if p.startswith("#", j):
                    k = p.find(")", j)
                    if k < 0:
                        return None
                    i = k + 1
                    continue
                if p.startswith("C", j):
                    return None
                k = j
                while k < n and (p[k].isalpha() or p[k] in "-^"):
                    k += 1
                if k > j and k < n and p[k] in ":)":
                    letters = p[j:k]
                    if "x" in letters or "^" in letters or "m" in letters.partition("-")[2]:
                        return None
                out.append(p[i:j])
                i = j
            else:
                out.append(c)
                i += 1
    except _GiveUp:
        return None
    return "".join(out)


_ASCII_ESCAPES = frozenset("wdsbBAzZtnrfae")


def matches_only_ascii(p: str, ignore_case: bool) -> bool:
    """True when every match of p consists of ASCII characters, so that p as a byte
    pattern finds the same matches as in UTF mode on any text, valid UTF-8 or not
    (conservative: False when unsure). Caseless matching of k and s reaches the Kelvin
    sign and the long s, so those letters need case-sensitive matching."""
    if not p.isascii():
        return False
    if ignore_case and any(c in p for c in "kKsS"):
        return False
    n = len(p)
    i = 0
    while i < n:
        c = p[i]
        if c == "\\":
            letter = p[i + 1] if i + 1 < n else ""
            if letter == "Q":
                return False
            if letter.isalpha() and letter not in _ASCII_ESCAPES:
                return False
            i = _escape_end(p, i)
        elif c == ".":
            return False
        elif c == "[":
            if p.startswith("[^", i):
                return False
            end, _, _ = _class_end(p, i)
            body = p[i + 1:end - 1]
            if ignore_case and ("-" in body[1:-1] or "[:" in body):
                return False
            j = 0
            while j < len(body):
                if body[j] == "\\":
                    letter = body[j + 1] if j + 1 < len(body) else ""
                    if letter.isalpha() and letter not in "wdstnrfae":
                        return False
                    j = _escape_end(body, j)
                    continue
                if body.startswith("[:^", j):
                    return False
                j += 1
            i = end
        elif c == "(" and p.startswith("(?", i):
            k = i + 2
            while k < n and (p[k].isalpha() or p[k] in "-^"):
                k += 1
            if k < n and p[k] in ":)" and "i" in p[i + 2:k]:
                return False
            i += 2
        else:
            i += 1
    return True


# Items after which a literal character may repeat or be left out.
_QUANTIFIERS = frozenset("*+?{")
# Characters that are not literal outside a class (the rest of ASCII is, outside
# extended mode).
_SPECIAL = frozenset("\\^$.[]()|*+?{}#")
# A literal shorter than this finds too many lines to be worth a search of its own.
_MIN_LITERAL = 3


def _group_end(p: str, i: int) -> int:
    """Index after the group opening at p[i] == '(' (escapes and classes skipped)."""
    depth = 0
    n = len(p)
    while i < n:
        c = p[i]
        if c == "\\":
            if p.startswith("\\Q", i):
                raise _GiveUp
            i = _escape_end(p, i)
            continue
        if c == "[":
            i = _class_end(p, i)[0]
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise _GiveUp


class _Alternation(Exception):
    pass


# Escapes that match no character.
_ZERO_WIDTH = frozenset("bBAzZGK")


def _literal_runs(p: str, i: int, end: int, runs: list[tuple[str, bool]],
                  consumed: list[bool]) -> None:
    """Appends to runs the strings of ASCII literal characters that every match of the
    sequence p[i:end] holds (conservative), each with whether it starts every match
    (nothing that matches characters comes before it: consumed[0] is False). Raises
    _Alternation for a '|' in the sequence, _GiveUp for anything that could change what
    the characters mean (inline options, \\Q, comments, callouts, verbs such as
    (*ACCEPT))."""
    run: list[str] = []

    def close():
        if run:
            runs.append(("".join(run), not consumed[0]))
            run.clear()
            consumed[0] = True

    while i < end:
        c = p[i]
        if c == "|":
            raise _Alternation
        if c == "(":
            close()
            j = _group_end(p, i)
            head = p[i + 1:i + 3]
            if head[:1] == "*" or head in ("?#", "?C", "?-", "?^") or (
                    head[:1] == "?" and head[1:2].isalpha() and head[1:2] not in "PCR"):
                raise _GiveUp
            if j < end and p[j] in _QUANTIFIERS:
                consumed[0] = True
                i = j  # may match no time or several: the quantifier is skipped below
                continue
            inner = None
            if head[:1] != "?":
                inner = i + 1
            elif head[1:2] in (":", ">"):
                inner = i + 3
            elif p.startswith(("?<", "?P<", "?'"), i + 1) and \
                    not p.startswith(("?<=", "?<!"), i + 1):
                inner = p.index("'" if head == "?'" else ">", i + 3) + 1
            if inner is not None:
                # A group that matches once: the strings of its sequence count.
                # (Its strings count only once the whole group is known to have no
                # alternation.)
                inner_runs: list[tuple[str, bool]] = []
                try:
                    _literal_runs(p, inner, j - 1, inner_runs, consumed)
                    runs.extend(inner_runs)
                except _Alternation:
                    consumed[0] = True
            elif not p.startswith(("?=", "?!", "?<=", "?<!"), i + 1):
                consumed[0] = True
            i = j
            continue
        if c == "\\":
            if p.startswith("\\Q", i):
                raise _GiveUp
            j = _escape_end(p, i)
            letter = p[i + 1] if i + 1 < end else ""
            item = letter if (j == i + 2 and letter.isascii() and not letter.isalnum()
                              and letter not in "\n\r") else None
            consumes = letter not in _ZERO_WIDTH
        elif c == "[":
            j = _class_end(p, i)[0]
            item = None
            consumes = True
        elif c == "{":
            # A quantifier's braces (skipped whole), or a literal brace.
            k = p.find("}", i)
            j = k + 1 if k > 0 and all(ch in "0123456789, " for ch in p[i + 1:k]) else i + 1
            item = None
            consumes = True
        else:
            j = i + 1
            item = c if (c.isascii() and c not in _SPECIAL and c not in "\n\r") else None
            consumes = c not in "^$"
        if item is None or (j < end and p[j] in _QUANTIFIERS):
            close()
            consumed[0] |= consumes
        else:
            run.append(item)
        i = j
    close()


def required_literal(p: str) -> tuple[str, bool] | None:
    """The longest ASCII string that every match of p holds (at least _MIN_LITERAL
    characters), found conservatively, and whether every match starts with it; None when
    there is none or when unsure. Lines without it cannot match, so a byte search for it
    finds the lines worth matching."""
    runs: list[tuple[str, bool]] = []
    try:
        _literal_runs(p, 0, len(p), runs, [False])
    except (_GiveUp, _Alternation, ValueError):
        return None
    best = max(runs, key=lambda run: len(run[0]), default=("", False))
    return best if len(best[0]) >= _MIN_LITERAL else None


def _escape_literal(text: str) -> str:
    return "".join(("\\" + ch) if (ch.isascii() and not ch.isalnum() and ch != " ") else ch
                   for ch in text)


def combine(patterns: list[str], fixed: bool, word: bool, line: bool) -> str:
    """One PCRE2 pattern for the list, with grep's -F, -w and -x meanings."""
    parts = [_escape_literal(p) if fixed else p for p in patterns]
    # A branch-reset group numbers each pattern's groups from 1, so that the back
    # references of every pattern keep their meaning.
    if len(parts) == 1:
        text = parts[0]
    else:
        text = "(?|" + "|".join("(?:" + p + ")" for p in parts) + ")"
    if line:
        return "^(?:" + text + ")$"
    if word:
        return "(?<!\\w)(?:" + text + ")(?!\\w)"
    return text


# Characters with a meaning in a pattern, besides '|' (which _literal_branches splits on).
_METACHARACTERS = frozenset("\\^$.[]()?*+{}#\n\0")
# More strings than this are searched at once: each search reads the whole block.
_MAX_LITERAL_BRANCHES = 6


# The prefilter's string is frequent when the first _SAMPLE bytes of a block hold it once
# in _DENSE bytes or more often.
_SAMPLE = 1 << 16
_DENSE = 512


class PatternError(Exception):
    pass


def _compile(text: bytes, flags: int):
    try:
        return _c.compile(text, flags)
    except _c.QuazelError as exc:
        message = exc.args[1] if len(exc.args) > 1 else str(exc)
        raise PatternError(message) from None


class Matcher:
    """Finds the lines of a block that match.

    `ascii` is a byte pattern (no UTF mode) used on blocks of pure ASCII, where it agrees
    with the UTF pattern and is searched without the native module's UTF-8 check; `utf` is
    the UTF-8 pattern (None in byte mode). `block` tells whether the patterns are the
    line-bounded block form or must see one line per subject.
    """

    def __init__(self, text: str, *, ignore_case: bool, utf: bool, multiline: bool = False,
                 per_line: bool = False):
        base = _c.PCRE2_CASELESS if ignore_case else 0
        self.multiline = multiline
        if multiline:
            form = text
            self.block = True
            base |= _c.PCRE2_MULTILINE
        else:
            # per_line: records end with NUL bytes (-z) and may hold newlines.
            form = None if per_line else line_bounded(text)
            self.block = form is not None
        original = None
        if self.block and not multiline:
            base |= _c.PCRE2_MULTILINE
        source = form if self.block else text
        if utf:
            try:
                raw = source.encode("utf-8")
            except UnicodeEncodeError:
                raise PatternError("pattern is not valid UTF-8") from None
            utf_flags = base | _c.PCRE2_UTF | MATCH_INVALID_UTF
            try:
                self.utf = _compile(raw, utf_flags)
            except PatternError:
                if not self.block or multiline:
                    raise
                # The rewrite broke something the original accepts: search per line.
                original = _compile(text.encode("utf-8"), utf_flags & ~_c.PCRE2_MULTILINE)
                self.block = False
                self.utf = original
                raw = text.encode("utf-8")
                base &= ~_c.PCRE2_MULTILINE
            # The byte form: on pure ASCII it agrees with the UTF pattern when the pattern
            # is ASCII too. Binary files are text with invalid UTF-8 for this purpose, as in
            # grep -P: a byte search there would miss the non-ASCII case folds of k and s
            # (the Kelvin sign, the long s) and let '.' match a byte.
            self.ascii = None
            if raw.isascii():
                try:
                    self.ascii = _c.compile(raw, base)
                except _c.QuazelError:
                    pass  # e.g. \x{100}: only the UTF pattern exists
            try:
                self.ascii_exact = (self.ascii is not None and self.block
                                    and matches_only_ascii(text, ignore_case))
            except _GiveUp:
                self.ascii_exact = False
        else:
            raw = source.encode("utf-8", "surrogateescape")
            try:
                self.ascii = _compile(raw, base)
            except PatternError:
                if not self.block or multiline:
                    raise
                self.block = False
                self.ascii = _compile(text.encode("utf-8", "surrogateescape"),
                                      base & ~_c.PCRE2_MULTILINE)
            self.utf = None
            self.ascii_exact = True
        self.byte_mode = not utf
        # Text with invalid UTF-8 can be searched in one piece with each invalid byte made
        # a newline, which the block form matches nothing with, as nothing matches an
        # invalid byte; only ^ and $ would tell the two apart (NOTBOL and NOTEOL of the
        # pieces of a line).
        self.sanitizable = utf and self.block and not multiline and not _has_anchor(form)
        self.literals = self._literal_branches(text, base) if not multiline else None
        # A string every match holds: on ASCII text (where the byte search agrees with the
        # UTF pattern's case folding) only the lines holding it are matched, each as a
        # subject of its own, as grep does. Matching whole blocks instead would try the
        # pattern at every place of the lines that cannot match.
        self.prefilter = None
        self.line_counter = None
        if self.block and not multiline and self.literals is None:
            required = required_literal(text)
            # A pattern that starts with the string finds it as fast as a search for it
            # alone would (PCRE2 looks for its first characters with vector instructions).
            if required is not None and not required[1]:
                escaped = _escape_literal(required[0])
                self.prefilter = _compile(escaped.encode(), base & _c.PCRE2_CASELESS)
                # Where the string is frequent, a Python step per candidate line costs
                # more than letting PCRE2 find the lines: one match per matching line,
                # from its start to the end of its first match (never empty, as the
                # string is required), reported as the empty string there (\\K) so that
                # findall makes no string per line. A recursion into the whole pattern
                # would take in the wrapper too.
                if self.ascii is not None and form.isascii() and "(?R" not in text \
                        and "(?0" not in text and "\\g" not in text:
                    counter = "^(?=\\N*?%s)\\N*?(?:%s)\\K" % (escaped, form)
                    try:
                        self.line_counter = _c.compile(counter.encode(), base)
                    except _c.QuazelError:
                        pass

    @staticmethod
    def _literal_branches(text: str, base: int):
        """For a pattern that is a few plain ASCII strings separated by '|', one byte
        pattern per string (else None). A line matches the alternation when it matches one
        of the strings, and one JIT search per string (which finds a string's first bytes
        with vector instructions) is much faster than one search for the alternation (which
        tests every byte against the set of first bytes). No match of such a string holds a
        line end or a NUL byte, so binary data can be searched as it is."""
        if not text or not text.isascii() or any(ch in _METACHARACTERS for ch in text):
            return None
        branches = text.split("|")
        if len(branches) > _MAX_LITERAL_BRANCHES or not all(branches):
            return None
        return [_compile(b.encode(), base & ~_c.PCRE2_UTF) for b in branches]

    # -- per subject --------------------------------------------------------------------

    def _pieces(self, data: bytes):
        """Yields (pattern, start, end, options, use_pos_search) covering data.

        Pure ASCII (or byte mode) is one piece for the byte pattern. Valid UTF-8 is one
        piece for the UTF pattern. Invalid UTF-8 splits into its valid runs: an invalid
        sequence matches nothing and no match crosses it, as PCRE2's invalid-UTF mode
        defines; a run that starts or ends inside a line gets NOTBOL or NOTEOL.
        """
        n = len(data)
        if self.byte_mode or (self.ascii is not None and data.isascii()):
            yield self.ascii, 0, n, 0
            return
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            pass
        else:
            yield self.utf, 0, n, 0
            return
        for m in _VALID_RUNS.finditer(data):
            a, b = m.span()
            opts = 0
            if a > 0 and data[a - 1] not in (10, 0):
                opts |= NOTBOL
            if b < n and data[b] not in (10, 0):
                opts |= NOTEOL
            yield self.utf, a, b, opts

    def spans(self, line: bytes) -> list[tuple[int, int]]:
        """Non-empty matches in one line (a subject of its own), as grep -o finds them:
        after an empty match the search goes on one character later."""
        found = []
        for pat, a, b, opts in self._pieces(line):
            sub = line if (a == 0 and b == len(line)) else line[a:b]
            pos = 0
            size = len(sub)
            search = pat.search
            while pos <= size:
                m = search(sub, pos, -1, opts)
                if m is None:
                    break
                s, e = m.span()
                if e > s:
                    found.append((a + s, a + e))
                    pos = e
                else:
                    pos = s + 1
                    while pos < size and 0x80 <= sub[pos] < 0xC0:
                        pos += 1
        return found

    def line_matches(self, line: bytes) -> bool:
        for pat, a, b, opts in self._pieces(line):
            sub = line if (a == 0 and b == len(line)) else line[a:b]
            if pat.search(sub, 0, -1, opts) is not None:
                return True
        return False

    def literals_apply(self, data: bytes, eol: int) -> bool:
        """Whether lines() searches data with the byte patterns of `literals`, which also
        treat NUL bytes as line ends themselves."""
        return self.literals is not None and eol == 10 and (self.ascii_exact
                                                            or data.isascii())

    def lines(self, data: bytes, lo: int = 0, hi: int = -1, eol: int = 10,
              limit: int = -1, nul: bool = False) -> list[tuple[int, int]]:
        """The matching lines among the whole lines data[lo:hi], as (start, end) pairs where
        end is the index of the line's terminator (hi for an unterminated last line); at
        most limit of them when limit > 0. nul tells that NUL bytes end lines too (binary
        data left as it is, only where literals_apply)."""
        if hi < 0:
            hi = len(data)
        if hi <= lo:
            return []
        if self.literals_apply(data, eol):
            return self._scan_literals(data, lo, hi, limit, nul)
        if not self.block or eol != 10:
            sub = data if (lo == 0 and hi == len(data)) else data[lo:hi]
            found = self._lines_one_by_one(sub, b"\n" if eol == 10 else b"\0", limit)
            return [(lo + a, lo + b) for a, b in found] if lo else found
        if self.ascii_exact or (self.ascii is not None and data.isascii()):
            # Byte mode, a pattern whose matches are ASCII, or ASCII text.
            if self.prefilter is not None:
                found = []
                if self._dense(data, lo, hi):
                    self._scan_dense(data, lo, hi, limit, found)
                else:
                    self._scan_prefiltered(self.ascii, data, lo, hi, limit, found)
                return found
            return self._scan(self.ascii, data, lo, hi, 0, limit)
        # Text with non-ASCII bytes: the UTF-8 pattern runs over pieces found by one pass,
        # so work on small blocks, where pure-ASCII stretches still take the fast path.
        found: list[tuple[int, int]] = []
        step = 16384
        p = lo
        while p < hi:
            q = data.find(b"\n", min(p + step, hi) - 1, hi)
            q = hi if q < 0 else q + 1
            sub = data[p:q]
            for ls, le in self._block_lines(sub):
                found.append((p + ls, p + le))
                if len(found) == limit:
                    return found
            p = q
        return found

    def _scan(self, pat, data: bytes, lo: int, hi: int, opts: int, limit: int,
              found=None) -> list[tuple[int, int]]:
        """Matching lines of data[lo:hi] with a pattern that needs no UTF-8 check per call,
        so the search jumps to the next line after each match."""
        if found is None:
            found = []
        search = pat.search
        rfind = data.rfind
        find = data.find
        ends_with_eol = data[hi - 1] == 10
        pos = lo
        while pos <= hi:
            m = search(data, pos, hi, opts)
            if m is None:
                break
            s, e = m.span()
            if s >= hi and ends_with_eol:
                break  # the empty place after the last line end is no line
            ls = rfind(b"\n", lo, s) + 1 or lo
            le = find(b"\n", s, hi)
            if le < 0:
                le = hi
            pos = le + 1
            # A match across a line end cannot happen with the block form; the check is
            # a safety net.
            if e <= le or self.line_matches(data[ls:le]):
                found.append((ls, le))
                if len(found) == limit:
                    break
        return found

    def only_parts(self, data: bytes, lo: int, hi: int) -> list[bytes] | None:
        """What -o prints for the whole lines data[lo:hi], in order, from one search over
        them (or over those holding the prefilter's string, joined): the block form
        cannot match across a line end. None when that search cannot stand for grep's
        search of each line: an empty match (after which grep moves on by one
        character, where the search of a block tries a longer match at the same place
        first), a pattern with groups (findall would give their text), or text that is
        not ASCII."""
        pat = self.ascii
        if not (self.block and pat is not None and pat.capture_count == 0
                and (self.ascii_exact or data.isascii())):
            return None
        if self.prefilter is None:
            parts = pat.findall(data, lo, hi)
        else:
            parts = pat.findall(b"\n".join([data[ls:le] for ls, le in
                                             self._candidate_lines(data, lo, hi)]))
        return None if b"" in parts else parts

    def _candidate_lines(self, data: bytes, lo: int, hi: int):
        """Yields (start, end) of the lines of data[lo:hi] that hold the prefilter's
        string (end: the index of the line end)."""
        find_literal = self.prefilter.search
        rfind = data.rfind
        find = data.find
        pos = lo
        while pos < hi:
            m = find_literal(data, pos, hi, 0)
            if m is None:
                return
            s = m.start()
            le = find(b"\n", s, hi)
            if le < 0:
                le = hi
            yield rfind(b"\n", lo, s) + 1 or lo, le
            pos = le + 1

    def count(self, data: bytes, lo: int = 0, hi: int = -1, eol: int = 10,
              limit: int = -1, nul: bool = False) -> int:
        """len(self.lines(...)), without the list where it can."""
        if hi < 0:
            hi = len(data)
        if (self.prefilter is not None and hi > lo and eol == 10 and self.block
                and (self.ascii_exact or (self.ascii is not None and data.isascii()))):
            if limit < 0 and self._dense(data, lo, hi):
                return len(self.line_counter.findall(data, lo, hi))
            return self._scan_prefiltered(self.ascii, data, lo, hi, limit, None)
        return len(self.lines(data, lo, hi, eol, limit, nul))

    def _dense(self, data: bytes, lo: int, hi: int) -> bool:
        """Whether the prefilter's string is frequent in data[lo:hi] (judged from its
        start) and line_counter can stand in for the prefiltered search."""
        if self.line_counter is None:
            return False
        sample = self.prefilter.findall(data, lo, min(hi, lo + _SAMPLE))
        return len(sample) * _DENSE > min(hi - lo, _SAMPLE)

    def _scan_dense(self, data: bytes, lo: int, hi: int, limit: int, found: list) -> None:
        rfind = data.rfind
        find = data.find
        for m in self.line_counter.finditer(data, lo, hi):
            e = m.end()
            le = find(b"\n", e, hi)
            found.append((rfind(b"\n", lo, e) + 1 or lo, hi if le < 0 else le))
            if len(found) == limit:
                break

    def _scan_prefiltered(self, pat, data: bytes, lo: int, hi: int, limit: int,
                          found: list | None) -> int:
        """Finds the matching lines of data[lo:hi] among those that hold the prefilter's
        string, each searched as a subject that ends at its line end; appends them to
        found (unless None) and returns their number."""
        count = 0
        search = pat.search
        for ls, le in self._candidate_lines(data, lo, hi):
            if search(data, ls, le, 0) is not None:
                count += 1
                if found is not None:
                    found.append((ls, le))
                if count == limit:
                    break
        return count

    def _scan_literals(self, data: bytes, lo: int, hi: int, limit: int,
                       nul: bool) -> list[tuple[int, int]]:
        found: list[tuple[int, int]] = []
        for pat in self.literals:
            if not nul:
                part = self._scan(pat, data, lo, hi, 0, limit)
            else:
                part = []
                search = pat.search
                pos = lo
                while pos < hi:
                    m = search(data, pos, hi, 0)
                    if m is None:
                        break
                    s = m.start()
                    ls = max(data.rfind(b"\n", lo, s), data.rfind(b"\0", lo, s)) + 1 or lo
                    le = data.find(b"\n", s, hi)
                    z = data.find(b"\0", s, hi if le < 0 else le)
                    if z >= 0:
                        le = z
                    elif le < 0:
                        le = hi
                    part.append((ls, le))
                    if len(part) == limit:
                        break
                    pos = le + 1
            if len(self.literals) == 1:
                return part
            found.extend(part)
        # A line that holds several of the strings is one line.
        found = sorted(set(found))
        return found[:limit] if limit > 0 else found

    def _block_lines(self, chunk: bytes) -> list[tuple[int, int]]:
        n = len(chunk)
        ends_with_eol = chunk[-1] == 10
        done = 0  # lines before this offset are decided
        found: list[tuple[int, int]] = []
        subject = chunk
        pieces = self._pieces(chunk)
        if self.sanitizable and not chunk.isascii() and not _valid_utf8(chunk):
            subject = _invalid_to_newlines(chunk)
            pieces = ((self.utf, 0, n, 0),)
        for pat, a, b, opts in pieces:
            if pat is self.ascii:
                self._scan(pat, chunk, 0, n, 0, -1, found)
                continue
            sub = subject if (a == 0 and b == n) else subject[a:b]
            # The UTF-8 pattern checks its whole subject per call: one pass instead.
            for m in pat.finditer(sub, 0, -1, opts):
                s = m.start() + a
                if s < done:
                    continue
                if s >= n and ends_with_eol:
                    break
                ls = chunk.rfind(b"\n", 0, s) + 1
                le = chunk.find(b"\n", s)
                if le < 0:
                    le = n
                done = le + 1
                if m.end() + a <= le or self.line_matches(chunk[ls:le]):
                    found.append((ls, le))
        return found

    def _lines_one_by_one(self, chunk: bytes, sep: bytes, limit: int = -1):
        n = len(chunk)
        pos = 0
        found = []
        line_matches = self.line_matches
        if chunk.endswith(sep):
            n -= 1
        for line in chunk[:n].split(sep):
            end = pos + len(line)
            if line_matches(line):
                found.append((pos, end))
                if len(found) == limit:
                    break
            pos = end + 1
        return found


def _has_anchor(p: str | None) -> bool:
    """Whether p has ^ or $ outside classes (True when unsure)."""
    if p is None:
        return True
    i = 0
    n = len(p)
    try:
        while i < n:
            c = p[i]
            if c == "\\":
                if p.startswith("\\Q", i):
                    return True
                i = _escape_end(p, i)
            elif c == "[":
                i = _class_end(p, i)[0]
            elif c in "^$":
                return True
            else:
                i += 1
    except _GiveUp:
        return True
    return False


def _valid_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _newlines(exc: UnicodeEncodeError):
    return "\n" * (exc.end - exc.start), exc.end


codecs.register_error("quazel-grep-newlines", _newlines)


def _invalid_to_newlines(data: bytes) -> bytes:
    """data with each byte of invalid UTF-8 replaced by a newline (same length)."""
    return data.decode("utf-8", "surrogateescape").encode("utf-8", "quazel-grep-newlines")


# Maximal runs of well-formed UTF-8 (byte pattern).
_VALID_RUNS = _c.compile(
    rb"(?:[\x00-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]"
    rb"|[\xe1-\xec\xee\xef][\x80-\xbf]{2}|\xed[\x80-\x9f][\x80-\xbf]"
    rb"|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2})++")
