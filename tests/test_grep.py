"""The grep command (python -m quazel): answers against GNU grep -P, and what grep lacks."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="the command is tested on Linux")

FIXTURES = {
    "plain.txt": b"x = 1\n\n    # comment\nfoo bar\n  \nthe cat sat on the mat\t \n"
                 b"abc abcabc\nfoofoo\n123 4567\n\nlast line\n",
    "crlf.txt": b"first line\r\nfoo bar\r\n\r\nabc\r\n",
    "utf8.txt": "Café au lait\nÉCOLE\nstraße\n\u212a is Kelvin\nnaïve façade\ncafe\n"
                "日本語のテキスト\n".encode(),
    "invalid.txt": b"good line\ncaf\xe9 latin-1\nabc\xff\xfeabc\nCaf\xc3\xa9 ok\nx\xffa\n"
                   b"tail abc\n",
    "binary.bin": b"abc header\n\x00\x01\x02 abc\nmore abc\n",
    "nofinal.txt": b"one\ntwo abc\nthree abc",
    # A binary file is still UTF-8 text to grep -P: the long s and the Kelvin sign fold
    # to s and k, '.' matches a character, and invalid bytes match nothing.
    "folds.bin": b"a\xc5\xbfb foo\n\xe2\x84\xaaiosk\nzz\x00\nx\xff\xc5\xbf\nq\xffs\xe9x\n",
}

# (options, pattern): each runs over every fixture at once.
CASES = [
    ([], r"^\s*#"), ([], r"\s+$"), ([], r"^$"), ([], r"o\s+b"), ([], r"abc"),
    (["-c"], r"\s+$"), (["-o"], r"o\s+b"), (["-io"], r"caf."), (["-o"], r"[éè]"),
    (["-i"], r"É"), (["-i"], r"k is"), (["-o"], r"[\x{80}-\x{10FFFF}]+"), ([], r"[^a-z ]"),
    (["-c"], r"[^\n]"), ([], r"\bthe\b"), (["-w"], r"abc"), (["-x"], r"abc"), (["-x"], r""),
    ([], r""), (["-c"], r"^"), (["-c"], r"$"), (["-v"], r"abc"), (["-vc"], r"a"),
    (["-n"], r"foo"), (["-b"], r"foo"), (["-ob"], r"abc"), (["-on"], r"\d+"),
    (["-l"], r"abc"), (["-L"], r"abc"), (["-L"], r"no such text"), (["-h"], r"foo"), (["-c", "-h"], r"o"),
    (["-m1"], r"abc"), (["-m1", "-c"], r"a"), (["-A1"], r"foo"), (["-B1"], r"abc"),
    (["-C1", "-n"], r"^$"), (["-v", "-A1"], r"\S"), (["-C1", "-c"], r"abc"), ([], r"(\w)\1"),
    ([], r"(?<=a)b"), ([], r"b(?=c)"),
    (["-o"], r"a(?!b)\w*"), ([], r"(?<!\w)foo(?!\w)"), ([], r"\Aabc"), ([], r"abc\z"),
    ([], r"c\Z"), ([], r"\r$"), (["-c"], r"\r"), ([], r"(?s)o.b"), ([], r"\x{41}"),
    ([], r"\n"), (["-c"], r"\s"), ([], r"\R"), ([], r"[[:space:]]b"), ([], r"[\s]b"),
    ([], r"a\Nb"), ([], r"\p{L}\P{L}"), ([], r"(?:abc){2}"), (["-o"], r"a*"),
    (["-o"], r"(ab|abc)+"), ([], r"(?(?=a)abc|xyz)"), ([], r"\Qa.c\E|sat"), ([], r"(*COMMIT)abc"),
    ([], r"(?-m)^foo"), ([], r"(?x) foo \s bar"), (["-i", "-c"], r"STRASSE|STRAßE"),
    (["-c"], r"x.a"), (["-c"], r"^a"), (["-c"], r"\ba"), (["--color=always"], r"ab+"),
    (["--color=always", "-n", "-H"], r"o"), (["-s"], r"abc"), (["-q"], r"abc"),
    (["-q"], r"zzz"), ([], r"zzz"), (["-z"], r"abc"), (["-a"], r"abc"), (["-a", "-o"], r"\w+c"),
    (["-w"], r"caf"), (["-x"], r"abc\r"), (["-ob"], r"[^ ]+é"), (["--color=always", "-o"], r"a."),
    (["-nv"], r"\S"), (["-z", "-c"], r"\n"), (["-io"], r"ÉCOLE|STRASSE"),
    (["-c"], r"[[:^alpha:]]"),
    (["-o"], r"\x{65e5}\X"), ([], r"\G\w"), (["-c"], r"\p{Han}+"), ([], r"(?i)CAFÉ"),
    (["-m2", "-n"], r"a"), (["-A2", "-m1"], r"line"), (["-c", "-w"], r"\w*"),
    # Plain strings and alternations of them (searched one string at a time).
    (["-c"], r"abc|more"), (["-i", "-c"], r"ABC|MORE|foo"), (["-m1", "-c"], r"more|abc"),
    (["-n"], r"foo|cat|abc"), (["-ic"], r"kelvin|is"), (["-o"], r"abc|more"),
    (["-l"], r"zzz|more"), (["-c", "-I"], r"abc|x"), (["-v", "-c"], r"abc|foo"),
    (["-c", "-i"], r"kiosk|as"), (["-c", "-i"], r"as"), (["-c", "-i"], r"K"),
    (["-c"], r".s"), (["-c"], r"[^a]s"), (["-c", "-a", "-i"], r"kiosk|as"),
    # Patterns with a string every match holds (lines without it are not matched).
    (["-c"], r"[a-z]+abc"), (["-o"], r"\b\w*abc\b"), (["-c", "-i"], r"\w+ABC"),
    (["-o", "-i"], r"\w*KELVIN"), (["-c"], r"(?:x|y)?abc(?=c)"), (["-c", "-w"], r"abc\w?"),
    (["-x"], r"foo bar"), (["-o"], r"(a)bc\1?"), (["-c"], r"(?<=\s)abc"),
    (["-n"], r"o\s+bar"), (["-o"], r"abc{2}"), (["-c"], r"\Aabc"), (["-c"], r"\w+ line$"),
    (["-c", "-w"], r"[a-z]*xabc\s|\bsat"),
]


# Fixed strings, against grep -F (grep refuses -F with -P).
FIXED_CASES = [([], "a.c"), (["-i"], "CAF"), (["-x"], "foofoo"), (["-w", "-o"], "abc"),
               (["-i"], "ß"), ([], "(?")]


def _grep_ok() -> bool:
    if shutil.which("grep") is None:
        return False
    try:
        r = subprocess.run(["grep", "-P", "x"], input=b"x\n", capture_output=True,
                           env={"LC_ALL": "C.UTF-8"}, timeout=10)
    except OSError:
        return False
    return r.returncode == 0


def _grep_p_misreads_negated_types() -> bool:
    # grep -P on PCRE2 10.42's JIT skips non-ASCII characters for \S, \W and \D (its
    # invalid-UTF mode); quazel gives the right answer, so such patterns cannot be compared.
    r = subprocess.run(["grep", "-P", r"^\S$"], input="é\n".encode(), capture_output=True,
                       env={"LC_ALL": "C.UTF-8"}, timeout=10)
    return r.returncode == 1


def _comparable(pattern) -> bool:
    return not (any(t in pattern for t in ("\\S", "\\W", "\\D")) and
                _grep_p_misreads_negated_types())


def _quazel(args, cwd=None, input=None, env=None, timeout=60):
    return subprocess.run([sys.executable, "-m", "quazel", *args], capture_output=True,
                          cwd=cwd, input=input, env=env, timeout=timeout)


@pytest.fixture(scope="module")
def fixture_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("grep")
    for name, data in FIXTURES.items():
        (root / name).write_bytes(data)
    return root


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("options,pattern", CASES, ids=[" ".join(o + [p]) for o, p in CASES])
def test_same_answers_as_grep_P(fixture_dir, options, pattern):
    if not _comparable(pattern):
        pytest.skip("this grep -P misreads non-ASCII characters for negated types")
    _compare(fixture_dir, ["-P"], [*options, "-e", pattern])


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("options,pattern", FIXED_CASES)
def test_fixed_strings_as_grep_F(fixture_dir, options, pattern):
    _compare(fixture_dir, [], ["-F", *options, "-e", pattern])


def _compare(fixture_dir, grep_only, args, files=None):
    args = [*args, *(files or sorted(FIXTURES))]
    env = {"LC_ALL": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    want = subprocess.run(["grep", *grep_only, *args], capture_output=True, cwd=fixture_dir,
                          env=env, timeout=60)
    got = _quazel(args, cwd=fixture_dir)
    assert got.stdout == want.stdout
    assert got.returncode == want.returncode
    assert got.stderr.replace(b"quazel: ", b"grep: ") == want.stderr


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("name", sorted(FIXTURES))
@pytest.mark.parametrize("options", [[], ["-n"], ["-c"], ["-o"]])
def test_one_file_from_standard_input_as_grep(name, options):
    env = {"LC_ALL": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for pattern in filter(_comparable, (r"a\w", r"^\S+$", r"[^\x00-\x7f]")):
        want = subprocess.run(["grep", "-P", *options, pattern], input=FIXTURES[name],
                              capture_output=True, env=env, timeout=60)
        got = _quazel([*options, pattern], input=FIXTURES[name])
        assert (got.stdout, got.returncode) == (want.stdout, want.returncode), pattern
        assert got.stderr.replace(b"quazel: ", b"grep: ") == want.stderr


def test_block_boundaries_do_not_change_answers(tmp_path):
    # Lines straddling the command's read size: every line is found once, with its number.
    line = b"y" * 1000 + b" needle\n"
    other = b"z" * 777 + b"\n"
    data = (line + other * 3) * 400
    path = tmp_path / "big.txt"
    path.write_bytes(data)
    r = _quazel(["-n", "needle$", str(path)])
    numbers = [int(x.split(b":")[0]) for x in r.stdout.splitlines()]
    assert numbers == list(range(1, 1601, 4))
    r = _quazel(["-c", "-v", "needle", str(path)])
    assert r.stdout == b"1200\n"
    r = _quazel(["-b", "-o", "needle", str(path)])
    offsets = [int(x.split(b":")[0]) for x in r.stdout.splitlines()]
    assert offsets[:2] == [1001, 1001 + len(line) + 3 * len(other)]


def test_linear_time_on_many_matching_lines(tmp_path):
    # The old command searched the whole file from each match and grew quadratically.
    small, large = tmp_path / "small", tmp_path / "large"
    small.write_bytes(b"abc def\n" * 50_000)
    large.write_bytes(b"abc def\n" * 800_000)

    def timed(path):
        start = time.perf_counter()
        r = _quazel(["-c", "def", str(path)])
        assert r.returncode == 0
        return time.perf_counter() - start, r.stdout

    t_small, out = timed(small)
    assert out == b"50000\n"
    t_large, out = timed(large)
    assert out == b"800000\n"
    assert t_large < 40 * max(t_small, 0.05)


@pytest.mark.parametrize("pattern,needs", [
    (r"a\s*b", "block"), (r"(?x) a b", "per line"), (r"\Gab", "per line"),
])
def test_line_bounded_form(pattern, needs):
    from quazel._grep_pattern import line_bounded
    form = line_bounded(pattern)
    assert (form is not None) == (needs == "block")


@pytest.mark.parametrize("pattern,literal", [
    (r"[a-zA-Z]+ing", "ing"), (r"\w+\s+Holmes", "Holmes"), (r"hel+o world", "o world"),
    (r"foo(bar)?baz", "foo^"), (r"x(?:hello)world", "hello"), (r"(?:ab|cd)efgh", "efgh"),
    (r"ab{2}cde", "cde"), (r"abc{1,2}", None), (r"\.\.\.x", "...x^"), (r"abc|defg", None),
    (r"(?i)abcd", None), (r"(abc(?i)d)", None), (r"(?x)a b c d", None), (r"abc\Qdef\E", None),
    (r"(*ACCEPT)abcd", None), (r"(?#c)abcd", None), (r"ab(?C1)cdef", None),
    (r"(foobar)+", None), (r"(?=abcd)x", None), (r"café au", "caf^"), (r"\x41BCD", "BCD"),
    (r"(?<!\w)(?:Holmes)(?!\w)", "Holmes^"), (r"^\bERROR pid=\d+", "ERROR pid=^"),
    (r"a?bcd", "bcd"), (r"(?:x|y)abcd", "abcd"), (r"(?=x)abcd", "abcd^"),
    (r"(?:[a-z]*aing\s|\bsat)", None), (r"x(?:abcd|e)", None), (r"(ab(?:c|d)efg)", "efg"),
])
def test_required_literal(pattern, literal):
    # "^" marks a string that starts every match.
    from quazel._grep_pattern import required_literal
    want = None if literal is None else (literal.rstrip("^"), literal.endswith("^"))
    assert required_literal(pattern) == want


@pytest.mark.parametrize("pattern,lines", [
    (r"a\s*b", [b"a b", b"ab"]), (r"a[^x]*b", [b"a b", b"ab"]), (r"a.*b", [b"a b", b"ab"]),
    (r"a\W*b", [b"a b", b"ab"]), (r"a[\s]*b", [b"a b", b"ab"]),
    (r"a[[:space:]]*b", [b"a b", b"ab"]), (r"(?s)a.*b", [b"a b", b"ab"]),
    (r"a\x0a?b", [b"ab"]), (r"a\v*b", [b"ab"]), (r"a\R?b", [b"ab"]), (r"a$\s*^b", []),
    (r"a\N{U+000A}b", []), (r"a[\x00-\x7f]+b", [b"a b"]), (r"a\p{Any}*b", [b"a b", b"ab"]),
])
def test_matches_stay_within_a_line(pattern, lines):
    r = _quazel([pattern], input=b"a b\na\nb\nab\n")
    assert r.stdout.splitlines() == lines


def test_several_patterns_globs_and_directories(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.py").write_bytes(b"import os\nx = 1\n")
    (tmp_path / "src" / "b.txt").write_bytes(b"import nothing\n")
    (tmp_path / "src" / "skip").mkdir()
    (tmp_path / "src" / "skip" / "c.py").write_bytes(b"import sys\n")
    (tmp_path / "src" / "bin.dat").write_bytes(b"import\0binary\n")
    r = _quazel(["import", "src"], cwd=tmp_path)
    assert r.stdout == (b"src/a.py:import os\nsrc/b.txt:import nothing\n"
                        b"src/skip/c.py:import sys\n")
    assert r.stderr == b"quazel: src/bin.dat: binary file matches\n"
    r = _quazel(["-r", "-g", "*.py", "-g", "!skip", "import"], cwd=tmp_path)
    assert r.stdout == b"src/a.py:import os\n"
    r = _quazel(["-r", "--include=*.txt", "-l", "import"], cwd=tmp_path / "src")
    assert r.stdout == b"b.txt\n"
    r = _quazel(["-r", "--exclude-dir=skip", "-c", "-a", "-e", "os", "-e", "binary", "src"],
                cwd=tmp_path)
    assert r.stdout == b"src/a.py:1\nsrc/b.txt:0\nsrc/bin.dat:1\n"
    r = _quazel(["-r", "-I", "-l", "import", "src"], cwd=tmp_path)
    assert b"bin.dat" not in r.stdout and r.stderr == b""


def test_many_files_in_parallel_keep_their_order(tmp_path):
    expected = []
    for i in range(200):
        lines = b"".join(b"file %d line %d hit\n" % (i, k) for k in range(i % 7))
        (tmp_path / f"f{i:03d}.txt").write_bytes(lines + b"miss\n")
        expected.extend(b"f%03d.txt:" % i + line for line in lines.splitlines(keepends=True))
    names = sorted(p.name for p in tmp_path.iterdir())
    r = _quazel(["-j", "4", "hit", *names], cwd=tmp_path)
    assert r.stdout == b"".join(expected)
    r = _quazel(["-j", "4", "-c", "hit$", "."], cwd=tmp_path)
    assert r.stdout.count(b"\n") == 200 and r.stdout.startswith(b"f000.txt:0\nf001.txt:1\n")
    r = _quazel(["-j", "4", "-q", "file 150", *names], cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == b""


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("options, pattern", [
    (["-c"], r"[a-zA-Z]+ing"), (["-o"], r"\b\w+ing\b"), (["-c"], r"\w+\s+Holmes"),
    (["-n"], r"\w+\s+Holmes"), (["-c", "-i"], r"\w+\s+holmes"), (["-o", "-i"], r"\w+ING\b"),
    (["-c", "-w"], r"\w*ing"), (["-o"], r"\w*(?:ing)"), (["-c", "-m", "500"], r"[a-z]+ing"),
    (["-v", "-c"], r"[a-z]+ing"), (["-c"], r"^\w+ing$"), (["-o", "-n"], r"\w+ing,")])
def test_required_strings_on_a_larger_text_as_grep(tmp_path, options, pattern):
    # Blocks where the string is frequent and blocks where it is rare take different
    # searches; each must give grep's answer.
    import random
    rng = random.Random(5)
    words = ["sing", "Holmes", "thing", "ring,", "the", "cat", "sat", "HOLMES", "ringing",
             "inge", "i ng", "mat"]
    dense = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 9))) for _ in range(30000)]
    sparse = [" ".join(rng.choice(words[5:]) for _ in range(rng.randint(0, 9)))
              for _ in range(30000)]
    sparse[::97] = ["a Holmes thing"] * len(sparse[::97])
    (tmp_path / "text.txt").write_text("\n".join(dense + sparse + dense[:100]) + "\n")
    _compare(tmp_path, ["-P"], [*options, "-e", pattern], ["text.txt"])


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("options", [["-c"], ["-c", "-i"], ["-c", "-a"], ["-o", "-a"]])
@pytest.mark.parametrize("pattern", [r".s", r"[^a]s\b", r"\w+\s+as", r"^a", r"s$", r"é.",
                                     r"(?<=.)s", r"\bas\B", r"\p{L}s"])
def test_dense_invalid_utf8_as_grep(tmp_path, options, pattern):
    # Binary data: invalid sequences everywhere, between pieces of valid UTF-8 text.
    import random
    rng = random.Random(9)
    pieces = [b"as ", b"\xc3\xa9s", b"\xc5\xbf", b"\n", b"sas", b"\x00", b"a", b" s"]
    data = b"".join(rng.choice(pieces) if rng.random() < 0.6 else bytes([rng.randrange(256)])
                    for _ in range(60000))
    (tmp_path / "mixed.bin").write_bytes(data)
    (tmp_path / "mixed.txt").write_bytes(data.replace(b"\x00", b"\xff"))
    _compare(tmp_path, ["-P"], [*options, "-e", pattern], ["mixed.bin", "mixed.txt"])


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("files", [["binary.bin", "plain.txt"], ["plain.txt", "binary.bin"],
                                   ["plain.txt", "binary.bin", "binary.bin", "nofinal.txt"]])
@pytest.mark.parametrize("options", [["-A1"], ["-B1"], ["-C1", "-n"], ["-A1", "-a"]])
def test_context_groups_around_binary_files_as_grep(fixture_dir, files, options):
    # No separator comes before "binary file matches", but the next group gets one.
    _compare(fixture_dir, ["-P"], [*options, "-e", "abc|foo"], files)
    _compare(fixture_dir, ["-P"], [*options, "-e", r"ab\w"], files)


@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("options, pattern", [
    (["-c"], "abc"), (["-c"], "abc|more"), (["-ic"], "ABC|MORE|foo"), (["-c", "-m2"], "abc|foo"),
    (["-l"], "more"), (["-l"], "zzz|foo"), (["-c", "-a"], "abc|foo"), (["-c", "-v"], "abc")])
def test_strings_in_binary_files_as_grep(tmp_path, options, pattern):
    # NUL bytes end lines in a binary file: the strings are found without rewriting them.
    (tmp_path / "nuls.bin").write_bytes(b"abc\x00abc more\x00x\nABC\nfoo\x00\x00more foo\n"
                                        + b"abc " * 70000 + b"\x00abc\n")
    (tmp_path / "late.bin").write_bytes(b"abc more\n" * 9000 + b"\x00foo abc\n")
    _compare(tmp_path, ["-P"], [*options, "-e", pattern], ["late.bin", "nuls.bin"])


@pytest.mark.parametrize("room, capacity", [(4096, 1 << 30), (1 << 20, 3000), (4096, 3000)],
                         ids=["pipe full", "names full", "both"])
def test_walk_handed_out_while_walking_keeps_every_file(tmp_path, room, capacity):
    # Tokens beyond the pipe's room go out from a thread; names beyond the shared memory
    # are searched by the parent at the end. Output and order stay those of one process.
    for d in range(30):
        sub = tmp_path / f"d{d:02d}"
        sub.mkdir()
        for i in range(120):
            (sub / f"file-with-a-long-name-{i:03d}.txt").write_bytes(b"hit %d\n" % i * (i % 3))
    code = ("import sys, quazel._grep as g; g._PIPE_ROOM = %d; g._NAMES_CAPACITY = %d; "
            "raise SystemExit(g.main(sys.argv[1:]))" % (room, capacity))
    for options in (["-c", "hit"], ["-n", "hit 1"], ["-l", "hit 3"]):
        want = _quazel(["-j", "1", *options, "."], cwd=tmp_path)
        got = subprocess.run([sys.executable, "-c", code, "-j", "4", *options, "."],
                             capture_output=True, cwd=tmp_path, timeout=60)
        assert (got.stdout, got.stderr, got.returncode) == \
            (want.stdout, want.stderr, want.returncode), options


def test_pipes_process_substitution_and_proc_files():
    r = subprocess.run(["bash", "-c", f"'{sys.executable}' -m quazel hello <(printf 'hello\\n')"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0 and r.stdout == b"hello\n"
    r = _quazel(["-c", "^Name:", "/proc/self/status"])
    assert r.stdout == b"1\n"


def test_standard_input_is_streamed_with_line_buffering():
    proc = subprocess.Popen([sys.executable, "-m", "quazel", "--line-buffered", "ERROR"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdin.write(b"ok\nERROR one\n")
        proc.stdin.flush()
        # The line arrives while standard input is still open.
        assert proc.stdout.readline() == b"ERROR one\n"
        proc.stdin.write(b"ERROR two\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == b"ERROR two\n"
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    assert proc.returncode == 0


def test_modes_grep_lacks():
    data = "Café\nCAFÉ\ncafe\nline one\nline two\n".encode()
    # Byte mode: '.' is one byte and case folding is ASCII only.
    assert _quazel(["--bytes", "-io", "caf."], input=data).stdout == b"Caf\xc3\nCAF\xc3\ncafe\n"
    assert _quazel(["--bytes", "-ic", "café"], input=data).stdout == b"1\n"
    assert _quazel(["-ic", "café"], input=data).stdout == b"2\n"
    # A pattern of bytes that are not UTF-8, with a string every match holds.
    r = _quazel(["--bytes", "-o", os.fsdecode(b"\\w+abc\xff")], input=b"xabc\xff\nabc\n")
    assert (r.stdout, r.returncode) == (b"xabc\xff\n", 0)
    # Multiline: a match may span lines; every line it touches is printed once.
    r = _quazel(["-U", "-n", r"one\nline"], input=data)
    assert r.stdout == b"4:line one\n5:line two\n"
    # Several -e patterns, each with its own meaning (and its own group numbers).
    assert _quazel(["-c", "-e", "^Caf", "-e", "two$"], input=data).stdout == b"2\n"
    r = _quazel(["-e", r"(a)\1", "-e", r"(b)\1"], input=b"aa\nbb\nab\n")
    assert r.stdout == b"aa\nbb\n"


def test_errors_name_the_file_and_exit_codes(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"hit\n")
    r = _quazel(["hit", "a.txt", "missing.txt"], cwd=tmp_path)
    assert r.returncode == 2 and r.stdout == b"a.txt:hit\n"
    assert r.stderr == b"quazel: missing.txt: No such file or directory\n"
    r = _quazel(["-s", "hit", "missing.txt"], cwd=tmp_path)
    assert r.returncode == 2 and r.stderr == b""
    r = _quazel(["-q", "hit", "a.txt", "missing.txt"], cwd=tmp_path)
    assert r.returncode == 0
    r = _quazel(["(", "a.txt"], cwd=tmp_path)
    assert r.returncode == 2 and r.stderr.startswith(b"quazel: invalid pattern: ")
    r = _quazel(["--frobnicate", "x"], cwd=tmp_path)
    assert r.returncode == 2 and b"unrecognized option" in r.stderr
    help_text = _quazel(["--help"]).stdout
    assert b"-i folds Unicode case" in help_text and b"--bytes" in help_text
    assert _quazel(["--version"]).stdout.startswith(b"quazel grep ")


def test_console_script_is_declared():
    import tomllib
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "pyproject.toml"), "rb") as fh:
        meta = tomllib.load(fh)
    entry = meta["project"]["scripts"]["quazel"]
    module, _, func = entry.partition(":")
    import importlib
    assert callable(getattr(importlib.import_module(module), func))


def test_large_file_cut_into_runs_gives_the_one_pass_answer(tmp_path):
    # Files of 32 MiB and more are searched by several workers, each a run of lines.
    path = tmp_path / "large.txt"
    line = b"%08d some filler text to make the line longer, caf\xc3\xa9 %s\n"
    with open(path, "wb") as fh:
        for i in range(550_000):
            fh.write(line % (i, b"hit" if i % 1000 == 7 else b"miss"))
    assert path.stat().st_size >= 32 << 20
    for options in (["hit$"], ["-c", "hit"], ["-o", "-b", r"\d+7 "], ["-v", "-c", "miss"],
                    ["-l", "caf."], ["-i", "CAFÉ 0", "-c"], ["-n", "-H", "hit"]):
        one = _quazel(["-j", "1", *options, str(path)])
        runs = _quazel(["-j", "4", *options, str(path)])
        assert (runs.stdout, runs.returncode) == (one.stdout, one.returncode), options
    assert _quazel(["-j", "4", "-c", "hit", str(path)]).stdout == b"550\n"


@pytest.mark.skipif(not os.environ.get("QUAZEL_STRESS"), reason="set QUAZEL_STRESS=1")
@pytest.mark.skipif(not _grep_ok(), reason="GNU grep with -P and a C.UTF-8 locale needed")
@pytest.mark.parametrize("seed", range(4))
def test_random_patterns_as_grep(tmp_path, seed):
    # Random patterns, most with a string every match holds, over English-like words with
    # the Kelvin sign, the long s and (for some seeds) invalid UTF-8.
    import random
    rng = random.Random(seed)
    words = ["sing", "Holmes", "thing", "ring,", "the", "cat", "sat", "HOLMES", "ringing",
             "inge", "i ng", "mat", "\u212aing", "\u017fing", "café"]
    text = "\n".join(" ".join(rng.choice(words) for _ in range(rng.randint(0, 7)))
                     for _ in range(3000)).encode() + b"\n"
    if seed % 2:
        text = text.replace(b"e", b"e\xff", 50)
    (tmp_path / "t.txt").write_bytes(text)
    items = ["a", "i", "n", "g", "ing", "Holmes", "s", r"\w", r"\b", r"\s", ".", "*", "+",
             "?", "(", ")", "(?:", "(?=", "(?<=", "|", "[a-z]", "[^i]", "{2}", "^", "$",
             r"\d", "(?i)"]
    env = {"LC_ALL": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for _ in range(int(os.environ.get("QUAZEL_GREP_FUZZ", "300"))):
        pattern = "".join(rng.choice(items) for _ in range(rng.randint(1, 7)))
        if rng.random() < 0.6:
            pattern = (rng.choice([r"\w+", "[a-z]*", r"\b", r"\s", ""]) + pattern
                       + rng.choice(["ing", "Holmes", "olme", "sat"]))
        options = rng.choice([["-c"], ["-o"], ["-n"], ["-c", "-i"], ["-o", "-i"], ["-c", "-w"],
                              ["-c", "-x"], ["-v", "-c"], []])
        args = [*options, "-e", pattern, "t.txt"]
        want = subprocess.run(["grep", "-P", *args], capture_output=True, cwd=tmp_path,
                              env=env, timeout=60)
        if want.returncode == 2:
            continue  # a pattern grep refuses
        got = _quazel(args, cwd=tmp_path)
        assert (got.stdout, got.returncode) == (want.stdout, want.returncode), args
