"""One empty-match rule for every scanning operation: findall, finditer, split and both kinds
of substitution (through pcre2_substitute, and match by match as a callable replacement does)
step alike after an empty match, by PCRE2's own convention."""
import re

import pytest

import quazel
import quazel_ext_c as q

CASES = [
    # (pattern, compile options, subject, spans every operation must find)
    ("(*CRLF)", 0, "a\r\nb", [(0, 0), (1, 1), (3, 3), (4, 4)]),
    ("(*ANY)", 0, "a\r\nb", [(0, 0), (1, 1), (3, 3), (4, 4)]),
    ("(*ANYCRLF)x*", 0, "\r\n\r\n", [(0, 0), (2, 2), (4, 4)]),
    ("(*CRLF)x*", q.PCRE2_UTF, "é\r\né", [(0, 0), (1, 1), (3, 3), (4, 4)]),
    # CR or LF alone, or NUL, is the newline: a scan may start between CR and LF.
    ("(*NUL)", 0, "a\r\n", [(0, 0), (1, 1), (2, 2), (3, 3)]),
    ("(*CR)", 0, "a\r\nb", [(0, 0), (1, 1), (2, 2), (3, 3), (4, 4)]),
    ("(*LF)", 0, "\r\n", [(0, 0), (1, 1), (2, 2)]),
    # An empty match behind \K starts after its attempt's start: the next attempt is made from
    # the match, not anchored, so an anchored pattern stops at the first gap.
    (rb"a\K", q.PCRE2_ANCHORED, b"aaa\xffa", [(1, 1), (2, 2), (3, 3)]),
    (rb"a\K", 0, b"aaa\xffa", [(1, 1), (2, 2), (3, 3), (5, 5)]),
    # \G moves with the scan: the empty match one character on is found from each match.
    (r"(?<=\G.)", 0, "abc", [(1, 1), (2, 2), (3, 3)]),
    # Empty matches found further on, by patterns that see no start of their own.
    ("(?=a)", 0, "baab", [(1, 1), (2, 2)]),
    (r"\b", q.PCRE2_UTF | q.PCRE2_UCP, "ab é", [(0, 0), (2, 2), (3, 3), (4, 4)]),
    ("x*", q.PCRE2_UTF, "aé😀", [(0, 0), (1, 1), (2, 2), (3, 3)]),
    # Without UTF a str subject is still stepped over whole characters.
    ("x*", 0, "aé", [(0, 0), (1, 1), (2, 2)]),
    (b"x*", 0, "aé".encode(), [(0, 0), (1, 1), (2, 2), (3, 3)]),
]


def substitute_by_matches(text, matches, replacement):
    pieces, last = [], 0
    for m in matches:
        pieces += [text[last:m.start()], replacement]
        last = m.end()
    return text[:0].join(pieces + [text[last:]]), len(matches)


@pytest.mark.parametrize("jit", [True, False])
@pytest.mark.parametrize("pattern, options, subject, spans", CASES)
def test_every_operation_steps_alike(pattern, options, subject, spans, jit):
    p = q.compile(pattern, options, jit=jit)
    matches = list(p.finditer(subject))
    assert [m.span() for m in matches] == spans
    empty = subject[:0]
    assert p.findall(subject) == [empty] * len(spans)
    pieces, last = [], 0
    for start, end in spans:
        pieces.append(subject[last:start])
        last = end
    assert p.split(subject) == pieces + [subject[last:]]
    replacement = "-" if isinstance(subject, str) else b"-"
    expected = substitute_by_matches(subject, matches, replacement)
    result = p.substitute(subject, replacement, 0)
    if result is not NotImplemented:  # declined where pcre2_substitute would step otherwise
        assert result == expected
    assert p._substitute_fast(subject, replacement, 1) in (NotImplemented, substitute_by_matches(
        subject, matches[:1], replacement))


@pytest.mark.parametrize("pattern, subject", [
    ("", "ab\r\né"), ("x*", "a\r\n"), ("(?m)$", "a\r\nb\n"), (r"\b", "ab cd"), ("a|", "baac"),
])
def test_package_operations_step_alike(pattern, subject):
    # Template, callable and literal replacements take different native paths.
    want = re.subn(pattern, "-", subject)
    p = quazel.compile(pattern)
    assert p.subn("-", subject) == want
    assert p.subn(lambda m: "-", subject) == want
    assert p.subn(r"\g<0>-", subject) == re.subn(pattern, r"\g<0>-", subject)
    assert p.findall(subject) == re.findall(pattern, subject)
    spans = [m.span() for m in re.finditer(pattern, subject)]
    assert [m.span() for m in p.finditer(subject)] == spans
    assert p.split(subject) == re.split(pattern, subject)


@pytest.mark.parametrize("jit", [True, False])
def test_match_inside_a_character_is_not_empty(jit):
    # Without UTF a str pattern reads bytes. The one-byte match inside "é" is not empty, so the
    # scan goes on unanchored from its end and finds the empty match there, then the one at the
    # end, as PCRE2's own loop does (finditer once took the character index for emptiness and
    # skipped the second; findall counted the cut character as passed and stopped before the
    # third).
    p = q.compile(r"\xc3?()", jit=jit)
    assert p.findall("é") == ["", "", ""]
    assert [m.span(1) for m in p.finditer("é")] == [(1, 1), (1, 1), (1, 1)]
    assert p.substitute("é", "", 0) is NotImplemented  # declined: it could step into "é"
