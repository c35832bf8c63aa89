"""Translation of `re` pattern syntax into PCRE2 pattern syntax.

The translator reads a pattern the way `re`'s parser does (same tokens, same group numbering,
same rules for octal escapes and backreferences, same verbose-mode whitespace) and writes the
PCRE2 spelling of each token, so that a pattern never silently matches something other than
what `re` would match. Where PCRE2 cannot express the `re` meaning it raises
`TranslationError`; the caller then reports `re`'s own error when `re` rejects the pattern
too, and this refusal otherwise.

What is rewritten:
- ``\\Z`` (end of subject in `re`) becomes ``\\z``; ``\\v`` becomes ``\\x{b}``; octal escapes
  and ``\\xhh``, ``\\uXXXX``, ``\\UXXXXXXXX``, ``\\N{name}`` become ``\\x{...}``; numbered group
  references become ``\\g{N}`` (so ``\\119`` with 12 groups is group 11 and a ``9``, as in
  `re`); named conditions become ``(?(<name>)``.
- ``{,n}`` becomes ``{0,n}``, ``{,}`` becomes ``{0,}``, and a ``{`` that does not start a
  repeat becomes ``\\{``.
- Verbose whitespace and comments are removed here (PCRE2's extended mode ignores a few more
  characters and ends comments at its own newline convention).
- ``\\s``/``\\S`` in Unicode str patterns become the exact set of characters for which
  ``str.isspace()`` is true (category Zs or bidirectional class WS, B or S; inside a class
  that has members below U+0100, ``\\p{Z}`` and a few controls), and its complement; ``\\w``,
  ``\\W``, ``\\b`` and ``\\B`` become sets of letters, numbers and ``_`` (and lookarounds on
  them) where the linked PCRE2's ``\\w`` also takes marks and connector punctuation.
- Classes are written in their smallest form: runs of code points merged into ranges,
  PCRE2's own items where they mean the same, complements only where needed, and large
  classes split into search trees on PCRE2 releases that scan them item by item.
- Conditions other than a group number or name, which re refuses, are refused.
- Group names PCRE2 refuses become plain groups; the names are kept beside the pattern.
- A ``[`` inside a character class becomes ``\\[``, so ``[[:alpha:]]`` keeps its `re` meaning.
- Scoped ``(?a:...)`` and ``(?u:...)`` get explicit ASCII or Unicode classes and boundaries.
- ``IGNORECASE`` follows `re`'s case rules: under ``ASCII`` str patterns fold ASCII letters
  only (spelled out as ``[kK]`` instead of PCRE2's Unicode folding), and in Unicode patterns
  the few equivalences `re` adds to Unicode simple folding (``i``/``İ``/``ı``, ``ﬅ``/``ﬆ``,
  two pairs of Greek letters) are spelled out.
- Before Python 3.14 ``\\B`` does not match in an empty string, as in `re`.
- Leading global flags become compile options; an atomic group turns off PCRE2's
  auto-possessification, which misreads repeated groups inside one.
- On request (for patterns PCRE2 finds too large), a group repeated with a count is written
  once, in a trailing ``(?(DEFINE)...)``, and each repeat calls it; so is a spelled ``\\b``
  or ``\\B``, called wherever it stands.

Patterns made only of tokens PCRE2 reads as re does (or that have one fixed spelling) take a
quick path: one match of their grammar and a substitution of the spelled tokens.
"""

from __future__ import annotations

import os as _os
import re as _re
import sys as _sys
import unicodedata as _unicodedata
import warnings as _warnings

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
PCRE2_MULTILINE = 0x00000400
PCRE2_NO_AUTO_POSSESS = 0x00004000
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
_TYPE_FLAGS = FLAG_ASCII | FLAG_LOCALE | FLAG_UNICODE

_HEX = frozenset("0123456789abcdefABCDEF")
_DIGITS = frozenset("0123456789")
_OCTAL = frozenset("01234567")
_ASCII_LETTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
_RE_WHITESPACE = frozenset(" \t\n\r\v\f")
_REPEAT = frozenset("*+?")
_ESCAPES = {"a": 7, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11, "\\": 92}

# Characters for which str.isspace() is true, as code point ranges (checked in the tests).
_SPACE_RANGES = (
    (0x09, 0x0D), (0x1C, 0x20), (0x85, 0x85), (0xA0, 0xA0), (0x1680, 0x1680),
    (0x2000, 0x200A), (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F),
    (0x3000, 0x3000),
)
_ASCII_WORD_RANGES = ((0x30, 0x39), (0x41, 0x5A), (0x5F, 0x5F), (0x61, 0x7A))
_ASCII_DIGIT_RANGES = ((0x30, 0x39),)
_ASCII_SPACE_RANGES = ((0x09, 0x0D), (0x20, 0x20))


def _spell_ranges(ranges):
    return "".join("\\x{%x}" % a if a == b else "\\x{%x}-\\x{%x}" % (a, b) for a, b in ranges)


def _merge(ranges):
    """Sorted, disjoint, non-adjacent ranges covering the same code points."""
    out = []
    for a, b in sorted(ranges):
        if out and a <= out[-1][1] + 1:
            if b > out[-1][1]:
                out[-1] = (out[-1][0], b)
        else:
            out.append((a, b))
    return out


def _subtract(ranges, minus):
    """Code points of merged ranges that are not in merged minus."""
    out = []
    for a, b in ranges:
        for c, d in minus:
            if d < a or c > b:
                continue
            if c > a:
                out.append((a, c - 1))
            a = d + 1
            if a > b:
                break
        if a <= b:
            out.append((a, b))
    return out


def _intersect(first, second):
    return _subtract(first, _subtract(first, second))


def _splits_surrogate_blocks(ranges):
    """Whether literal ranges hold some but not all of the lone surrogates and their
    stand-ins (a class holding all or none treats each surrogate as its stand-in)."""
    if all(b < 0xD800 or (a > 0xDFFF and b < _STAND_IN_BASE) for a, b in ranges):
        return False
    return _intersect(_merge(ranges), _SURROGATE_BLOCKS) != list(_SURROGATE_BLOCKS)


# str.isspace() is Unicode's Z (space, line and paragraph separators) plus these controls;
# PCRE2's own \s lacks \x1c-\x1f and has U+180E, so the set is spelled with \p{Z}.
_Z_RANGES = (
    (0x20, 0x20), (0xA0, 0xA0), (0x1680, 0x1680), (0x2000, 0x200A), (0x2028, 0x2029),
    (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000),
)
_CONTROL_SPACE_RANGES = ((0x09, 0x0D), (0x1C, 0x1F), (0x85, 0x85))
_UNICODE_SPACE = "\\p{Z}" + _spell_ranges(_CONTROL_SPACE_RANGES)
# The same set by properties alone, as str.isspace() defines it (category Zs, or bidirectional
# class WS, B or S): a class of properties only needs no 32-byte map of the code points below
# U+0100, so it compiles to 15 bytes where the spelling above takes 38. A class that has a
# map anyway takes the ranges into it for nothing, and keeps the spelling above.
_PROPERTY_SPACE = "\\p{Zs}\\p{bc=WS}\\p{bc=B}\\p{bc=S}"
# Class items that need no map: properties and PCRE2's own type escapes.
_MAPLESS_ITEMS = _re.compile(r"(?:\\[pP]\{[^}]*\}|\\[dDwWsShHvVN])*")
# re's \w is exactly letters, numbers and "_"; PCRE2 10.43 and later add Mn and Pc to \w.
_UNICODE_WORD_ITEMS = "\\p{L}\\p{N}_"


class _Set:
    """A class item of re's \\d \\D \\w \\W \\s \\S: PCRE2 class items and, where known, the
    code point ranges they stand for. A complement stands for everything outside them."""

    __slots__ = ("text", "ranges", "complement", "mapless")

    def __init__(self, text, ranges=None, complement=False, mapless=None):
        self.text = text
        self.ranges = ranges
        self.complement = complement
        # The same set in class items that need no map of the low code points, if smaller.
        self.mapless = mapless


def _ranges_set(ranges, complement=False):
    return _Set(_spell_ranges(ranges), tuple(ranges), complement)


_SPACE = _Set(_UNICODE_SPACE, _SPACE_RANGES, False, _PROPERTY_SPACE)
_NOT_SPACE = _Set(_UNICODE_SPACE, _SPACE_RANGES, True, _PROPERTY_SPACE)
_EXACT_WORD = _Set(_UNICODE_WORD_ITEMS)
_EXACT_NOT_WORD = _Set(_UNICODE_WORD_ITEMS, None, True)
# Sets inside (?a:...) of a Unicode pattern.
_ASCII_SETS = {
    "d": _ranges_set(_ASCII_DIGIT_RANGES), "D": _ranges_set(_ASCII_DIGIT_RANGES, True),
    "w": _ranges_set(_ASCII_WORD_RANGES), "W": _ranges_set(_ASCII_WORD_RANGES, True),
    "s": _ranges_set(_ASCII_SPACE_RANGES), "S": _ranges_set(_ASCII_SPACE_RANGES, True),
}
_ASCII_WORD = "[" + _spell_ranges(_ASCII_WORD_RANGES) + "]"
_NATIVE_SETS = {c: _Set("\\" + c) for c in "dDwWsS"}
# Classes with more ranges than this are split into a search tree (see split_class).
_LARGE_CLASS = 64
# Spellings of classes, by source text and kind of scope (a class is read again for its
# warnings and errors, but spelled once).
_CLASS_SPELLINGS: dict = {}
# Spellings of \d \D \w \W \s \S outside classes, by letter and kind of scope.
_CATEGORY_SPELLINGS: dict = {}


def _boundaries(word):
    at = "(?:(?<=%s)(?!%s)|(?<!%s)(?=%s))" % (word, word, word, word)
    not_at = "(?:(?<=%s)(?=%s)|(?<!%s)(?!%s))" % (word, word, word, word)
    return at, not_at


# re before 3.14: \B never matches in an empty string.
_EMPTY_NOT_BOUNDARY = "(?!\\A\\z)" if _sys.version_info < (3, 14) else ""

# Case-insensitive equivalences of re that PCRE2's Unicode folding lacks (re folds with
# simple lowercase plus its own table of extra cases). Every other pair agrees.
_RE_EXTRA_FOLDS = ("Iiİı", "\u0390\u1fd3", "\u03b0\u1fe3", "\ufb05\ufb06")
_EXTRA_FOLD_OF = {ch: group for group in _RE_EXTRA_FOLDS for ch in group}
# A literal of such a group under PCRE2's caseless matching: an alternation is less than half
# the compiled size of a class (no 32-byte bitmap), which keeps large caseless alternations
# of words within PCRE2's pattern size limit. "I" is left to PCRE2's folding of "i".
_EXTRA_FOLD_ALTERNATIVES = {
    ord(ch): "(?:" + "|".join(m for m in group if m != "I") + ")"
    for group in _RE_EXTRA_FOLDS for ch in group
}

_LOOKBEHIND_CHECK_FREE = object()

# Runs of characters that stand for themselves, and the characters in them that need a
# spelling of their own (the translation runs once per compiled pattern).
_LITERALS = _re.compile(r"[^.\\\[{()*+?^$|]*")
_VERBOSE_LITERALS = _re.compile(r"[^.\\\[{()*+?^$| \t\n\r\v\f#]*")
# Lone surrogates, and the code points that stand for them: the native layer matches a str
# subject that holds lone surrogates with each U+D800 + k as U+10F800 + k (UTF-8 cannot hold
# a surrogate), and runs the pattern's surrogate twin, translated with the same substitution,
# when the pattern tells the two kinds apart.
_STAND_IN_BASE = 0x10F800
_SURROGATE_BLOCKS = ((0xD800, 0xDFFF), (_STAND_IN_BASE, 0x10FFFF))
_SURROGATE = _re.compile("[\ud800-\udfff\U0010f800-\U0010ffff]")
_EXTRA_FOLD_OR_SURROGATE = _re.compile("[%s\ud800-\udfff\U0010f800-\U0010ffff]"
                                       % "".join(_EXTRA_FOLD_OF))
_ASCII_LETTER_OR_SURROGATE = _re.compile("[A-Za-z\ud800-\udfff\U0010f800-\U0010ffff]")

# PCRE2-only escapes followed by a braced, angled or quoted argument.
_BRACED_EXTENSIONS = frozenset("pPxogk")
_ALPHA_ASSERTIONS = frozenset((
    "pla", "plb", "nla", "nlb", "napla", "naplb", "atomic", "sr", "asr",
    "positive_lookahead", "positive_lookbehind", "negative_lookahead",
    "negative_lookbehind", "non_atomic_positive_lookahead",
    "non_atomic_positive_lookbehind", "script_run", "atomic_script_run",
))
_ATOMIC_OPENERS = frozenset(("(?>", "(*atomic:", "(*asr:", "(*atomic_script_run:"))
_PACKAGE_DIR = _os.path.dirname(__file__)
# Group names PCRE2 takes on every release (10.44 raised the limit from 32 to 128 code units).
_PCRE2_NAME_LIMIT = 32

# Letters of PCRE2's own escapes that re refuses: where PCRE2 finds fault with one, its
# message stands (re's "bad escape" would blame the syntax quazel accepts).
_PCRE2_ESCAPES = frozenset("ceghkopxzEGHKNPQRVX")

# Kinds of the item before a quantifier.
_NOTHING, _ASSERTION, _ITEM, _REPEATED = range(4)


class TranslationError(Exception):
    """A pattern that cannot be translated; carries re-style msg and pos."""

    def __init__(self, msg: str, pos: int):
        super().__init__(msg, pos)
        self.msg = msg
        self.pos = pos
        # Source spans of the PCRE2-only syntax read before the error.
        self.extensions = ()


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


def _check_locale(pos: int) -> None:
    # re's LOCALE rules for bytes follow the C library's <ctype.h> at match time. In the C
    # and POSIX locales and in UTF-8 locales no byte above 127 is a letter or has a case,
    # which is exactly what PCRE2's built-in tables say; other locales cannot be followed.
    import locale
    name = locale.setlocale(locale.LC_CTYPE)
    codeset = name.partition(".")[2].partition("@")[0].lower().replace("-", "")
    if name not in ("C", "POSIX") and codeset != "utf8":
        raise TranslationError(
            "the LOCALE flag is supported only in the C, POSIX and UTF-8 locales "
            "(LC_CTYPE is %r)" % name, pos)


class _Scope:
    """What a group changes for its contents."""

    __slots__ = ("ignorecase", "ascii", "verbose", "caseless", "group", "lookbehind", "start",
                 "opener", "unshareable")

    def __init__(self, ignorecase, ascii, verbose, caseless, group=None,
                 lookbehind=_LOOKBEHIND_CHECK_FREE, start=0, opener=None, unshareable=0):
        self.ignorecase = ignorecase
        self.ascii = ascii
        self.verbose = verbose
        # Whether PCRE2 matches this scope caselessly (str scopes under ASCII fold by hand).
        self.caseless = caseless
        # The capturing group this scope closes, if any.
        self.group = group
        # For a lookbehind: the lookbehind limit to restore when it closes.
        self.lookbehind = lookbehind
        # Index of the output piece that opens the group.
        self.start = start
        # For a group that sets PCRE2 options ((?i:, (?s-m:, ...): its opening text.
        self.opener = opener
        # The translator's count of unshareable items when the group opened.
        self.unshareable = unshareable


class _Call(str):
    """The call of a shared group body, as a piece of the output: numbered once all of the
    pattern's groups are known (the bodies are defined after them)."""

    body: int
    form: str


class _Translator:
    def __init__(self, source: str, is_bytes: bool, flags: int, share_repeats: bool = False,
                 surrogates: bool = False):
        self.src = source
        # The surrogate twin: lone surrogates are spelled as their stand-ins.
        self.surrogates = surrogates
        # Set where the pattern treats surrogates and their stand-ins differently, so that a
        # subject with lone surrogates needs the twin.
        self.surrogate_sensitive = False
        self.n = len(source)
        self.is_bytes = is_bytes
        self.flags = flags
        # Output pieces, the source index each one comes from, and whether it is a copy of
        # the source from there (for mapping PCRE2's error offsets back).
        self.pieces: list[str] = []
        self.origins: list[int] = []
        self.copies: list[bool] = []
        self.i = 0
        self.groups = 0
        self.open_groups: set[int] = set()
        self.names: dict[str, int] = {}
        # Names of the groups compiled without one, and their numbers.
        self.added_names: dict[str, int] = {}
        # Set by PCRE2's (?J), which allows several groups of one name.
        self.duplicate_names = False
        # Groups numbered at or above this were opened inside the current lookbehind.
        self.lookbehind_limit = None
        self.condition_refs: list[tuple[int, int]] = []
        # False once PCRE2-only syntax ((?|...), (?n)) makes re's numbering unreliable.
        self.numbering_known = True
        self.at_start = True
        self.last = _NOTHING
        # (first piece, end piece) of the group that closed last, for possessive repeats.
        self.closed_group = (0, -1)
        self.scopes = [self.top_scope()]
        self.global_ascii = self.scopes[0].ascii
        # Source spans of PCRE2-only syntax passed through as it stands.
        self.extensions: list[tuple[int, int]] = []
        # Whether the output holds an atomic group (PCRE2's auto-possessification misreads
        # a repeated group inside one).
        self.atomic = False
        # Whether repeated groups are written once, in a trailing (?(DEFINE)...), and called
        # from each repeat; the bodies as (pieces, origins), and the groups closed so far
        # that may be shared (their contents capture, refer to or look behind nothing).
        self.share_repeats = share_repeats
        self.shared: list[tuple[list, list]] = []
        self.shared_texts: dict[str, int] = {}
        self.unshareable = 0
        self.closed_shareable = False

    def top_scope(self) -> _Scope:
        flags = self.flags
        ignorecase = bool(flags & FLAG_IGNORECASE)
        ascii = self.is_bytes or bool(flags & FLAG_ASCII)
        return _Scope(ignorecase, ascii, bool(flags & FLAG_VERBOSE),
                      ignorecase and (self.is_bytes or not ascii))

    def error(self, msg: str, pos: int) -> TranslationError:
        return TranslationError(msg, pos)

    def emit(self, text: str, origin: int, copy: bool = False) -> None:
        self.pieces.append(text)
        self.origins.append(origin)
        self.copies.append(copy)

    def passed_through(self, start: int, end: int) -> None:
        self.extensions.append((start, end))

    def item_started(self) -> None:
        # Global flags are allowed only before the first item of the first branch.
        if self.at_start:
            self.at_start = False
            self.global_ascii = self.scopes[0].ascii

    # -- main loop -------------------------------------------------------------------------

    def run(self) -> str:
        src = self.src
        n = self.n
        while self.i < n:
            c = src[self.i]
            scope = self.scopes[-1]
            if scope.verbose:
                if c in _RE_WHITESPACE:
                    self.i += 1
                    continue
                if c == "#":
                    end = self.comment_end(self.i + 1, "\n")
                    self.i = n if end < 0 else end + 1
                    continue
            if c == "\\":
                self.item_started()
                self.escape()
            elif c == "[":
                self.item_started()
                self.char_class()
                self.last = _ITEM
            elif c == "(":
                self.open_group()
            elif c == ")":
                self.close_group()
            elif c in _REPEAT:
                self.quantifier(c)
            elif c == "{":
                self.item_started()
                if not self.brace():
                    self.emit("\\{", self.i)
                    self.i += 1
                    self.last = _ITEM
            elif c == "|":
                self.item_started()
                self.emit("|", self.i, True)
                self.i += 1
                self.last = _NOTHING
            elif c in "^$":
                self.item_started()
                self.emit(c, self.i, True)
                self.i += 1
                self.last = _ASSERTION
            elif c == ".":
                self.item_started()
                self.emit(c, self.i, True)
                self.i += 1
                self.last = _ITEM
            else:
                self.item_started()
                self.literal_run()
        if len(self.scopes) > 1:
            # At the group left open, as re reports it.
            raise self.error("missing ), unterminated subpattern",
                             self.origins[self.scopes[-1].start])
        for group, pos in self.condition_refs:
            if group > self.groups:
                raise self.error("invalid group reference %d" % group, pos)
        if self.shared:
            self.define_shared()
        return "".join(self.pieces)

    def define_shared(self) -> None:
        """Appends the shared bodies as groups numbered after re's own and numbers the
        calls of them."""
        self.emit("(?(DEFINE)", self.n)
        for pieces, origins in self.shared:
            self.emit("(", origins[0])
            self.pieces.extend(pieces)
            self.origins.extend(origins)
            self.copies.extend(False for _ in pieces)
            self.emit(")", origins[-1])
        self.emit(")", self.n)
        for k, piece in enumerate(self.pieces):
            if type(piece) is _Call:
                self.pieces[k] = piece.form % (self.groups + 1 + piece.body)

    def comment_end(self, i: int, terminator: str) -> int:
        # re reads a comment token by token: a backslash and the character after it never
        # end the comment.
        src = self.src
        n = self.n
        while i < n:
            c = src[i]
            if c == terminator:
                return i
            i += 2 if c == "\\" else 1
        return -1

    def literal_run(self) -> None:
        start = self.i
        scope = self.scopes[-1]
        run = (_VERBOSE_LITERALS if scope.verbose else _LITERALS).match(self.src, start).group()
        if not run:
            run = self.src[start]
        self.i = start + len(run)
        self.last = _ITEM
        if self.is_bytes:
            special = None
        elif not scope.ignorecase:
            special = _SURROGATE.search(run)
        elif scope.caseless:
            special = _EXTRA_FOLD_OR_SURROGATE.search(run)
        else:
            special = _ASCII_LETTER_OR_SURROGATE.search(run)
        if special is None:
            self.emit(run, start, True)
            return
        for k, ch in enumerate(run):
            self.emit(self.spell_literal(ord(ch), scope), start + k)

    # -- literals --------------------------------------------------------------------------

    def spell_literal(self, cp: int, scope: _Scope) -> str:
        """PCRE2 text matching the code point cp alone, with re's case rules."""
        if not self.is_bytes:
            if 0xD800 <= cp <= 0xDFFF:
                self.surrogate_sensitive = True
                if self.surrogates:
                    return _spell_code_point(cp - 0xD800 + _STAND_IN_BASE)
                # A str subject handed to PCRE2 holds a lone surrogate only as its stand-in.
                return "(?!)"
            if cp >= _STAND_IN_BASE:
                self.surrogate_sensitive = True
                if self.surrogates:
                    return "(?!)"  # a subject with lone surrogates holds no stand-in itself
            if scope.ignorecase:
                if scope.caseless:
                    spelled = _EXTRA_FOLD_ALTERNATIVES.get(cp)
                    if spelled is not None:
                        return spelled
                members = self.fold_members(cp, scope)
                if members is not None:
                    return "[" + members + "]"
        return _spell_code_point(cp)

    def fold_members(self, cp: int, scope: _Scope):
        # Class members that spell out re's case-insensitive matches of cp, or None when
        # PCRE2's own handling of the scope is already exact.
        if scope.caseless:
            group = _EXTRA_FOLD_OF.get(chr(cp))
            if group is None:
                return None
            return "".join(_spell_code_point(ord(ch)) for ch in group)
        if 0x41 <= cp <= 0x5A or 0x61 <= cp <= 0x7A:
            return chr(cp) + chr(cp ^ 0x20)
        return None

    # -- quantifiers -----------------------------------------------------------------------

    def quantifier(self, c: str) -> None:
        start = self.i
        self.check_repeatable(start)
        self.i += 1
        self.repeat_suffix(c, start, True)

    def check_repeatable(self, pos: int) -> None:
        if self.last in (_NOTHING, _ASSERTION):
            raise self.error("nothing to repeat", pos)
        if self.last == _REPEATED:
            raise self.error("multiple repeat", pos)

    def repeat_suffix(self, text: str, start: int, copy: bool, copies: int = 1) -> None:
        """Emits the repeat text and a lazy '?' or possessive '+' that follows it directly
        (no verbose whitespace in between). copies: how many copies of the repeated item
        PCRE2 compiles."""
        suffix = ""
        if self.i < self.n and self.src[self.i] in "?+":
            suffix = self.src[self.i]
            self.i += 1
        first, end = self.closed_group
        if (copies > 1 and self.share_repeats and self.closed_shareable
                and end == len(self.pieces)):
            self.share_group(first, end)
            first, end = self.closed_group
        if suffix == "+" and end == len(self.pieces):
            # A possessive repeat of a group is spelled as an atomic group: PCRE2 10.42's JIT
            # keeps captures of a failed earlier attempt with (...)*+.
            self.atomic = True
            self.pieces.insert(first, "(?>")
            self.origins.insert(first, self.origins[first])
            self.copies.insert(first, False)
            self.emit(text, start, copy)
            self.emit(")", self.i - 1)
        else:
            self.emit(text + suffix, start, copy)
        self.last = _REPEATED

    def brace(self) -> bool:
        """Handles a '{' that starts an re repeat; returns False for a literal '{'."""
        src = self.src
        start = self.i
        j = start + 1
        k = j
        while k < self.n and src[k] in _DIGITS:
            k += 1
        low = src[j:k]
        if k < self.n and src[k] == ",":
            m = k + 1
            while m < self.n and src[m] in _DIGITS:
                m += 1
            high = src[k + 1:m]
            comma = True
        else:
            m = k
            high = low
            comma = False
        if m >= self.n or src[m] != "}" or (m == j):
            return False
        self.check_repeatable(start)
        if low and high and int(high) < int(low):
            raise self.error("min repeat greater than max repeat", j)
        text = "{%s%s%s}" % (int(low) if low else 0, "," if comma else "",
                             int(high) if comma and high else "")
        self.i = m + 1
        # PCRE2 writes out a bounded repeat as max(low, high) copies, an unbounded one as low.
        copies = max(int(low or 0), int(high)) if high else int(low or 0)
        self.repeat_suffix(text, start, text == src[start:m + 1], copies)
        return True

    def share_group(self, first: int, end: int) -> None:
        """Replaces the group in pieces[first:end] with a call of one shared copy of it.
        PCRE2 compiles a bounded repeat of a group as one copy of the group per repeat; a
        call costs a few bytes, and since PCRE2 10.30 a called group backtracks as the group
        itself would. The copy is compiled where no option group encloses it, so the option
        groups around the repeat enclose the copy as well."""
        openers = [scope.opener for scope in self.scopes if scope.opener is not None]
        pieces = openers + self.pieces[first:end] + [")"] * len(openers)
        origin = self.origins[first]
        origins = [origin] * len(openers) + self.origins[first:end] + [origin] * len(openers)
        call = _Call("(?:(?0))")
        call.body = len(self.shared)
        call.form = "(?:(?%d))"
        self.shared.append((pieces, origins))
        del self.pieces[first:end], self.origins[first:end], self.copies[first:end]
        self.emit(call, origin)
        self.closed_group = (first, first + 1)

    # -- escapes outside sets --------------------------------------------------------------

    def escape(self) -> None:
        src = self.src
        i = self.i
        if i + 1 >= self.n:
            raise self.error("bad escape (end of pattern)", i)
        c = src[i + 1]
        scope = self.scopes[-1]
        self.last = _ITEM
        if c in "AZbB":
            self.last = _ASSERTION
            self.i = i + 2
            if c == "A":
                text = "\\A"
            elif c == "Z":
                text = "\\z"
            else:
                text = self.boundary(c == "b", scope)
            self.emit(text, i, text == src[i:i + 2])
            return
        if c in "dDwWsS":
            self.i = i + 2
            key = (c, self.is_bytes, scope.ascii, self.global_ascii, _library().word_is_native)
            text = _CATEGORY_SPELLINGS.get(key)
            if text is None:
                text = self.spell_class(False, (), [self.category(c, scope)], scope)
                _CATEGORY_SPELLINGS[key] = text
            self.emit(text, i, text == src[i:i + 2])
            return
        cp = self.escaped_code_point(in_class=False)
        if cp is not None:
            self.emit(self.spell_literal(cp, scope), i)
            return
        if c in _DIGITS:
            self.group_reference(i)
            return
        if c == "Q":
            self.quoted(in_class=False)
            return
        if c == "C":
            raise self.error("\\C (one code unit) is not supported: it can split a character", i)
        if c == "N" and src.startswith("{", i + 2):
            # Bytes patterns: re has no \N{name}; PCRE2 would read "\N" and a literal "{".
            raise self.error("bad escape \\N", i)
        # A PCRE2-only escape (\h, \R, \K, \G, \z, \p{..}, \g{..}, ...): PCRE2's meaning.
        length = self.extension_length(i)
        if c in _PCRE2_ESCAPES:
            self.passed_through(i, i + length)
        text = src[i:i + length]
        if self.added_names and c in "kg" and length > 4 and text[3:-1] in self.added_names:
            # \k<name>, \g{name} (references) and \g<name> (a call) of a group without name.
            group = self.added_names[text[3:-1]]
            text = "\\g<%d>" % group if c == "g" and text[2] in "<'" else "\\g{%d}" % group
            self.emit(text, i)
        else:
            self.emit(text, i, True)
        self.i = i + length

    def boundary(self, at: bool, scope: _Scope) -> str:
        if self.is_bytes or (scope.ascii == self.global_ascii and
                             (scope.ascii or _library().word_is_native)):
            text = "\\b" if at else "\\B"
        else:
            if scope.ascii:
                word = _ASCII_WORD
            elif _library().word_is_native:
                word = "\\p{Xwd}"
            else:
                word = "[" + _UNICODE_WORD_ITEMS + "]"
            text = _boundaries(word)[0 if at else 1]
        text = text if at else _EMPTY_NOT_BOUNDARY + text
        if self.share_repeats and len(text) > 8 and self.lookbehind_limit is None:
            # A spelled boundary is some 200 bytes compiled; a call of one copy is 3.
            return self.shared_call(text)
        return text

    def shared_call(self, text: str) -> str:
        """A call of one shared copy of the zero-width text (the same text, the same copy)."""
        body = self.shared_texts.get(text)
        if body is None:
            body = self.shared_texts[text] = len(self.shared)
            self.shared.append(([text], [self.i]))
        call = _Call("(?0)")
        call.body = body
        call.form = "(?%d)"
        return call

    def category(self, c: str, scope: _Scope) -> _Set:
        """The set re means by \\c in this scope, in PCRE2's spelling."""
        if self.is_bytes or (scope.ascii and self.global_ascii):
            return _NATIVE_SETS[c]
        if scope.ascii:
            return _ASCII_SETS[c]
        if c in "sS":
            return _SPACE if c == "s" else _NOT_SPACE
        native = _library().word_is_native
        if self.global_ascii:
            # A (?u:...) scope of a pattern compiled without UCP.
            if c in "dD":
                return _Set("\\p{Nd}" if c == "d" else "\\P{Nd}")
            if native:
                return _Set("\\p{Xwd}" if c == "w" else "\\P{Xwd}")
        elif c in "dD" or native:
            return _NATIVE_SETS[c]
        return _EXACT_WORD if c == "w" else _EXACT_NOT_WORD

    def escaped_code_point(self, in_class: bool):
        """Consumes an escape that stands for one character and returns its code point, or
        returns None (consuming nothing) for other escapes. Raises for malformed ones."""
        src = self.src
        i = self.i
        c = src[i + 1]
        if c in _ESCAPES:
            self.i = i + 2
            return _ESCAPES[c]
        if c == "b" and in_class:
            self.i = i + 2
            return 8
        if c == "x":
            if i + 2 < self.n and src[i + 2] == "{":
                # PCRE2's \x{hhh} only when complete; else re's error for \x.
                j = i + 3
                while j < self.n and src[j] in _HEX:
                    j += 1
                if j > i + 3 and j < self.n and src[j] == "}":
                    return None
            return self.hex_escape(i, 2)
        if c in "uU" and not self.is_bytes:
            return self.hex_escape(i, 4 if c == "u" else 8)
        if c == "N" and not self.is_bytes:
            return self.named_escape(i)
        if c == "0" or (in_class and c in _OCTAL):
            j = i + 2
            while j < self.n and j < i + 4 and src[j] in _OCTAL:
                j += 1
            value = int(src[i + 1:j], 8)
            if value > 0o377:
                raise self.error("octal escape value %s outside of range 0-0o377"
                                 % src[i:j], i)
            self.i = j
            return value
        if c in _DIGITS and not in_class:
            # Three octal digits make an octal escape; otherwise a group reference.
            if (i + 3 < self.n and c in _OCTAL and src[i + 2] in _OCTAL
                    and src[i + 3] in _OCTAL):
                value = int(src[i + 1:i + 4], 8)
                if value > 0o377:
                    raise self.error("octal escape value %s outside of range 0-0o377"
                                     % src[i:i + 4], i)
                self.i = i + 4
                return value
            return None
        if c in _DIGITS:
            raise self.error("bad escape %s" % src[i:i + 2], i)
        if c not in _ASCII_LETTERS:
            self.i = i + 2
            return ord(c)
        return None

    def pcre2_character(self, i: int):
        """The code point of a PCRE2-only escape for one character at i (\\x{hh..},
        \\o{oo..}, \\e, \\cX), consuming it, or None. A class range needs its ends as code
        points: passed through as an item, the hyphen between two of them would be literal.
        A value PCRE2 refuses gives None, and PCRE2's own error follows."""
        src = self.src
        c = src[i + 1]
        if c == "e":
            self.i = i + 2
            return 0x1B
        if c == "c":
            if i + 2 < self.n and " " <= src[i + 2] <= "~":
                self.i = i + 3
                return ord(src[i + 2].upper()) ^ 0x40
            return None
        if c not in "xo" or i + 2 >= self.n or src[i + 2] != "{":
            return None
        digits = _HEX if c == "x" else _OCTAL
        j = i + 3
        while j < self.n and src[j] in digits:
            j += 1
        if j == i + 3 or j >= self.n or src[j] != "}":
            return None
        value = int(src[i + 3:j], 16 if c == "x" else 8)
        if value > (0xFF if self.is_bytes else 0x10FFFF) or 0xD800 <= value <= 0xDFFF:
            return None
        self.i = j + 1
        return value

    def hex_escape(self, i: int, width: int) -> int:
        src = self.src
        j = i + 2
        while j < self.n and j < i + 2 + width and src[j] in _HEX:
            j += 1
        if j - i - 2 != width:
            raise self.error("incomplete escape %s" % src[i:j], i)
        value = int(src[i + 2:j], 16)
        if value > 0x10FFFF:
            raise self.error("bad escape %s" % src[i:j], i)
        self.i = j
        return value

    def named_escape(self, i: int) -> int:
        src = self.src
        if i + 2 >= self.n or src[i + 2] != "{":
            raise self.error("missing {", i + 2)
        end = src.find("}", i + 3)
        if end < 0:
            raise self.error("missing }, unterminated name", i + 3)
        name = src[i + 3:end]
        if not name:
            raise self.error("missing character name", i + 3)
        try:
            value = ord(_unicodedata.lookup(name))
        except (KeyError, TypeError):
            # TypeError: a named sequence of several characters.
            raise self.error("undefined character name %r" % name, i) from None
        self.i = end + 1
        return value

    def extension_length(self, i: int) -> int:
        """Length of a PCRE2-only escape starting at the backslash at i."""
        src = self.src
        c = src[i + 1]
        j = i + 2
        if c in _BRACED_EXTENSIONS and j < self.n:
            opener = src[j]
            closer = {"{": "}", "<": ">", "'": "'"}.get(opener)
            if closer is not None and not (c in "pPxo" and opener != "{"):
                end = src.find(closer, j + 1)
                if end > 0:
                    return end + 1 - i
            if c == "g":
                k = j + 1 if opener in "+-" else j
                while k < self.n and src[k] in _DIGITS:
                    k += 1
                return k - i
            if c in "pP":
                return 3
        if c == "c" and j < self.n:
            return 3
        return 2

    def quoted(self, in_class: bool) -> list[str] | None:
        # PCRE2's \Q...\E: every character up to \E is a literal.
        src = self.src
        start = self.i + 2
        end = src.find("\\E", start)
        stop = self.n if end < 0 else end
        self.passed_through(self.i, stop + 2)
        scope = self.scopes[-1]
        members = []
        for k in range(start, stop):
            if in_class:
                members.append(src[k])
            else:
                self.emit(self.spell_literal(ord(src[k]), scope), k)
        self.i = stop if end < 0 else end + 2
        return members

    def group_reference(self, i: int) -> None:
        src = self.src
        j = i + 2
        if j < self.n and src[j] in _DIGITS:
            j += 1
        group = int(src[i + 1:j])
        self.check_group_reference(group, i, j)
        self.i = j
        self.emit(self.spell_reference("\\g{%d}" % group, i), i)

    def check_group_reference(self, group: int, pos: int, end: int) -> None:
        if not self.numbering_known:
            return
        if group > self.groups:
            raise self.error("invalid group reference %d" % group, pos + 1)
        if group in self.open_groups:
            raise self.error("cannot refer to an open group", pos)
        self.check_lookbehind_reference(group, end)

    def check_lookbehind_reference(self, group: int, pos: int) -> None:
        if self.lookbehind_limit is not None and self.numbering_known:
            if group in self.open_groups or group > self.groups:
                raise self.error("cannot refer to an open group", pos)
            if group >= self.lookbehind_limit:
                raise self.error("cannot refer to group defined in the same lookbehind "
                                 "subpattern", pos)

    def spell_reference(self, text: str, pos: int) -> str:
        scope = self.scopes[-1]
        if scope.ignorecase and not scope.caseless:
            # PCRE2 compares a caseless backreference with Unicode folding (é matches É),
            # re with ASCII folding only; there is no exact spelling.
            raise self.error("backreferences are not supported with IGNORECASE and ASCII in "
                             "a str pattern (PCRE2 would fold non-ASCII letters)", pos)
        self.unshareable += 1
        return text

    # -- character classes -----------------------------------------------------------------

    def char_class(self) -> None:
        src = self.src
        n = self.n
        start = self.i
        scope = self.scopes[-1]
        i = start + 1
        if i < n and src[i] == "[":
            self.warn("Possible nested set at position %d" % i)
        negate = i < n and src[i] == "^"
        if negate:
            i += 1
        # Literal ranges (re's case rules apply to them) and category or PCRE2-only items.
        ranges: list[tuple[int, int]] = []
        sets: list[_Set] = []
        count = 0
        while True:
            if i >= n:
                raise self.error("unterminated character set", start)
            c = src[i]
            if c == "]" and count:
                i += 1
                break
            item_start = i
            low = None
            if c == "\\":
                if i + 1 >= n:
                    raise self.error("bad escape (end of pattern)", i)
                e = src[i + 1]
                if e in "dDwWsS":
                    sets.append(self.category(e, scope))
                    i += 2
                    count += 1
                    if i + 1 < n and src[i] == "-" and src[i + 1] != "]":
                        raise self.error("bad character range %s-%s"
                                         % (src[item_start:i], src[i + 1]), item_start)
                    continue
                self.i = i
                low = self.escaped_code_point(in_class=True)
                if low is None:
                    low = self.pcre2_character(i)
                    if low is not None:
                        self.passed_through(i, self.i)
                if low is None:
                    if e == "Q":
                        self.i = i
                        quoted = self.quoted(in_class=True)
                        ranges.extend((ord(ch), ord(ch)) for ch in quoted)
                        count += len(quoted)
                        i = self.i
                        continue
                    if e in "ABZzGKRXCN":
                        raise self.error("bad escape %s" % src[i:i + 2], i)
                    # PCRE2-only class escapes (\h, \p{..}, \e, ...) keep PCRE2's meaning.
                    length = self.extension_length(i)
                    if e in _PCRE2_ESCAPES:
                        self.passed_through(i, i + length)
                    sets.append(_Set(src[i:i + length]))
                    i += length
                    count += 1
                    continue
                i = self.i
            else:
                if count and c in "-&~|" and i + 1 < n and src[i + 1] == c:
                    self.warn("Possible set %s at position %d" % (
                        {"-": "difference", "&": "intersection", "~": "symmetric difference",
                         "|": "union"}[c], i))
                low = ord(c)
                i += 1
            high = low
            if i + 1 < n and src[i] == "-" and src[i + 1] != "]":
                i += 1
                c2 = src[i]
                if c2 == "\\":
                    if i + 1 >= n:
                        raise self.error("bad escape (end of pattern)", i)
                    self.i = i
                    high = self.escaped_code_point(in_class=True)
                    if high is None:
                        high = self.pcre2_character(i)
                        if high is not None:
                            self.passed_through(i, self.i)
                    if high is None:
                        raise self.error("bad character range %s-%s"
                                         % (src[item_start:i - 1], src[i:i + 2]), item_start)
                    i = self.i
                else:
                    if c2 == "-":
                        self.warn("Possible set difference at position %d" % (i - 1))
                    high = ord(c2)
                    i += 1
                if high < low:
                    raise self.error("bad character range %s" % src[item_start:i], item_start)
            ranges.append((low, high))
            count += 1
        self.i = i
        if not self.is_bytes and ranges and _splits_surrogate_blocks(ranges):
            self.surrogate_sensitive = True
        library = _library()
        key = (src[start:i], self.is_bytes, scope.ascii, scope.ignorecase, scope.caseless,
               self.global_ascii, library.word_is_native, library.linear_classes,
               self.surrogates)
        text = _CLASS_SPELLINGS.get(key)
        if text is None:
            text = self.spell_class(negate, ranges, sets, scope)
            if len(_CLASS_SPELLINGS) >= 512:
                _CLASS_SPELLINGS.clear()
            _CLASS_SPELLINGS[key] = text
        self.emit(text, start)

    def spell_class(self, negate: bool, ranges, sets, scope: _Scope) -> str:
        """The smallest PCRE2 text for re's class: literal ranges merged, PCRE2's own items
        where they mean the same, a complement set only where no PCRE2 item spells it."""
        if ranges:
            ranges = _merge(ranges)
            if not self.is_bytes and any(a <= 0xDFFF and b >= 0xD800 or b >= _STAND_IN_BASE
                                         for a, b in ranges):
                # A str subject handed to PCRE2 holds a lone surrogate only as its stand-in;
                # the twin reads the stand-ins as the surrogates (no such subject holds a
                # stand-in itself).
                surrogates = _intersect(ranges, (_SURROGATE_BLOCKS[0],))
                ranges = _subtract(ranges, ((0xD800, 0xDFFF),))
                if self.surrogates:
                    shift = _STAND_IN_BASE - 0xD800
                    ranges = _merge(_subtract(ranges, (_SURROGATE_BLOCKS[1],)) +
                                    [(a + shift, b + shift) for a, b in surrogates])
        if any(s.mapless for s in sets) and not any(a <= 0xFF for a, _ in ranges) and all(
                s.mapless or _MAPLESS_ITEMS.fullmatch(s.text) for s in sets):
            # Nothing else in the class is spelled below U+0100: no map unless these sets
            # bring one.
            sets = [_Set(s.mapless, s.ranges, s.complement) if s.mapless else s for s in sets]
        complements = [s for s in sets if s.complement]
        items = "".join(s.text for s in sets if not s.complement)
        members = self.spell_members(ranges, scope) + items if ranges else items
        if not complements:
            if not members:
                # Only surrogates.
                return "[\\d\\D]" if negate else "(?!)"
            if negate:
                return "[^" + members + "]"
            if len(sets) == 1 and not ranges and _is_single_item(members):
                return members
            if (len(ranges) > _LARGE_CLASS and not scope.caseless and
                    _library().linear_classes):
                return self.split_class(ranges, sets, scope)
            return "[" + members + "]"
        # The class is A | ~T1 | ~T2 ...: its complement is (T1 & T2 ...) - A.
        if all(s.ranges is not None for s in sets):
            outside = complements[0].ranges
            for s in complements[1:]:
                outside = _intersect(outside, s.ranges)
            inside = list(ranges)
            if scope.ignorecase and not scope.caseless:
                inside.extend(r for a, b in ranges for r in _ascii_other_case(a, b))
            for s in sets:
                if not s.complement:
                    inside.extend(s.ranges)
            outside_text = _spell_outside(outside, _merge(inside), complements)
            if negate:
                return "[" + outside_text + "]" if outside_text else "(?!)"
            return "[^" + outside_text + "]" if outside_text else "[\\d\\D]"
        if negate:
            text = "(?:"
            if members:
                text += "(?![" + members + "])"
            for s in complements[:-1]:
                text += "(?=[" + s.text + "])"
            return text + "[" + complements[-1].text + "])"
        alternatives = ["[" + members + "]"] if members else []
        alternatives.extend("[^" + s.text + "]" for s in complements)
        if len(alternatives) == 1:
            return alternatives[0]
        return "(?:" + "|".join(alternatives) + ")"

    def split_class(self, ranges, sets, scope: _Scope) -> str:
        """A class of many ranges as a search tree of small classes: PCRE2 before 10.45
        tries the items of a class above U+00FF one by one, so 400 ranges of identifier
        letters cost 70 times what re's lookup does. Each branch holds a part of the class,
        chosen by a lookahead on the code point, so the union is the class."""
        low = [(a, min(b, 0xFF)) for a, b in ranges if a <= 0xFF]
        high = [(max(a, 0x100), b) for a, b in ranges if b > 0xFF]

        def tree(part):
            if len(part) <= _LARGE_CLASS:
                return "[" + self.spell_members(part, scope) + "]"
            middle = len(part) // 2
            return "(?:(?=[\\x{0}-\\x{%x}])%s|%s)" % (part[middle][0] - 1, tree(part[:middle]),
                                                  tree(part[middle:]))
        first = self.spell_members(low, scope) + "".join(s.text for s in sets)
        if not first:
            return tree(high)
        return "(?:[" + first + "]|" + tree(high) + ")"

    def spell_members(self, ranges, scope: _Scope) -> str:
        """Class members for merged literal ranges, with re's case rules."""
        text = "".join(_spell_code_point(a) if a == b else
                       _spell_code_point(a) + "-" + _spell_code_point(b) if b > a + 1 else
                       _spell_code_point(a) + _spell_code_point(b) for a, b in ranges)
        if scope.ignorecase and not self.is_bytes:
            if scope.caseless:
                for group in _RE_EXTRA_FOLDS:
                    if any(a <= ord(ch) <= b for ch in group for a, b in ranges):
                        text += "".join(_spell_code_point(ord(ch)) for ch in group)
            else:
                for a, b in ranges:
                    for c, d in _ascii_other_case(a, b):
                        text += chr(c) if c == d else "%s-%s" % (chr(c), chr(d))
        return text

    # -- groups ----------------------------------------------------------------------------

    def open_group(self) -> None:
        src = self.src
        start = self.i
        if not src.startswith("(?", start):
            if src.startswith("(*", start):
                self.item_started()
                self.verb(start)
                return
            self.item_started()
            self.open_capture(start, "(", start + 1)
            return
        j = start + 2
        if j >= self.n:
            raise self.error("unexpected end of pattern", j)
        c = src[j]
        if c == "#":
            end = self.comment_end(j + 1, ")")
            if end < 0:
                raise self.error("missing ), unterminated comment", start)
            self.i = end + 1
            return
        if c in "+-" and j + 1 < self.n and src[j + 1] in _DIGITS:
            self.item_started()
            self.extension_group(start)
            return
        if c in _INLINE_FLAGS or c in "-^JUn":
            if c not in "^JUn" and self.inline_flags(start):
                return
            self.item_started()
            self.extension_flags(start)
            return
        self.item_started()
        if c == "P":
            k = j + 1
            if k < self.n and src[k] == "<":
                name, end = self.group_name(k + 1, ">")
                self.open_capture(start, src[start:end + 1], end + 1, name)
                return
            if k < self.n and src[k] == "=":
                name, end = self.group_name(k + 1, ")")
                group = self.names.get(name)
                if group is None:
                    raise self.error("unknown group name %r" % name, k + 1)
                if group in self.open_groups:
                    raise self.error("cannot refer to an open group", k + 1)
                self.check_lookbehind_reference(group, end)
                text = "\\g{%d}" % group if name in self.added_names else src[start:end + 1]
                self.emit(self.spell_reference(text, start), start)
                self.i = end + 1
                self.last = _ITEM
                return
            if k < self.n and src[k] == ">":
                self.extension_group(start)
                return
            raise self.error("unknown extension ?P" + src[k:k + 1], start + 1)
        if c in ":>":
            self.push(start, src[start:j + 1], j + 1)
            return
        if c in "=!":
            self.push(start, src[start:j + 1], j + 1)
            return
        if c == "<":
            k = j + 1
            if k < self.n and src[k] in "=!":
                saved = self.lookbehind_limit
                if saved is None:
                    self.lookbehind_limit = self.groups + 1
                self.push(start, src[start:k + 1], k + 1, lookbehind=saved)
                return
            if k < self.n and (src[k].isalpha() or src[k] == "_"):
                # PCRE2's (?<name>...)
                end = src.find(">", k)
                if end > 0:
                    self.passed_through(start, end + 1)
                    self.open_capture(start, src[start:end + 1], end + 1, src[k:end])
                    return
            raise self.error("unknown extension ?<" + src[k:k + 1], start + 1)
        if c == "'":
            end = src.find("'", j + 1)
            if end > 0:
                self.passed_through(start, end + 1)
                self.open_capture(start, src[start:end + 1], end + 1, src[j + 1:end])
                return
        if c == "(":
            self.conditional(start)
            return
        if c == "|":
            # PCRE2's branch reset renumbers groups.
            self.numbering_known = False
            self.passed_through(start, j + 1)
            self.push(start, "(?|", j + 1)
            return
        if c in "R&0123456789+-C":
            self.extension_group(start)
            return
        raise self.error("unknown extension ?" + c, start + 1)

    def push(self, start: int, text: str, end: int, group=None,
             lookbehind=_LOOKBEHIND_CHECK_FREE) -> None:
        parent = self.scopes[-1]
        if text in _ATOMIC_OPENERS:
            self.atomic = True
        self.scopes.append(_Scope(parent.ignorecase, parent.ascii, parent.verbose,
                                  parent.caseless, group, lookbehind, len(self.pieces),
                                  unshareable=self.unshareable))
        if group is not None or lookbehind is not _LOOKBEHIND_CHECK_FREE or text[:3] == "(?(":
            # A capture, a lookbehind or a condition on a group: a shared copy would be
            # another group, or be compiled out of its context.
            self.unshareable += 1
        self.emit(text, start, text == self.src[start:end])
        self.i = end
        self.last = _NOTHING

    def open_capture(self, start: int, text: str, end: int, name=None) -> None:
        self.groups += 1
        group = self.groups
        if name is not None:
            if name in self.names and not self.duplicate_names:
                raise self.error("redefinition of group name %r as group %d; was group %d"
                                 % (name, group, self.names[name]), start + 4)
            self.names.setdefault(name, group)
            if (not (name.isascii() and len(name) <= _PCRE2_NAME_LIMIT) and name.isidentifier()
                    and self.numbering_known and not self.duplicate_names):
                # Longer than PCRE2 10.42 allows, or not in PCRE2's name syntax: compiled as
                # a plain group, the name kept beside it (the numbers are known here).
                text = "("
                self.added_names[name] = group
        self.open_groups.add(group)
        self.push(start, text, end, group)

    def group_name(self, start: int, terminator: str) -> tuple[str, int]:
        end = self.src.find(terminator, start)
        if end < 0:
            raise self.error("missing %s, unterminated name" % terminator, start)
        name = self.src[start:end]
        if not name:
            raise self.error("missing group name", start)
        if not name.isidentifier() or (self.is_bytes and not name.isascii()):
            raise self.error("bad character in group name %r" % name, start)
        return name, end

    def close_group(self) -> None:
        if len(self.scopes) == 1:
            raise self.error("unbalanced parenthesis", self.i)
        scope = self.scopes.pop()
        if scope.group is not None:
            self.open_groups.discard(scope.group)
        if scope.lookbehind is not _LOOKBEHIND_CHECK_FREE:
            self.lookbehind_limit = scope.lookbehind
        self.emit(")", self.i, True)
        self.i += 1
        self.last = _ITEM
        self.closed_group = (scope.start, len(self.pieces))
        self.closed_shareable = (scope.unshareable == self.unshareable and
                                 self.lookbehind_limit is None)

    def inline_flags(self, start: int) -> bool:
        """Handles (?flags) and (?flags-flags:...); returns False for PCRE2-only letters."""
        src = self.src
        j = start + 2
        on = ""
        while j < self.n and src[j] in _INLINE_FLAGS:
            on += src[j]
            j += 1
        off = ""
        if j < self.n and src[j] == "-":
            j += 1
            while j < self.n and src[j] in _INLINE_FLAGS:
                off += src[j]
                j += 1
            if not off and j < self.n and src[j] in ":)":
                raise self.error("missing flag", j)
        if j >= self.n or src[j] not in ":)" or (src[j] == ")" and src[j - 1] == "-"):
            if j < self.n and src[j] in "JUn^":
                return False
            if j >= self.n:
                raise self.error("missing -, : or )", j)
            raise self.error("unknown flag" if src[j].isalpha() else "missing -, : or )", j)
        for letter in on + off:
            if letter == "L" and not self.is_bytes:
                raise self.error("bad inline flags: cannot use 'L' flag with a str pattern",
                                 start + 2)
            if letter == "u" and self.is_bytes:
                raise self.error("bad inline flags: cannot use 'u' flag with a bytes pattern",
                                 start + 2)
        add = 0
        for letter in on:
            add |= _INLINE_FLAGS[letter]
        if bin(add & _TYPE_FLAGS).count("1") > 1:
            raise self.error("bad inline flags: flags 'a', 'u' and 'L' are incompatible",
                             start + 2)
        remove = 0
        for letter in off:
            remove |= _INLINE_FLAGS[letter]
        if src[j] == ")":
            if off:
                raise self.error("missing :", j)
            if not self.at_start or len(self.scopes) > 1:
                raise self.error("global flags not at the start of the expression", start)
            self.global_flags(add, start)
            self.i = j + 1
            return True
        if remove & _TYPE_FLAGS:
            raise self.error("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", j)
        if add & remove:
            raise self.error("bad inline flags: flag turned on and off", j)
        if add & FLAG_LOCALE:
            _check_locale(start)
        self.item_started()
        parent = self.scopes[-1]
        ignorecase = parent.ignorecase
        if add & FLAG_IGNORECASE:
            ignorecase = True
        if remove & FLAG_IGNORECASE:
            ignorecase = False
        ascii = parent.ascii
        if add & (FLAG_ASCII | FLAG_LOCALE):
            ascii = True
        if add & FLAG_UNICODE:
            ascii = False
        verbose = parent.verbose
        if add & FLAG_VERBOSE:
            verbose = True
        if remove & FLAG_VERBOSE:
            verbose = False
        caseless = ignorecase and (self.is_bytes or not ascii)
        letters_on = "".join(ch for ch in on if ch in "ms")
        letters_off = "".join(ch for ch in off if ch in "ms")
        if caseless != parent.caseless:
            if caseless:
                letters_on += "i"
            else:
                letters_off += "i"
        text = "(?" + letters_on + ("-" + letters_off if letters_off else "") + ":"
        self.scopes.append(_Scope(ignorecase, ascii, verbose, caseless, start=len(self.pieces),
                                  opener=text if text != "(?:" else None,
                                  unshareable=self.unshareable))
        self.emit(text, start, text == src[start:j + 1])
        self.i = j + 1
        self.last = _NOTHING
        return True

    def extension_flags(self, start: int) -> None:
        # PCRE2-only option letters ((?J), (?U), (?n), (?^)): PCRE2's meaning.
        src = self.src
        j = start + 2
        while j < self.n and (src[j].isalpha() or src[j] in "-^"):
            j += 1
        if j >= self.n or src[j] not in ":)":
            raise self.error("missing -, : or )", j)
        letters = src[start + 2:j]
        self.passed_through(start, j + 1)
        if "n" in letters:
            # No automatic capture: PCRE2 numbers the groups differently from re.
            self.numbering_known = False
        if "J" in letters:
            self.duplicate_names = True
        if src[j] == ":":
            self.push(start, src[start:j + 1], j + 1)
            return
        self.emit(src[start:j + 1], start, True)
        self.i = j + 1

    def global_flags(self, add: int, pos: int) -> None:
        if add & FLAG_LOCALE:
            _check_locale(pos)
        # A clash with the given flags is reported after the whole pattern is read, as re
        # does.
        self.flags |= add
        self.scopes[0] = self.top_scope()

    def conditional(self, start: int) -> None:
        src = self.src
        j = start + 3
        # re reads a condition up to ")" and takes a group number or a defined name only;
        # PCRE2's relative, recursion, DEFINE and assertion conditions are refused as re
        # refuses them.
        end = src.find(")", j)
        if end < 0:
            raise self.error("missing ), unterminated name", j)
        name = src[j:end]
        if not name:
            raise self.error("missing group name", j)
        if name.isdecimal() and name.isascii():
            group = int(name)
            if not group:
                raise self.error("bad group number", j)
            if self.numbering_known:
                self.condition_refs.append((group, j))
            if self.lookbehind_limit is not None:
                self.check_lookbehind_reference(group, end + 1)
            text = "(?(%d)" % group
        elif name.isidentifier() and not (self.is_bytes and not name.isascii()):
            group = self.names.get(name)
            if group is None:
                raise self.error("unknown group name %r" % name, j)
            if self.lookbehind_limit is not None:
                self.check_lookbehind_reference(group, end + 1)
            text = "(?(%d)" % group if name in self.added_names else "(?(<%s>)" % name
        else:
            raise self.error("bad character in group name %r" % name, j)
        self.push(start, text, end + 1)

    def extension_group(self, start: int) -> None:
        # PCRE2-only groups without contents: recursion, subroutine calls, callouts.
        src = self.src
        j = start + 2
        if src.startswith("C", j) and j + 1 < self.n and src[j + 1] in "`'\"^%#${":
            delimiter = src[j + 1]
            closer = "}" if delimiter == "{" else delimiter
            k = j + 2
            while True:
                k = src.find(closer, k)
                if k < 0:
                    raise self.error("missing terminating delimiter for callout", j)
                if src.startswith(closer * 2, k) and closer != "}":
                    k += 2
                    continue
                break
            end = src.find(")", k)
        else:
            end = src.find(")", j)
        if end < 0:
            raise self.error("missing ), unterminated subpattern", start)
        self.passed_through(start, end + 1)
        text = src[start:end + 1]
        name = text[3:-1] if text[2] == "&" else text[4:-1]
        if self.added_names and text[2] in "&P" and name in self.added_names:
            # (?&name) and (?P>name): a call of a group without name.
            self.emit("(?%d)" % self.added_names[name], start)
        else:
            self.emit(text, start, True)
        self.i = end + 1
        self.last = _ITEM

    def verb(self, start: int) -> None:
        # PCRE2's (*VERB), (*VERB:name) and (*alpha_assertion:...).
        src = self.src
        j = start + 2
        k = j
        while k < self.n and (src[k].isalnum() or src[k] == "_"):
            k += 1
        word = src[j:k]
        if k < self.n and src[k] == ":" and word in _ALPHA_ASSERTIONS:
            self.passed_through(start, k + 1)
            self.push(start, src[start:k + 1], k + 1)
            return
        if not word and (k >= self.n or src[k] != ":"):
            raise self.error("nothing to repeat", j - 1)
        end = src.find(")", k)
        if end < 0:
            raise self.error("missing ), unterminated subpattern", start)
        self.passed_through(start, end + 1)
        self.emit(src[start:end + 1], start, True)
        self.i = end + 1
        self.last = _ITEM

    # -- warnings --------------------------------------------------------------------------

    @staticmethod
    def warn(message: str) -> None:
        # re's FutureWarning for syntax that may change meaning in the future.
        _warnings.warn(message, FutureWarning, skip_file_prefixes=(_PACKAGE_DIR,))

    # -- error positions -------------------------------------------------------------------

    def source_position(self, byte_offset: int) -> int:
        """Maps a byte offset in the translated pattern to an index in the source."""
        offset = 0
        for text, origin, copy in zip(self.pieces, self.origins, self.copies):
            size = len(text) if self.is_bytes else len(text.encode("utf-8", "surrogatepass"))
            if byte_offset < offset + size:
                if not copy:
                    return origin
                inside = byte_offset - offset
                if not self.is_bytes:
                    inside = len(text.encode("utf-8", "surrogatepass")[:inside]
                                 .decode("utf-8", "ignore"))
                return origin + inside
            offset += size
        return self.n


def _spell_code_point(cp: int) -> str:
    if cp < 0x80:
        ch = chr(cp)
        if ch.isalnum():
            return ch
        if 0x20 < cp < 0x7F:
            return "\\" + ch
        return "\\x{%x}" % cp
    return chr(cp)


def _is_single_item(text: str) -> bool:
    # One escape that means the same outside a class: \d, \h, \p{..}, \x{..}, ...
    if text[:1] != "\\" or len(text) < 2:
        return False
    return len(text) == 2 or (text[2] == "{" and text.index("}") == len(text) - 1)


def _ascii_other_case(low: int, high: int):
    """Ranges of the other case of the ASCII letters in [low, high]."""
    for first, last in ((0x41, 0x5A), (0x61, 0x7A)):
        a = max(low, first)
        b = min(high, last)
        if a <= b:
            yield (a ^ 0x20, b ^ 0x20)


def _spell_outside(outside, inside, complements) -> str:
    """Class members for the code points of outside that are not in inside."""
    rest = _subtract(outside, inside)
    if len(complements) == 1 and len(rest) == len(outside) and rest == list(outside):
        return complements[0].text
    if all(s.ranges is _SPACE_RANGES for s in complements) and not _intersect(inside, _Z_RANGES):
        return "\\p{Z}" + _spell_ranges(_subtract(_CONTROL_SPACE_RANGES, inside))
    return _spell_ranges(rest)


class _Library:
    """What the linked PCRE2 means by the constructs the translation can leave to it."""

    __slots__ = ("newline_prefix", "word_is_native", "linear_classes")

    def __init__(self):
        import quazel_ext_c as ext
        # re's newline is "\n" only; a PCRE2 built with another default gets (*LF).
        dot = ext.compile(".", PCRE2_UTF)
        lf = all(dot.search(ch) is not None for ch in "\r\x85\u2028\x00") and \
            dot.search("\n") is None
        self.newline_prefix = "" if lf else "(*LF)"
        # Since PCRE2 10.43 \w under UCP also takes Mn and Pc (U+0301, U+203F); re's does not.
        word = ext.compile("\\w", PCRE2_UTF | PCRE2_UCP)
        self.word_is_native = word.search("\u0301\u203f") is None
        # PCRE2 10.45 rewrote class matching; before it, items above U+00FF are tried in turn.
        major, minor = ext.get_library_version().split()[0].split(".")[:2]
        self.linear_classes = (int(major), int(minor)) < (10, 45)


_library_traits = None


def _library() -> _Library:
    global _library_traits
    if _library_traits is None:
        _library_traits = _Library()
    return _library_traits


class Translation:
    """A translated pattern: what to compile, and how to read PCRE2's error offsets."""

    __slots__ = ("pattern", "options", "flags", "group_names", "hidden_groups",
                 "surrogate_sensitive", "_translator", "_prefix")

    def __init__(self, pattern, options, flags, translator, prefix, surrogate_sensitive=False):
        self.pattern = pattern
        self.options = options
        self.flags = flags
        # A str subject with lone surrogates needs the pattern's surrogate twin.
        self.surrogate_sensitive = (translator.surrogate_sensitive if translator is not None
                                    else surrogate_sensitive)
        # When some groups are compiled without their name: every name -> number, else None.
        self.group_names = (dict(translator.names) if translator is not None and
                            translator.added_names else None)
        # The groups PCRE2 counts after re's own: shared bodies of repeats, which the Pattern
        # hides. 0 also where they could not be hidden safely (see translate).
        self.hidden_groups = 0
        self._translator = translator
        self._prefix = prefix

    @property
    def quick(self) -> bool:
        """Whether this is a quick translation, without a map of its pieces."""
        return self._translator is None

    def source_position(self, byte_offset: int) -> int:
        return self._translator.source_position(max(0, byte_offset - len(self._prefix)))

    @property
    def extensions(self):
        """Source spans of the PCRE2-only syntax passed through."""
        return self._translator.extensions


# -- the quick translation ------------------------------------------------------------------
#
# Most patterns consist only of tokens that PCRE2 reads exactly as re does, or that have one
# fixed spelling wherever they stand (\s, \Z, ...). One match of a grammar of those tokens
# decides, and a substitution of the few spelled tokens gives the translation; every other
# pattern (and every error) takes the full reading above, which gives the same text.

_QUICK_FLAGS = FLAG_IGNORECASE | FLAG_MULTILINE | FLAG_DOTALL | FLAG_UNICODE | FLAG_ASCII
_LEADING_FLAGS = _re.compile(r"\(\?([imsau]+)\)")
_QUICK_TOKEN = _re.compile(r"\[\^?(?:\\.|[^\\\]])*\]|\\.|\{,")
_ESCAPE = _re.compile(r"\\.")
_FOLDS = "".join(_EXTRA_FOLD_OF)
# What the quick translation spells: escapes, "{,", and in caseless str patterns the letters
# of re's extra case equivalences.
_SPELLED = _re.compile(r"\\|\{,")
_SPELLED_CASELESS = _re.compile(r"\\|\{,|[%s]" % _FOLDS)
_QUICK_TOKEN_CASELESS = _re.compile(_QUICK_TOKEN.pattern + "|[%s]" % _FOLDS)
# (pattern type, flags) -> what _quick_kind gives; emptied when the library's traits change.
_quick_kinds: dict = {}


def _quick_grammar(is_bytes: bool, ignorecase: bool, unicode: bool):
    """(grammar, spellings outside classes, spellings inside classes, what needs spelling)
    for a kind of pattern."""
    native_word = _library().word_is_native
    if is_bytes:
        literal = r"[^\\\[\](){*+?^$|.]"
        class_literal = r"[^\\\[\]]"
    else:
        literal = r"[^\\\[\](){*+?^$|.\ud800-\udfff]"
        # Under IGNORECASE a range may hold a letter of re's extra case equivalences.
        class_literal = r"[^\\\[\]\ud800-\udfff%s]" % ("\\-" if ignorecase else "")
    outside = {"\\Z": "\\z", "\\B": _EMPTY_NOT_BOUNDARY + "\\B", "{,": "{0,"}
    inside = {}
    trigger = _SPELLED
    if ignorecase and not is_bytes:
        # re's extra case equivalences: alternations outside classes, members inside.
        outside.update((ch, _EXTRA_FOLD_ALTERNATIVES[ord(ch)]) for ch in _EXTRA_FOLD_OF)
        trigger = _SPELLED_CASELESS
    type_escapes = "dDwWsS"
    class_types = "dDwWsS"
    if unicode:
        outside["\\s"] = "[" + _PROPERTY_SPACE + "]"
        outside["\\S"] = "[^" + _PROPERTY_SPACE + "]"
        inside["\\s"] = _UNICODE_SPACE
        class_types = "dDwWs"
        if not native_word:
            outside["\\w"] = "[" + _UNICODE_WORD_ITEMS + "]"
            outside["\\W"] = "[^" + _UNICODE_WORD_ITEMS + "]"
            word = "[" + _UNICODE_WORD_ITEMS + "]"
            outside["\\b"] = _boundaries(word)[0]
            outside["\\B"] = _EMPTY_NOT_BOUNDARY + _boundaries(word)[1]
            inside["\\w"] = _UNICODE_WORD_ITEMS
            class_types = "dDws"
    punctuation = r"[!-/:-@\[-`{-~ ]"
    class_range = "" if ignorecase else "(?:-%s)?" % class_literal
    class_item = (r"(?:%s%s|\\%s|\\[ntrfa]|(?<!-)\\[%s](?!-[^\]]))"
                  % (class_literal, class_range, punctuation, class_types))
    # Short classes only (long ones get their runs merged), without re's FutureWarnings.
    atom = (r"(?:%s|\.|\\%s|\\[ntrfa%s]|"
            r"\[\^?(?!\])(?!(?:\\.|[^\\\]])*?(?:--|&&|~~|\|\|))%s{1,16}\])"
            % (literal, punctuation, type_escapes, class_item))
    quantifier = r"(?:[*+?]|\{[0-9]+(?:,[0-9]*)?\}|\{,[0-9]+\})\??"
    # Scoped s and m mean the same in PCRE2 (re refuses a letter turned on and off).
    opener = (r"\((?:\?(?::|=|!|<=|<!|P<[A-Za-z_][A-Za-z0-9_]{0,31}>|"
              r"(?:s|m|ms|sm|-s|-m|-ms|-sm|s-m|m-s):))?")
    grammar = _re.compile(r"(?:(?:%s|\))(?:%s)?|\^|\$|\||\\[AbBZ]|%s)*"
                          % (atom, quantifier, opener))
    return grammar, outside, inside, trigger


def _quick_kind(is_bytes: bool, flags: int):
    """(grammar, outside, inside, trigger, options, flags of the result) for the pattern
    type and its global flags, or None where the quick translation does not apply."""
    if flags & FLAG_UNICODE and (is_bytes or flags & FLAG_ASCII):
        # re's ValueError or error, from the full reading.
        return None
    ascii = is_bytes or bool(flags & FLAG_ASCII)
    ignorecase = bool(flags & FLAG_IGNORECASE)
    if ignorecase and ascii and not is_bytes:
        return None
    options = PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C
    if ignorecase:
        options |= PCRE2_CASELESS
    if flags & FLAG_MULTILINE:
        options |= PCRE2_MULTILINE
    if flags & FLAG_DOTALL:
        options |= PCRE2_DOTALL
    if not is_bytes:
        options |= PCRE2_UTF
        if not ascii:
            flags |= FLAG_UNICODE
            options |= PCRE2_UCP
    return _quick_grammar(is_bytes, ignorecase, not ascii) + (options, flags)


def _quick_spelling(source: str, outside, inside, caseless: bool) -> str:
    def spell(match):
        token = match.group()
        if token[0] != "[":
            return outside.get(token, token)
        if "\\" in token:
            token = _ESCAPE.sub(lambda m: inside.get(m.group(), m.group()), token)
        if caseless:
            extra = "".join(group for group in _RE_EXTRA_FOLDS
                            if any(ch in token for ch in group))
            if extra:
                token = token[:-1] + extra + "]"
        return token
    return (_QUICK_TOKEN_CASELESS if caseless else _QUICK_TOKEN).sub(spell, source)


def _quick_translation(pattern, flags: int):
    """The translation of a pattern of the quick grammar, or None."""
    if flags & ~_QUICK_FLAGS:
        return None
    kind = type(pattern)
    if kind is str:
        source = pattern
    elif kind is bytes:
        source = pattern.decode("latin-1")
    else:
        return None
    body = source
    if source[:2] == "(?":
        leading = _LEADING_FLAGS.match(source)
        if leading is not None:
            for letter in leading.group(1):
                flags |= _INLINE_FLAGS[letter]
            body = source[leading.end():]
    key = (kind, flags)
    try:
        grammar, outside, inside, trigger, options, flags = _quick_kinds[key]
    except KeyError:
        found = _quick_kind(kind is bytes, flags)
        if found is None:
            return None
        _quick_kinds[key] = found
        grammar, outside, inside, trigger, options, flags = found
    except TypeError:
        return None
    if grammar.fullmatch(body) is None:
        return None
    # The grammar has no surrogates; a stand-in, or a range that may end past the surrogates,
    # may tell the two apart.
    sensitive = (kind is str and not body.isascii() and
                 _QUICK_SURROGATE_SENSITIVE.search(body) is not None)
    if trigger.search(body) is not None:
        body = _quick_spelling(body, outside, inside, trigger is _SPELLED_CASELESS)
    prefix = _library_traits.newline_prefix
    if prefix:
        body = prefix + body
    return Translation(body.encode("latin-1") if kind is bytes else body, options, flags,
                       None, prefix, sensitive)


_QUICK_SURROGATE_SENSITIVE = _re.compile("[\U0010f800-\U0010ffff]|-[\ud800-\U0010ffff]")

# False makes every pattern take the full reading (for comparing the two in tests).
_quick = True


def translate(pattern, flags: int, quick: bool = True, share_repeats: bool = False,
              surrogates: bool = False) -> Translation:
    """Translates a str or bytes re pattern.

    The result's flags are the flags re would report for the pattern (inline global flags
    included, UNICODE added for str patterns without ASCII). quick=False skips the quick
    translation (whose text PCRE2's error offsets cannot be mapped back from).
    share_repeats=True writes each repeated group that PCRE2 would copy once, called from
    its repeats (for patterns too large for PCRE2 otherwise; slower to match); the result's
    hidden_groups counts the groups that adds. surrogates=True gives the surrogate twin of a
    str pattern: lone surrogates spelled as their stand-ins.
    """
    if quick and _quick and not share_repeats and not surrogates:
        translation = _quick_translation(pattern, flags)
        if translation is not None:
            return translation
    is_bytes = isinstance(pattern, (bytes, bytearray, memoryview))
    if is_bytes:
        source = bytes(pattern).decode("latin-1")
    else:
        source = pattern
    if is_bytes and flags & FLAG_LOCALE:
        _check_locale(0)
    translator = _Translator(source, is_bytes, flags, share_repeats, surrogates)
    prefix = _library().newline_prefix
    try:
        text = prefix + translator.run()
    except TranslationError as exc:
        exc.extensions = translator.extensions
        raise
    flags = translator.flags
    # After the whole pattern, as in re: a syntax error is reported first.
    _check_flag_combination(flags, is_bytes)
    if not is_bytes and not flags & FLAG_ASCII:
        flags |= FLAG_UNICODE
    options = PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C
    if translator.scopes[0].caseless:
        options |= PCRE2_CASELESS
    if translator.atomic:
        # PCRE2 (10.42 to 10.47 at least) makes a* possessive in a*(?>(x)*)[^b], as if the
        # atomic group could not match empty; without auto-possessification it is right.
        options |= PCRE2_NO_AUTO_POSSESS
    if flags & FLAG_MULTILINE:
        options |= PCRE2_MULTILINE
    if flags & FLAG_DOTALL:
        options |= PCRE2_DOTALL
    if is_bytes:
        translated = text.encode("latin-1")
    else:
        options |= PCRE2_UTF
        if flags & FLAG_UNICODE:
            options |= PCRE2_UCP
        translated = text
    translation = Translation(translated, options, flags, translator, prefix)
    if translator.numbering_known and not translator.extensions:
        # PCRE2-only syntax could refer to a group by a number past re's own.
        translation.hidden_groups = len(translator.shared)
    return translation
