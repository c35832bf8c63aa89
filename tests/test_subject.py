"""Subjects: every accepted kind, the UTF-8 and type checks with their messages, and the
conversion between code-point indices and byte offsets over str subjects of every storage
kind (checked against `re` through spans and positions).

str patterns are not UTF natively, so the differential cases compile with PCRE2_UTF | PCRE2_UCP.
QUAZEL_STRESS=1 widens the exhaustive UTF-8 sweep to every three-byte sequence.
"""
import array
import ctypes
import itertools
import mmap
import os
import platform
import random
import re

import pytest
from hypothesis import given, settings, strategies as st

import quazel_ext_c as q

UTF = q.PCRE2_UTF | q.PCRE2_UCP
SINGLE_MESSAGE = "expected str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)"
BULK_MESSAGE = "subject must be str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)"
SHAPE_MESSAGE = "subject buffer must be a contiguous sequence of single-byte items"
UTF8_MESSAGE = "bytes subject must be valid UTF-8 when pattern uses the UTF flag"
STR_ON_BYTES = "cannot use a string pattern on a bytes-like object"
BYTES_ON_STR = "cannot use a bytes pattern on a string-like object"

STRESS = bool(os.environ.get("QUAZEL_STRESS"))


def _mmap_of(data):
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    mapped.seek(0)
    return mapped


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


# Every kind of bytes-like subject, built from the same bytes.
BYTES_KINDS = {
    "bytes": bytes,
    "bytes-subclass": BytesSub,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview-slice": lambda data: memoryview(b"<" + data + b">")[1:-1],
    "memoryview-2d": lambda data: memoryview(data).cast("B", (1, len(data))) if data else memoryview(data),
    "mmap": _mmap_of,
    "array-B": lambda data: array.array("B", data),
    "array-b": lambda data: array.array("b", data),
    "ctypes-char": lambda data: (ctypes.c_char * len(data)).from_buffer_copy(data),
}

# Operations with their message for an unsupported subject; each returns something comparable.
SINGLE_OPS = {
    "search": lambda p, s: p.search(s),
    "match": lambda p, s: p.match(s),
    "fullmatch": lambda p, s: p.fullmatch(s),
    "_search_fast": lambda p, s: p._search_fast(s, None),
}
BULK_OPS = {
    "findall": lambda p, s: p.findall(s),
    "finditer": lambda p, s: list(p.finditer(s)),
    "split": lambda p, s: p.split(s),
    "substitute": lambda p, s: p.substitute(s, s[:0] if isinstance(s, (str, bytes)) else b"", 0),
}
ALL_OPS = {**SINGLE_OPS, **BULK_OPS}


def span_summary(m):
    if m is None:
        return None
    return tuple(m.span(i) for i in range(len(m.groups()) + 1))


# ---- the vector mode ------------------------------------------------------------------------


def _expected_mode_from_cpuinfo():
    if platform.machine() not in ("x86_64", "AMD64") or not os.path.exists("/proc/cpuinfo"):
        return None
    with open("/proc/cpuinfo") as f:
        flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    if "avx512bw" in flags and "avx512f" in flags:
        return 3
    if "avx2" in flags:
        return 2
    return 1


def test_cpu_ascii_vector_mode():
    mode = q._cpu_ascii_vector_mode()
    assert type(mode) is int and 0 <= mode <= 3
    assert q._cpu_ascii_vector_mode() == mode
    assert q._cpu_ascii_vector_mode.__doc__ == (
        "Return the active ASCII vector width (0=scalar,1=SSE2,2=AVX2,3=AVX512).")
    expected = _expected_mode_from_cpuinfo()
    if expected is not None:
        # The kernel lists a vector extension only when it saves that register state.
        assert mode == expected
    with pytest.raises(TypeError):
        q._cpu_ascii_vector_mode(1)


def test_vector_mode_detected_once_under_concurrent_first_calls(run_python):
    # Many threads race to be first; they must all see the one published value.
    proc = run_python("""
        import threading
        import quazel_ext_c as q
        barrier = threading.Barrier(16)
        seen = []
        def first_call():
            barrier.wait()
            seen.append(q._cpu_ascii_vector_mode())
        threads = [threading.Thread(target=first_call) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sorted(set(seen)))
    """)
    assert proc.stdout.strip() == f"[{q._cpu_ascii_vector_mode()}]"


# ---- subject kinds --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", BYTES_KINDS)
@pytest.mark.parametrize("pattern, data", [
    (rb"b+", b"aabbbc"),
    (rb"(\w+)@(\w+)", b"mail: bob@example.com"),
    (rb"[\x80-\xff]+", b"abc\xc3\xa9\xff\x00xyz"),
    (rb"x*", b""),
    (rb"\d+", b"0123456789" * 30),
])
def test_bytes_like_subjects_agree_with_re(kind, pattern, data):
    if kind == "mmap" and not data:
        pytest.skip("an empty mmap cannot be created")
    subject = BYTES_KINDS[kind](data)
    p = q.compile(pattern)
    expected = re.compile(pattern)
    for mode in ("search", "match", "fullmatch"):
        m = getattr(p, mode)(subject)
        assert span_summary(m) == span_summary(getattr(expected, mode)(data)), mode
        if m is not None:
            assert m.string is subject
            assert m.group() == getattr(expected, mode)(data).group()
    assert p.findall(subject) == expected.findall(data)


@pytest.mark.parametrize("kind", [k for k in BYTES_KINDS if k != "mmap"] + ["str"])
def test_empty_subjects(kind):
    if kind == "str":
        p, subject = q.compile(""), ""
    else:
        p, subject = q.compile(b""), BYTES_KINDS[kind](b"")
    m = p.search(subject)
    assert m.span() == (0, 0)
    assert p.fullmatch(subject).span() == (0, 0)
    assert q.compile(b"a" if kind != "str" else "a").search(subject) is None


def test_buffer_is_copied_for_the_match():
    data = bytearray(b"xxabcx")
    m = q.compile(rb"abc").search(data)
    data[2:5] = b"ZZZ"
    assert m.group() == b"abc"
    assert m.string is data
    mapped = _mmap_of(b"--needle--")
    m = q.compile(rb"needle").search(mapped)
    mapped[2:8] = b"NEEDLE"
    assert m.group() == b"needle"


@pytest.mark.parametrize("subject", [
    array.array("i", [1, 2, 3]),
    array.array("H", [97, 98]),
    array.array("w", "ab"),
    memoryview(b"abcdef")[::2],
    memoryview(b"abcdef")[::-1],
    memoryview(bytearray(b"abcdef")).cast("H"),
], ids=["array-i", "array-H", "array-w", "step-2", "reversed", "cast-H"])
@pytest.mark.parametrize("op", ALL_OPS)
def test_wide_or_strided_buffers_are_refused(subject, op):
    with pytest.raises(TypeError) as info:
        ALL_OPS[op](q.compile(rb"a"), subject)
    assert str(info.value) == SHAPE_MESSAGE


def test_buffer_errors_propagate():
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError):
        q.compile(rb"a").search(view)
    mapped = _mmap_of(b"abc")
    mapped.close()
    with pytest.raises(ValueError):
        q.compile(rb"a").search(mapped)


@pytest.mark.parametrize("subject", [None, 12, 1.5, ["a"], ("a",), object(), {"a": 1}],
                         ids=["None", "int", "float", "list", "tuple", "object", "dict"])
@pytest.mark.parametrize("op", ALL_OPS)
def test_unsupported_subject_types(subject, op):
    message = SINGLE_MESSAGE if op in SINGLE_OPS else BULK_MESSAGE
    for pattern in ("a", b"a"):
        with pytest.raises(TypeError) as info:
            ALL_OPS[op](q.compile(pattern), subject)
        assert str(info.value) == message


@pytest.mark.parametrize("op", ALL_OPS)
@pytest.mark.parametrize("pattern, subject, message", [
    ("a", b"a", STR_ON_BYTES),
    ("a", BytesSub(b"a"), STR_ON_BYTES),
    ("a", bytearray(b"a"), STR_ON_BYTES),
    ("a", memoryview(b"a"), STR_ON_BYTES),
    ("a", array.array("B", b"a"), STR_ON_BYTES),
    (b"a", "a", BYTES_ON_STR),
    (b"a", StrSub("a"), BYTES_ON_STR),
    (b"a", "é", BYTES_ON_STR),
    (BytesSub(b"a"), "a", BYTES_ON_STR),
])
def test_str_bytes_mismatch(op, pattern, subject, message):
    with pytest.raises(TypeError) as info:
        ALL_OPS[op](q.compile(pattern), subject)
    assert str(info.value) == message


def test_mmap_with_str_pattern_is_a_mismatch():
    with pytest.raises(TypeError) as info:
        q.compile("a").search(_mmap_of(b"a"))
    assert str(info.value) == STR_ON_BYTES


def test_lone_surrogate_fails_to_encode_before_the_type_check():
    for pattern in ("a", b"a"):
        with pytest.raises(UnicodeEncodeError):
            q.compile(pattern).search("a\ud800")


def test_str_subclass_is_a_str_subject():
    subject = StrSub("xx日本yy")
    m = q.compile("本y", UTF).search(subject)
    assert m.span() == (3, 5)
    assert m.string is subject


# ---- the UTF-8 check ------------------------------------------------------------------------


@pytest.mark.parametrize("kind", BYTES_KINDS)
@pytest.mark.parametrize("op", ALL_OPS)
def test_invalid_utf8_with_utf_pattern(kind, op):
    subject = BYTES_KINDS[kind](b"ok \xff\xfe")
    with pytest.raises(q.QuazelError) as info:
        ALL_OPS[op](q.compile(rb"ok", q.PCRE2_UTF), subject)
    assert type(info.value) is q.QuazelError
    assert str(info.value) == UTF8_MESSAGE


def test_utf8_check_comes_before_the_type_check():
    p = q.compile("a", UTF)
    with pytest.raises(q.QuazelError) as info:
        p.search(b"a\xc0\x80")
    assert str(info.value) == UTF8_MESSAGE
    with pytest.raises(TypeError) as info:
        p.search("a\u00e9".encode())
    assert str(info.value) == STR_ON_BYTES


def test_no_check_without_the_utf_flag():
    assert q.compile(rb"\xff").search(b"a\xff\xfe").span() == (1, 2)
    assert q.compile(rb"\xed").search(bytearray(b"\xed\xa0\x80")).span() == (0, 1)


def test_valid_utf8_bytes_match_with_utf_pattern():
    data = "aé€😀b".encode()
    p = q.compile(rb"(.)b", q.PCRE2_UTF)
    m = p.search(data)
    assert m.span() == (6, 11)  # byte offsets: bytes subjects are never converted
    assert m.group(1) == "😀".encode()


def _utf8_verdict(p, data):
    try:
        p.search(data)
    except q.QuazelError as e:
        assert str(e) == UTF8_MESSAGE
        return False
    return True


def _decodes(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


UTF_ANY = q.compile(rb"\A", q.PCRE2_UTF)

# Boundary sequences of every width: the last and first of each valid range and the forms
# just outside them (overlong, surrogate, above U+10FFFF, truncated, stray continuation).
BOUNDARY_SEQUENCES = [
    b"\x00", b"\x7f", b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc2\x80", b"\xdf\xbf",
    b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xe0\xa0\x80", b"\xec\xbf\xbf", b"\xed\x80\x80",
    b"\xed\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xee\x80\x80", b"\xef\xbf\xbf",
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf3\xbf\xbf\xbf",
    b"\xf4\x80\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
    b"\xf8\x88\x80\x80\x80", b"\xff", b"\xfe", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98",
    b"\xc3\xa9\x80", b"\xe2\x82\xac\x80", b"\xc3a", b"\xe2\x82a", b"\xf0\x9f\x98a",
]


@pytest.mark.parametrize("context", [b"a", "é".encode(), "日".encode(), "😀".encode()],
                         ids=["ascii", "two", "three", "four"])
def test_boundary_sequences_at_every_offset(context):
    # Offsets run past two 32-byte blocks and a 64-byte block, in ASCII and non-ASCII text.
    for seq in BOUNDARY_SEQUENCES:
        for before in range(0, 70, 1 if len(context) == 1 else 3):
            for after in (0, 1, 40):
                data = context * (before // len(context) + 1) + seq + context * after
                assert _utf8_verdict(UTF_ANY, data) == _decodes(data), data


def test_every_one_and_two_byte_sequence_against_the_decoder():
    for a in range(256):
        data = bytes([a])
        assert _utf8_verdict(UTF_ANY, data) == _decodes(data), data
        for b in range(256):
            data = bytes([a, b])
            assert _utf8_verdict(UTF_ANY, data) == _decodes(data), data


def test_three_and_four_byte_leads_against_the_decoder():
    leads = range(0xE0, 0x100) if STRESS else (0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5)
    thirds = range(256) if STRESS else (0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xFF)
    fourths = (0x41, 0x80, 0xBF, 0xC3)
    prefix = b"x" * 29  # puts the sequence across a 32-byte block boundary
    for a in leads:
        for b in range(256):
            for c in thirds:
                data = prefix + bytes([a, b, c])
                assert _utf8_verdict(UTF_ANY, data) == _decodes(data), data
                if a >= 0xF0:
                    for d in fourths:
                        data = prefix + bytes([a, b, c, d])
                        assert _utf8_verdict(UTF_ANY, data) == _decodes(data), data


def test_random_long_text_against_the_decoder():
    rng = random.Random(2024)
    alphabet = ["a", "z", " ", "é", "ß", "€", "日本", "😀", "\x00", "\u07ff", "\uffff", "\U0010ffff"]
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 400)))
        data = bytearray(text.encode())
        for _ in range(rng.randrange(0, 3)):
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data)
        assert _utf8_verdict(UTF_ANY, data) == _decodes(data), data


_fragments = st.one_of(
    st.text(max_size=8).map(lambda t: t.encode("utf-8", "surrogatepass")),
    st.binary(max_size=4),
    st.sampled_from(BOUNDARY_SEQUENCES),
    st.integers(0, 80).map(lambda n: b"a" * n),
)


@settings(max_examples=1000 if STRESS else 200, deadline=None)
@given(st.lists(_fragments, max_size=24).map(b"".join))
def test_utf8_check_agrees_with_the_decoder(data):
    assert _utf8_verdict(UTF_ANY, data) == _decodes(data)
    assert _utf8_verdict(UTF_ANY, bytearray(data)) == _decodes(data)


# ---- indices and byte offsets over str ------------------------------------------------------

# One-byte (ASCII and Latin-1), two-byte and four-byte storage kinds, short and long enough for
# the vector paths.
STR_SUBJECTS = {
    "ascii": "the cat sat on the mat " * 5,
    "latin1": "café olé naïve façade " * 5,
    "latin1-long": ("x" * 70 + "é") * 6 + "end",
    "bmp": "日本語のテキスト、café と 123 " * 4,
    "astral": "a😀b😀😀c" * 12,
    "mixed-long": ("abc" * 40 + "é€😀") * 5 + "tail",
}
PATTERNS = [r"\w+", r"(\w)(\w)?", r"[^\x00-\x7f]+", r"t\w*", r"😀", r"$", r"", r"(?<=é)."]


def _positions(length):
    picks = {0, 1, 2, length // 3, length // 2, length - 3, length - 1, length, length + 5}
    picks.update(range(0, length + 1, max(1, length // 12)))
    return sorted(p for p in picks if p >= 0)


@pytest.mark.parametrize("name", STR_SUBJECTS)
@pytest.mark.parametrize("pattern", PATTERNS)
def test_str_spans_agree_with_re(name, pattern):
    subject = STR_SUBJECTS[name]
    p = q.compile(pattern, UTF)
    expected = re.compile(pattern)
    positions = _positions(len(subject))
    for pos in positions:
        for endpos in positions:
            got = p.search(subject, pos, endpos)
            want = expected.search(subject, pos, endpos)
            assert span_summary(got) == span_summary(want), (pos, endpos)
            if want is not None:
                assert got.group() == want.group()
                assert (got.pos, got.endpos) == (want.pos, want.endpos)


@pytest.mark.parametrize("name", STR_SUBJECTS)
def test_every_match_span_agrees_with_re(name):
    subject = STR_SUBJECTS[name]
    for pattern in (r"\w+", r"[^\x00-\x7f]", r"."):
        got = [m.span() for m in q.compile(pattern, UTF).finditer(subject)]
        assert got == [m.span() for m in re.finditer(pattern, subject)]


def test_positions_over_four_widths():
    # U+0061 U+00E9 U+20AC U+1F600: one to four UTF-8 bytes each.
    subject = "a\u00e9\u20ac\U0001f600"
    p = q.compile(r"", UTF)
    for pos in range(0, 11):
        assert p.search(subject, pos).span() == (min(pos, 4), min(pos, 4))
    dot = q.compile(r".", UTF)
    assert [dot.search(subject, i).span() for i in range(4)] == [(0, 1), (1, 2), (2, 3), (3, 4)]
    m = q.compile(r"(.)(.)(.)(.)", UTF).search(subject)
    assert m.regs == ((0, 4), (0, 1), (1, 2), (2, 3), (3, 4))
    assert m.groups() == tuple(subject)
    for endpos in range(5):
        assert q.compile(r".*", UTF | q.PCRE2_DOTALL).match(subject, 0, endpos).span() == (0, endpos)


def test_latin1_positions():
    subject = "\u00e9" * 5
    p = q.compile(r".", UTF)
    for pos in range(6):
        m = p.search(subject, pos)
        assert (m.span() if m else None) == ((pos, pos + 1) if pos < 5 else None)
    assert q.compile("é+", UTF).search(subject, 3).span() == (3, 5)


def test_long_subject_with_late_position():
    # Positions deep into long non-ASCII text of each storage kind.
    for unit in ("é", "日", "😀", "aé", "ab日c"):
        subject = unit * 5000 + "NEEDLE" + unit * 10
        start = subject.index("NEEDLE")
        p = q.compile("NEEDLE", UTF)
        for pos in (0, 1, start - 1, start, start + 1):
            m = p.search(subject, pos)
            want = re.compile("NEEDLE").search(subject, pos)
            assert span_summary(m) == span_summary(want), (unit, pos)
        assert p.search(subject, 0, start + 5) is None
        assert p.search(subject, 0, start + 6).span() == (start, start + 6)


@pytest.mark.parametrize("name", STR_SUBJECTS)
def test_scans_from_pos_to_endpos_agree_with_re(name):
    subject = STR_SUBJECTS[name]
    p = q.compile(r"\w+|[^\x00-\x7f]", UTF)
    expected = re.compile(r"\w+|[^\x00-\x7f]")
    positions = _positions(len(subject))
    for pos, endpos in itertools.product(positions[::2], positions[1::2]):
        got = [m.span() for m in p.finditer(subject, pos, endpos)]
        assert got == [m.span() for m in expected.finditer(subject, pos, endpos)], (pos, endpos)
        assert p.findall(subject, pos, endpos) == expected.findall(subject, pos, endpos)


@pytest.mark.parametrize("name", STR_SUBJECTS)
def test_positions_in_any_order_and_across_subjects_agree_with_re(name):
    # Each thread remembers the last position converted on a str: jumps forward and back,
    # and calls alternating with another str, must all convert exactly.
    subject = STR_SUBJECTS[name]
    other = "€" + subject[::-1]
    p = q.compile(r"\w|[^\x00-\x7f]", UTF)
    expected = re.compile(r"\w|[^\x00-\x7f]")
    rng = random.Random(len(subject))
    positions = _positions(len(subject)) + [rng.randrange(len(subject) + 1) for _ in range(40)]
    rng.shuffle(positions)
    for pos in positions:
        for text in (subject, other):
            end = min(len(text), pos + 7)
            for call in ("search", "match"):
                got = getattr(p, call)(text, pos, end)
                assert span_summary(got) == span_summary(getattr(expected, call)(text, pos, end))
        assert p.findall(subject, pos) == expected.findall(subject, pos)


@pytest.mark.parametrize("unit", ["é", "日", "😀", "ab日c"])
def test_long_backward_and_forward_jumps(unit):
    subject = unit * 30000 + "x" + unit * 30000
    p = q.compile(r"x|.", UTF)
    expected = re.compile(r"x|.")
    for pos in (59000, 10, 45000, 44990, 30001, len(subject) - 1, 3, len(subject) // 2):
        assert p.match(subject, pos).span() == expected.match(subject, pos).span(), pos
        assert p.search(subject, pos, pos + 3).span() == expected.search(subject, pos).span()


def _search_loop_seconds(subject, p):
    """Best of three timings of a loop of search(subject, m.end()) over every match."""
    import time
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        m = p.search(subject)
        while m is not None:
            m = p.search(subject, m.end())
        best = min(best, time.perf_counter() - started)
    return best


def test_search_from_the_last_end_is_linear_on_non_ascii_text():
    # Quadratic conversion would make ten times the text cost a hundred times the time.
    unit = "abcdefgh日"
    p = q.compile(r"[^\x00-\x7f]", UTF)
    small = _search_loop_seconds(unit * 3000, p)
    large = _search_loop_seconds(unit * 30000, p)
    assert large < 40 * small


BUFFER_KINDS = {
    "bytearray": bytearray,
    "memoryview": lambda data: memoryview(bytearray(data)),
    "mmap": _mmap_of,
}


@pytest.mark.parametrize("kind", BUFFER_KINDS)
@pytest.mark.parametrize("options", [0, UTF])
def test_a_match_over_a_buffer_never_sees_later_changes(kind, options):
    data = BUFFER_KINDS[kind](b"--xyabcz--" * 3)
    # Groups outside the match (a lookbehind), nested groups (lastindex needs a replay),
    # a second match later in the buffer.
    p = q.compile(rb"(?<=(x)y)((a)(b))c", options)
    first = p.search(data)
    second = p.search(data, 10)
    data[0:30] = b"#" * 30
    for m, start in ((first, 4), (second, 14)):
        assert m.span() == (start, start + 3)
        assert m.groups() == (b"x", b"ab", b"a", b"b")
        assert (m.lastindex, m.lastgroup) == (2, None)
        assert m.expand(rb"\1\2\3\4\g<0>") == b"xabababc"
        assert m.string is data


@pytest.mark.parametrize("kind", BUFFER_KINDS)
def test_the_export_is_held_only_during_the_call(kind):
    data = BUFFER_KINDS[kind](b"ab" * 1000)
    p = q.compile(rb"(a)b")
    results = (p.search(data, 5), p.findall(data), p.split(data), p.substitute(data, b"x", 0),
               p.match(data), p.fullmatch(data))
    assert results[0].span() == (6, 8)
    it = p.finditer(data)  # an iterator keeps its own copy
    if kind == "bytearray":
        data.extend(b"more")  # no export left: resizing works
        assert [m.span() for m in it][-1] == (1998, 2000)
    elif kind == "mmap":
        data.close()
        assert len(list(it)) == 1000


def _buffer_search_loop_seconds(size):
    data = _mmap_of(b"x" * (size - 1) + b"\n")
    data[::1000] = b"a" * len(data[::1000])
    return _search_loop_seconds(data, q.compile(rb"a"))


def test_search_from_the_last_end_is_linear_on_a_buffer():
    # A copy of the whole buffer per call would make ten times the data a hundred times slower.
    small = _buffer_search_loop_seconds(400_000)
    large = _buffer_search_loop_seconds(4_000_000)
    assert large < 40 * small
