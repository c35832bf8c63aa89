"""The benchmark report's own machinery: the C limit must count what the engines count, the
generated haystacks must be what they claim, and the set-up must keep standard output clean."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import engines  # noqa: E402
import report  # noqa: E402

SHARED_FASTA = os.path.join(ROOT, "..", "shared", "bench-data", "regex-redux-100000.fasta")


@pytest.fixture(scope="module")
def limit():
    path, why = engines.build_limit()
    if path is None:
        pytest.skip(f"C limit not buildable here: {why}")
    return engines.Limit(path)


# Empty matches, matches next to them, multi-byte characters where an empty match steps on,
# anchors and (?i): the places where a C loop can count differently from findall.
@pytest.mark.parametrize("pattern, subject", [
    ("", "abc"), ("x*", "axxbx"), (r"\b", "ab cd"), ("a|", "éaéé"), (r"\w*", "é, ü!"),
    ("(?i)straße", "STRASSE Straße straße"), ("^", "a\nb"), ("(?m)^b", "b\nb\n"),
    (r"\w+\s+Holmes", "said Holmes, and  Holmes"), ("zq", "abc"),
])
def test_limit_counts_as_findall(limit, pattern, subject):
    expected = len(re.findall(pattern, subject))
    assert limit.compile(pattern, True).count(subject.encode()) == expected
    if subject.isascii():
        assert limit.compile(pattern.encode(), False).count(subject.encode()) == expected


def test_limit_match_and_substitute(limit):
    anchored = limit.compile(r"\d+", True, limit.ANCHORED)
    assert anchored.match_loop(b"12ab", 0, 5) == 5
    assert anchored.match_loop(b"ab12", 0, 5) == 0
    full = limit.compile(r"[a-z]+", True, limit.ANCHORED | limit.ENDANCHORED)
    assert full.match_loop(b"abc", 0, 3) == 3 and full.match_loop(b"abc1", 0, 3) == 0
    growing = limit.compile(b"a", False)
    assert growing.substitute(b"a" * 100, b"<long>") == b"<long>" * 100
    assert limit.compile_many(["a+", "(", "b"]) == 2
    with pytest.raises(ValueError):
        limit.compile("(", True)


def test_generated_haystacks():
    text = report.prose(50_000)
    assert text.isascii() and len(text) >= 50_000 and "Holmes" in text
    accented = report.non_ascii(text)
    assert not accented.isascii() and len(accented) == len(text)
    table = report.unicode_table()
    assert table.startswith("0000;<control>;Cc;0;BN;;;;;N;") and "0041;LATIN CAPITAL LETTER A;Lu" in table
    seq = report.fasta(1000)
    assert [line for line in seq.split("\n") if line.startswith(">")] == [
        ">ONE Homo sapiens alu", ">TWO IUB ambiguity codes", ">THREE Homo sapiens frequency"]


@pytest.mark.skipif(not os.path.exists(SHARED_FASTA), reason="no shared FASTA file here")
def test_fasta_is_the_benchmarks_game_output():
    with open(SHARED_FASTA) as f:
        assert report.fasta(100_000) == f.read()


@pytest.mark.skipif(not os.environ.get("CI"), reason="runs the set-up script: CI only, where "
                    "it has just run and has nothing left to install")
def test_setup_prints_nothing_on_standard_output():
    """The main job pipes the set-up's output into the grep command."""
    done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup.sh")],
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""
