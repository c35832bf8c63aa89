import enum
import re
from collections.abc import Buffer, Callable, Iterator, Mapping
from typing import Any, AnyStr, Final, Generic, overload

from quazel_ext_c import Match as Match
from quazel_ext_c import QuazelError as QuazelError

__version__: Final[str]
PCRE2_VERSION: Final[str]

def get_library_version() -> str: ...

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
_Subject = str | bytes | Buffer

class Pattern(Generic[AnyStr]):
    @property
    def pattern(self) -> AnyStr: ...
    @property
    def flags(self) -> int: ...
    @property
    def groups(self) -> int: ...
    @property
    def groupindex(self) -> Mapping[str, int]: ...
    def search(self, string: _Subject, pos: int = 0, endpos: int = ...) -> Match | None: ...
    def match(self, string: _Subject, pos: int = 0, endpos: int = ...) -> Match | None: ...
    def fullmatch(self, string: _Subject, pos: int = 0, endpos: int = ...) -> Match | None: ...
    def finditer(self, string: _Subject, pos: int = 0, endpos: int = ...) -> Iterator[Match]: ...
    def findall(self, string: _Subject, pos: int = 0, endpos: int = ...) -> list[Any]: ...
    def split(self, string: _Subject, maxsplit: int = 0) -> list[AnyStr | Any]: ...
    def sub(self, repl: AnyStr | Callable[[Match], AnyStr | None], string: _Subject,
            count: int = 0) -> AnyStr: ...
    def subn(self, repl: AnyStr | Callable[[Match], AnyStr | None], string: _Subject,
             count: int = 0) -> tuple[AnyStr, int]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __copy__(self) -> Pattern[AnyStr]: ...
    def __deepcopy__(self, memo: Any, /) -> Pattern[AnyStr]: ...

@overload
def compile(pattern: AnyStr, flags: _FlagsType = 0) -> Pattern[AnyStr]: ...
@overload
def compile(pattern: Pattern[AnyStr], flags: _FlagsType = 0) -> Pattern[AnyStr]: ...
def search(pattern: AnyStr | Pattern[AnyStr], string: _Subject,
           flags: _FlagsType = 0) -> Match | None: ...
def match(pattern: AnyStr | Pattern[AnyStr], string: _Subject,
          flags: _FlagsType = 0) -> Match | None: ...
def fullmatch(pattern: AnyStr | Pattern[AnyStr], string: _Subject,
              flags: _FlagsType = 0) -> Match | None: ...
def finditer(pattern: AnyStr | Pattern[AnyStr], string: _Subject,
             flags: _FlagsType = 0) -> Iterator[Match]: ...
def findall(pattern: AnyStr | Pattern[AnyStr], string: _Subject,
            flags: _FlagsType = 0) -> list[Any]: ...
def split(pattern: AnyStr | Pattern[AnyStr], string: _Subject, maxsplit: int = 0,
          flags: _FlagsType = 0) -> list[AnyStr | Any]: ...
def sub(pattern: AnyStr | Pattern[AnyStr], repl: AnyStr | Callable[[Match], AnyStr | None],
        string: _Subject, count: int = 0, flags: _FlagsType = 0) -> AnyStr: ...
def subn(pattern: AnyStr | Pattern[AnyStr], repl: AnyStr | Callable[[Match], AnyStr | None],
         string: _Subject, count: int = 0, flags: _FlagsType = 0) -> tuple[AnyStr, int]: ...
def escape(pattern: AnyStr) -> AnyStr: ...
def purge() -> None: ...
def __getattr__(name: str) -> Any: ...  # QuazelError* classes and PCRE2_ERROR_* constants
