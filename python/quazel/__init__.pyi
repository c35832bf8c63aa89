import enum
import re
from collections.abc import Buffer, Callable, Iterator, Mapping
from types import GenericAlias
from typing import Any, AnyStr, Final, Generic, final, overload

from quazel_ext_c import Match as Match
from quazel_ext_c import QuazelError as QuazelError

from . import errors as errors

__all__ = [
    "match", "fullmatch", "search", "sub", "subn", "split", "findall", "finditer",
    "compile", "purge", "escape", "error", "Pattern", "Match", "A", "I", "L", "M", "S",
    "X", "U", "ASCII", "IGNORECASE", "LOCALE", "MULTILINE", "DOTALL", "VERBOSE", "UNICODE",
    "NOFLAG", "RegexFlag", "PatternError",
    "QuazelError", "errors", "get_match_limits", "set_match_limits", "get_library_version",
    "get_time_budget", "set_time_budget",
]

__version__: Final[str]
PCRE2_VERSION: Final[str]

def get_library_version() -> str: ...
def set_match_limits(match_limit: int | None = None, heap_limit: int | None = None) -> None: ...
def get_time_budget() -> float: ...
def set_time_budget(seconds: float, /) -> None: ...
def get_match_limits() -> tuple[int, int]: ...

class RegexFlag(enum.IntFlag):
    NOFLAG = 0
    A = 256
    ASCII = 256
    I = 2
    IGNORECASE = 2
    L = 4
    LOCALE = 4
    U = 32
    UNICODE = 32
    M = 8
    MULTILINE = 8
    S = 16
    DOTALL = 16
    X = 64
    VERBOSE = 64
    DEBUG = 128

NOFLAG: Final = RegexFlag.NOFLAG
A: Final = RegexFlag.A
ASCII: Final = RegexFlag.ASCII
I: Final = RegexFlag.I
IGNORECASE: Final = RegexFlag.IGNORECASE
L: Final = RegexFlag.L
LOCALE: Final = RegexFlag.LOCALE
U: Final = RegexFlag.U
UNICODE: Final = RegexFlag.UNICODE
M: Final = RegexFlag.M
MULTILINE: Final = RegexFlag.MULTILINE
S: Final = RegexFlag.S
DOTALL: Final = RegexFlag.DOTALL
X: Final = RegexFlag.X
VERBOSE: Final = RegexFlag.VERBOSE
DEBUG: Final = RegexFlag.DEBUG

error = re.error
PatternError = re.error

_FlagsType = int | RegexFlag
# A str pattern searches str; a bytes pattern bytes or any bytes-like buffer.
_StrRepl = str | Callable[[Match[str]], str]
_BytesRepl = Buffer | Callable[[Match[bytes]], Buffer]

@final
class Pattern(Generic[AnyStr]):
    @property
    def pattern(self) -> AnyStr: ...
    @property
    def flags(self) -> int: ...
    @property
    def groups(self) -> int: ...
    @property
    def groupindex(self) -> Mapping[str, int]: ...
    @property
    def match_limit(self) -> int: ...
    @property
    def heap_limit(self) -> int: ...
    @overload
    def search(self: Pattern[str], string: str, pos: int = 0,
               endpos: int = ...) -> Match[str] | None: ...
    @overload
    def search(self: Pattern[bytes], string: Buffer, pos: int = 0,
               endpos: int = ...) -> Match[bytes] | None: ...
    @overload
    def match(self: Pattern[str], string: str, pos: int = 0,
              endpos: int = ...) -> Match[str] | None: ...
    @overload
    def match(self: Pattern[bytes], string: Buffer, pos: int = 0,
              endpos: int = ...) -> Match[bytes] | None: ...
    @overload
    def fullmatch(self: Pattern[str], string: str, pos: int = 0,
                  endpos: int = ...) -> Match[str] | None: ...
    @overload
    def fullmatch(self: Pattern[bytes], string: Buffer, pos: int = 0,
                  endpos: int = ...) -> Match[bytes] | None: ...
    @overload
    def finditer(self: Pattern[str], string: str, pos: int = 0,
                 endpos: int = ...) -> Iterator[Match[str]]: ...
    @overload
    def finditer(self: Pattern[bytes], string: Buffer, pos: int = 0,
                 endpos: int = ...) -> Iterator[Match[bytes]]: ...
    @overload
    def findall(self: Pattern[str], string: str, pos: int = 0, endpos: int = ...) -> list[Any]: ...
    @overload
    def findall(self: Pattern[bytes], string: Buffer, pos: int = 0,
                endpos: int = ...) -> list[Any]: ...
    @overload
    def split(self: Pattern[str], string: str, maxsplit: int = 0) -> list[str | Any]: ...
    @overload
    def split(self: Pattern[bytes], string: Buffer, maxsplit: int = 0) -> list[bytes | Any]: ...
    @overload
    def sub(self: Pattern[str], repl: _StrRepl, string: str, count: int = 0) -> str: ...
    @overload
    def sub(self: Pattern[bytes], repl: _BytesRepl, string: Buffer, count: int = 0) -> bytes: ...
    @overload
    def subn(self: Pattern[str], repl: _StrRepl, string: str,
             count: int = 0) -> tuple[str, int]: ...
    @overload
    def subn(self: Pattern[bytes], repl: _BytesRepl, string: Buffer,
             count: int = 0) -> tuple[bytes, int]: ...
    @overload
    def scanner(self: Pattern[str], string: str, pos: int = 0,
                endpos: int = ...) -> _PatternScanner[str]: ...
    @overload
    def scanner(self: Pattern[bytes], string: Buffer, pos: int = 0,
                endpos: int = ...) -> _PatternScanner[bytes]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __copy__(self) -> Pattern[AnyStr]: ...
    def __deepcopy__(self, memo: Any, /) -> Pattern[AnyStr]: ...
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

@final
class _PatternScanner(Generic[AnyStr]):
    @property
    def pattern(self) -> Pattern[AnyStr]: ...
    def match(self) -> Match[AnyStr] | None: ...
    def search(self) -> Match[AnyStr] | None: ...

@overload
def compile(pattern: AnyStr, flags: _FlagsType = 0, *, match_limit: int | None = None,
            heap_limit: int | None = None) -> Pattern[AnyStr]: ...
@overload
def compile(pattern: Pattern[AnyStr], flags: _FlagsType = 0, *, match_limit: int | None = None,
            heap_limit: int | None = None) -> Pattern[AnyStr]: ...
@overload
def search(pattern: str | Pattern[str], string: str,
           flags: _FlagsType = 0) -> Match[str] | None: ...
@overload
def search(pattern: bytes | Pattern[bytes], string: Buffer,
           flags: _FlagsType = 0) -> Match[bytes] | None: ...
@overload
def match(pattern: str | Pattern[str], string: str,
          flags: _FlagsType = 0) -> Match[str] | None: ...
@overload
def match(pattern: bytes | Pattern[bytes], string: Buffer,
          flags: _FlagsType = 0) -> Match[bytes] | None: ...
@overload
def fullmatch(pattern: str | Pattern[str], string: str,
              flags: _FlagsType = 0) -> Match[str] | None: ...
@overload
def fullmatch(pattern: bytes | Pattern[bytes], string: Buffer,
              flags: _FlagsType = 0) -> Match[bytes] | None: ...
@overload
def finditer(pattern: str | Pattern[str], string: str,
             flags: _FlagsType = 0) -> Iterator[Match[str]]: ...
@overload
def finditer(pattern: bytes | Pattern[bytes], string: Buffer,
             flags: _FlagsType = 0) -> Iterator[Match[bytes]]: ...
@overload
def findall(pattern: str | Pattern[str], string: str, flags: _FlagsType = 0) -> list[Any]: ...
@overload
def findall(pattern: bytes | Pattern[bytes], string: Buffer,
            flags: _FlagsType = 0) -> list[Any]: ...
@overload
def split(pattern: str | Pattern[str], string: str, maxsplit: int = 0,
          flags: _FlagsType = 0) -> list[str | Any]: ...
@overload
def split(pattern: bytes | Pattern[bytes], string: Buffer, maxsplit: int = 0,
          flags: _FlagsType = 0) -> list[bytes | Any]: ...
@overload
def sub(pattern: str | Pattern[str], repl: _StrRepl, string: str, count: int = 0,
        flags: _FlagsType = 0) -> str: ...
@overload
def sub(pattern: bytes | Pattern[bytes], repl: _BytesRepl, string: Buffer, count: int = 0,
        flags: _FlagsType = 0) -> bytes: ...
@overload
def subn(pattern: str | Pattern[str], repl: _StrRepl, string: str, count: int = 0,
         flags: _FlagsType = 0) -> tuple[str, int]: ...
@overload
def subn(pattern: bytes | Pattern[bytes], repl: _BytesRepl, string: Buffer, count: int = 0,
         flags: _FlagsType = 0) -> tuple[bytes, int]: ...
def escape(pattern: AnyStr) -> AnyStr: ...

class Scanner(Generic[AnyStr]):
    lexicon: list[tuple[AnyStr, Any]]
    scanner: Pattern[AnyStr]
    match: Match[AnyStr]
    def __init__(self, lexicon: list[tuple[AnyStr, Any]], flags: _FlagsType = 0) -> None: ...
    def scan(self, string: AnyStr) -> tuple[list[Any], AnyStr]: ...

def purge() -> None: ...
def __getattr__(name: str) -> Any: ...  # the former names of quazel.errors' classes and codes
