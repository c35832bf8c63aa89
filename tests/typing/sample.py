"""Uses the public API the way a typed program would; checked with mypy by the tests."""

import quazel
import quazel_ext_c


def words(text: str) -> list[str]:
    pattern: quazel.Pattern[str] = quazel.compile(r"\w+", quazel.IGNORECASE)
    found: list[str] = [m.group() for m in pattern.finditer(text)]
    m = quazel.search(r"(?P<n>\d+)", text)
    if m is not None:
        start, end = m.span("n")
        found.append(text[start:end])
    found.append(quazel.sub(r"\s+", " ", text))
    new, count = pattern.subn(lambda m: m.group().upper(), text)
    found.append(new * count)
    bounded = quazel.compile(r"(a+)+$", match_limit=100_000)
    try:
        bounded.search(text)
    except quazel.QuazelError:
        found.append(str(bounded.match_limit))
    quazel.set_match_limits(match_limit=0)
    return found


def native(data: bytes) -> int:
    p = quazel_ext_c.compile(rb"a+", quazel_ext_c.PCRE2_CASELESS)
    m = p.search(data)
    return 0 if m is None else m.end()
