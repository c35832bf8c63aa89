"""Pattern.split, _split_fast and the two literal split paths, checked against re."""

import mmap
import re
import sys
import threading

import pytest

import quazel_ext_c as q

UNICODE = q.PCRE2_UTF | q.PCRE2_UCP

# Patterns whose semantics agree between re and PCRE2 (UTF + UCP for str subjects).
PATTERNS = [
    r",",
    r"(,)",
    r"x*",
    r"",
    r"(a)|(b)",
    r"(a)?b",
    r"(x)(y)?",
    r" +",
    r"( )( )?",
    r"(?:ab)*",
    r"a|",
    r"(|a)",
    r"^",
    r"$",
    r"(?m)^.",
    r"(?m)$",
    r"\b",
    r"\w+",
    r"(\W)",
    r"(?<=a)",
    r"é",
    r"[éàü]+",
    r"(😀)",
    r"\d*",
    r"(?i)B",
]

SUBJECTS = [
    "",
    "a",
    "axbc",
    "a,b,,c,",
    ",",
    "hello world  foo",
    "aabba b ab",
    "xyxxy x",
    "éàü,ñ xé",
    "日本語,テキスト 語",
    "a\nb\nc\n",
    "x😀y😀😀z",
    "12ab345",
]

MAXSPLITS = [0, 1, 2, -1]


def _bytes_pattern(pattern):
    return pattern.encode("utf-8")


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("maxsplit", MAXSPLITS)
def test_split_str_matches_re(pattern, maxsplit):
    compiled = q.compile(pattern, UNICODE)
    for subject in SUBJECTS:
        expected = re.split(pattern, subject, maxsplit=maxsplit)
        assert compiled.split(subject, maxsplit) == expected, subject
        assert compiled._split_fast(subject, maxsplit) == expected, subject


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("maxsplit", MAXSPLITS)
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_split_bytes_like_matches_re(pattern, maxsplit, kind):
    if pattern == r"(?i)B" or "\\w" in pattern or "\\W" in pattern or "\\b" in pattern:
        # Byte-wise classes agree on ASCII only; keep those to ASCII subjects.
        subjects = [s for s in SUBJECTS if s.isascii()]
    else:
        subjects = SUBJECTS
    bpattern = _bytes_pattern(pattern)
    compiled = q.compile(bpattern)
    for text in subjects:
        subject = text.encode("utf-8")
        expected = re.split(bpattern, subject, maxsplit=maxsplit)
        got = compiled.split(kind(subject), maxsplit=maxsplit)
        assert got == expected, text
        assert all(piece is None or type(piece) is bytes for piece in got)


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("maxsplit", [0, 2])
def test_split_bytes_with_utf_pattern_matches_re_on_text(pattern, maxsplit):
    # A UTF pattern over UTF-8 bytes steps over whole characters, as re does over the text.
    compiled = q.compile(_bytes_pattern(pattern), UNICODE)
    for text in SUBJECTS:
        expected = [None if piece is None else piece.encode("utf-8")
                    for piece in re.split(pattern, text, maxsplit=maxsplit)]
        assert compiled.split(text.encode("utf-8"), maxsplit) == expected, text


@pytest.mark.parametrize("jit", [True, False])
def test_split_with_and_without_jit(jit):
    compiled = q.compile(r"(\s)|x*", UNICODE, jit=jit)
    subject = "ab xé\tc x" * 50
    assert compiled.split(subject) == re.split(r"(\s)|x*", subject)
    bcompiled = q.compile(rb"(\s)|x*", UNICODE, jit=jit)
    bsubject = subject.encode()
    assert bcompiled.split(bsubject) == [
        None if p is None else p.encode() for p in re.split(r"(\s)|x*", subject)]


def test_split_long_utf_bytes_scan():
    # Many matches over a long UTF-8 subject: only the first attempt checks UTF.
    text = "é, ab,😀," * 20000
    compiled = q.compile(rb",", UNICODE)
    pieces = compiled.split(text.encode())
    assert pieces == [p.encode() for p in text.split(",")]
    empty = q.compile(rb"x*", UNICODE).split("éa😀".encode() * 3)
    assert empty == [p.encode() for p in re.split("x*", "éa😀" * 3)]


def test_split_documented_edge_cases():
    assert q.compile("x*").split("axbc") == ["", "a", "", "b", "c", ""]
    assert q.compile("(a)|b").split("1b2") == ["1", None, "2"]
    assert q.compile("(,)").split("a,b,c", 1) == ["a", ",", "b,c"]
    assert q.compile(",").split("a,b,c", -1) == ["a,b,c"]
    subject = "no separators here"
    pieces = q.compile(",").split(subject)
    assert pieces == [subject]
    assert q.compile(b",").split(b"abc") == [b"abc"]


def test_split_pattern_without_utf_on_non_ascii_str_steps_whole_characters():
    # Without PCRE2_UTF PCRE2 sees bytes, but the step after an empty match never cuts a
    # character of a str subject.
    assert q.compile("x*").split("éxà") == re.split("x*", "éxà")


def test_split_non_ascii_pieces_are_canonical_new_objects():
    compiled = q.compile("(,)", UNICODE)
    subject = "abc,日本,é😀,x"
    pieces = compiled.split(subject)
    assert pieces == re.split("(,)", subject)
    for got, want in zip(pieces, re.split("(,)", subject)):
        assert sys.getsizeof(got) == sys.getsizeof(want)
    whole = "日本語 テキスト"
    only = q.compile(",", UNICODE).split(whole)
    assert only == [whole] and only[0] is not whole


def test_split_str_subclass_subject():
    class StrSub(str):
        pass

    for text in ["a,b", "é,日,"]:
        pieces = q.compile(",", UNICODE).split(StrSub(text))
        assert pieces == text.split(",") and all(type(p) is str for p in pieces)
        assert type(q.compile(";", UNICODE).split(StrSub(text))[0]) is str


def test_split_long_non_ascii_subject():
    subject = "日本,é x,😀" * 30000
    assert q.compile(r"(,)|\s", UNICODE).split(subject) == re.split(r"(,)|\s", subject)


def test_split_keyword_arguments_and_mmap():
    compiled = q.compile(b",")
    assert compiled.split(subject=b"a,b", maxsplit=1) == [b"a", b"b"]
    with mmap.mmap(-1, 7) as mapped:
        mapped.write(b"a,bb,cc")
        assert compiled.split(mapped) == [b"a", b"bb", b"cc"]


@pytest.mark.parametrize("args, message", [
    ((), "_split_fast() takes exactly 2 positional arguments (0 given)"),
    (("a",), "_split_fast() takes exactly 2 positional arguments (1 given)"),
    (("a", 0, 0), "_split_fast() takes exactly 2 positional arguments (3 given)"),
])
def test_split_fast_argument_count(args, message):
    with pytest.raises(TypeError) as info:
        q.compile(",")._split_fast(*args)
    assert str(info.value) == message


def test_split_argument_errors():
    compiled = q.compile(",")
    with pytest.raises(TypeError):
        compiled._split_fast("a", "1")
    with pytest.raises(OverflowError):
        compiled._split_fast("a", 2 ** 70)
    with pytest.raises(TypeError):
        compiled.split("a", "1")
    with pytest.raises(TypeError) as info:
        compiled.split(12)
    assert str(info.value) == (
        "subject must be str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)")
    with pytest.raises(TypeError) as info:
        compiled.split(b"a,b")
    assert str(info.value) == "cannot use a string pattern on a bytes-like object"
    with pytest.raises(TypeError) as info:
        q.compile(b",").split("a,b")
    assert str(info.value) == "cannot use a bytes pattern on a string-like object"


def test_split_invalid_utf8_bytes_with_utf_pattern():
    with pytest.raises(q.QuazelError) as info:
        q.compile(b",", q.PCRE2_UTF).split(b"a,\xff")
    assert str(info.value) == "bytes subject must be valid UTF-8 when pattern uses the UTF flag"


def test_split_error_returns_resources():
    # A group cut inside a character cannot be decoded; the scan's resources still go back.
    compiled = q.compile(r"(.)")  # not UTF: one byte of "é"
    q.compile(",").split("a,b")
    before = (q.get_match_data_cache_count(), q.get_jit_stack_cache_count())
    with pytest.raises(UnicodeDecodeError):
        compiled.split("é")
    assert (q.get_match_data_cache_count(), q.get_jit_stack_cache_count()) == before
    assert compiled.split("a") == ["", "a", ""]


def test_split_many_threads_share_one_pattern():
    compiled = q.compile(r"(\s)|x*", UNICODE)
    subjects = ["ab xé\tc x" * (n + 1) for n in range(8)]
    expected = [re.split(r"(\s)|x*", s) for s in subjects]
    failures = []

    def worker(index):
        for _ in range(200):
            for subject, want in zip(subjects, expected):
                if compiled.split(subject) != want:
                    failures.append(index)
                    return

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# ---------------------------------------------------------------------------------------------
# Literal paths

LITERAL_CASES = [
    ("a,b,,c,", ","),
    ("a--b--c", "--"),
    ("no separator", ","),
    ("", ","),
    ("é·à·ü", "·"),
    (b"a,b,,c", b","),
    (b"", b","),
]


@pytest.mark.parametrize("subject, separator", LITERAL_CASES)
@pytest.mark.parametrize("maxsplit", MAXSPLITS)
def test_split_literal_capture_matches_re(subject, separator, maxsplit):
    group = "(" + re.escape(separator.decode() if isinstance(separator, bytes) else separator) + ")"
    pattern = group.encode() if isinstance(subject, bytes) else group
    compiled = q.compile(pattern)
    expected = re.split(pattern, subject, maxsplit=maxsplit)
    assert compiled._split_literal_capture_fast(subject, separator, maxsplit) == expected


@pytest.mark.parametrize("subject, separator", LITERAL_CASES)
@pytest.mark.parametrize("maxsplit", MAXSPLITS)
def test_split_literal_captures_matches_re(subject, separator, maxsplit):
    text = separator.decode() if isinstance(separator, bytes) else separator
    # Two groups over the separator and one empty group: all always capture known texts.
    pattern = "(" + re.escape(text) + ")()"
    empty = b"" if isinstance(subject, bytes) else ""
    if isinstance(subject, bytes):
        pattern = pattern.encode()
    expected = re.split(pattern, subject, maxsplit=maxsplit)
    got = q.compile(pattern)._split_literal_captures_fast(
        subject, separator, (separator, empty), maxsplit)
    assert got == expected


def test_split_literal_capture_reuses_separator_and_moves_pieces():
    separator = "::"
    got = q.compile("(::)")._split_literal_capture_fast("a::b::c", separator, 0)
    assert got == ["a", "::", "b", "::", "c"]
    assert got[1] is separator and got[3] is separator


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("args", [
    (StrSub("a,b"), ",", 0),
    ("a,b", StrSub(","), 0),
    (BytesSub(b"a,b"), b",", 0),
    ("a,b", b",", 0),
    (b"a,b", ",", 0),
    (bytearray(b"a,b"), b",", 0),
    ("a,b", "", 0),
])
def test_split_literal_capture_declines(args):
    assert q.compile("(,)")._split_literal_capture_fast(*args) is NotImplemented


@pytest.mark.parametrize("values", [
    (",",),
    (",",) * 9,
    (",", None),
    (",", b","),
    [",", ","],
    (",", StrSub(",")),
])
def test_split_literal_captures_declines(values):
    assert q.compile("(,)(,)")._split_literal_captures_fast("a,b", ",", values, 0) is NotImplemented


def test_split_literal_captures_all_sizes():
    for k in range(2, 9):
        values = tuple(str(i) for i in range(k))
        got = q.compile(",")._split_literal_captures_fast("a,b", ",", values, 0)
        assert got == ["a", *values, "b"]


@pytest.mark.parametrize("method, count", [
    ("_split_literal_capture_fast", 3),
    ("_split_literal_captures_fast", 4),
])
def test_split_literal_argument_count(method, count):
    bound = getattr(q.compile(","), method)
    for n in (0, count - 1, count + 1):
        with pytest.raises(TypeError) as info:
            bound(*(["a"] * n))
        assert str(info.value) == (
            f"{method}() takes exactly {count} positional arguments ({n} given)")


def test_split_literal_maxsplit_must_be_integer():
    with pytest.raises(TypeError):
        q.compile(",")._split_literal_capture_fast("a,b", ",", "0")
    with pytest.raises(TypeError):
        q.compile(",")._split_literal_captures_fast("a,b", ",", (",", ","), None)
