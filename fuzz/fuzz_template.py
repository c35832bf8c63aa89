#!/usr/bin/env python3
"""Fuzz target: replacement templates.

re templates (group references by number and name, escapes, malformed ones) go through
quazel's sub, subn and Match.expand, over patterns with named, optional and alternative
groups, and are compared with re: the same result, or the same exception type and message.
Counts 0 to 9 reach the native paths (a literal, one group reference) and the Python one. The
same texts also go to the native Pattern.substitute in PCRE2's syntax, where only a clean
answer or a QuazelError is required.

Run it with `bash scripts/fuzz.sh template SECONDS [--sanitize]`.
"""
import re
import sys

import atheris

import common

with atheris.instrument_imports(include=["quazel"]):
    import quazel

import quazel_ext_c

PATTERNS = [
    r"(a)(b)?", r"(?P<n>\w)(?P<m>\d)?", r"(x)|(y)", r"", r"(?P<x>é+)(日)?", r"a", r"(a)",
    r"(?P<n>a)|(?P<m>b)", r"((a)(b))", r"(\s)|(?P<x>k)", r"(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)",
    r"(?:)", r"(a*)", r"\b",
]
CONTEXT = {}


def outcome(fn, *args, **kwargs):
    try:
        return True, fn(*args, **kwargs)
    except Exception as exc:  # compared: type and message
        return False, (type(exc).__name__, str(exc))


def same(what, ours, theirs):
    assert ours == theirs, f"{what}: quazel {ours!r} != re {theirs!r}"


def check_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    is_str = fdp.ConsumeIntInRange(0, 3) != 0
    pattern = common.pick(fdp, PATTERNS)
    template = common.template_text(fdp, 8)
    subject = common.subject_text(fdp, 8)
    count = fdp.ConsumeIntInRange(0, 9)
    if not is_str:
        pattern, template, subject = (x.encode() for x in (pattern, template, subject))
    CONTEXT.update(pattern=pattern, template=template, subject=subject, count=count)
    ours, theirs = quazel.compile(pattern), re.compile(pattern)

    same("sub", outcome(ours.sub, template, subject, count),
         outcome(theirs.sub, template, subject, count))
    same("subn", outcome(ours.subn, template, subject, count=count),
         outcome(theirs.subn, template, subject, count=count))
    same("module sub", outcome(quazel.sub, pattern, template, subject),
         outcome(re.sub, pattern, template, subject))
    m_q, m_r = ours.search(subject), theirs.search(subject)
    assert (m_q is None) == (m_r is None)
    if m_q is not None:
        same("expand", outcome(m_q.expand, template), outcome(m_r.expand, template))
    # PCRE2's own replacement syntax: no reference here, only a clean answer or error.
    native = quazel_ext_c.compile(pattern, quazel_ext_c.PCRE2_UTF if is_str else 0)
    try:
        result = native.substitute(subject, template, count % 2)
    except quazel_ext_c.QuazelError:
        pass
    else:
        assert result is NotImplemented or (type(result[0]) is type(subject) and
                                           result[1] >= 0), result


def main():
    atheris.Setup(sys.argv, common.reporting(check_input, CONTEXT))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
