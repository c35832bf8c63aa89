"""Faults of particular PCRE2 releases that the module works round, checked on whatever library
is loaded. Each table holds patterns that mean the same in re and PCRE2: the native module's
search, match and finditer, with JIT and without, must give re's answers. Also: searches that
must stay linear, the option bit that is refused, and the refusal of an older library at import.
"""
import re
import time

import pytest

import quazel
import quazel_ext_c as q
import pcre2_ref
import preload_shim

UTF_UCP = q.PCRE2_UTF | q.PCRE2_UCP
MATCH_INVALID_UTF = 0x04000000
ENDANCHORED = 0x20000000


def assert_agrees_with_re(pattern, subject, jit):
    p = q.compile(pattern, UTF_UCP, jit=jit)
    expected = re.search(pattern, subject)
    found = p.search(subject)
    assert (found and found.span()) == (expected and expected.span()), (pattern, subject, jit)
    expected = re.match(pattern, subject)
    found = p.match(subject)
    assert (found and found.span()) == (expected and expected.span()), (pattern, subject, jit)
    longer = subject + " " + subject
    assert [m.span() for m in p.finditer(longer)] == \
        [m.span() for m in re.finditer(pattern, longer)], (pattern, longer, jit)


# Releases before 10.45: a first code unit taken from a leading lookahead and equal to the
# required code unit is demanded twice.
LOOKAHEAD_FIRST_UNIT = [
    (r"(?=a)b?a", "a"),
    (r"(?=a)b*a", "xab"),
    (r"(?=a)b?a.", "ab"),
    (r"(?=a)[bc]*a", "ca a"),
    (r"(?=ab)b?ab?", "ab"),
    (r"(?i)(?=a)b?A", "A"),
    (r"(?=é)x?é", "é"),
    (r"x|(?=a)b?a", "a"),
]

# Every release to 10.47: a lookahead in a group repeated {0} times lends the pattern a first
# code unit.
SKIPPED_GROUP_FIRST_UNIT = [
    (r"(?:a|(?=b)c){0}1", "1"),
    (r"(?:x|(?=b)c){0}\d", "x1"),
    (r"(?:a|(?=b)c){0}(?:1|2)", "2"),
    (r"(?:a|(?=b)c){0,0}.1", "x1"),
]

# 10.45 to 10.47 JIT: the prefix scan carries the count of a brace repeat that ends the prefix
# over to the next pending path.
JIT_PREFIX_SCAN = [
    (r"0?a[b ]{0,2}", " ab "),
    (r"(CHAN|LINE)[ab]{0,2}", "LINE"),
    (r"[b ]?bb{0,1}[ab]{0,2}", "1c0xb"),
    (r"x{0,1}b[b ]{0,2}", "0ba\n"),
    (r"a?bc\d{3}", "bc123"),
    (r"a?bc.{3}", "bc123"),
    (r"a?bc\w{2}", "bc12"),
    (r"(?:xbc|bc)\w{2}", "bcde"),
    (r"(?:bc\d{3}|xy)", "xy"),
]


# The same prefix-scan fault with PCRE2-only syntax, compared with the library's own answer
# without start optimisation (byte offsets; the subjects are ASCII).
JIT_PREFIX_SCAN_PCRE2_SYNTAX = [
    (r"(?:ab|b)\N{2}1", "x b111"),
    (r"a{0,1}1\N{2,}1", "1xx1"),
    (r"a?bc\h{2}", "bc  "),
    (r"a?bc\R{2}", "bc\n\n"),
    (r"a?bc\p{L}{2}", "bcde"),
    (r"(?i)a?bk{2}", "bkk"),
]


@pytest.mark.parametrize("jit", [True, False])
@pytest.mark.parametrize("pattern, subject", JIT_PREFIX_SCAN_PCRE2_SYNTAX)
def test_prefix_scan_fault_with_pcre2_syntax(pattern, subject, jit):
    expected = pcre2_ref.span_of(pattern.encode(), subject.encode(),
                                 compile_options=UTF_UCP | pcre2_ref.PCRE2_NO_START_OPTIMIZE)
    assert expected is not None
    p = q.compile(pattern, UTF_UCP, jit=jit)
    assert (m := p.search(subject)) is not None and m.span() == expected
    assert [m.span() for m in p.finditer(subject)][:1] == [expected]


# 10.42 JIT only (fixed in 10.43): its early-fail optimisation skips start positions after a
# leading group whose alternatives differ in length, and inside an atomic group with
# alternatives.
JIT_EARLY_FAIL = [
    (r"(?:.|)x*1", "\n1"),
    (r"(?:K|)c*..", "Ka\n"),
    (r"(?>.*|)A", "bA"),
    (r"(a|)b*+a", "a"),
    (r"(?>a*|)a", "aaa"),
    (r"(?:..|.)\w*b", "aba"),
    (r"(?:aa|a)a+a", "aaa"),
    (r"(?:^|\s)#\w+", "x #tag"),
    (r"(?:.|){3}\bb*\D", "d"),
    (r"x(?:(?:..|.))[ab]*c", "xac"),
    (r"(?x)(?:.|)x*1  # a comment", "\n1"),
]


@pytest.mark.parametrize("jit", [True, False])
@pytest.mark.parametrize("pattern, subject", LOOKAHEAD_FIRST_UNIT + SKIPPED_GROUP_FIRST_UNIT +
                         JIT_PREFIX_SCAN + JIT_EARLY_FAIL)
def test_faults_are_worked_round(pattern, subject, jit):
    assert_agrees_with_re(pattern, subject, jit)


def test_unaffected_patterns_keep_the_jit():
    # the workarounds pick patterns by their source: these keep JIT and start optimisation
    for pattern in [r"(\w+)@(\w+)\.com", r"\d{4}-\d{2}-\d{2}", r"(?=a)\w+b", r"[ab]{0,2}c",
                    r"(GET|PUT)\s+/\S*", r"(?:\d{1,3}\.){3}\d{1,3}",
                    r"(\d+)|([-+*/=():#])|(\s+)"]:  # a '#' outside extended mode is a literal
        p = q.compile(pattern, UTF_UCP)
        assert p.jit is pcre2_ref.jit_available(), pattern
        assert not p.flags & pcre2_ref.PCRE2_NO_START_OPTIMIZE


@pytest.mark.parametrize("pattern, probe, subject", [
    (r"(?:..|.)\w*b", b"(?:.|)x*1", b"\n1"),
    (r"(?>a*|)a", b"(?>.*|)A", b"bA"),
    (r"a?bc\d{3}", b"0?a[b ]{0,2}", b" ab "),
    (r"(CHAN|LINE)[ab]{0,2}", b"0?a[b ]{0,2}", b" ab "),
])
def test_jit_workarounds_apply_only_to_a_faulty_jit(pattern, probe, subject):
    # a pattern of a faulty shape keeps the JIT wherever the library's JIT has no such fault
    if not pcre2_ref.jit_available():
        pytest.skip("PCRE2 without JIT")
    right = pcre2_ref.span_of(probe, subject, compile_options=pcre2_ref.PCRE2_NO_START_OPTIMIZE)
    faulty = pcre2_ref.span_of(probe, subject, jit=True) != right
    assert q.compile(pattern, UTF_UCP).jit is not faulty


def search_cost(search, n, filler):
    subject = filler * n + " bob@example.com"
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        found = search(subject)
        best = min(best, time.perf_counter() - start)
    assert found.span() == (n + 1, n + 16)
    return best


@pytest.mark.parametrize("make", [
    lambda: q.compile(r"(\w+)@(\w+)\.com", UTF_UCP).search,
    lambda: quazel.compile(r"(\w+)@(\w+)\.com").search,
], ids=["native", "package"])
@pytest.mark.parametrize("filler", ["ü", "a"], ids=["non-ASCII", "ASCII"])
def test_search_stays_linear(make, filler):
    # linear work gives about 10 times for 10 times the subject, quadratic about 100; an ASCII
    # subject runs on the pattern's non-UTF twin
    search = make()
    ratio = search_cost(search, 300_000, filler) / search_cost(search, 30_000, filler)
    assert ratio < 40, f"300,000 characters cost {ratio:.0f} times 30,000"


def inside_a_character(subject, offset):
    """Whether offset falls inside a valid multi-byte UTF-8 character of subject."""
    for start in range(max(0, offset - 3), offset):
        for size in (2, 3, 4):
            if start + size > offset and start + size <= len(subject):
                try:
                    if len(subject[start:start + size].decode("utf-8")) == 1:
                        return True
                except UnicodeDecodeError:
                    pass
    return False


# Under PCRE2_MATCH_INVALID_UTF the JIT answers a position inside a character for a start
# inside one ("" from 3 gives (3, 3)), and 10.42's JIT also skips non-ASCII characters for the
# negated types (\S gives (4, 5)): patterns that can meet either run on the interpreter.
@pytest.mark.parametrize("jit", [True, False, None])
@pytest.mark.parametrize("pattern, subject, pos, span", [
    (b"", b"ab\xe9\xa9\xa9cd", 3, (5, 5)),
    (b"\\S", b"\xf0\x9f\x98\x80aa", 0, (0, 4)),
    (b"\\W", b"11\xc3\xa9 ", 0, (2, 4)),
    (b"c", b"ab\xe9\xa9\xa9cd", 3, (5, 6)),
    (b"\\b\\w", b"\xe9\xa9\xa9\xe9\xa9\xa9a ", 1, (6, 7)),
])
def test_match_invalid_utf_never_answers_inside_a_character(pattern, subject, pos, span, jit):
    p = q.compile(pattern, q.PCRE2_UTF | MATCH_INVALID_UTF, jit=jit)
    interpreted = q.compile(pattern, q.PCRE2_UTF | MATCH_INVALID_UTF, jit=False)
    assert p.search(subject, pos).span() == span
    for start in range(len(subject) + 1):
        found = p.search(subject, start)
        expected = interpreted.search(subject, start)
        assert (found and found.span()) == (expected and expected.span())
        for m in [found, *p.finditer(subject, start)]:
            if m is not None:
                assert not inside_a_character(subject, m.start()), (start, m.span())
                assert not inside_a_character(subject, m.end()), (start, m.span())


VERSION_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Reports SHIM_PCRE2_VERSION as the library's version; everything else is the real library's. */
int pcre2_config_8(uint32_t what, void *where)
{
    static int (*real)(uint32_t, void *);
    const char *version = getenv("SHIM_PCRE2_VERSION");
    if (what == 11 && version) {
        if (where) strcpy((char *)where, version);
        return (int)strlen(version) + 1;
    }
    if (!real) real = (int (*)(uint32_t, void *))dlsym(dlopen("libpcre2-8.so.0", RTLD_NOW),
                                                       "pcre2_config_8");
    return real(what, where);
}
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    reason = preload_shim.available()
    if reason:
        pytest.skip(reason)
    return preload_shim._build(str(tmp_path_factory.mktemp("version_shim")), "libversion_shim",
                               VERSION_SHIM, ["-ldl"])


def test_import_refuses_an_older_library(run_python, version_shim):
    code = """
        try:
            import quazel_ext_c
        except ImportError as e:
            print("refused:", e)
        else:
            print("loaded", quazel_ext_c.PCRE2_VERSION)
    """
    preload = preload_shim.preload_value(version_shim)
    # the build needs 10.42 or later, so 10.30 is older than any build
    out = run_python(code, env={"LD_PRELOAD": preload, "SHIM_PCRE2_VERSION": "10.30 2017-08-14"})
    assert out.stdout.startswith("refused: quazel_ext_c was built against PCRE2 10.")
    assert "but the loaded libpcre2-8 is 10.30; install PCRE2 10." in out.stdout
    newer = "99.0 2099-01-01"
    out = run_python(code, env={"LD_PRELOAD": preload, "SHIM_PCRE2_VERSION": newer}).stdout
    assert out.split() == ["loaded", "99.0", "2099-01-01"]


# The JIT lets (*SKIP) move the start of a pattern anchored at compile time, and so of the
# anchored copies behind match and fullmatch; the 10.42 JIT does the same for an (*ACCEPT)
# that ends short of the end under end anchoring. The interpreter keeps such a pattern anchored.
@pytest.mark.parametrize("pattern,subject", [
    (rb"(?:\W(*SKIP)a)", b"\xe6-a"),
    (rb"\W(*SKIP)a", b"\xe6-a"),
    (rb"b(*SKIP)a|.", b"bx"),
    (rb"(*MARK:x)\W(*SKIP:x)a", b"\xe6-a"),
    (rb".(*ACCEPT)", b"ab"),
    (rb"(*PRUNE)[[:^digit:]](*ACCEPT)", b"abcabc"),
    (rb"(?:a|b(*ACCEPT:n))c", "bé".encode()),
])
@pytest.mark.parametrize("compile_options", [
    0, q.PCRE2_ANCHORED, q.PCRE2_ANCHORED | ENDANCHORED,
], ids=["plain", "anchored", "both_ends"])
def test_verbs_keep_anchored_attempts_anchored(pattern, subject, compile_options):
    def answers(p):
        return [None if m is None else m.span()
                for m in (p.search(subject), p.match(subject), p.fullmatch(subject))]
    jit = q.compile(pattern, compile_options, jit=pcre2_ref.jit_available())
    assert answers(jit) == answers(q.compile(pattern, compile_options, jit=False))
