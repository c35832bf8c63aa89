"""Uses the public API the way a typed program would; checked with mypy and pyright by the
tests, which expect no error in it."""

from typing import assert_type

import quazel
import quazel_ext_c
from quazel.errors import QuazelErrorMatchlimit


def words(text: str) -> list[str]:
    pattern: quazel.Pattern[str] = quazel.compile(r"\w+", quazel.IGNORECASE)
    found: list[str] = [m.group() for m in pattern.finditer(text)]
    m = quazel.search(r"(?P<n>\d+)", text)
    assert_type(m, quazel.Match[str] | None)
    if m is not None:
        start, end = m.span("n")
        found.append(text[start:end])
        assert_type(m[0], str)
        assert_type(m.string, str)
    found.append(quazel.sub(r"\s+", " ", text))
    new, count = pattern.subn(lambda m: m.group().upper(), text)
    found.append(new * count)
    bounded = quazel.compile(r"(a+)+$", match_limit=100_000)
    try:
        bounded.search(text)
    except QuazelErrorMatchlimit:
        found.append(str(bounded.match_limit))
    except quazel.QuazelError:
        pass
    quazel.set_match_limits(match_limit=0)
    return found


def in_bytes(data: bytes, buffer: bytearray) -> bytes:
    word = quazel.compile(rb"\w+")
    m = word.search(buffer)
    assert_type(m, quazel.Match[bytes] | None)
    assert_type(quazel.sub(rb",", b";", data), bytes)
    return b"" if m is None else m.group()


def native(data: bytes) -> int:
    p = quazel_ext_c.compile(rb"a+", quazel_ext_c.PCRE2_CASELESS)
    m = p.search(data)
    assert_type(m, quazel_ext_c.Match[bytes] | None)
    return 0 if m is None else m.end()


def annotated(m: quazel.Match[str]) -> quazel.Pattern[str] | None:
    return quazel.compile(m.group())


def annotated_native(p: quazel_ext_c.Pattern[bytes]) -> quazel_ext_c.Match[bytes] | None:
    return p.search(b"abc")
