"""quazel: fast, exact regular expressions on PCRE2, with the interface of the re module.

``import quazel as re`` works for the patterns PCRE2 and re agree on; syntax PCRE2 cannot
express exactly raises ``quazel.error`` instead of matching something else. The README lists
the known differences.
"""

import sys as _sys

import quazel_ext_c as _ext
from quazel_ext_c import (
    Match,
    QuazelError,
    PCRE2_VERSION,
    __version__,
    get_library_version,
    get_match_limits,
    get_time_budget,
    set_match_limits,
    set_time_budget,
)

from . import errors

# re's names in re's order, then quazel's own.
__all__ = [
    "match", "fullmatch", "search", "sub", "subn", "split", "findall", "finditer",
    "compile", "purge", "escape", "error", "Pattern", "Match", "A", "I", "L", "M", "S",
    "X", "U", "ASCII", "IGNORECASE", "LOCALE", "MULTILINE", "DOTALL", "VERBOSE", "UNICODE",
    "NOFLAG", "RegexFlag", "PatternError",
    "QuazelError", "errors", "get_match_limits", "set_match_limits", "get_library_version",
    "get_time_budget", "set_time_budget",
]

# The Pattern class, compile(), the module functions and the flags load on first use (see
# _load): the grep command, run as python -m quazel, imports this package and needs none of
# them, and they bring in re, enum and the translator, about half of its start-up time.
_FUNCTIONS = ("match", "fullmatch", "search", "findall", "finditer", "sub", "subn", "split")
_FLAGS = (("ASCII", "A"), ("IGNORECASE", "I"), ("LOCALE", "L"), ("UNICODE", "U"),
          ("MULTILINE", "M"), ("DOTALL", "S"), ("VERBOSE", "X"))
_LAZY = frozenset((
    "Pattern", "RegexFlag", "compile", "error", "purge", "_cache", "_compile", "_functions",
    "PatternError", "NOFLAG", "DEBUG", *_FUNCTIONS, *(name for pair in _FLAGS for name in pair)))


def _load():
    """Binds the names of _LAZY."""
    # After sys.modules["re"] = quazel (a drop-in for every library), the modules loaded
    # here must still get the real re.
    dropped_in = _sys.modules.get("re") is _sys.modules[__name__]
    if dropped_in:
        del _sys.modules["re"]
    try:
        from . import _pattern
    finally:
        if dropped_in:
            _sys.modules["re"] = _sys.modules[__name__]
    flag = _pattern.RegexFlag
    names = globals()
    names.update(
        Pattern=_pattern.Pattern, RegexFlag=flag, compile=_pattern._functions["compile"],
        error=_pattern.error, PatternError=_pattern.error, purge=_pattern.purge,
        _cache=_pattern._cache, _compile=_pattern._compile,  # re._compile, for re's pickles
        _functions=_pattern._functions, NOFLAG=flag.NOFLAG, DEBUG=flag.DEBUG)
    # The module functions and compile() are native: the cache lookup (and the match) run in
    # C, so a cache hit costs no Python frame.
    for name in _FUNCTIONS:
        names[name] = _pattern._functions[name]
    for long, short in _FLAGS:
        names[long] = names[short] = flag[long]
    # PCRE2's error classes and codes live in quazel.errors; the names they had here before
    # still resolve, without a warning: they cost nothing and clash with nothing, and code
    # that catches quazel.QuazelErrorMatchlimit keeps working under -W error. dir() leaves
    # them out.
    for name in dir(errors):
        if _legacy_name(name):
            names[name] = getattr(errors, name)
    # With every name bound, the module needs no __getattr__, and without one the interpreter
    # can specialise `quazel.name` lookups (a module with __getattr__ pays about 40 ns each).
    names.pop("__getattr__", None)


def _legacy_name(name):
    return name.startswith("PCRE2_ERROR_") or (name.startswith("QuazelError")
                                               and name != "QuazelError")


def __dir__():
    return sorted(name for name in set(globals()) | _LAZY if not _legacy_name(name))


def __getattr__(name):
    if name in _LAZY or _legacy_name(name):
        _load()
        if name in globals():
            return globals()[name]
    raise AttributeError(f"module 'quazel' has no attribute {name!r}")


def escape(pattern):
    """Escape special characters in a string (the result of re.escape)."""
    return _ext.escape(pattern)


class Scanner:
    """re's undocumented lexical scanner: a list of (phrase, action) pairs tried in order.

    At each position the first phrase that matches there gives the token; scan() calls a
    callable action with the scanner and the token (the match is in self.match) and collects
    the results that are not None. Phrases without groups become one alternation of groups,
    as in re. When a phrase has groups of its own, or the phrases do not compile as one
    alternation (a phrase's own global flags), each phrase is matched on its own, so that
    its group numbers, backreferences, names and flags mean what they mean in the phrase:
    self.match is then the phrase's own match, and self.scanner the alternation when it
    compiles (None otherwise).
    """

    def __init__(self, lexicon, flags=0):
        if "RegexFlag" not in globals():
            _load()
        if isinstance(flags, RegexFlag):
            flags = flags.value
        self.lexicon = lexicon
        # A verbose phrase may end in a comment, which must not swallow the closing parenthesis.
        close = "\n)" if flags & VERBOSE.value else ")"
        phrases = [(compile(phrase, flags), action) for phrase, action in lexicon]
        self._phrases = phrases if any(p.groups for p, _ in phrases) else None
        parts = []
        actions = {}
        number = 1
        for (phrase, action), (compiled, _) in zip(lexicon, phrases):
            actions[number] = action
            number += 1 + compiled.groups
            parts.append("(" + phrase + close if isinstance(phrase, str)
                         else b"(" + phrase + close.encode())
        self._actions = actions
        bar = "|" if not parts or isinstance(parts[0], str) else b"|"
        try:
            self.scanner = compile(bar.join(parts) if parts else "(?!)", flags)
        except error:
            # Phrases that compile alone but not together (a phrase's own global flags,
            # a name in two phrases) are matched one by one too.
            self.scanner = None
            self._phrases = phrases

    def scan(self, string):
        result = []
        append = result.append
        phrases = self._phrases
        if phrases is None:
            match = self.scanner.scanner(string).match
            actions = self._actions
        i = 0
        while True:
            if phrases is None:
                m = match()
                if not m:
                    break
                action = actions[m.lastindex]
            else:
                # The first phrase that matches here: what the alternation anchored here gives.
                for pattern, action in phrases:
                    m = pattern.match(string, i)
                    if m:
                        break
                else:
                    break
            j = m.end()
            if i == j:
                break
            if callable(action):
                self.match = m
                action = action(self, m.group())
            if action is not None:
                append(action)
            i = j
        return result, string[i:]
