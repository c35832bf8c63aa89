"""The re-compatible Pattern object and compilation with its module-level cache."""

from __future__ import annotations

import enum
import re as _re
import types
import warnings

import quazel_ext_c as _ext

from . import _template
from ._translate import TranslationError, translate

_MAXCACHE = 512
# RegexFlag.DEBUG as a plain int: the enum's operators cost more than a whole translation.
_DEBUG = 128


class RegexFlag(enum.IntFlag, boundary=enum.KEEP):
    """Flags of compile() and the module functions, with the values re uses."""

    NOFLAG = 0
    ASCII = A = 256
    IGNORECASE = I = 2
    LOCALE = L = 4
    UNICODE = U = 32
    MULTILINE = M = 8
    DOTALL = S = 16
    VERBOSE = X = 64
    DEBUG = 128

    __str__ = object.__str__
    _numeric_repr_ = hex


# Shown as quazel.IGNORECASE|quazel.MULTILINE, as re shows its own flags.
RegexFlag.__module__ = "quazel"
RegexFlag.__repr__ = enum.global_flag_repr


_REPR_FLAGS = (
    ("TEMPLATE", 1), ("IGNORECASE", 2), ("LOCALE", 4), ("MULTILINE", 8), ("DOTALL", 16),
    ("UNICODE", 32), ("VERBOSE", 64), ("DEBUG", 128), ("ASCII", 256),
)


# The same class as re.error, so that template errors raised by re's own template parser and
# compile errors are caught by either name.
error = _re.error


_combined_error_classes: dict[type, type] = {}


def _compile_error_class(native_class):
    cls = _combined_error_classes.get(native_class)
    if cls is None:
        cls = type(native_class.__name__, (error, native_class), {"__module__": "quazel"})
        _combined_error_classes[native_class] = cls
    return cls


# The PCRE2 error class of each kind of error the translation finds before PCRE2 sees the
# pattern, so that those errors derive from the same QuazelError subclass as PCRE2's own.
_TRANSLATION_ERROR_CLASSES = (
    ("missing ), unterminated subpattern", "MissingClosingParenthesis"),
    ("missing ), unterminated comment", "MissingClosingParenthesis"),
    ("unbalanced parenthesis", "UnmatchedClosingParenthesis"),
    ("unterminated character set", "MissingSquareBracket"),
    ("nothing to repeat", "QuantifierInvalid"),
    ("multiple repeat", "QuantifierInvalid"),
    ("min repeat greater than max repeat", "QuantifierOutOfOrder"),
    ("bad escape (end of pattern)", "EndBackslash"),
    ("bad escape", "UnknownEscape"),
    ("incomplete escape", "UnknownEscape"),
    ("octal escape value", "OctalByteTooBig"),
    ("bad character range", "ClassRangeOrder"),
    ("redefinition of group name", "DuplicateSubpatternName"),
    ("invalid group reference", "BadSubpatternReference"),
    ("unknown group name", "BadSubpatternReference"),
    ("cannot refer to", "BadSubpatternReference"),
    ("bad group number", "BadSubpatternReference"),
    ("bad character in group name", "InvalidSubpatternName"),
    ("missing group name", "SubpatternNameExpected"),
    ("missing >", "MissingNameTerminator"),
    ("unknown extension", "InvalidAfterParensQuery"),
    ("unknown flag", "InvalidAfterParensQuery"),
    ("missing -, : or )", "InvalidAfterParensQuery"),
    ("missing :", "InvalidAfterParensQuery"),
    ("bad inline flags", "InvalidAfterParensQuery"),
    ("global flags not at the start", "InvalidAfterParensQuery"),
)


def _translation_error_class(msg):
    for prefix, name in _TRANSLATION_ERROR_CLASSES:
        if msg.startswith(prefix):
            return getattr(_ext, "QuazelError" + name, None)
    return None


def _re_rejection(pattern, flags):
    """The exception re raises for the pattern, or None when re accepts it."""
    compile_with_re = getattr(getattr(_re, "_compiler", None), "compile", None) or _re.compile
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            compile_with_re(pattern, flags)
    except (_re.error, ValueError, TypeError, OverflowError) as exc:
        return exc
    except Exception:  # noqa: BLE001 - re's own limits (recursion): keep quazel's reason
        return None
    return None


def _raise_compile_error(pattern, flags, msg, pos, native_exc=None, extensions=()):
    """Raises the compile error: re's own when re rejects the pattern too (same message and
    position), quazel's refusal otherwise. Where re stumbles on PCRE2-only syntax (which
    quazel accepts), its message would mislead, and PCRE2's or the translation's stands."""
    rejection = _re_rejection(pattern, flags)
    if isinstance(rejection, _re.error) and rejection.pos is not None and any(
            start <= rejection.pos < end for start, end in extensions):
        rejection = None
    if rejection is not None and not isinstance(rejection, _re.error):
        raise rejection.with_traceback(None) from None
    if native_exc is not None:
        native_class = type(native_exc)
    else:
        native_class = _translation_error_class(msg)
    if rejection is not None:
        msg, pos = rejection.msg, rejection.pos
    if native_class is None:
        raise error(msg, pattern, pos) from None
    exc = _compile_error_class(native_class)(msg, pattern, pos)
    exc.code = getattr(native_exc, "code", None)
    exc.offset = getattr(native_exc, "offset", None)
    raise exc from None


class _Sealed(type):
    """The type of Pattern and Scanner: like re's types, Python code can neither create
    instances (only compile() and Pattern.scanner() do) nor add or replace attributes."""

    def __call__(cls, *args, **kwargs):
        raise TypeError(f"cannot create '{cls.__module__}.{cls.__qualname__}' instances")

    def __setattr__(cls, name, value=None):
        raise TypeError(f"cannot set {name!r} attribute of immutable type "
                        f"'{cls.__module__}.{cls.__qualname__}'")

    __delattr__ = __setattr__


_new = type.__call__


class Pattern(_ext._PatternBase, metaclass=_Sealed):
    """A compiled regular expression, compatible with re.Pattern.

    The matching methods (search, match, fullmatch, finditer, findall, split, sub, subn) and
    pattern, flags and groups come from the native base, so that a call goes from the caller
    straight into the native matcher; what is rare lives here.
    """

    __slots__ = (
        "_finditer", "_subfast", "_subpython", "_options", "_limits", "_group_names",
        "_repr", "__weakref__",
    )

    def __init__(self, native, pattern, flags, options=0, limits=None, group_names=None):
        # native, pattern and flags are the base's (read by its __new__).
        self._options = options
        self._limits = limits
        self._group_names = group_names
        # The native entry points the package's substitution and split paths call.
        self._finditer = native._finditer_fast
        self._subfast = native._substitute_fast
        self._subpython = native._substitute_python_fast

    @property
    def match_limit(self):
        """PCRE2 match limit of this pattern (0: the module setting applies)."""
        return self._native.match_limit

    @property
    def heap_limit(self):
        """PCRE2 heap limit of this pattern in KiB (0: the module setting applies)."""
        return self._native.heap_limit

    __class_getitem__ = classmethod(types.GenericAlias)

    # -- object protocol -------------------------------------------------------------------

    def __repr__(self):
        # A Pattern never changes: its text is made once.
        try:
            return self._repr
        except AttributeError:
            pass
        self._repr = text = self._make_repr()
        return text

    def _make_repr(self):
        flags = int(self.flags)
        if isinstance(self.pattern, str):
            flags &= ~RegexFlag.UNICODE.value
        text = repr(self.pattern)
        if len(text) > 200:
            text = text[:200]
        if not flags:
            return f"quazel.compile({text})"
        names = []
        for name, value in _REPR_FLAGS:
            if flags & value:
                names.append(f"quazel.{name}")
                flags &= ~value
        if flags:
            names.append(hex(flags))
        return f"quazel.compile({text}, {'|'.join(names)})"

    def __reduce__(self):
        if self._limits is None:
            return (_rebuild, (self.pattern, int(self.flags)))
        return (_rebuild, (self.pattern, int(self.flags)) + self._limits)


def _rebuild(pattern, flags, match_limit=None, heap_limit=None):
    if match_limit is None and heap_limit is None:
        return compile(pattern, flags)
    return compile(pattern, flags, match_limit=match_limit, heap_limit=heap_limit)


_cache: dict = {}


def compile(pattern, flags=0, *, match_limit=None, heap_limit=None):
    """Compile a regular expression pattern, returning a Pattern object.

    match_limit and heap_limit (KiB) bound the work of every match with this pattern; they
    override the module-wide set_match_limits() for it. Such patterns are not cached.
    """
    if match_limit is not None or heap_limit is not None:
        return _compile(pattern, flags, (match_limit, heap_limit))
    key = (type(pattern), pattern, flags)
    try:
        return _cache[key]
    except KeyError:
        pass
    except TypeError:
        # An unhashable pattern: re reports the type below. Unhashable flags fail here, as
        # in re's cache.
        hash(flags)
        key = None
    result = _compile(pattern, flags)
    if key is not None and not (result.flags & _DEBUG):
        if len(_cache) >= _MAXCACHE:
            try:
                del _cache[next(iter(_cache))]
            except (StopIteration, RuntimeError, KeyError):
                pass
        _cache[key] = result
    return result


def _compile_native(pattern, flags, translation, limits):
    limits = limits or (None, None)
    # Not cached natively: the names, the hidden groups and the surrogate rule belong to this
    # Pattern alone.
    return _ext._compile_with_limits(translation.pattern, translation.options, *limits,
                                     group_names=translation.group_names,
                                     hidden_groups=translation.hidden_groups,
                                     surrogates=_surrogate_twin(pattern, flags, translation,
                                                                limits))


def _surrogate_twin(pattern, flags, translation, limits):
    """How the native pattern matches a str with lone surrogates (as their stand-ins): by
    itself when it treats each surrogate as its stand-in (True), else by the twin translated
    to read stand-ins as surrogates (with repeats shared where the translation shares them or
    the twin is too large otherwise); None (a UnicodeEncodeError) when the twin cannot be
    compiled."""
    if not translation.surrogate_sensitive:
        return True
    for share in sorted({bool(translation.hidden_groups), True}):
        try:
            twin = translate(pattern, flags, False, share, surrogates=True)
            if share and not twin.hidden_groups and not translation.hidden_groups:
                return None  # nothing to share: the same text again
            return _ext._compile_with_limits(twin.pattern, twin.options, *limits,
                                             group_names=twin.group_names,
                                             hidden_groups=twin.hidden_groups,
                                             surrogates=True)
        except (_ext.QuazelErrorPatternTooLarge, _ext.QuazelErrorLookbehindTooComplicated):
            continue
        except (TranslationError, _ext.QuazelError):
            return None
    return None


def _compile(pattern, flags, limits=None, quick=True):
    if isinstance(flags, RegexFlag):
        flags = flags.value
    if isinstance(pattern, Pattern):
        if flags:
            raise ValueError("cannot process flags argument with a compiled pattern")
        if limits is not None:
            return _compile(pattern.pattern, pattern.flags, limits)
        return pattern
    if not isinstance(pattern, (str, bytes)):
        raise TypeError("first argument must be string or compiled pattern")
    if type(flags) is int and not -0x80000000 <= flags <= 0x7FFFFFFF:
        raise OverflowError("Python int too large to convert to C int")  # re's C int
    try:
        translation = translate(pattern, flags, quick)
    except TranslationError as exc:
        _raise_compile_error(pattern, flags, exc.msg, exc.pos, None, exc.extensions)
    group_names = translation.group_names
    try:
        try:
            native = _compile_native(pattern, flags, translation, limits)
        except (_ext.QuazelErrorPatternTooLarge, _ext.QuazelErrorLookbehindTooComplicated) \
                as too_large:
            if translation.quick:
                raise
            # PCRE2 compiles a repeated group as one copy per repeat, and a spelled \b as
            # four lookarounds wherever it stands; written once and called, the pattern may
            # fit. Where it still does not, the first error stands.
            shared = translate(pattern, flags, False, True)
            if not shared.hidden_groups:
                raise
            try:
                native = _compile_native(pattern, flags, shared, limits)
            except _ext.QuazelError:
                raise too_large from None
            translation = shared
    except _ext.QuazelError as exc:
        if translation.quick:
            # The full translation finds re's errors and maps PCRE2's back to the source.
            return _compile(pattern, flags, limits, False)
        offset = getattr(exc, "offset", None)
        pos = None if offset is None else translation.source_position(offset)
        message = exc.args[1] if len(exc.args) > 1 else str(exc)
        _raise_compile_error(pattern, flags, message, pos, exc, translation.extensions)
    if flags & _DEBUG:
        # The same dump of the parsed pattern as re prints (re does not cache it either).
        _re.compile(pattern, flags)
    return _new(Pattern, native, pattern, translation.flags, translation.options, limits,
                group_names)


_ext._PatternBase._own_methods(Pattern)
_functions = _ext._PatternBase._bind_package(compile, _cache, _template.substitute, _template.split_general)


def purge():
    """Clear the regular expression caches."""
    _cache.clear()
    _ext._PatternBase._purge()
    _ext.clear_pattern_cache()
