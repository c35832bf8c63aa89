"""Translation of `re` pattern syntax into PCRE2 pattern syntax.

PCRE2 and `re` agree on most of the syntax; this module rewrites the places where they spell
the same thing differently, and refuses the `re` constructs that PCRE2 cannot express exactly,
so that a pattern never silently matches something other than what `re` would match.

What is rewritten:
- ``\\Z`` (end of subject in `re`) becomes ``\\z``; ``\\v`` (the VT character in `re`, a class
  in PCRE2) becomes ``\\x0b``.
- ``\\uXXXX``, ``\\UXXXXXXXX`` and ``\\N{name}`` in str patterns become ``\\x{...}``.
- ``{,n}`` becomes ``{0,n}`` (older PCRE2 reads ``{,n}`` as literal text).
- ``\\s`` in Unicode str patterns becomes the exact set of characters for which
  ``str.isspace()`` is true (PCRE2's Unicode ``\\s`` differs on five code points).
- A ``[`` inside a character class becomes ``\\[``, so ``[[:alpha:]]`` keeps its `re` meaning
  instead of becoming a POSIX class.
- Leading ``(?a)``, ``(?u)`` and ``(?L)`` flags are taken out of the pattern and become
  compile flags.
"""

from __future__ import annotations

import re as _re
import unicodedata as _unicodedata

# re's flag values (identical to re.RegexFlag).
FLAG_IGNORECASE = 2
FLAG_LOCALE = 4
FLAG_MULTILINE = 8
FLAG_DOTALL = 16
FLAG_UNICODE = 32
FLAG_VERBOSE = 64
FLAG_DEBUG = 128
FLAG_ASCII = 256

# PCRE2 compile options.
PCRE2_CASELESS = 0x00000008
PCRE2_DOTALL = 0x00000020
PCRE2_EXTENDED = 0x00000080
PCRE2_MULTILINE = 0x00000400
PCRE2_UCP = 0x00020000
PCRE2_UTF = 0x00080000
PCRE2_NEVER_BACKSLASH_C = 0x00100000
PCRE2_ALT_CIRCUMFLEX = 0x00200000

_INLINE_FLAGS = {
    "i": FLAG_IGNORECASE,
    "L": FLAG_LOCALE,
    "m": FLAG_MULTILINE,
    "s": FLAG_DOTALL,
    "x": FLAG_VERBOSE,
    "a": FLAG_ASCII,
    "u": FLAG_UNICODE,
}
_SCOPED_OK = frozenset("imsx")

# Characters for which str.isspace() is true (checked against Python in the tests).
_UNICODE_SPACE_CLASS = (
    r"\t-\r\x1c-\x20\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}"
    r"\x{202f}\x{205f}\x{3000}"
)
# re's verbose mode ignores only these; PCRE2 ignores a few more in UTF mode, which must then
# stay literal characters.
_RE_WHITESPACE = frozenset(" \t\n\r\v\f")
_PCRE2_EXTRA_WHITESPACE = frozenset("\x85\u200e\u200f\u2028\u2029")

_HEX = frozenset("0123456789abcdefABCDEF")
_DIGITS = frozenset("0123456789")


class TranslationError(Exception):
    """A pattern that cannot be translated; carries re-style msg and pos."""

    def __init__(self, msg: str, pos: int):
        super().__init__(msg, pos)
        self.msg = msg
        self.pos = pos


def _check_flag_combination(flags: int, is_bytes: bool) -> None:
    # Same checks and messages as re.
    if is_bytes:
        if flags & FLAG_UNICODE:
            raise ValueError("cannot use UNICODE flag with a bytes pattern")
        if flags & FLAG_LOCALE and flags & FLAG_ASCII:
            raise ValueError("ASCII and LOCALE flags are incompatible")
    else:
        if flags & FLAG_LOCALE:
            raise ValueError("cannot use LOCALE flag with a str pattern")
        if flags & FLAG_ASCII and flags & FLAG_UNICODE:
            raise ValueError("ASCII and UNICODE flags are incompatible")


class _Translator:
    def __init__(self, source: str, is_bytes: bool, flags: int):
        self.src = source
        self.is_bytes = is_bytes
        self.flags = flags
        self.out: list[str] = []
        self.i = 0
        # Stack of verbose states for groups; a scoped (?x:...) or (?-x:...) pushes its own.
        self.verbose_stack = [bool(flags & FLAG_VERBOSE)]

    @property
    def unicode_classes(self) -> bool:
        return not self.is_bytes and not (self.flags & FLAG_ASCII)

    def error(self, msg: str, pos: int) -> TranslationError:
        return TranslationError(msg, pos)

    def run(self) -> str:
        self.leading_flags()
        src = self.src
        n = len(src)
        while self.i < n:
            c = src[self.i]
            verbose = self.verbose_stack[-1]
            if c == "\\":
                self.escape(in_class=False)
            elif c == "[":
                self.char_class()
            elif c == "(":
                self.open_group()
            elif c == ")":
                if len(self.verbose_stack) > 1:
                    self.verbose_stack.pop()
                self.out.append(c)
                self.i += 1
            elif c == "{":
                self.brace()
            elif verbose and c == "#":
                end = src.find("\n", self.i)
                end = n if end < 0 else end
                self.out.append(src[self.i:end])
                self.i = end
            elif verbose and c in _PCRE2_EXTRA_WHITESPACE:
                self.out.append("\\x{%x}" % ord(c))
                self.i += 1
            elif verbose and c == "\v":
                # re's verbose mode ignores VT; make sure PCRE2 does too.
                self.i += 1
            else:
                self.out.append(c)
                self.i += 1
        return "".join(self.out)

    # -- flags -----------------------------------------------------------------------------

    def leading_flags(self) -> None:
        """Consume (?flags) groups at the very start; they set global flags."""
        src = self.src
        while src.startswith("(?", self.i):
            j = self.i + 2
            letters = []
            while j < len(src) and src[j] in _INLINE_FLAGS:
                letters.append(src[j])
                j += 1
            if not letters or j >= len(src) or src[j] != ")":
                return
            for letter in letters:
                self.apply_global_flag(letter, self.i + 2 + letters.index(letter))
            kept = "".join(ch for ch in letters if ch in _SCOPED_OK)
            if kept:
                self.out.append("(?%s)" % kept)
            self.i = j + 1
            self.verbose_stack[-1] = bool(self.flags & FLAG_VERBOSE)

    def apply_global_flag(self, letter: str, pos: int) -> None:
        flag = _INLINE_FLAGS[letter]
        if letter == "L":
            if not self.is_bytes:
                raise self.error("bad inline flags: cannot use 'L' flag with a str pattern", pos)
            raise self.error("the LOCALE flag is not supported", pos)
        if letter == "u" and self.is_bytes:
            raise self.error("bad inline flags: cannot use 'u' flag with a bytes pattern", pos)
        self.flags |= flag
        if self.flags & FLAG_ASCII and self.flags & FLAG_UNICODE and not self.is_bytes:
            if letter in "au":
                raise self.error("bad inline flags: flags 'a', 'u' and 'L' are incompatible", pos)

    def open_group(self) -> None:
        src = self.src
        start = self.i
        if not src.startswith("(?", start):
            self.verbose_stack.append(self.verbose_stack[-1])
            self.out.append("(")
            self.i += 1
            return
        j = start + 2
        # Inline flag groups: (?flags) or (?flags-flags:...)
        on = []
        while j < len(src) and src[j] in _INLINE_FLAGS:
            on.append(src[j])
            j += 1
        off = []
        if j < len(src) and src[j] == "-":
            j += 1
            while j < len(src) and src[j] in _INLINE_FLAGS:
                off.append(src[j])
                j += 1
        if (on or off) and j < len(src) and src[j] in ":)":
            if src[j] == ")":
                if off:
                    raise self.error("missing :", j)
                raise self.error("global flags not at the start of the expression", start)
            for letter in on + off:
                if letter not in _SCOPED_OK:
                    if letter == "L" and not self.is_bytes:
                        raise self.error(
                            "bad inline flags: cannot use 'L' flag with a str pattern", j)
                    if letter == "u" and self.is_bytes:
                        raise self.error(
                            "bad inline flags: cannot use 'u' flag with a bytes pattern", j)
                    raise self.error(
                        "scoped %r flag is not supported" % letter, start + 2)
            verbose = self.verbose_stack[-1]
            if "x" in on:
                verbose = True
            if "x" in off:
                verbose = False
            self.verbose_stack.append(verbose)
            self.out.append(src[start:j + 1])
            self.i = j + 1
            return
        self.verbose_stack.append(self.verbose_stack[-1])
        if src.startswith("(?#", start):
            # A comment runs to the first ')', with no escapes, in both syntaxes.
            end = src.find(")", start)
            if end < 0:
                raise self.error("missing ), unterminated comment", start)
            self.verbose_stack.pop()
            self.out.append(src[start:end + 1])
            self.i = end + 1
            return
        self.out.append("(?")
        self.i = start + 2

    # -- quantifiers -----------------------------------------------------------------------

    def brace(self) -> None:
        src = self.src
        j = self.i + 1
        if j < len(src) and src[j] == ",":
            k = j + 1
            while k < len(src) and src[k] in _DIGITS:
                k += 1
            if k < len(src) and src[k] == "}":
                self.out.append("{0" + src[j:k + 1])
                self.i = k + 1
                return
        self.out.append("{")
        self.i += 1

    # -- escapes ---------------------------------------------------------------------------

    def escape(self, in_class: bool) -> None:
        src = self.src
        i = self.i
        if i + 1 >= len(src):
            raise self.error("bad escape (end of pattern)", i)
        c = src[i + 1]
        if c == "Z" and not in_class:
            self.out.append("\\z")
            self.i = i + 2
        elif c == "v":
            self.out.append("\\x0b")
            self.i = i + 2
        elif c in "uU" and not self.is_bytes:
            width = 4 if c == "u" else 8
            digits = src[i + 2:i + 2 + width]
            if len(digits) != width or not all(d in _HEX for d in digits):
                raise self.error("incomplete escape %s" % src[i:i + 2 + len(digits)], i)
            value = int(digits, 16)
            if value > 0x10FFFF:
                raise self.error("bad escape %s" % src[i:i + 2 + width], i)
            self.out.append("\\x{%x}" % value)
            self.i = i + 2 + width
        elif c == "N" and not self.is_bytes:
            if i + 2 >= len(src) or src[i + 2] != "{":
                raise self.error("missing {", i + 2)
            end = src.find("}", i + 3)
            if end < 0:
                raise self.error("missing }, unterminated name", i + 3)
            name = src[i + 3:end]
            if not name:
                raise self.error("missing character name", i + 3)
            try:
                value = ord(_unicodedata.lookup(name))
            except KeyError:
                raise self.error("undefined character name %r" % name, i) from None
            self.out.append("\\x{%x}" % value)
            self.i = end + 1
        elif c == "s" and self.unicode_classes:
            self.out.append(_UNICODE_SPACE_CLASS if in_class else "[" + _UNICODE_SPACE_CLASS + "]")
            self.i = i + 2
        elif c == "S" and self.unicode_classes and not in_class:
            self.out.append("[^" + _UNICODE_SPACE_CLASS + "]")
            self.i = i + 2
        else:
            self.out.append(src[i:i + 2])
            self.i = i + 2

    # -- character classes -----------------------------------------------------------------

    def char_class(self) -> None:
        src = self.src
        n = len(src)
        start = self.i
        self.out.append("[")
        self.i += 1
        if self.i < n and src[self.i] == "^":
            self.out.append("^")
            self.i += 1
        # A ']' right after the opening (and optional '^') is literal in both syntaxes.
        if self.i < n and src[self.i] == "]":
            self.out.append("\\]")
            self.i += 1
        while self.i < n:
            c = src[self.i]
            if c == "]":
                self.out.append("]")
                self.i += 1
                return
            if c == "\\":
                self.escape(in_class=True)
            elif c == "[":
                self.out.append("\\[")
                self.i += 1
            else:
                self.out.append(c)
                self.i += 1
        raise self.error("unterminated character set", start)


def translate(pattern, flags: int):
    """Returns (pcre2_pattern, pcre2_options, re_flags) for a str or bytes re pattern.

    re_flags are the flags re would report for the pattern (inline global flags included,
    UNICODE added for str patterns without ASCII).
    """
    is_bytes = isinstance(pattern, (bytes, bytearray, memoryview))
    if is_bytes:
        source = bytes(pattern).decode("latin-1")
    else:
        source = pattern
    _check_flag_combination(flags, is_bytes)
    if flags & FLAG_LOCALE:
        raise TranslationError("the LOCALE flag is not supported", 0)
    translator = _Translator(source, is_bytes, flags)
    text = translator.run()
    flags = translator.flags
    if not is_bytes and not flags & FLAG_ASCII:
        flags |= FLAG_UNICODE
    options = PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C
    if flags & FLAG_IGNORECASE:
        options |= PCRE2_CASELESS
    if flags & FLAG_MULTILINE:
        options |= PCRE2_MULTILINE
    if flags & FLAG_DOTALL:
        options |= PCRE2_DOTALL
    if flags & FLAG_VERBOSE:
        options |= PCRE2_EXTENDED
    if is_bytes:
        translated = text.encode("latin-1")
    else:
        options |= PCRE2_UTF
        if flags & FLAG_UNICODE:
            options |= PCRE2_UCP
        translated = text
    return translated, options, flags
