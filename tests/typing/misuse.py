"""Misuses that the stubs let a type checker flag as it flags them with re: the tests expect
an error on each line marked "flagged" and on no other line."""

import quazel
import quazel_ext_c

WORD = quazel.compile(r"\w+")
BYTES = quazel.compile(rb"\w+")

WORD.search(b"x")  # flagged: a str pattern on bytes
BYTES.match("x")  # flagged: a bytes pattern on str
quazel.search(r"\w", b"x")  # flagged
quazel.sub(r"\w", b"-", "x")  # flagged: bytes replacement for a str pattern
m = WORD.match("x")
if m is not None:
    data: bytes = m.group()  # flagged: the group of a str match is str
    m.expand(b"\\1")  # flagged
quazel_ext_c.compile(1)  # flagged
quazel.split(r",", "a,b", maxsplit="1")  # flagged
quazel.compile(r"x", flags="i")  # flagged
WORD.no_such_method()  # flagged
quazel.errors.QuazelErrorMatchlimit("match", "match limit exceeded")
