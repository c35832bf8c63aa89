"""The quazel package as a drop-in for re: differential tests through the public API."""

import copy
import gc
import pickle
import re
import sys

import pytest

import quazel
import quazel_ext_c

PATTERNS = [
    r"a", r"\w+", r"(\w+)@(\w+)\.com", r"(?P<first>\w)(?P<rest>\w*)", r"x*", r"\b",
    r"(a)|(b)", r"(a)?b", r"^", r"$", r"(?m)^\w", r"(?m)$", r"\d+", r"\s+", r"\S+",
    r"[^a-c]+", r"(?i)straße", r"é+", r"\u00e9", r"\N{LATIN SMALL LETTER E WITH ACUTE}",
    r"a{,2}", r"a\Z", r"\Aab", r".", r"(?s).", r"(?x) a b  # comment", r"[[:alpha:]]+",
    r"(?:ab)+?", r"a|", r"(?<=a)b", r"(?<!a)b", r"(a+)+$", r"[\s]+", r"\v", r"[\v]",
    r"(?i:A)b", r"(?-i:a)", r"\x41", r"\101", r"(a)\1", r"(?P<n>a)(?P=n)",
]

SUBJECTS = [
    "", "a", "abc", "bob@example.com and amy@test.com", "aaa bbb", "xaxbx\n",
    "line one\nline two\n", "Straße STRASSE straße", "café éé e\u0301", "\t \x1c\u2003x",
    "ab ab", "\x0b", "ba", "aaab",
]


def both(name, *args, **kwargs):
    """Returns (re result, quazel result) or the exception types raised."""
    results = []
    for module in (re, quazel):
        try:
            results.append(getattr(module, name)(*args, **kwargs))
        except Exception as exc:  # noqa: BLE001 - the exception type is the result
            results.append(type(exc))
    return results


def match_view(m):
    if m is None or isinstance(m, type):
        return m
    return (m.span(), m.group(), m.groups(), m.groupdict(), m.lastindex, m.lastgroup,
            [m.span(i) for i in range(len(m.groups()) + 1)])


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("pattern", PATTERNS)
def test_single_matches_agree_with_re(pattern):
    for subject in SUBJECTS:
        for name in ("search", "match", "fullmatch"):
            expected, got = both(name, pattern, subject)
            assert match_view(got) == match_view(expected), (name, pattern, subject)


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("pattern", PATTERNS)
def test_bulk_operations_agree_with_re(pattern):
    for subject in SUBJECTS:
        expected, got = both("findall", pattern, subject)
        assert got == expected, ("findall", pattern, subject)
        spans_re = [match_view(m) for m in re.finditer(pattern, subject)]
        spans_q = [match_view(m) for m in quazel.finditer(pattern, subject)]
        assert spans_q == spans_re, ("finditer", pattern, subject)
        expected, got = both("split", pattern, subject)
        assert got == expected, ("split", pattern, subject)
        for maxsplit in (1, 2):
            assert quazel.split(pattern, subject, maxsplit=maxsplit) == \
                re.split(pattern, subject, maxsplit=maxsplit)


SUB_CASES = [
    (r"a", "X"), (r"a", "$x"), (r"a", r"\\"), (r"(a)", r"[\1]"), (r"(a)", r"\g<1>\g<0>"),
    (r"(?P<n>\w)", r"<\g<n>>"), (r"(a)|(b)", r"[\1\2]"), (r"x*", "-"), (r"", "-"),
    (r"(\w+) (\w+)", r"\2 \1"), (r"a", r"\n"), (r"é", "e"), (r"\s+", " "),
    (r"(a)(b)?", r"\2\1"),
]


@pytest.mark.parametrize("pattern,repl", SUB_CASES)
@pytest.mark.parametrize("count", [0, 1, 2, 3, 9])
def test_sub_agrees_with_re(pattern, repl, count):
    for subject in SUBJECTS:
        assert quazel.subn(pattern, repl, subject, count=count) == \
            re.subn(pattern, repl, subject, count=count), (pattern, repl, subject)


def test_sub_with_callable_and_bytes():
    def upper(m):
        return m.group().upper()
    s = "hello world, café"
    assert quazel.sub(r"\w+", upper, s) == re.sub(r"\w+", upper, s)
    assert quazel.sub(r"o", lambda m: None, s) == re.sub(r"o", lambda m: None, s)
    assert quazel.sub(rb"(\w)", rb"<\1>", b"ab c") == re.sub(rb"(\w)", rb"<\1>", b"ab c")
    assert quazel.subn(rb"a", b"$", b"aXa") == re.subn(rb"a", b"$", b"aXa")


class Text(str):
    pass


# Functions as replacements: what each returns decides how the result is put together.
FUNCTIONS = [
    lambda m: m.group().upper(),
    lambda m: None,
    lambda m: "",
    lambda m: "[%d:%d]" % m.span(),
    lambda m: "é" if m.start() % 2 else "日本",
    lambda m: "\U0001d518",
    lambda m: Text("<%s>" % m.group()),
    lambda m: m.re.pattern + repr(m.groups()) + str(m.lastindex),
    lambda m: m.string[m.end():m.end() + 2],
]
# "é a, ßb c": stretches after a non-ASCII start copied into an ASCII result.
FUNCTION_SUBJECTS = ["", "hello world", "café au lait, naïve", "é a, ßb c", "日本語 text 日本",
                     "a\U0001d518b c", "x\udc80y z", "word " * 40]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("pattern", [r"\w+", r"(\w)(\w)?", r"", r"\b", r"(?<=a)\w|z"])
@pytest.mark.parametrize("count", [0, 1, 3])
def test_sub_with_functions_agrees_with_re(function, pattern, count):
    for subject in FUNCTION_SUBJECTS:
        assert quazel.subn(pattern, function, subject, count=count) == \
            re.subn(pattern, function, subject, count=count), (pattern, subject)
        b = subject.encode("utf-8", "surrogateescape")
        bfunction = lambda m: None if m.start() % 3 == 0 else m.group() + b"!"
        assert quazel.compile(pattern.encode()).sub(bfunction, b, count) == \
            re.compile(pattern.encode()).sub(bfunction, b, count)


@pytest.mark.parametrize("pattern, template", [
    (r"(\w)(\w)?", r"<\2\1>"), (r"(\w+)", r"[\1]"), (r"(?<=(.))(\w)", r"\2\1\2"),
    (r"(?P<w>\w)|(x)", r"\g<w>-\2-\g<0>"), (r"", r"\g<0>|"), (r"(é|日)", "\\1\\n\1"),
])
@pytest.mark.parametrize("count", [0, 1, 2, 5])
def test_sub_templates_agree_with_re(pattern, template, count):
    # Non-ASCII text (and templates re cannot hand to one PCRE2 call) take the native scan.
    for subject in FUNCTION_SUBJECTS:
        assert quazel.subn(pattern, template, subject, count=count) == \
            re.subn(pattern, template, subject, count=count), (pattern, subject)
        b = subject.encode("utf-8", "surrogateescape")
        bpattern, btemplate = pattern.encode(), template.encode()
        assert quazel.subn(bpattern, btemplate, b, count=count) == \
            re.subn(bpattern, btemplate, b, count=count), (pattern, subject)


@pytest.mark.parametrize("pattern, repl", [
    (r"o", "0"), (r"zz", "-"), (r"\w+", r"<\g<0>>"), (r"(\w)(\w)?", r"\2\1"), (r"\s*", "|"),
    (r"(é)|(x)", r"[\1\2]"), (r"\b", r"$\\"),
])
@pytest.mark.parametrize("subject", ["", "The quick brown fox", "é a, ßb c oxo", "日本 fox " * 5,
                                     "The quick brown fox " * 20])
@pytest.mark.parametrize("count", [0, 1, 3])
def test_repeated_sub_agrees_with_re(pattern, repl, subject, count):
    # After the first call the native layer knows the replacement: short subjects and bounded
    # counts then take its scan, the rest PCRE2's substitution.
    p = quazel.compile(pattern)
    for text, r in ((subject, repl), (subject.encode(), repl.encode())):
        compiled, expected = (p, re.compile(pattern)) if type(text) is str else \
            (quazel.compile(pattern.encode()), re.compile(pattern.encode()))
        for _ in range(3):
            assert compiled.subn(r, text, count) == expected.subn(r, text, count)
            assert compiled.sub(r, text, count=count) == expected.sub(r, text, count=count)


def test_unknown_native_replacement_entry_raises():
    p = quazel.compile(r"a")
    assert p.sub("b", "aa") == "bb"
    p._native_repl[str, "c"] = ("c", ["c", "not a group"])
    with pytest.raises(TypeError, match="unknown entry"):
        p.sub("c", "aa")


@pytest.mark.parametrize("pattern, template, subject", [
    ("(a)", r"\1", b"a"), (b"(a)", rb"\1", "a"), ("a", b"x", "a"), (b"a", "x", b"a"),
    ("(é)", r"\1", b"\xc3\xa9"), (b"(a)(b)", rb"\2\1", "abé"),
])
def test_sub_kind_mismatches_raise_as_re(pattern, template, subject):
    with pytest.raises(TypeError) as expected:
        re.sub(pattern, template, subject)
    with pytest.raises(TypeError) as got:
        quazel.sub(pattern, template, subject)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("subject", ["héllo wörld 日本 " * 20000, "hello world " * 30000])
def test_long_substitutions_agree_with_re(subject):
    # Over 256 KiB the matches are found in batches with the interpreter lock released.
    for pattern, repl in [(r"(\w)(\w*)", r"\2\1"), (r"\w+", lambda m: m.group()[::-1]),
                          (r"(ö)|(l+)", lambda m: None if m.lastindex == 2 else "o")]:
        for count in (0, 1000):
            assert quazel.subn(pattern, repl, subject, count=count) == \
                re.subn(pattern, repl, subject, count=count)


@pytest.mark.parametrize("function, subject", [
    (lambda m: 7, "a b"), (lambda m: b"x", "a b"), (lambda m: "x", b"a b"),
    (lambda m: 1 / 0, "a b"), (lambda m: None if m.start() else 3, "a b c"),
    (lambda m: 7, Text("a b")), (lambda m: "x", bytearray(b"a b")),
])
def test_sub_function_errors_match_re(function, subject):
    pattern = r"\w" if isinstance(subject, str) else rb"\w"
    with pytest.raises(Exception) as expected:
        re.sub(pattern, function, subject)
    with pytest.raises(Exception) as got:
        quazel.sub(pattern, function, subject)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


def test_sub_function_sees_each_match_and_may_reenter():
    calls = []
    inner = quazel.compile(r"[aeiou]")

    def function(m):
        calls.append((m.span(), m.group()))
        return inner.sub(lambda v: v.group().upper(), m.group())
    word = quazel.compile(r"\w+")
    s = "naïve words, beautiful é"
    assert word.sub(function, s) == re.sub(r"\w+", lambda m: re.sub(
        r"[aeiou]", lambda v: v.group().upper(), m.group()), s)
    assert calls == [(m.span(), m.group()) for m in re.finditer(r"\w+", s)]
    # Buffers and str subclasses take the general path; the answers stay re's.
    for subject in (bytearray(b"ab cd"), memoryview(b"ab cd")):
        assert quazel.sub(rb"\w", lambda m: m.group() * 2, subject) == \
            re.sub(rb"\w", lambda m: m.group() * 2, subject)
    assert quazel.subn(r"\w", lambda m: "-", Text("ab")) == re.subn(r"\w", lambda m: "-", Text("ab"))
    kept = []
    quazel.sub(r"\w", kept.append, "xy")
    assert [m.group() for m in kept] == ["x", "y"]  # Matches outlive the call


@pytest.mark.parametrize("repl", [r"\5", r"\g<x>", r"\g<", r"\q", "\\"])
def test_template_errors_match_re(repl):
    with pytest.raises(Exception) as expected:
        re.sub(r"(a)", repl, "a")
    with pytest.raises(Exception) as got:
        quazel.sub(r"(a)", repl, "a")
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("pattern,subject,pos,endpos", [
    (r"\w+", "hello world", 3, 8), (r"a", "aaa", -5, 100), (r"a", "aaa", 1, -1),
    (r"^a", "aaa", 1, 3), (r"a$", "aaa", 0, 2), (r"é", "ééé", 1, 2),
])
def test_pos_endpos_keep_re_meaning(pattern, subject, pos, endpos):
    p, r = quazel.compile(pattern), re.compile(pattern)
    for name in ("search", "match", "fullmatch"):
        got = getattr(p, name)(subject, pos, endpos)
        expected = getattr(r, name)(subject, pos, endpos)
        assert match_view(got) == match_view(expected), name
        if expected is not None:
            assert (got.pos, got.endpos) == (expected.pos, expected.endpos)
    assert p.findall(subject, pos, endpos) == r.findall(subject, pos, endpos)
    assert [m.span() for m in p.finditer(subject, pos, endpos)] == \
        [m.span() for m in r.finditer(subject, pos, endpos)]


def test_pattern_object_like_re():
    p = quazel.compile(r"(?P<word>\w+) (\d+)", quazel.IGNORECASE)
    r = re.compile(r"(?P<word>\w+) (\d+)", re.IGNORECASE)
    assert p.pattern == r.pattern
    assert p.flags == r.flags
    assert p.groups == r.groups
    assert dict(p.groupindex) == dict(r.groupindex)
    assert repr(p) == repr(r).replace("re.", "quazel.")
    assert p == quazel.compile(r"(?P<word>\w+) (\d+)", quazel.IGNORECASE)
    assert hash(p) == hash(quazel.compile(r"(?P<word>\w+) (\d+)", quazel.I))
    assert p != quazel.compile(r"(?P<word>\w+) (\d+)")
    assert copy.copy(p) is p and copy.deepcopy(p) is p
    clone = pickle.loads(pickle.dumps(p))
    assert clone == p and clone.search("abc 12").group(1) == "abc"
    m = p.search("xx Abc 12")
    assert m.re is p
    assert quazel.compile(p) is p
    with pytest.raises(ValueError):
        quazel.compile(p, quazel.I)


def test_inline_flags_reported_like_re():
    for source in [r"(?i)a", r"(?a)\w", r"(?x) a", r"(?ms)a", r"(?u)a"]:
        assert quazel.compile(source).flags == re.compile(source).flags, source
    assert quazel.compile(rb"a").flags == re.compile(rb"a").flags


def test_ascii_flag_makes_classes_ascii():
    s = "é1٣ x"
    for pattern in (r"\w+", r"\d", r"\W", r"\b\w"):
        assert quazel.findall(pattern, s, quazel.ASCII) == re.findall(pattern, s, re.ASCII)
        assert quazel.findall(pattern, s) == re.findall(pattern, s)


def test_unicode_space_class_is_str_isspace():
    chars = "".join(chr(c) for c in range(0x3100))
    assert quazel.findall(r"\s", chars) == re.findall(r"\s", chars)
    assert quazel.findall(r"[\s]", chars) == re.findall(r"[\s]", chars)
    assert len(quazel.findall(r"\S", chars)) == len(re.findall(r"\S", chars))


@pytest.mark.parametrize("pattern,flags,exc", [
    ("(", 0, quazel.error), ("a)", 0, quazel.error), ("[a", 0, quazel.error),
    ("a(?i)", 0, quazel.error), (r"a\C", 0, quazel.error), ("a", quazel.A | quazel.U, ValueError),
    (b"a", quazel.U, ValueError), ("a", quazel.L, ValueError), (r"\N{NOT A NAME}", 0, quazel.error),
    (r"\u12", 0, quazel.error), (12, 0, TypeError),
])
def test_compile_errors(pattern, flags, exc):
    with pytest.raises(exc):
        quazel.compile(pattern, flags)


def test_compile_error_carries_position_and_native_class():
    with pytest.raises(quazel.error) as info:
        quazel.compile("ab(cd")
    assert isinstance(info.value, re.error)
    assert isinstance(info.value, quazel.QuazelError)
    assert info.value.pos is not None and 0 <= info.value.pos <= 5
    assert info.value.pattern == "ab(cd"


def test_type_mismatch_errors_like_re():
    for args in [(r"a", b"a"), (rb"a", "a")]:
        with pytest.raises(TypeError):
            re.search(*args)
        with pytest.raises(TypeError):
            quazel.search(*args)


def test_buffers_and_module_helpers():
    data = bytearray(b"abc abc")
    assert quazel.findall(rb"b", data) == re.findall(rb"b", data)
    assert quazel.search(rb"c", memoryview(data)).span() == (2, 3)
    assert quazel.escape("a.b*c") == re.escape("a.b*c")
    quazel.purge()
    assert quazel.search("a", "a") is not None


def test_match_reads_the_buffer_as_it_is_now():
    # As re's: a Match over a bytearray cuts its values from the object at the time of the
    # read, within its present length.
    def run(module):
        data = bytearray(b"abcdefgh")
        whole = module.search(rb"[a-h]+", data)
        tail = module.search(rb"(?P<t>[e-h]+)", data)
        either = module.compile(rb"(x)|(?P<n>c(d))").search(data)
        seen = [(whole.group(), tail.group(), tail.groups())]
        for content in (b"xyz", b"xyzXYZxyzXYZ", b""):
            data[:] = content
            seen.append((whole.group(), whole[0], tail.group(1), tail.groups(),
                         tail.groupdict(), whole.expand(rb"<\g<0>>"), tail.expand(rb"\1-\g<t>"),
                         tail.span(), either.lastindex, either.lastgroup, either.regs,
                         repr(either).split(" ", 1)[1], whole.string is data))
        return seen
    assert run(quazel) == run(re)


def test_native_match_keeps_its_copy():
    data = bytearray(b"abcdefgh")
    m = quazel_ext_c.compile(b"[a-h]+").search(data)
    data[:] = b"xyz"
    assert m.group() == b"abcdefgh"


@pytest.mark.parametrize("module", [re, quazel])
@pytest.mark.parametrize("make", [
    lambda module, data: module.finditer(rb"a", data),
    lambda module, data: module.compile(rb"a").finditer(data, 1),
])
def test_finditer_holds_the_buffer(module, make):
    data = bytearray(b"xaxa")
    it = make(module, data)
    with pytest.raises(BufferError):
        data.extend(b"x" * 400)
    assert [m.span() for m in it] == [(1, 2), (3, 4)]
    del it
    gc.collect()
    data.extend(b"x" * 400)
    # Calls that return at once hold nothing afterwards.
    module.sub(rb"a", b"b", data)
    module.findall(rb"a", data)
    data.extend(b"x")


class ChangingBuffer:
    """A buffer whose content differs at each export, like a bytearray another thread resizes."""

    def __init__(self):
        self.exports = 0

    def __buffer__(self, flags):
        self.exports += 1
        return memoryview(b"a-b" if self.exports == 1 else b"aaaaa-b")


@pytest.mark.parametrize("call, first, later", [
    (lambda s: quazel.sub(rb"-", b"+", s), b"a+b", b"aaaaa+b"),
    (lambda s: quazel.sub(rb"-", lambda m: b"+", s), b"a+b", b"aaaaa+b"),
    (lambda s: quazel.subn(rb"(-)", rb"<\1>", s), (b"a<->b", 1), (b"aaaaa<->b", 1)),
    (lambda s: quazel.split(rb"(-)", s), [b"a", b"-", b"b"], [b"aaaaa", b"-", b"b"]),
])
def test_buffer_subject_read_once(call, first, later):
    # The matches and the pieces between them come from one snapshot of the buffer: the answer
    # is that of one content, never pieces of one cut at the matches of the other.
    assert call(ChangingBuffer()) in (first, later)


def test_flag_enum():
    assert quazel.I == re.I and quazel.IGNORECASE.value == re.IGNORECASE.value
    assert isinstance(quazel.M | quazel.S, quazel.RegexFlag)
    assert repr(quazel.I | quazel.M) == "quazel.IGNORECASE|quazel.MULTILINE"
    assert quazel.NOFLAG == 0


@pytest.mark.skipif(sys.platform != "linux", reason="memory-map test written for Linux")
def test_grep_command(tmp_path):
    import subprocess
    sample = tmp_path / "sample.txt"
    sample.write_text("alpha beta\ngamma\nBeta delta beta\n")
    run = lambda *a, **kw: subprocess.run([sys.executable, "-m", "quazel", *a],  # noqa: E731
                                          capture_output=True, **kw)
    r = run("beta", str(sample))
    assert r.returncode == 0 and r.stdout == b"alpha beta\nBeta delta beta\n"
    r = run("-i", "-n", "-c", "beta", str(sample))
    assert r.stdout == b"2\n"
    r = run("-o", "-n", "(?i)beta", str(sample))
    assert r.stdout == b"1:beta\n3:Beta\n3:beta\n"
    assert run("zzz", str(sample)).returncode == 1
    assert run("(", str(sample)).returncode == 2
    assert run("a", str(tmp_path / "missing")).returncode == 2
    r = run("-n", "gam", input=b"x\ngamma\n")
    assert r.returncode == 0 and r.stdout == b"2:gamma\n"


@pytest.fixture
def module_limits():
    saved = quazel.get_match_limits()
    yield
    quazel.set_match_limits(*saved)


@pytest.mark.parametrize("jit", [True, False])
@pytest.mark.parametrize("pattern,subject", [
    (r"(a+)+$", "a" * 30 + "b"), (r"(a|aa)+$", "a" * 1000 + "b"),
    (r"(x+x+)+y", "x" * 5000 + "zy"),
])
def test_catastrophic_patterns_stop_at_a_limit(pattern, subject, jit):
    import quazel_ext_c
    previous = quazel_ext_c.configure()
    quazel_ext_c.configure(jit=jit)
    try:
        quazel.purge()
        with pytest.raises((quazel.QuazelErrorMatchlimit, quazel.QuazelErrorJitStacklimit)):
            quazel.search(pattern, subject)
    finally:
        quazel_ext_c.configure(jit=previous)
        quazel.purge()


def test_match_limits_module_wide_and_per_pattern(module_limits):
    hard = "a" * 18 + "b"
    assert quazel.search(r"(a+)+$", hard) is None          # within the default limit
    quazel.set_match_limits(match_limit=2000)
    assert quazel.get_match_limits()[0] == 2000
    with pytest.raises(quazel.QuazelErrorMatchlimit):
        quazel.search(r"(a+)+$", hard)
    roomy = quazel.compile(r"(a+)+$", match_limit=10_000_000)
    assert roomy.search(hard) is None                        # the pattern's own limit wins
    clone = pickle.loads(pickle.dumps(roomy))
    assert (clone.match_limit, clone == roomy) == (10_000_000, True)
    assert quazel.compile(r"(a+)+$").match_limit == 0        # the cached pattern is unaffected


def test_deep_match_falls_back_from_jit_stack_to_interpreter():
    # Needs more than the default 1 MiB JIT stack; re gives the answer, and so must we.
    subject = "x" * 60000
    for name in ("match", "search", "fullmatch"):
        assert getattr(quazel, name)(r"(x)*", subject).group(1) == "x"
        assert getattr(quazel.compile(r"(?:(x)|y)*"), name)(subject).span() == (0, 60000)
    assert quazel.sub(r"(x)*", r"<\1>", subject) == re.sub(r"(x)*", r"<\1>", subject)


@pytest.mark.parametrize("pattern,subject", [
    (r"\w*", "ab cd"), (r"a|", "aab"), (r"(?m)^", "a\nb\n"), (r"x*", ""), (r"é|", "éaé"),
    (rb"\w+|\s", b"ab cd"), (r"(?<=a)b|c", "abcabc"),
])
@pytest.mark.parametrize("method", ["match", "search"])
@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((1,), {}), ((1, 4), {}), ((), {"endpos": 3}), ((-5, -1), {}),
    ((0, 2**62), {}), ((True,), {"endpos": 5}),
])
def test_scanner_steps_like_re(pattern, subject, method, args, kwargs):
    def steps(module):
        scanner = module.compile(pattern).scanner(subject, *args, **kwargs)
        return [None if m is None else (m.span(), m.pos, m.endpos, m.group())
                for m in (getattr(scanner, method)() for _ in range(8))]
    assert steps(quazel) == steps(re)
    assert quazel.compile(pattern).scanner(subject).pattern is quazel.compile(pattern)


@pytest.mark.parametrize("args", [(), ("a", "x"), ("a", 0, 2**70), ("a", 0, 1, 2), (b"a",)])
def test_scanner_argument_errors_match_re(args):
    def error(module):
        with pytest.raises(Exception) as info:
            module.compile("a").scanner(*args).match()
        return type(info.value), str(info.value).replace("quazel", "re")
    assert error(quazel) == error(re)


class _Sentinel:
    """Records its own collection, so a test can see that a cycle holding it was freed."""

    freed = []

    def __init__(self, name):
        self.name = name

    def __del__(self):
        self.freed.append(self.name)


class _Text(str):
    pass


def _cycle_through_source():
    source = _Text("(a)")
    p = quazel.compile(source, match_limit=10**6)  # uncached: only the cycle holds it
    source.keep = (p.search("xa"), _Sentinel("source"))


def _cycle_through_subject():
    p = quazel.compile("(a)", match_limit=10**6)
    subject = _Text("xa")
    subject.keep = (p.search(subject), _Sentinel("subject"))


def _cycle_through_replacement():
    p = quazel.compile("(a)", match_limit=10**6)
    repl = _Text(r"<\1>")
    assert p.sub(repl, "xa") == "x<a>"
    repl.keep = (p.search("xa"), _Sentinel("replacement"))


def _cycle_through_finditer_and_buffer():
    p = quazel.compile(b"(a)", match_limit=10**6)
    data = bytearray(b"xa")

    class Holder(bytearray):
        pass

    holder = Holder(data)
    holder.keep = ([m for m in p.finditer(holder)], _Sentinel("buffer"))


@pytest.mark.parametrize("make", [_cycle_through_source, _cycle_through_subject,
                                  _cycle_through_replacement, _cycle_through_finditer_and_buffer])
def test_cycles_through_matches_are_collected(make):
    # Matches of exact str subjects stay out of the collector's lists; every object that could
    # lead back to a Match (a str subclass as source, subject or replacement, a buffer) must
    # bring it back in, or the cycle would never be freed.
    import gc
    _Sentinel.freed.clear()
    make()
    gc.collect()
    assert len(_Sentinel.freed) == 1


def test_leaf_matches_stay_untracked():
    import gc
    p = quazel.compile("(a)")
    assert not gc.is_tracked(p.search("xa")) and not gc.is_tracked(p.match(b"a" and "a"))
    assert [gc.is_tracked(m) for m in p.finditer("aa")] == [False, False]
    assert gc.is_tracked(quazel.compile(b"a").search(bytearray(b"a")))
