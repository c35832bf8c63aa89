"""escape() against re.escape, and translate_unicode_escapes()."""
import os
import random
import re
import sys

import pytest

import quazel_ext_c as q


ESCAPED = "\t\n\x0b\x0c\r #$&()*+-.?[\\]^{|}~"
# Sample characters of every storage width: ASCII (escaped or not), Latin-1, BMP, astral, and
# wide characters whose low byte equals an escaped ASCII character (U+012E, U+1F62E, ...).
ALPHABET = (
    [chr(c) for c in range(128)]
    + ["\x80", "\xa0", "\xe9", "\xff", "\u012e", "\u0100", "\u202e", "\u4e00", "\uffff",
       "\U0001f600", "\U0001f62e", "\U0010ffff", "\U0001002e", "\ud800"]
)


def storage_width(s):
    # bytes per code point of a str's internal storage
    return (sys.getsizeof(s + s) - sys.getsizeof(s)) // max(len(s), 1) if s else 1


def random_text(rng, length, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(length))


@pytest.mark.parametrize("text,expected", [
    ("a.b", "a\\.b"),
    ("\t ", "\\\t\\ "),
    ("\n", "\\\n"),
    (ESCAPED, "".join("\\" + c for c in ESCAPED)),
    ("!\"%',/:;<=>@_`", "!\"%',/:;<=>@_`"),
    ("é.\u4e00+\U0001f600?", "é\\.\u4e00\\+\U0001f600\\?"),
])
def test_escape_table(text, expected):
    assert q.escape(text) == expected == re.escape(text)
    data = text.encode("utf-8")
    assert q.escape(data) == re.escape(data)


def test_escape_set_is_exactly_re_escape_set():
    for c in [*range(0x3000), *range(0x3000, 0x110000, 97)]:
        ch = chr(c)
        assert q.escape(ch) == re.escape(ch), hex(c)
    for c in range(256):
        b = bytes([c])
        assert q.escape(b) == re.escape(b), hex(c)


@pytest.mark.parametrize("value", ["", "abc", "é", "\u4e00\U0001f600", b"", b"abc", b"\xff\x80"])
def test_nothing_to_escape_returns_same_object(value):
    assert q.escape(value) is value


@pytest.mark.parametrize("alphabet_name", ["ascii", "latin1", "bmp", "astral"])
def test_every_length_and_position_against_re(alphabet_name):
    # Lengths around the block sizes of every vector width, with an escape (or a wide
    # character aliasing one) at every position, so block and tail steps all run.
    plain = {"ascii": "a", "latin1": "\xe9", "bmp": "\u4e00", "astral": "\U0001f600"}[alphabet_name]
    probes = [".", "\n", "\u012e", "\U0001002e"]
    for length in [*range(0, 70), *range(126, 132)]:
        base = plain * length
        assert q.escape(base) == re.escape(base)
        for position in range(length):
            for probe in probes:
                text = base[:position] + probe + base[position + 1:]
                assert q.escape(text) == re.escape(text), (length, position, probe)
        if length:
            dense = "." * length + plain
            assert q.escape(dense) == re.escape(dense)


def test_random_inputs_against_re():
    rng = random.Random(1234)
    alphabets = [
        [chr(c) for c in range(128)],
        [chr(c) for c in range(256)],
        ALPHABET,
        list(ESCAPED) + ["a", "\u4e00"],
    ]
    for _ in range(1500):
        alphabet = rng.choice(alphabets)
        text = random_text(rng, rng.randrange(0, 300), alphabet)
        result = q.escape(text)
        assert result == re.escape(text)
        assert storage_width(result) == storage_width(text) or not text
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
        assert q.escape(data) == re.escape(data)


def test_long_inputs_against_re():
    rng = random.Random(99)
    for alphabet in (["a", "b", "."], ["é", " ", "x"], ["\u4e00", "-", "b"], ["\U0001f600", "]", "c"]):
        text = random_text(rng, 100_003, alphabet)
        assert q.escape(text) == re.escape(text)
    data = bytes(rng.randrange(256) for _ in range(100_003))
    assert q.escape(data) == re.escape(data)


@pytest.mark.parametrize("text", ["a.b", "é.", "\u4e00.", "\U0001f600.", "\xff."])
def test_result_keeps_storage_width(text):
    result = q.escape(text)
    assert storage_width(result) == storage_width(text)
    assert result.isascii() == text.isascii()
    assert type(result) is str


def test_bytes_result_type():
    assert q.escape(b"a.b") == b"a\\.b"
    assert type(q.escape(b"a.b")) is bytes


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value", [
    bytearray(b"a.b"), StrSub("a.b"), StrSub("abc"), BytesSub(b"x+y"), memoryview(b"a.b"),
])
def test_other_types_use_re_escape(value):
    try:
        expected = re.escape(value)
    except Exception as exc:  # noqa: BLE001 - compare the very exception
        with pytest.raises(type(exc)) as info:
            q.escape(value)
        assert str(info.value) == str(exc)
    else:
        result = q.escape(value)
        assert result == expected
        assert type(result) is type(expected)


@pytest.mark.parametrize("value", [1, None, 3.5, ["a"]])
def test_rejected_by_re_escape(value):
    with pytest.raises(TypeError) as expected:
        re.escape(value)
    with pytest.raises(TypeError) as info:
        q.escape(value)
    assert str(info.value) == str(expected.value)


def test_keyword_argument():
    assert q.escape(pattern="a.b") == "a\\.b"
    assert q.escape(pattern=b"a.b") == b"a\\.b"


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "escape() missing 1 required positional argument: 'pattern'"),
    (("a", "b"), {}, "escape() takes 1 positional argument but 2 were given"),
    (("a", "b", "c"), {"pattern": "x"}, "escape() takes 1 positional argument but 3 were given"),
    (("a",), {"pattern": "x"}, "escape() got multiple values for argument 'pattern'"),
    (("a",), {"other": "x"}, "escape() got an unexpected keyword argument 'other'"),
    (("a",), {"other": "x", "pattern": "y"}, "escape() got an unexpected keyword argument 'other'"),
    ((), {"other": "x"}, "escape() got an unexpected keyword argument 'other'"),
    ((), {"pattern": "x", "other": "y"}, "escape() got an unexpected keyword argument 'other'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        q.escape(*args, **kwargs)
    assert str(info.value) == message


def test_docstring_and_signature():
    import inspect
    assert q.escape.__doc__ == "Escape special characters using re.escape semantics."
    assert str(inspect.signature(q.escape)) == "(pattern)"


def test_empty_kwnames_through_vectorcall():
    # A call with an empty **{} passes no keyword names.
    assert q.escape("a.b", **{}) == "a\\.b"


# ---------------------------------------------------------------------------------------------
# translate_unicode_escapes

BS = "\\"

TRANSLATIONS = [
    (BS + "u00e9", BS + "x{00e9}"),
    (BS + "U0001F600", BS + "x{0001F600}"),
    (BS + "uABcd", BS + "x{ABcd}"),
    ("a" + BS + "u0041b", "a" + BS + "x{0041}b"),
    (BS * 3 + "u0041", BS * 2 + BS + "x{0041}"),
    (BS * 5 + "U00000041", BS * 4 + BS + "x{00000041}"),
    (BS + "u0041" + BS + "u0042", BS + "x{0041}" + BS + "x{0042}"),
    ("[" + BS + "u0041-" + BS + "u005A]", "[" + BS + "x{0041}-" + BS + "x{005A}]"),
    ("(?#" + BS + "u0041)" + BS + "u0042", "(?#" + BS + "u0041)" + BS + "x{0042}"),
    ("(?#a)(?#b" + BS + "u0041)" + BS + "u0042", "(?#a)(?#b" + BS + "u0041)" + BS + "x{0042}"),
    ("é" + BS + "u00e9\u4e00" + BS + "U0001f600", "é" + BS + "x{00e9}\u4e00" + BS + "x{0001f600}"),
    (BS + "u0041" + BS + "u12", BS + "x{0041}" + BS + "u12"),
    ("(" + BS + "u0041)", "(" + BS + "x{0041})"),
    # a backslash run before "(?#": the group is a comment even behind the escape
    (BS + "(?#" + BS + "u0041)" + BS + "u0041", BS + "(?#" + BS + "u0041)" + BS + "x{0041}"),
    # digits longer than needed: only the first 4 (or 8) are taken
    (BS + "u00411", BS + "x{0041}1"),
    (BS + "U0010FFFF", BS + "x{0010FFFF}"),
]


@pytest.mark.parametrize("pattern,expected", TRANSLATIONS)
def test_translate(pattern, expected):
    result = q.translate_unicode_escapes(pattern)
    assert result == expected
    assert type(result) is str


UNCHANGED = [
    "", "a", BS, "abc", BS * 2 + "u0041", BS * 4 + "U00000041", BS + "u12G4", BS + "u12",
    BS + "U0000004", BS + "x41", BS + "n", "(?#" + BS + "u0041", "(?#", "a(?#b" + BS + "U00000041",
    BS + "u", "(?" + BS + "u00", "é\u4e00\U0001f600", BS * 70 + "u0041",
]


@pytest.mark.parametrize("pattern", UNCHANGED)
def test_translate_unchanged_returns_same_object(pattern):
    assert q.translate_unicode_escapes(pattern) is pattern


@pytest.mark.parametrize("run", list(range(1, 12)) + [63, 64, 65, 66, 127, 128, 129, 200])
def test_translate_backslash_runs(run):
    pattern = "x" + BS * run + "u0041y"
    result = q.translate_unicode_escapes(pattern)
    if run % 2:
        assert result == "x" + BS * (run - 1) + BS + "x{0041}y"
    else:
        assert result is pattern


def test_translate_out_of_range():
    with pytest.raises(q.QuazelError) as info:
        q.translate_unicode_escapes("a" + BS + "U00110000")
    assert type(info.value) is q.QuazelError
    assert str(info.value) == "Unicode escape " + BS + "U00110000 exceeds 0x10FFFF"
    with pytest.raises(q.QuazelError) as info:
        q.translate_unicode_escapes(BS + "uFFFF" + BS + "UfFfFfFfF")
    assert str(info.value) == "Unicode escape " + BS + "UfFfFfFfF exceeds 0x10FFFF"


class StrSubclass(str):
    pass


def test_translate_str_subclass():
    plain = StrSubclass("abc")
    assert q.translate_unicode_escapes(plain) is plain
    result = q.translate_unicode_escapes(StrSubclass(BS + "u0041"))
    assert type(result) is str and result == BS + "x{0041}"


@pytest.mark.parametrize("value", [b"\\u0041", bytearray(b"a"), 1, None])
def test_translate_type_error(value):
    with pytest.raises(TypeError) as info:
        q.translate_unicode_escapes(value)
    assert str(info.value) == "pattern must be str"


def test_translate_lone_surrogate():
    with pytest.raises(UnicodeEncodeError):
        q.translate_unicode_escapes("a\ud800" + BS + "u0041")


def test_translate_argument_count():
    with pytest.raises(TypeError):
        q.translate_unicode_escapes()
    with pytest.raises(TypeError):
        q.translate_unicode_escapes("a", "b")


def test_translated_pattern_compiles_like_re():
    # The point of the rewrite: PCRE2 then matches what re matches.
    for pattern, subject in [(BS + "u00e9+", "xééy"), (BS + "U0001F600", "a\U0001f600"),
                             ("[" + BS + "u0041-" + BS + "u005A]+", "abCDe")]:
        compiled = q.compile(q.translate_unicode_escapes(pattern), q.PCRE2_UTF | q.PCRE2_UCP)
        assert compiled.search(subject).span() == re.search(pattern, subject).span()


def reference_translate(pattern):
    """A direct transcription of the rewrite rules, for differential testing."""
    out = []
    i, n = 0, len(pattern)
    while i < n:
        if pattern.startswith("(?#", i):
            close = pattern.find(")", i + 3)
            if close < 0:
                out.append(pattern[i:])
                break
            out.append(pattern[i:close + 1])
            i = close + 1
            continue
        if pattern[i] == BS:
            j = i
            while j < n and pattern[j] == BS:
                j += 1
            run = j - i
            if j < n and run % 2 and pattern[j] in "uU":
                hex_len = 4 if pattern[j] == "u" else 8
                digits = pattern[j + 1:j + 1 + hex_len]
                if len(digits) == hex_len and all(c in "0123456789abcdefABCDEF" for c in digits):
                    if int(digits, 16) > 0x10FFFF:
                        raise ValueError(digits)
                    out.append(BS * (run - 1) + BS + "x{" + digits + "}")
                    i = j + 1 + hex_len
                    continue
            out.append(pattern[i:j])
            i = j
            continue
        out.append(pattern[i])
        i += 1
    return "".join(out)


def test_translate_random_against_reference():
    rng = random.Random(7)
    pieces = [BS, BS, "u", "U", "0", "1", "0041", "00e9", "FFFF", "0010FFFF", "0011", "(", "?", "#",
              ")", "(?#", "a", "é", "\u4e00", "\U0001f600", "G", "[", "]"]
    for _ in range(4000):
        pattern = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 25)))
        try:
            expected = reference_translate(pattern)
        except ValueError:
            with pytest.raises(q.QuazelError):
                q.translate_unicode_escapes(pattern)
            continue
        result = q.translate_unicode_escapes(pattern)
        assert result == expected, pattern
        if expected == pattern:
            assert result is pattern


# ---------------------------------------------------------------------------------------------
# The counting kernels, each against the scalar count, called directly

KERNEL_HARNESS = r"""
#include "escape.cpp"
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

int ascii_vector_mode() { return 0; }

static long failures = 0;

// Places `length` elements so that the last one ends right before an inaccessible page: a
// kernel that reads past the end of its input faults.
template <typename T> static T *guarded(size_t page, unsigned char *region, Py_ssize_t length) {
    return (T *)(region + page - length * sizeof(T)) ;
}

template <typename T>
static void check(const char *name, Py_ssize_t (*kernel)(const T *, Py_ssize_t),
                  unsigned char *region, size_t page) {
    const uint32_t fills[] = {'a', 0xE9, 0x4E00, 0x1F600, '.'};
    const uint32_t probes[] = {'.', '\n', '~', '!', 0xAE, 0x12E, 0xFF2E, 0x1002E, 0x7F, 0x80};
    for (Py_ssize_t length = 0; length <= 200; length++) {
        T *data = guarded<T>(page, region, length);
        for (uint32_t fill : fills) {
            if ((T)fill != fill) continue;
            for (Py_ssize_t i = 0; i < length; i++) data[i] = (T)fill;
            for (Py_ssize_t position = 0; position <= length; position++) {
                for (uint32_t probe : probes) {
                    if ((T)probe != probe) continue;
                    T saved = 0;
                    if (position < length) { saved = data[position]; data[position] = (T)probe; }
                    Py_ssize_t got = kernel(data, length);
                    Py_ssize_t want = count_escapes_scalar(data, length);
                    if (got != want && failures++ < 20) {
                        std::printf("%s width %zu length %zd position %zd probe %x: %zd != %zd\n",
                                    name, sizeof(T), length, position, probe, got, want);
                    }
                    if (position < length) data[position] = saved;
                }
            }
        }
        // dense and random contents
        srand((unsigned)length);
        for (int round = 0; round < 20; round++) {
            for (Py_ssize_t i = 0; i < length; i++) {
                uint32_t r = (uint32_t)rand();
                data[i] = (T)((round & 1) ? (r & 0x7F) : r);
            }
            Py_ssize_t got = kernel(data, length);
            Py_ssize_t want = count_escapes_scalar(data, length);
            if (got != want && failures++ < 20) {
                std::printf("%s width %zu length %zd random: %zd != %zd\n", name, sizeof(T),
                            length, got, want);
            }
        }
    }
}

template <typename T> static void check_all(unsigned char *region, size_t page) {
    check<T>("sse2", count_escapes_sse2<T>, region, page);
    if (__builtin_cpu_supports("avx2")) check<T>("avx2", count_escapes_avx2<T>, region, page);
    if (__builtin_cpu_supports("avx512bw")) check<T>("avx512", count_escapes_avx512<T>, region, page);
}

int main() {
    size_t page = (size_t)sysconf(_SC_PAGESIZE) * 2;
    unsigned char *region = (unsigned char *)mmap(nullptr, page * 2, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED || mprotect(region + page, page, PROT_NONE) != 0) return 2;
    check_all<Py_UCS1>(region, page);
    check_all<Py_UCS2>(region, page);
    check_all<Py_UCS4>(region, page);
    std::printf("avx2=%d avx512=%d failures=%ld\n", __builtin_cpu_supports("avx2") ? 1 : 0,
                __builtin_cpu_supports("avx512bw") ? 1 : 0, failures);
    return failures ? 1 : 0;
}
"""


def test_counting_kernels_agree_with_scalar(tmp_path):
    import platform
    import shutil
    import subprocess
    import sysconfig
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None or platform.machine() not in ("x86_64", "AMD64", "i686"):
        pytest.skip("needs a C++ compiler on x86")
    source_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    if not os.path.exists(os.path.join(source_dir, "escape.cpp")):
        pytest.skip("sources not available")
    harness = tmp_path / "harness.cpp"
    harness.write_text(KERNEL_HARNESS)
    binary = tmp_path / "harness"
    # The harness only calls the kernels; libpython satisfies the rest of the file at link time.
    libdir = sysconfig.get_config_var("LIBDIR")
    build = subprocess.run(
        [compiler, "-std=c++20", "-O2", "-fno-exceptions", "-DPCRE2_CODE_UNIT_WIDTH=8",
         "-I", source_dir, "-I", sysconfig.get_paths()["include"], str(harness),
         "-o", str(binary), f"-L{libdir}", f"-Wl,-rpath,{libdir}",
         "-lpython" + sysconfig.get_config_var("LDVERSION")],
        capture_output=True, text=True)
    if build.returncode != 0:
        pytest.skip("harness does not build here: " + build.stderr[-500:])
    result = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "failures=0" in result.stdout
