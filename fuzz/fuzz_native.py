#!/usr/bin/env python3
"""Fuzz target: the native module quazel_ext_c.

Each input builds one pattern (tokens of PCRE2 syntax, compile option bits), one subject (str,
bytes, bytearray or memoryview) and runs every operation with random pos, endpos and match
options, on a JIT-compiled and on an interpreted copy of the pattern. It fails on a crash or
sanitizer report, on an exception of an unexpected type, and when an invariant breaks:

- JIT and interpreter give the same answer (or the same exception), limits aside;
- a Match lies inside [pos, endpos], each group(i) is the slice of the subject at span(i),
  groups(), span(), start(), end(), lastindex agree with each other;
- match() starts at pos; fullmatch() ends at endpos;
- the first finditer match equals search(); finditer matches come in order without overlap;
  findall equals what finditer yields; split and substitute agree with finditer's matches.

Run it with `bash scripts/fuzz.sh native SECONDS [--sanitize]`.
"""
import os
import sys

import atheris

import common

import quazel_ext_c as q

LIMIT_ERRORS = (q.QuazelErrorMatchlimit, q.QuazelErrorHeaplimit, q.QuazelErrorDepthlimit,
                q.QuazelErrorJitStacklimit)
# What an operation may raise on odd input; anything else is a finding.
EXPECTED = (q.QuazelError, ValueError, TypeError, OverflowError, IndexError, BufferError)
MAX_ITER = 200


def outcome(fn, *args, **kwargs):
    try:
        return True, fn(*args, **kwargs)
    except EXPECTED as exc:
        return False, exc


def limited(ok, result):
    """Whether an operation stopped at a limit: each operation counts its own steps."""
    return not ok and isinstance(result, LIMIT_ERRORS)


def error_kind(exc):
    return "limit" if isinstance(exc, LIMIT_ERRORS) else type(exc).__name__


class Case:
    def __init__(self, pattern, subject):
        self.pattern = pattern
        self.subject = subject
        self.is_str = isinstance(subject, str)
        self.view = subject if self.is_str else bytes(subject)
        # A str pattern without UTF reads a non-ASCII str subject byte by byte: its positions
        # then count bytes and are not checked against the subject.
        utf = bool(pattern.flags & 0x80000)
        self.exact = not self.is_str or utf or subject.isascii()

    def start_at(self, pos, end):
        """Where an attempt from pos starts: PCRE2_MATCH_INVALID_UTF moves a start inside a
        character of a bytes subject on to the next character (the subject ends at end)."""
        if self.is_str or not self.pattern.flags & 0x4000000:
            return pos
        while pos < end and self.view[pos] & 0xC0 == 0x80:
            pos += 1
        return pos

    def end_at(self, endpos):
        """Where a subject cut at endpos ends: under PCRE2_MATCH_INVALID_UTF a character cut
        there is invalid, and nothing matches from its start on."""
        if self.is_str or not self.pattern.flags & 0x4000000 or endpos >= len(self.view):
            return endpos
        if self.view[endpos] & 0xC0 == 0x80:
            while endpos > 0 and self.view[endpos] & 0xC0 == 0x80:
                endpos -= 1
        return endpos

    def check_match(self, m, mode, pos_hint=None):
        """Invariants of one Match; returns a comparable description of it."""
        regs = m.regs
        count = self.pattern.capture_count
        if not self.exact:  # byte positions inside characters: only the calls are exercised
            for i in range(count + 1):
                outcome(m.group, i)
            return (regs, m.lastindex, m.pos, m.endpos)
        assert len(regs) == count + 1, (regs, count)
        start, end = regs[0]
        assert 0 <= m.pos <= start <= end <= m.endpos <= len(self.view), (regs, m.pos, m.endpos)
        if mode in ("match", "fullmatch"):
            assert start == self.start_at(m.pos, m.endpos) or "\\K" in str(self.pattern.pattern), (
                start, m.pos)
        if mode == "fullmatch" and "ACCEPT" not in str(self.pattern.pattern):
            assert end == self.end_at(m.endpos), (end, m.endpos)
        values = []
        for i, (a, b) in enumerate(regs):
            assert m.span(i) == (a, b) and m.start(i) == a and m.end(i) == b
            if a == -1:
                assert b == -1, (i, a, b)
                value = m.group(i)
                assert value is None, (i, value)
            else:
                assert 0 <= a <= b <= m.endpos, (i, a, b, m.endpos)
                ok, value = outcome(m.group, i)
                if self.exact:
                    assert ok, value
                    assert value == self.view[a:b], (i, value, self.view[a:b])
            values.append(value)
        if self.exact:
            assert m.groups() == tuple(values[1:]), (m.groups(), values)
            assert m[0] == values[0]
            names = self.pattern.groupindex
            assert set(m.groupdict()) == set(names)
            for name, index in names.items():
                assert m.span(name) == regs[index]
        li = m.lastindex
        assert li is None or (1 <= li <= count and regs[li][0] != -1), (li, regs)
        assert m.lastgroup is None or self.pattern.groupindex.get(m.lastgroup) == li
        return (regs, li, m.lastgroup, m.pos, m.endpos, tuple(values) if self.exact else None)

    def run_single(self, mode, pos, endpos, options):
        ok, m = outcome(getattr(self.pattern, mode), self.subject, pos, endpos, options)
        if not ok:
            return ("error", error_kind(m))
        return None if m is None else self.check_match(m, mode)

    def run_finditer(self, pos, endpos, options):
        ok, it = outcome(self.pattern.finditer, self.subject, pos, endpos, options)
        if not ok:
            self.first_step = ("error", error_kind(it))
            return self.first_step, None
        found, failure = [], None
        try:
            for m in it:
                found.append(m)
                if len(found) >= MAX_ITER:
                    break
        except EXPECTED as exc:
            failure = ("error", error_kind(exc))
        # What the first step gave: the attempt search makes.
        self.first_step = self.check_match(found[0], "search") if found else failure
        if failure is not None:
            return failure, None
        described = [self.check_match(m, "search") for m in found]
        for previous, current in zip(found, found[1:]) if self.exact else ():
            assert current.start() >= previous.end(), (previous.span(), current.span())
            assert current.span() != previous.span(), current.span()
        return described, (found if len(found) < MAX_ITER else None)

    def findall_from(self, matches):
        count = self.pattern.capture_count
        if count == 0:
            return [m.group(0) for m in matches]
        empty = "" if self.is_str else b""
        rows = [tuple(empty if g is None else g for g in m.groups()) for m in matches]
        return [row[0] for row in rows] if count == 1 else rows

    def split_from(self, matches, maxsplit):
        pieces, last = [], 0
        for n, m in enumerate(matches):
            if maxsplit > 0 and n >= maxsplit:
                break
            pieces.append(self.view[last:m.start()])
            pieces.extend(m.groups())
            last = m.end()
        pieces.append(self.view[last:])
        return pieces

    def substitute_from(self, matches, literal, count):
        chosen = matches[:1] if count == 1 else matches
        pieces, last = [], 0
        for m in chosen:
            pieces += [self.view[last:m.start()], literal]
            last = m.end()
        pieces.append(self.view[last:])
        return self.view[:0].join(pieces), len(chosen)


# QUAZEL_FUZZ_SKIP_KNOWN=1 passes over wrong answers already known and not yet mended, so that
# a run can look for new ones. Open: PCRE2 10.42's interpreter misses matches of a pattern
# that recurses into itself as a whole under end anchoring, where an alternative can match
# before the recursion: q.compile("|.(?R)", jit=False).fullmatch("ab") is None (the JIT, and
# 10.43 and later, give (0, 2)).
SKIP_KNOWN = bool(os.environ.get("QUAZEL_FUZZ_SKIP_KNOWN"))
END_ANCHORED_RECURSION_FAULT = q.PCRE2_VERSION.startswith("10.42")


def known_open(case, options, mode="search"):
    if not SKIP_KNOWN or not END_ANCHORED_RECURSION_FAULT:
        return False
    text = str(case.pattern.pattern)
    end_anchored = mode == "fullmatch" or (case.pattern.flags | options) & 0x20000000
    return bool(end_anchored) and ("(?R)" in text or "(?0)" in text)


def compare(jit_answer, interpreter_answer, what):
    # The engines count their limits differently: a limit on either side says nothing.
    if ("error", "limit") not in (jit_answer, interpreter_answer):
        assert jit_answer == interpreter_answer, (what, jit_answer, interpreter_answer)


def make_subject(fdp, pattern_is_str):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:  # the wrong kind for the pattern: a TypeError is expected
        return common.subject_bytes(fdp) if pattern_is_str else common.subject_text(fdp)
    if pattern_is_str:
        return common.subject_text(fdp)
    data = common.subject_bytes(fdp)
    return common.pick(fdp, [data, data, bytearray(data), memoryview(data)])


CONTEXT = {}


def check_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    pattern_is_str = fdp.ConsumeBool()
    text = common.pattern_text(fdp, common.SHARED_TOKENS + common.PCRE2_ONLY_TOKENS)
    flags = common.bits(fdp, common.EXPORTED_COMPILE, common.OTHER_COMPILE)
    if pattern_is_str and fdp.ConsumeIntInRange(0, 3):
        flags |= q.PCRE2_UTF
    source = text if pattern_is_str else text.encode("utf-8", "surrogatepass")
    CONTEXT.update(pattern=source, flags=hex(flags))
    compiled = []
    for jit in (True, False):
        ok, p = outcome(q.compile, source, flags, jit=jit)
        if not ok and jit and "jit_compile" in getattr(p, "args", ()):
            # An explicit JIT request that the JIT cannot serve fails; the default falls back.
            ok, p = outcome(q.compile, source, flags)
        if not ok:
            assert isinstance(p, (q.QuazelError, ValueError, OverflowError)), repr(p)
            p = ("error", type(p).__name__, str(p))
        else:
            repr(p)
        compiled.append(p)
    if isinstance(compiled[0], tuple) or isinstance(compiled[1], tuple):
        assert compiled[0] == compiled[1], ("compile differs with and without JIT", compiled)
        return
    assert compiled[0].flags == compiled[1].flags, (compiled[0].flags, compiled[1].flags)

    subject = make_subject(fdp, pattern_is_str)
    CONTEXT.update(subject=subject)
    cases = [Case(p, subject) for p in compiled]
    length = len(cases[0].view) if not cases[0].is_str else len(subject)

    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        pos = common.position(fdp, length)
        endpos = common.position(fdp, length)
        options = common.bits(fdp, common.EXPORTED_MATCH, common.OTHER_MATCH)
        CONTEXT.update(pos=pos, endpos=endpos, options=hex(options))
        answers = {}
        skip = known_open(cases[0], options)
        for mode in ("search", "match", "fullmatch"):
            if known_open(cases[0], options, mode):
                continue
            answers[mode] = [c.run_single(mode, pos, endpos, options) for c in cases]
            compare(*answers[mode], (mode, pos, endpos, options))
        iterated = [c.run_finditer(pos, endpos, options) for c in cases]
        if not skip:
            compare(iterated[0][0], iterated[1][0], ("finditer", pos, endpos, options))
        for case, (described, found), searched in zip(cases, iterated,
                                                     answers.get("search", (None, None))):
            first = case.first_step
            if "search" in answers and ("error", "limit") not in (searched, first):
                # The first finditer step is the attempt search makes: same match, same error.
                assert first == searched, ("finditer vs search", first, searched)
            ok, listed = outcome(case.pattern.findall, subject, pos, endpos, options)
            if found is not None and case.exact and not limited(ok, listed):
                assert ok, repr(listed)
                assert listed == case.findall_from(found), (listed, found)

    # split and substitute run over the whole subject with default options.
    maxsplit = fdp.ConsumeIntInRange(0, 3)
    literal = common.pick(fdp, ["", "-", "éx", "<>"])
    count = fdp.ConsumeIntInRange(0, 1)
    CONTEXT.update(maxsplit=maxsplit, literal=literal, count=count)
    for case in cases:
        described, found = case.run_finditer(0, -1, 0)
        if found is None or not case.exact or known_open(case, 0):
            continue
        ok, pieces = outcome(case.pattern.split, subject, maxsplit)
        if not limited(ok, pieces):
            assert ok, repr(pieces)
            assert pieces == case.split_from(found, maxsplit), (pieces, found)
        replacement = literal if case.is_str else literal.encode()
        ok, result = outcome(case.pattern.substitute, subject, replacement, count)
        if limited(ok, result):
            continue
        assert ok, repr(result)
        if result is not NotImplemented:
            assert result == case.substitute_from(found, replacement, count), result


def main():
    # Small limits keep a backtracking pattern from taking seconds of one input.
    q.set_match_limits(match_limit=50_000, heap_limit=8_192)
    # An endless recursion such as |(?R) fills the JIT stack in time that grows faster than its
    # size (0.8 s at 1 MiB): a small stack keeps such inputs fast.
    q.set_jit_stack_limits(16_384, 65_536)
    atheris.Setup(sys.argv, common.reporting(check_input, CONTEXT))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
