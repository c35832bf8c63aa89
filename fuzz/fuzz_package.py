#!/usr/bin/env python3
"""Fuzz target: the quazel package against re, over the pattern syntax both share.

Each input builds a pattern from tokens of re's syntax, a flag set and a subject, and compares
quazel with re: the compile verdict (and re's message and position when both reject), search,
match and fullmatch with pos and endpos, findall and finditer with pos and endpos, split,
sub and subn with templates and callables, and Match.expand. The differences the README
documents are recognised and skipped (see `documented_difference`); everything else that
differs is a finding.

Run it with `bash scripts/fuzz.sh package SECONDS [--sanitize]`.
"""
import re
import sys

import atheris

import common

with atheris.instrument_imports(include=["quazel"]):
    import quazel

import quazel_ext_c

QUAZEL_LIMITS = (quazel_ext_c.QuazelErrorMatchlimit, quazel_ext_c.QuazelErrorHeaplimit,
                 quazel_ext_c.QuazelErrorDepthlimit, quazel_ext_c.QuazelErrorJitStacklimit)
PCRE2_NEWER = tuple(int(x) for x in quazel.PCRE2_VERSION.split()[0].split(".")) >= (10, 43)
PCRE2_ONLY_ESCAPES = set("hHvVRKGzeQEpPXgNock")
# re's messages for syntax that only PCRE2 gives a meaning: quazel accepts it.
PCRE2_ONLY_MESSAGES = ("unknown extension", "look-behind requires fixed-width pattern",
                       "nothing to repeat", "unknown flag", "missing -, : or )",
                       "bad character in group name", "invalid group reference",
                       "unknown group name", "cannot refer to an open group")
# quazel's messages for limits and names of the README's table of differences.
QUAZEL_ONLY_MESSAGES = ("too large", "too big", "too many", "nested too deeply", "group name",
                        "lookbehind", "is not fixed length", "Unicode folding",
                        "name is too long", "parentheses are too deeply nested",
                        "backreferences are not supported with IGNORECASE and ASCII")
FLAG_CHOICES = [re.IGNORECASE, re.MULTILINE, re.DOTALL, re.VERBOSE, re.ASCII]
CONTEXT = {}


def outcome(fn, *args, **kwargs):
    try:
        return True, fn(*args, **kwargs)
    except Exception as exc:  # compared below: type and message
        return False, exc


def error_key(exc):
    return (type(exc).__name__, str(exc))


def plain(value):
    """bytes for any bytes-like result: quazel returns bytes where re keeps the subject's type."""
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return value


def describe(m):
    if m is None:
        return None
    return (m.regs, plain(m.groups()), plain(m.groupdict()), m.lastindex, m.lastgroup, m.pos,
            m.endpos, plain(m.group(0)))


def documented_difference(pattern, flags, subject):
    """Whether a disagreement may come from a difference the README lists."""
    text = pattern if isinstance(pattern, str) else pattern.decode("latin-1")
    has_backref = re.search(r"\\[1-9]|\(\?P=|\(\?\(", text) is not None
    non_ascii = isinstance(subject, str) and not subject.isascii()
    caseless = flags & re.IGNORECASE or "(?i" in text
    if caseless and has_backref and non_ascii:
        return "backreferences fold case the PCRE2 way"
    if re.search(r"\)(\{[0-9]*,|\{0\}|\?|\*)", text):
        return "captures of repeats whose body can match empty"
    if re.search(r"\)(\+|\*|\?|\})\+", text):
        return "re's captures inside a possessive repeat of a group"
    if PCRE2_NEWER and non_ascii and "\u0301" in subject:
        return "\\w and \\b include nonspacing marks on PCRE2 >= 10.43"
    return None


def compare(what, ours, theirs, pattern, flags, subject):
    if ours == theirs:
        return
    if what in ("match", "fullmatch") and theirs is not None and theirs[5] > theirs[6]:
        return  # re's quirk: the empty pattern matches at pos even when endpos is before it
    if documented_difference(pattern, flags, subject):
        return
    raise AssertionError(f"{what}: quazel {ours!r} != re {theirs!r}")


def run_both(what, ours_fn, theirs_fn, pattern, flags, subject, convert=plain):
    ok_q, ours = outcome(ours_fn)
    ok_r, theirs = outcome(theirs_fn)
    if not ok_r and isinstance(theirs, SystemError):
        return None  # re's own internal error ("please report a bug for the re module")
    if not ok_q and isinstance(ours, QUAZEL_LIMITS):
        return None
    if ok_q and ok_r:
        compare(what, convert(ours), convert(theirs), pattern, flags, subject)
        return ours
    compare(what, error_key(ours) if not ok_q else ("ok", convert(ours)),
            error_key(theirs) if not ok_r else ("ok", convert(theirs)), pattern, flags, subject)
    return None


def make_callable(fdp):
    kind = fdp.ConsumeIntInRange(0, 2)
    if kind == 0:
        return lambda m: m.group(0)[::-1]
    if kind == 1:
        return lambda m: str(m.lastindex) if isinstance(m.group(0), str) else b"%d" % m.start()
    return lambda m: m.expand(r"<\g<0>>") if isinstance(m.group(0), str) else b"<>"


def check_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    is_str = fdp.ConsumeIntInRange(0, 3) != 0
    text = common.pattern_text(fdp, common.SHARED_TOKENS, max_tokens=10)
    flags = 0
    for flag in FLAG_CHOICES:
        if fdp.ConsumeIntInRange(0, 3) == 0:
            flags |= flag
    if is_str:
        pattern = text
    else:
        pattern = text.encode("utf-8", "surrogatepass")
    CONTEXT.update(pattern=pattern, flags=flags)
    ok_q, ours = outcome(quazel.compile, pattern, flags)
    ok_r, theirs = outcome(re.compile, pattern, flags)
    if not ok_r and not isinstance(theirs, (re.error, ValueError)):
        return  # re itself failed in an unexpected way (RecursionError, OverflowError)
    if ok_r != ok_q:
        if ok_q and any(m in str(theirs) for m in PCRE2_ONLY_MESSAGES):
            return
        if ok_q and str(theirs).startswith("bad escape") and str(theirs)[12:13] in PCRE2_ONLY_ESCAPES:
            return
        if ok_q and re.search(r"\\x\{[0-9a-fA-F]+\}", str(pattern)):
            return  # PCRE2's \x{hhh}
        if ok_r and any(m in str(ours) for m in QUAZEL_ONLY_MESSAGES):
            return
        if ok_r and documented_difference(pattern, flags, ""):
            return
        raise AssertionError(f"compile verdicts differ: quazel {ours!r}, re {theirs!r}")
    if not ok_r:
        if isinstance(theirs, re.error):
            assert isinstance(ours, re.error), repr(ours)
            if any(m in str(ours) for m in QUAZEL_ONLY_MESSAGES):
                return
            # Syntax only PCRE2 reads: PCRE2 reports another error of the pattern.
            if any(m in str(theirs) for m in PCRE2_ONLY_MESSAGES):
                return
            if str(theirs).startswith("bad escape") and str(theirs)[12:13] in PCRE2_ONLY_ESCAPES:
                return
            source = pattern if is_str else pattern.decode("latin-1")
            if re.match(r"\\x\{[0-9a-fA-F]+\}", source[theirs.pos:]):
                return  # PCRE2's \x{hhh} where re stops
            assert (str(ours), ours.pos) == (str(theirs), theirs.pos), (ours, theirs)
        return
    assert ours.groups == theirs.groups and ours.groupindex == theirs.groupindex, \
        (ours.groups, theirs.groups)

    subject = common.subject_text(fdp, 8) if is_str else common.subject_bytes(fdp, 8)
    if not is_str:
        subject = common.pick(fdp, [subject, subject, bytearray(subject), memoryview(subject)])
    CONTEXT.update(subject=subject)
    length = len(subject)
    args = (pattern, flags, subject)

    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        pos = fdp.ConsumeIntInRange(-2, length + 2)
        endpos = fdp.ConsumeIntInRange(-2, length + 2)
        CONTEXT.update(pos=pos, endpos=endpos)
        for mode in ("search", "match", "fullmatch"):
            run_both(mode, lambda: getattr(ours, mode)(subject, pos, endpos),
                     lambda: getattr(theirs, mode)(subject, pos, endpos), *args, convert=describe)
        run_both("findall", lambda: ours.findall(subject, pos, endpos),
                 lambda: theirs.findall(subject, pos, endpos), *args)
        run_both("finditer", lambda: [describe(m) for m in ours.finditer(subject, pos, endpos)],
                 lambda: [describe(m) for m in theirs.finditer(subject, pos, endpos)], *args)

    maxsplit = fdp.ConsumeIntInRange(-1, 3)
    run_both("split", lambda: ours.split(subject, maxsplit),
             lambda: theirs.split(subject, maxsplit), *args)
    count = fdp.ConsumeIntInRange(-1, 9)
    template = common.template_text(fdp)
    if not is_str:
        template = template.encode("utf-8")
    CONTEXT.update(maxsplit=maxsplit, count=count, template=template)
    run_both("sub", lambda: ours.sub(template, subject, count),
             lambda: theirs.sub(template, subject, count), *args)
    run_both("subn", lambda: ours.subn(template, subject, count=count),
             lambda: theirs.subn(template, subject, count=count), *args)
    function = make_callable(fdp)
    run_both("sub(callable)", lambda: ours.sub(function, subject, count),
             lambda: theirs.sub(function, subject, count), *args)
    run_both("module sub", lambda: quazel.subn(pattern, template, subject, flags=flags),
             lambda: re.subn(pattern, template, subject, flags=flags), *args)
    ok_q, m_q = outcome(ours.search, subject)
    ok_r, m_r = outcome(theirs.search, subject)
    if ok_q and ok_r and m_q is not None and m_r is not None:
        run_both("expand", lambda: m_q.expand(template), lambda: m_r.expand(template), *args)


def main():
    # re has no limits; quazel's, set low, keep a backtracking input short (skipped above).
    quazel.set_match_limits(match_limit=200_000)
    quazel_ext_c.set_jit_stack_limits(16_384, 65_536)
    atheris.Setup(sys.argv, common.reporting(check_input, CONTEXT))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
