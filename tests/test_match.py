"""quazel.Match: group access, positions, regs, lastindex/lastgroup, expand and the owner.

The main evidence is differential: every accessor of a quazel Match is compared with the Match
`re` gives for the same pattern and subject (str ASCII and non-ASCII, bytes, bytearray,
memoryview). str patterns are compiled with PCRE2_UTF | PCRE2_UCP, as the package does.
"""
import copy
import os
import random
import re
import sys
import threading
import types
import weakref

import pytest

import quazel_ext_c as q
from quazel.re_compat import expand_match_template

UTF = q.PCRE2_UTF | q.PCRE2_UCP
DUPNAMES_OPTION = 0x00000040  # PCRE2_DUPNAMES, not exported as a constant

PATTERNS = [
    r"(a)(b)",
    r"((a)b)",
    r"(a)|(b)",
    r"(a)?b",
    r"(?P<x>a)(?P<y>b)",
    r"(?P<x>a)(b)",
    r"(a)(?P<y>b)?c",
    r"(\w+)\s(\w+)",
    r"(?:(a)|b)+",
    r"(a)(b)?(c)",
    r"(a|ab)(c|bcd)(d*)",
    r"x*",
    r"(?P<first>\w)(?P<rest>\w*)",
    r"(?<=(.))(\w)",
    r"(é)(ü)?",
    r"(?P<wort>\w+)(?P<end>!)?",
    r"([^\x00-\x7f]+)(\d*)",
    r"(a)(?=(b))",
    r"((a)|(b))+",
    r"(日)(本)?(語)",
]

STR_SUBJECTS = [
    "ab", "b", "xab", "aab", "abcd", "ac", "abc", "word rest", "éü", "xéab",
    "日本語ab", "aé ü!", "Straße über!", "€€12", "abab", "日語", "ünd über", "",
]

# (pos, endpos) pairs; None leaves the argument out.
POSITIONS = [(None, None), (1, None), (0, 3), (2, 7), (3, 2)]

TEMPLATES = [
    r"\1", r"<\1>", r"\g<0>", r"[\g<1>]", r"\g<001>-", r"\\\1\\", r"\1\2", r"\g<2>\g<1>",
    r"x\ny", r"\0", r"\11", r"\1\1\1\1\1\1\1\1\1", r"é\1€", "plain", "é plain", r"\\",
    r"\g<x>", r"\g<y>!", r"\g<x>\g<y>", r"\g<first>\g<rest>", r"\g<wort>\g<end>", r"\q",
    r"\g<9>", r"\9", r"\g<nosuch>", r"\g<1", "tail\\", r"\g<>", r"\g<x-y>", r"\t\1",
]


def quazel_search(pattern, subject, pos, endpos, flags):
    p = q.compile(pattern, flags)
    if pos is None:
        return p.search(subject)
    if endpos is None:
        return p.search(subject, pos)
    return p.search(subject, pos, endpos)


def re_search(pattern, subject, pos, endpos):
    p = re.compile(pattern)
    if pos is None:
        return p.search(subject)
    if endpos is None:
        return p.search(subject, pos)
    return p.search(subject, pos, endpos)


def outcome(function):
    try:
        return ("ok", function())
    except Exception as exc:  # the exact type and text are compared
        return ("error", type(exc), str(exc))


def accessors(m, names, templates):
    count = len(m.groups())
    keys = list(range(count + 1)) + list(names)
    return {
        "group": m.group(),
        "groups": m.groups(),
        "groups_default": m.groups("-"),
        "groupdict": m.groupdict(),
        "groupdict_default": m.groupdict(default="-"),
        "by_key": [(m.group(k), m[k], m.span(k), m.start(k), m.end(k)) for k in keys],
        "many": m.group(*keys) if len(keys) > 1 else None,
        "regs": m.regs,
        "lastindex": m.lastindex,
        "lastgroup": m.lastgroup,
        "pos": (m.pos, m.endpos),
        "expand": [outcome(lambda t=t: m.expand(t)) for t in templates],
    }


def assert_same_as_re(pattern, subject, target, flags):
    names = list(re.compile(pattern).groupindex)
    templates = TEMPLATES
    if isinstance(subject, bytes):
        templates = [t.encode("latin-1") for t in TEMPLATES if t.isascii()]
    for pos, endpos in POSITIONS:
        want = re_search(pattern, subject, pos, endpos)
        got = quazel_search(pattern, target, pos, endpos, flags)
        if want is None:
            assert got is None, (pattern, subject, pos, endpos)
            continue
        assert got is not None, (pattern, subject, pos, endpos)
        assert accessors(got, names, templates) == accessors(want, names, templates), (
            pattern, subject, pos, endpos)
        assert got.string is target


@pytest.mark.parametrize("pattern", PATTERNS)
def test_str_matches_agree_with_re(pattern):
    for subject in STR_SUBJECTS:
        assert_same_as_re(pattern, subject, subject, UTF)


BYTES_PATTERNS = [p.encode() for p in PATTERNS if p.isascii()]
BYTES_SUBJECTS = [s.encode() for s in STR_SUBJECTS if s.isascii()] + [b"\xe9ab\xff", b"a\x00b"]


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview], ids=lambda f: f.__name__)
@pytest.mark.parametrize("pattern", BYTES_PATTERNS)
def test_bytes_like_matches_agree_with_re(pattern, make):
    for subject in BYTES_SUBJECTS:
        assert_same_as_re(pattern, subject, make(subject), 0)


def test_bytes_like_subjects_give_bytes_values():
    for subject in (bytearray(b"xaby"), memoryview(b"xaby")):
        m = q.compile(b"(a)(b)").search(subject)
        assert m.group() == b"ab" and type(m.group(1)) is bytes
        assert m.groups() == (b"a", b"b") and m.string is subject


def test_non_ascii_positions_are_code_points():
    m = q.compile("a", UTF).search("éa")
    assert m.span() == (1, 2)
    m = q.compile(b"a").search("éa".encode())
    assert m.span() == (2, 3)


def test_positions_before_the_search_start():
    # The lookbehind group lies before pos, so it cannot be counted from the start of the
    # attempt.
    subject = "ééé日本éa"
    for pos in range(len(subject)):
        want = re.compile(r"(?<=(.))(a)").search(subject, pos)
        got = q.compile(r"(?<=(.))(a)", UTF).search(subject, pos)
        assert got.regs == want.regs and got.groups() == want.groups()


def test_spans_of_many_matches_over_long_non_ascii_text():
    subject = "ä, word. ü日本 " * 2000
    pattern = q.compile(r"(\w)(\w*)", UTF)
    expected = [(m.span(), m.span(1), m.span(2)) for m in re.finditer(r"(\w)(\w*)", subject)]
    got, pos = [], 0
    while True:
        m = pattern.search(subject, pos)
        if m is None:
            break
        got.append((m.span(), m.span(1), m.span(2)))
        pos = m.end()
    assert got == expected


# ---------------------------------------------------------------------------------------------
# Group keys


@pytest.fixture
def named_match():
    return q.compile(r"(?P<x>a)(?P<y>b)?(c)", UTF).search("zac")


@pytest.mark.parametrize("key,value", [
    (0, "ac"), (False, "ac"), (True, "a"), (1, "a"), (2, None), (3, "c"), ("x", "a"),
    ("y", None),
])
def test_group_keys(named_match, key, value):
    assert named_match.group(key) == value
    assert named_match[key] == value


def test_str_subclass_key_uses_the_name_table(named_match):
    class Name(str):
        pass
    assert named_match.group(Name("x")) == "a"
    assert named_match.span(Name("y")) == (-1, -1)


@pytest.mark.parametrize("key,error,text", [
    (-1, IndexError, "group index out of range"),
    (4, IndexError, "group index out of range"),
    ("nosuch", IndexError, "no such group 'nosuch'"),
    (1.0, TypeError, "group indices must be integers or strings"),
    (b"x", TypeError, "group indices must be integers or strings"),
    (None, TypeError, "group indices must be integers or strings"),
])
def test_bad_group_keys(named_match, key, error, text):
    for access in (named_match.group, named_match.__getitem__, named_match.span,
                   named_match.start, named_match.end):
        with pytest.raises(error) as info:
            access(key)
        assert str(info.value) == text
    with pytest.raises(error) as info:
        named_match.group(0, key, 1)
    assert str(info.value) == text


def test_huge_integer_key_overflows(named_match):
    with pytest.raises(OverflowError):
        named_match.group(2**100)


def test_lone_surrogate_key_fails_to_encode(named_match):
    with pytest.raises(UnicodeEncodeError):
        named_match.group("\udc80")


@pytest.mark.parametrize("method", ["span", "start", "end"])
def test_span_methods_take_at_most_one_argument(named_match, method):
    with pytest.raises(TypeError) as info:
        getattr(named_match, method)(1, 2)
    assert str(info.value) == f"{method} expected at most 1 argument, got 2"


def test_group_and_span_refuse_keywords(named_match):
    with pytest.raises(TypeError):
        named_match.group(key=1)
    with pytest.raises(TypeError):
        named_match.span(group=1)


def test_groups_and_groupdict_take_default_by_keyword(named_match):
    assert named_match.groups(default=0) == ("a", 0, "c")
    assert named_match.groupdict(default=0) == {"x": "a", "y": 0}
    with pytest.raises(TypeError):
        named_match.groups(1, 2)


def test_pattern_without_groups():
    m = q.compile("b+", UTF).search("abbc")
    assert m.groups() == () and m.groupdict() == {} and m.regs == ((1, 3),)
    assert m.lastindex is None and m.lastgroup is None
    with pytest.raises(IndexError, match="^group index out of range$"):
        m.group(1)


DUPLICATE_NAMES = r"(?:(?<n>a)|(?<n>b))?c"


@pytest.mark.parametrize("subject,value,span", [
    ("ac", "a", (0, 1)), ("bc", "b", (0, 1)), ("c", None, (-1, -1)),
])
def test_duplicate_names_use_the_group_that_took_part(subject, value, span):
    m = q.compile(DUPLICATE_NAMES, UTF | DUPNAMES_OPTION).search(subject)
    assert m.group("n") == value and m["n"] == value and m.span("n") == span
    assert m.groupdict() == {"n": value}
    assert m.expand(r"<\g<n>>") == f"<{value or ''}>"
    # The Python path (a character escape sends it there) follows the same rule.
    assert m.expand("\\g<n>\\n") == f"{value or ''}\n"


# ---------------------------------------------------------------------------------------------
# The object


def test_repr_shows_the_span_and_the_pattern_text():
    assert repr(q.compile("b+", UTF).search("abbc")) == "<Match span=(1, 3) pattern='b+'>"
    assert repr(q.compile(b"b+").search(b"abbc")) == "<Match span=(1, 3) pattern=b'b+'>"
    assert repr(q.compile("b", UTF).search("éb")) == "<Match span=(1, 2) pattern='b'>"


def test_regs_is_built_once():
    m = q.compile("(a)(x)?", UTF).search("ba")
    assert m.regs is m.regs
    assert m.regs == ((1, 2), (1, 2), (-1, -1))


def test_copy_returns_the_match_itself():
    m = q.compile("(a)", UTF).search("a")
    assert copy.copy(m) is m and copy.deepcopy(m) is m and m.__deepcopy__({}) is m


def test_match_cannot_be_created_or_subclassed():
    with pytest.raises(TypeError):
        q.Match()
    with pytest.raises(TypeError):
        type("Sub", (q.Match,), {})


def test_match_type_documentation():
    assert q.Match.__doc__ == "Match object returned by PCRE2 operations."
    assert q.Match.group.__doc__ == "Return one or more capture groups."
    assert q.Match.regs.__doc__ == "Tuple of span pairs for the whole match and each group."


def test_match_is_read_only():
    m = q.compile("(a)", UTF).search("a")
    for name in ("re", "string", "pos", "endpos", "lastindex", "lastgroup", "regs"):
        with pytest.raises(AttributeError):
            setattr(m, name, 1)
    with pytest.raises(TypeError):
        m[0] = "x"


def test_a_buffer_that_changes_after_the_match_does_not_change_it():
    data = bytearray(b"xxabyy")
    m = q.compile(b"(a)(b)").search(data)
    data[:] = b"zzzzzz"
    assert m.group() == b"ab" and m.groups() == (b"a", b"b") and m.expand(rb"\2\1") == b"ba"
    assert m.string is data


def test_owner_is_reported_as_re():
    p = q.compile("(a)", UTF)
    m = p.search("a")
    assert m.re is p
    owner = object()
    assert q._attach_match(m, owner) is m
    assert m.re is owner
    q._attach_match(m, None)
    assert m.re is None


def test_owner_replacement_from_many_threads():
    p = q.compile("(a)", UTF)
    m = p.search("a")
    owners = [object() for _ in range(8)]
    errors = []

    def work(owner):
        try:
            for _ in range(2000):
                q._attach_match(m, owner)
                assert m.re in owners
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(o,)) for o in owners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and m.re in owners


def test_replaced_owner_is_released():
    class Owner:
        pass

    m = q.compile("(a)", UTF).search("a")
    owner = Owner()
    q._attach_match(m, owner)
    gone = weakref.ref(owner)
    del owner
    assert gone() is not None
    q._attach_match(m, Owner())
    assert gone() is None


def test_first_regs_read_from_many_threads_gives_one_tuple():
    p = q.compile(r"(\w)(\w)(\w)?", UTF)
    for _ in range(50):
        m = p.search("éüx")
        seen = []
        barrier = threading.Barrier(8)

        def read():
            barrier.wait()
            seen.append(m.regs)

        threads = [threading.Thread(target=read) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(r is seen[0] for r in seen) and seen[0] == ((0, 3), (0, 1), (1, 2), (2, 3))


def test_match_keeps_its_subject_alive():
    subject = "".join(["é", "ab"])
    m = q.compile("(a)(b)", UTF).search(subject)
    del subject
    assert m.string == "éab" and m.group(2) == "b"


def test_cleared_match_still_works():
    # A cycle through the owner is broken by the collector; the Match remains usable.
    import gc

    class Owner:
        pass

    p = q.compile("(a)", UTF)
    owner = Owner()
    owner.match = q._attach_match(p.search("a"), owner)
    m = owner.match
    del owner
    gc.collect()
    assert m.group(1) == "a"


# ---------------------------------------------------------------------------------------------
# lastindex and lastgroup


@pytest.mark.parametrize("pattern,subject,lastindex,lastgroup", [
    (r"(a)(b)", "ab", 2, None),
    (r"((a)b)", "ab", 1, None),
    (r"(a)|(b)", "b", 2, None),
    (r"(a)?b", "b", None, None),
    (r"(?P<x>a)(?P<y>b)", "ab", 2, "y"),
    (r"(?P<x>a)(b)", "ab", 2, None),
    (r"(?P<outer>(?P<inner>a)b)", "ab", 1, "outer"),
])
def test_lastindex_and_lastgroup(pattern, subject, lastindex, lastgroup):
    m = q.compile(pattern, UTF).search(subject)
    assert (m.lastindex, m.lastgroup) == (lastindex, lastgroup)
    assert (m.lastindex, m.lastgroup) == (lastindex, lastgroup)  # from the cache


def test_lastgroup_is_str_for_bytes_patterns():
    m = q.compile(rb"(?P<x>a)(?P<y>b)").search(b"ab")
    assert m.lastgroup == "y" and type(m.lastgroup) is str


def test_replay_sees_the_subject_the_match_was_found_in():
    # The $ only matches at endpos: a replay over any other length would not reproduce it.
    for subject in ("abX", "éabX"):
        start = subject.index("a")
        m = q.compile(r"(a)(b)$", UTF).search(subject, 0, start + 2)
        assert m.span() == (start, start + 2) and m.lastindex == 2
    m = q.compile(rb"(a)(b)$").search(b"xabX", 1, 3)
    assert m.lastindex == 2


def test_replay_of_a_bytes_match_after_the_start():
    m = q.compile(rb"(\w)(\w)", UTF).search("é ab".encode())
    assert m.lastindex == 2 and m.group() == b"ab"


def test_lastindex_of_many_matches_agrees_with_re():
    pattern = r"(?:(\d)|(\w))+(!)?"
    subject = "a1! bb 22 é3! x"
    got = q.compile(pattern, UTF)
    pos = 0
    for want in re.finditer(pattern, subject):
        m = got.search(subject, pos)
        assert (m.span(), m.lastindex, m.lastgroup) == (want.span(), want.lastindex, None)
        pos = m.end()


@pytest.mark.parametrize("pattern", [r"(a)?(b)?", r"((a)|(b))*", r"(?:(a)|(é))*?", r"(\w)?(\W)?"])
def test_lastindex_of_iterated_matches_agrees_with_re(pattern):
    # Empty matches make the iterator retry with a non-empty anchored attempt; the replay
    # must reproduce those attempts too.
    for subject in ("abab", "é aé b", "", "ba"):
        want = [(m.span(), m.lastindex, m.regs) for m in re.finditer(pattern, subject)]
        got = [(m.span(), m.lastindex, m.regs) for m in q.compile(pattern, UTF).finditer(subject)]
        assert got == want, (pattern, subject)


# ---------------------------------------------------------------------------------------------
# expand: native paths


@pytest.fixture
def groups_match():
    return q.compile(r"(?P<x>a)(?P<y>b)?(c)", UTF).search("zac")


@pytest.fixture
def python_calls(monkeypatch):
    """Records the templates that reach the Python function (which still does the work)."""
    calls = []
    fake = types.ModuleType("quazel.re_compat")

    def expand(match, template):
        calls.append(template)
        return expand_match_template(match, template)

    fake.expand_match_template = expand
    monkeypatch.setitem(sys.modules, "quazel.re_compat", fake)
    return calls


@pytest.mark.parametrize("template,result", [
    ("no backslash", "no backslash"),
    (r"<\1>", "<a>"),
    (r"<\2>", "<>"),
    (r"\2", ""),
    (r"\g<0>", "ac"),
    (r"\g<00001>!", "a!"),
    (r"\g<x>", "a"),
    (r"[\g<y>]", "[]"),
    (r"\\\1\\", "\\a\\"),
    (r"\\", "\\"),
    (r"\1\3\1\3", "acac"),
    (r"\1-\2-\3-\g<0>-\g<x>-\g<y>-\\-\1", "a--c-ac-a--\\-a"),
])
def test_expand_native(groups_match, python_calls, template, result):
    assert groups_match.expand(template) == result
    assert python_calls == []


def test_template_without_backslash_is_returned_as_is(groups_match):
    template = "plain text"
    assert groups_match.expand(template) is template
    raw = bytearray(b"plain")
    got = q.compile(b"(a)").search(b"a").expand(raw)
    assert got == b"plain" and type(got) is bytes


def test_bytes_native_paths(python_calls):
    m = q.compile(rb"(?P<x>a)(b)?(c)").search(b"zac\xff")
    assert m.expand(rb"<\1>") == b"<a>"
    assert m.expand(rb"\2") == b""
    assert m.expand(rb"\g<x>\g<3>\\\1") == b"ac\\a"
    assert m.expand(b"\xff\\1\xfe") == b"\xffa\xfe"
    assert python_calls == []


@pytest.mark.parametrize("template,expected", [
    ("日本\\1語", "日本a語"),
    ("é\\1", "éa"),
    ("\U0001f600\\g<1>\\\\", "\U0001f600a\\"),
])
def test_non_ascii_template_inserting_ascii(template, expected):
    got = q.compile("(a)", UTF).search("a").expand(template)
    assert got == expected and hash(got) == hash(expected)


@pytest.mark.parametrize("subject", ["日本", "é", "\U0001f600", "aé"])
def test_ascii_template_inserting_non_ascii(subject):
    m = q.compile("(.+)", UTF).search(subject)
    for template, expected in [(r"<\1>", f"<{subject}>"), (r"\1\\\1", f"{subject}\\{subject}")]:
        got = m.expand(template)
        assert got == expected and hash(got) == hash(expected)


# ---------------------------------------------------------------------------------------------
# expand: the Python path


def fallback_templates():
    nine = "".join(f"\\{i % 3 + 1}" for i in range(9))
    return [nine, r"\n\1", r"\0", r"\12", "\\1\\", r"\g<" + "a" * 129 + ">", r"\g<nosuch>",
            r"\9", r"\g<1", r"\g<>", r"\q", r"\1\11", r"\18"]


@pytest.mark.parametrize("template", fallback_templates())
def test_templates_beyond_the_native_grammar_agree_with_re(python_calls, template):
    pattern = "(a)(b)(c)(d)?"
    got = outcome(lambda: q.compile(pattern, UTF).search("xabc").expand(template))
    want = outcome(lambda: re.compile(pattern).search("xabc").expand(template))
    assert got == want
    assert python_calls == [template]


def test_expand_errors_are_re_errors():
    m = q.compile("(a)", UTF).search("a")
    with pytest.raises(re.error) as info:
        m.expand(r"\q")
    assert (str(info.value), info.value.pos) == ("bad escape \\q at position 0", 0)
    with pytest.raises(IndexError, match="^unknown group name 'zz'$"):
        m.expand(r"\g<zz>")


@pytest.mark.parametrize("subject,template", [
    (b"a", "\\1"), (b"a", "x\\1y"), ("a", b"\\1"), ("a", b"x"), (b"a", "x"),
    (b"a", memoryview(b"\\1")), (b"a", 5), ("a", None), ("a", bytearray(b"\\1")),
])
def test_mixed_template_types_agree_with_re(python_calls, subject, template):
    pattern = "(a)" if isinstance(subject, str) else b"(a)"
    flags = UTF if isinstance(subject, str) else 0
    got = outcome(lambda: q.compile(pattern, flags).search(subject).expand(template))
    want = outcome(lambda: re.compile(pattern).search(subject).expand(template))
    assert got == want
    if template not in ("x", b"x"):
        assert python_calls == [template]


def test_str_subclass_template_goes_to_python():
    class Text(str):
        pass
    m = q.compile("(a)", UTF).search("a")
    assert m.expand(Text(r"<\1>")) == "<a>"
    got = m.expand(Text("plain"))
    assert got == "plain" and type(got) is str


def test_fallback_result_and_errors_pass_through(monkeypatch):
    m = q.compile("(a)", UTF).search("a")
    calls = []
    fake = types.ModuleType("quazel.re_compat")
    fake.expand_match_template = lambda match, template: calls.append((match, template)) or 42
    monkeypatch.setitem(sys.modules, "quazel.re_compat", fake)
    template = r"\n\1"
    assert m.expand(template) == 42 and calls == [(m, template)]
    assert m.expand(r"\1") == "a"  # native paths never call it
    del fake.expand_match_template
    with pytest.raises(AttributeError):
        m.expand(template)


# Templates for the Python function on its own, with a re.Match standing in for a quazel
# Match: the function must give re's own results and exceptions for every template.
PYTHON_TEMPLATES = [
    "", "plain", r"\1", r"\g<1>", r"\g<name>", r"\g<0>", r"\2", r"\g<2>x", r"\0", r"\07",
    r"\077", r"\0777", r"\177", r"\400", r"\12", r"\1a", r"\8", r"\n\t\a\b\f\r\v\\",
    r"\.", r"\é", r"\q", r"\Z", "\\", "a\\", r"\g", r"\gx", r"\g<", r"\g<1", r"\g<>",
    r"\g<-1>", r"\g<a b>", r"\g<nosuch>", r"\g<99>", r"\g<99999999999999999999999>",
    r"\g<١>", r"\g<é>", "x\ny\\q", "\\g<1>\\", r"\1\g<name>\2",
]


@pytest.mark.parametrize("template", PYTHON_TEMPLATES)
@pytest.mark.parametrize("kind", ["str", "bytes", "bytearray", "str-on-bytes", "bytes-on-str"])
def test_python_expansion_agrees_with_re(template, kind):
    if kind in ("bytes", "bytearray", "bytes-on-str"):
        try:
            encoded = template.encode("latin-1")
        except UnicodeEncodeError:
            pytest.skip("not a byte template")
        template = bytearray(encoded) if kind == "bytearray" else encoded
    pattern, subject = r"(a)(?P<name>b)?(c)?", "ac"
    if kind in ("bytes", "bytearray", "str-on-bytes"):
        pattern, subject = pattern.encode(), subject.encode()
    m = re.search(pattern, subject)
    got = outcome(lambda: expand_match_template(m, template))
    want = outcome(lambda: m.expand(template))
    assert got == want
    if want[0] == "error" and issubclass(want[1], re.error):
        with pytest.raises(re.error) as got_info:
            expand_match_template(m, template)
        with pytest.raises(re.error) as want_info:
            m.expand(template)
        assert (got_info.value.pos, got_info.value.pattern) == (
            want_info.value.pos, want_info.value.pattern)


RANDOM_PIECES = [
    "\\", "g", "<", ">", "0", "1", "2", "7", "8", "9", "a", "n", "q", "\\\\", "é", "-", " ",
    "\\g<", "\\g<name>", "\\g<1>", "\\g<0>", "\\1", "\\12", "\\0", "\\01", "\\777",
    "\\n", "\\.", "\n", "\\g<3>", "\\g<x>", "\\g<99999999999999999999>", "\\g<١>",
]


def test_random_templates_agree_with_re():
    # QUAZEL_STRESS=1 runs many more cases.
    rounds = 20000 if os.environ.get("QUAZEL_STRESS") else 400
    rng = random.Random(1234)
    cases = [(r"(a)(?P<name>b)?(c)?", "ac"), (r"(é)(?P<name>€)", "é€")]
    for _ in range(rounds):
        template = "".join(rng.choice(RANDOM_PIECES) for _ in range(rng.randint(0, 6)))
        pattern, subject = rng.choice(cases)
        kinds = [(pattern, subject, template)]
        if subject.isascii() and all(ord(c) < 256 for c in template):
            kinds.append((pattern.encode(), subject.encode(), template.encode("latin-1")))
        for pat, subj, tmpl in kinds:
            want = re.search(pat, subj)
            got = q.compile(pat, UTF if isinstance(pat, str) else 0).search(subj)
            assert outcome(lambda: got.expand(tmpl)) == outcome(lambda: want.expand(tmpl)), tmpl
            assert outcome(lambda: expand_match_template(want, tmpl)) == outcome(
                lambda: want.expand(tmpl)), tmpl


def _tokenizer(count):
    return "|".join("(?P<t%d>w%04d)" % (i, i) for i in range(count))


@pytest.mark.parametrize("pattern,subject", [
    ("(" + "|".join("w%04d" % i for i in range(1500)) + ")(a)", "w0001a"),
    ("(" + "|".join("w%04d" % i for i in range(1500)) + ")((a)|b)", "xw1499a"),
    (_tokenizer(1500), "w0777"),
    (r"(\\.|[^#])*(#.*)?", "a\\#b # comment"),
    (r"(\\.|[^#])*(#.*)?", "plain"),
    (r"(\s+)|(\d+)|(\w+)|(.)", "  42"),
    (r"(?:(?P<num>\d+(?:\.\d+)?)|(?P<op>[-+*/])|(?P<ws>\s+))", "3.14"),
])
def test_lastindex_of_large_and_tokenizer_patterns_agrees_with_re(pattern, subject):
    got = q.compile(pattern, UTF).search(subject)
    want = re.search(pattern, subject)
    assert (got.span(), got.lastindex, got.lastgroup) == (want.span(), want.lastindex,
                                                           want.lastgroup)


def _random_patterns(seed, count):
    rng = random.Random(seed)

    def node(depth):
        roll = rng.random()
        if depth > 3 or roll < 0.3:
            return rng.choice(["a", "b", "ab", "a?", "", "b+"])
        if roll < 0.55:
            return "(" + node(depth + 1) + ")" + rng.choice(["", "", "?", "*", "+"])
        if roll < 0.7:
            return "(?:" + node(depth + 1) + ")" + rng.choice(["", "?", "*", "+", "{2}"])
        if roll < 0.85:
            return node(depth + 1) + "|" + node(depth + 1)
        if roll < 0.92:
            return "(?=" + node(depth + 1) + ")"
        return node(depth + 1) + node(depth + 1)

    return [node(0) for _ in range(count)]


@pytest.mark.parametrize("seed", range(6))
def test_lastindex_of_random_group_structures_agrees_with_re(seed):
    subjects = ["", "a", "b", "ab", "ba", "aab", "abab", "bba", "abba"]
    for pattern in _random_patterns(seed, 60):
        try:
            expected = re.compile(pattern)
        except re.error:
            continue
        got = q.compile(pattern, UTF)
        for subject in subjects:
            want = expected.search(subject)
            m = got.search(subject)
            if want is None or m is None or m.regs != want.regs:
                continue  # the engines may choose other captures in repeated groups
            assert (m.lastindex, m.lastgroup) == (want.lastindex, want.lastgroup), (
                pattern, subject)
