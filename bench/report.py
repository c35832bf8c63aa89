"""The benchmark report: quazel against re, regex, google-re2 and PCRE2's JIT called from C.

    .venv/bin/python bench/report.py [--quick] [--haystacks DIR] [--out DIR] [--update-readme]

Measures in one process, the engines interleaved round by round (each round runs every engine
once, starting with a different one), and checks that the engines count the same matches:

  - per call on a 30-character str (pyperf, bench/percall.py): compile on a cache hit,
    search/match/fullmatch hit and miss, module-level calls, Match access;
  - throughput (findall, counting matches) on English prose, a Unicode table and a FASTA file,
    each as ASCII str, non-ASCII str and bytes, for seven patterns;
  - the email/URI/IPv4 trio, regex-redux (variant counts and IUB substitutions);
  - compiling 1,000 distinct patterns, purged and cached;
  - the same findall over 10 MB in 1, 2, 4 and 8 threads;
  - peak RSS of 10,000 compiled patterns and of finditer over 10 MB (one subprocess each);
  - the grep command (python -m quazel) against grep -P and rg, where they are installed.

Writes DIR/report.md (medians; each engine's time over quazel's in brackets; quazel/re and
C/quazel, quazel's share of the C limit's speed) and DIR/throughput.png, percall.png,
threads.png (default DIR: bench/results). --update-readme puts the report into README.md
between its bench-report markers, with the charts linked from DIR. The haystacks are generated
(deterministic) unless --haystacks DIR holds sherlock.txt, UnicodeData-15.0.0.txt and
regex-redux-100000.fasta (each used when present). A progress line per case goes to stderr.
Needs the bench extra for everything (pip install ".[bench]": regex, google-re2, pyperf,
matplotlib); what is missing is reported as missing.
"""
import argparse
import datetime
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import engines as E  # noqa: E402
from common import fmt  # noqa: E402
from bench_scan import TRIO, trio_text  # noqa: E402

MB = 1 << 20


def progress(message):
    print(f"report: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Haystacks

_WORDS = ("the and of to a in that it was he his you with as had for is which my at but not "
          "be this me have from all said by one there were so him on are very what when no we "
          "could upon would an little man been into do her our she who your some has should "
          "then only any over such time about out more now see before door room house street "
          "face hand eyes night window matter case morning friend letter lady business paper "
          "evening nothing something answered remarked observed returned looking coming going "
          "having being nothing thing during standing sitting waiting reading writing").split()
_NAMES = ["Holmes", "Watson", "Adler", "Lestrade", "Hudson", "Moriarty", "Gregson"]


def prose(size, seed=1661):
    """English-like sentences with the detective's names, about `size` characters."""
    import random
    rng = random.Random(seed)
    lines, length, line = [], 0, []
    while length < size:
        sentence = [rng.choice(_WORDS) for _ in range(rng.randint(5, 16))]
        if rng.random() < 0.35:
            sentence.insert(rng.randrange(len(sentence)), rng.choice(_NAMES))
        sentence[0] = sentence[0].capitalize()
        line.append(" ".join(sentence) + rng.choice([".", ".", ",", "?", "!"]))
        if rng.random() < 0.3:
            text = " ".join(line)
            lines.append(text)
            length += len(text) + 1
            line = []
    return "\n".join(lines) + "\n"


def unicode_table():
    """UnicodeData.txt's first fields, from Python's own Unicode database."""
    out = []
    for cp in range(0x110000):
        ch = chr(cp)
        name = "<control>" if unicodedata.category(ch) == "Cc" else unicodedata.name(ch, None)
        # UnicodeData.txt gives ideograph and syllable blocks as ranges, not a line each.
        if name is None or name.endswith(f"-{cp:04X}") or name.startswith("HANGUL SYLLABLE"):
            continue
        out.append(f"{cp:04X};{name};{unicodedata.category(ch)};{unicodedata.combining(ch)};"
                   f"{unicodedata.bidirectional(ch)};{unicodedata.decomposition(ch)};;;;"
                   f"{'Y' if unicodedata.mirrored(ch) else 'N'};;;;")
    return "\n".join(out) + "\n"


_ALU = ("GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGACC"
        "AGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAATACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCT"
        "ACTCGGGAGGCTGAGGCAGGAGAATCGCTTGAACCCGGGAGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCCAGCC"
        "TGGGCGACAGAGCGAGACTCCGTCTCAAAAA")
_IUB = list(zip("acgtBDHKMNRSVWY", [0.27, 0.12, 0.12, 0.27] + [0.02] * 11))
_HOMO = list(zip("acgt", [0.3029549426680, 0.1979883004921, 0.1975473066391, 0.3015094502008]))


def fasta(n):
    """The Benchmarks Game's fasta output for n (regex-redux's input)."""
    seed = [42]

    def rand():
        seed[0] = (seed[0] * 3877 + 29573) % 139968
        return seed[0] / 139968

    def random_seq(table, count):
        cumulative, total = [], 0.0
        for ch, p in table:
            total += p
            cumulative.append((total, ch))
        out = []
        for _ in range(count):
            r = rand()
            out.append(next((ch for c, ch in cumulative if r < c), cumulative[-1][1]))
        return "".join(out)

    def lines_of(seq):
        return "\n".join(seq[i:i + 60] for i in range(0, len(seq), 60))

    alu = (_ALU * (2 * n // len(_ALU) + 1))[:2 * n]
    return (f">ONE Homo sapiens alu\n{lines_of(alu)}\n>TWO IUB ambiguity codes\n"
            f"{lines_of(random_seq(_IUB, 3 * n))}\n>THREE Homo sapiens frequency\n"
            f"{lines_of(random_seq(_HOMO, 5 * n))}\n")


_ACCENTS = str.maketrans("aeiouAEIOU", "áéíóúÁÉÍÓÚ")


def non_ascii(text):
    """Every eighth line gets its first vowels accented, so the text is a non-ASCII str."""
    lines = text.split("\n")
    for i in range(0, len(lines), 8):
        head, tail = lines[i][:12], lines[i][12:]
        lines[i] = head.translate(_ACCENTS) + tail
    return "\n".join(lines)


def read_haystack(directory, name):
    if directory is None:
        return None
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def haystacks(args):
    """[(name, source, text)], ASCII-only texts (non-ASCII characters of a real file dropped)."""
    out = []
    for name, filename, make in (
            ("prose", "sherlock.txt", lambda: prose(600_000)),
            ("Unicode table", "UnicodeData-15.0.0.txt", unicode_table),
            ("FASTA", "regex-redux-100000.fasta", lambda: fasta(100_000))):
        text = read_haystack(args.haystacks, filename)
        source = filename if text is not None else "generated"
        if text is None:
            text = make()
        out.append((name, source, text.encode("ascii", "ignore").decode()))
    return out


# The seven throughput patterns, with each haystack's own word.
WORD = {"prose": ("Holmes", "Holmes|Watson|Adler|Lestrade"),
        "Unicode table": ("LETTER", "LATIN|GREEK|CYRILLIC|ARABIC"),
        "FASTA": ("agggtaaa", "agggtaaa|tttaccct|cgggtaaa|tttacccg")}


def throughput_patterns(haystack):
    word, alternation = WORD[haystack]
    return [("literal", word), ("alternation", alternation), ("(?i) literal", f"(?i){word.lower()}"),
            (r"\w+\s+" + word, r"\w+\s+" + word), (r"\b\w+\b", r"\b\w+\b"),
            ("[a-zA-Z]+ing", "[a-zA-Z]+ing"), ("absent", "zqxjkvw")]


# ---------------------------------------------------------------------------------------------
# Timing


def timer(fn):
    def run(loops):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        return time.perf_counter() - start
    return run


def interleaved(runs, rounds, min_time):
    """Median seconds per call for each run(loops) -> seconds; the engines take turns."""
    loops = {}
    for name, run in runs.items():
        n = 1
        while min_time > 0:
            elapsed = run(n)
            if elapsed >= min_time or n >= 1 << 20:
                break
            n = min(1 << 20, max(n * 2, int(n * min_time / max(elapsed, 1e-9) * 1.1)))
        loops[name] = n
    names = list(runs)
    samples = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            gc.collect()
            samples[name].append(runs[name](loops[name]) / loops[name])
    return {name: statistics.median(values) for name, values in samples.items()}


# ---------------------------------------------------------------------------------------------
# The report's sections


class Section:
    def __init__(self, title, columns, note="", unit="time"):
        self.title, self.columns, self.note, self.unit = title, columns, note, unit
        self.rows = []

    def add(self, case, values, count=None, note="", group=None):
        self.rows.append({"case": case, "values": values, "count": count, "note": note,
                          "group": group})
        shown = ", ".join(f"{k} {fmt_value(v, self.unit)}" for k, v in values.items())
        progress(f"{self.title}: {case}: {shown}" + (f" [{note}]" if note else ""))


def fmt_value(v, unit):
    if v is None:
        return "-"
    if unit == "MB":
        return f"{v / MB:.1f} MB"
    return fmt(v).strip().replace("us", "µs")


def check_counts(counts, case, pattern, is_non_ascii_str):
    """A note naming the engines whose count differs from re's, with the known reason."""
    reference = counts.get("re")
    notes = []
    for name, count in counts.items():
        if count == reference:
            continue
        if name == "re2" and is_non_ascii_str and ("\\w" in pattern or "\\b" in pattern):
            notes.append(f"re2 {count}: RE2's \\w and \\b are ASCII")
        else:
            notes.append(f"MISMATCH {name} {count} (re {reference})")
            progress(f"WARNING: {case}: {name} counts {count}, re {reference}")
    return "; ".join(notes)


def findall_runs(found, pattern, subject):
    """run(loops) for each engine counting the matches of pattern in subject, and the counts."""
    runs, counts = {}, {}
    for name, engine in found.items():
        try:
            p = E.compile_with(name, engine, pattern)
        except Exception as exc:  # an engine that rejects the pattern is left out of the row
            progress(f"{name} rejects {pattern!r}: {exc}")
            continue
        if name == "C":
            data = subject.encode() if isinstance(subject, str) else subject
            fn = (lambda p=p, data=data: p.count(data))
        else:
            fn = (lambda f=p.findall: len(f(subject)))
        try:
            counts[name] = fn()
        except Exception as exc:  # an engine that fails on the subject is left out likewise
            progress(f"{name} fails on {pattern!r}: {exc!r}")
            continue
        runs[name] = timer(fn)
    return runs, counts


def run_percall(args, found, section):
    import percall
    try:
        import pyperf
        measured = _percall_pyperf(args, pyperf, os.path.join(args.work, "percall.json"))
    except (ImportError, subprocess.CalledProcessError, OSError, ValueError) as exc:
        progress(f"no pyperf run ({exc!r}): per-call rows timed in-process")
        for case, runs in percall.cases(found):
            section.add(case, interleaved(runs, args.rounds, 0.05))
        return
    for case, values in measured.items():
        section.add(case, {n: values[n] for n in found if n in values})


def _percall_pyperf(args, pyperf, out):
    options = ["-p", "1", "-n", "3", "-w", "1", "--min-time", "0.02"] if args.quick else \
        ["-p", "3", "-n", "5", "-w", "1", "--min-time", "0.05"]
    subprocess.run([sys.executable, os.path.join(HERE, "percall.py"), "--quiet", "-o", out,
                    "--inherit-environ", E.ENV_LIMIT]
                   + options, check=True, stdout=sys.stderr)
    results = {}
    for bench in pyperf.BenchmarkSuite.load(out).get_benchmarks():
        case, name = bench.get_name().split(" | ")
        results.setdefault(case, {})[name] = bench.median()
    return results


def run_throughput(args, found, section, stacks):
    for haystack, source, text in stacks:
        forms = [("ASCII str", text), ("non-ASCII str", non_ascii(text)),
                 ("bytes", text.encode())]
        for form, subject in forms:
            size = len(subject.encode()) if isinstance(subject, str) else len(subject)
            for label, pattern in throughput_patterns(haystack):
                pat = pattern.encode() if isinstance(subject, bytes) else pattern
                runs, counts = findall_runs(found, pat, subject)
                note = check_counts(counts, label, pattern, form == "non-ASCII str")
                times = interleaved(runs, args.rounds, 0.02)
                section.add(f"{haystack} ({size / MB:.1f} MB), {form}: {label}", times,
                            counts.get("re"), note, group=(haystack, form, label, size))


def run_trio(args, found, section, text):
    size = len(text.encode())
    for label, pattern in TRIO:
        runs, counts = findall_runs(found, pattern, text)
        note = check_counts(counts, label, pattern, False)
        section.add(f"{label} ({size / MB:.1f} MB)", interleaved(runs, args.rounds, 0.02),
                    counts.get("re"), note, group=("trio", "str", label, size))


REDUX_VARIANTS = [b"agggtaaa|tttaccct", b"[cgt]gggtaaa|tttaccc[acg]", b"a[act]ggtaaa|tttacc[agt]t",
                  b"ag[act]gtaaa|tttac[agt]ct", b"agg[act]taaa|ttta[agt]cct",
                  b"aggg[acg]aaa|ttt[cgt]ccct", b"agggt[cgt]aa|tt[acg]accct",
                  b"agggta[cgt]a|t[acg]taccct", b"agggtaa[cgt]|[acg]ttaccct"]
REDUX_SUBST = [(b"tHa[Nt]", b"<4>"), (b"aND|caN|Ha[DS]|WaS", b"<3>"), (b"a[NSt]|BY", b"<2>"),
               (b"<[^>]*>", b"|"), (b"\\|[^|][^|]*\\|", b"-")]


def regex_redux(name, engine, data):
    """The whole program for one engine: clean, count the variants, substitute; returns the
    counts and the final length."""
    if name == "C":
        seq = engine.compile(b">.*\n|\n", False).substitute(data, b"")
        counts = [engine.compile(v, False).count(seq) for v in REDUX_VARIANTS]
        for pattern, replacement in REDUX_SUBST:
            seq = engine.compile(pattern, False).substitute(seq, replacement)
        return counts, len(seq)
    def sub(pattern, replacement, subject):
        p = E.compile_with(name, engine, pattern)
        if name == "native":  # the native Pattern substitutes with PCRE2's replacement syntax
            return p.substitute(subject, replacement, 0)[0]
        return p.sub(replacement, subject)
    seq = sub(b">.*\n|\n", b"", data)
    counts = [len(E.compile_with(name, engine, v).findall(seq)) for v in REDUX_VARIANTS]
    for pattern, replacement in REDUX_SUBST:
        seq = sub(pattern, replacement, seq)
    return counts, len(seq)


def run_redux(args, found, section, text):
    data = text.encode()
    runs, results = {}, {}
    for name, engine in found.items():
        try:
            results[name] = regex_redux(name, engine, data)
        except Exception as exc:
            progress(f"regex-redux: {name} fails: {exc!r}")
            continue
        runs[name] = timer(lambda n=name, e=engine: regex_redux(n, e, data))
    reference = results["re"]
    bad = [f"MISMATCH {n}" for n, r in results.items() if r != reference]
    for n in bad:
        progress(f"WARNING: regex-redux: {n} {results[n.split()[1]]} against re {reference}")
    section.add(f"regex-redux ({len(data) / MB:.1f} MB, 9 counts + 5 substitutions)",
                interleaved(runs, args.rounds, 0.02), sum(reference[0]), "; ".join(bad),
                group=("redux", "bytes", "regex-redux", len(data)))


def distinct_patterns(count):
    return [f"(?:w{i}[a-z]+|x{i % 97}y{i})\\d{{2,{i % 5 + 2}}}(?:-[A-Z]+)?" for i in range(count)]


def run_compile(args, found, section):
    patterns = distinct_patterns(1000)
    for mode in ("purged", "cached"):
        runs = {}
        for name, engine in found.items():
            if name == "C":
                if mode == "purged":
                    runs[name] = timer(lambda e=engine: e.compile_many(patterns))
                continue
            purge = {"native": getattr(engine, "clear_pattern_cache", None)}.get(
                name, getattr(engine, "purge", None))

            def compile_all(name=name, engine=engine, purge=purge, mode=mode):
                if mode == "purged" and purge is not None:
                    purge()
                for p in patterns:
                    E.compile_with(name, engine, p)
            compile_all()
            runs[name] = timer(compile_all)
        note = "caches that hold fewer than 1,000 patterns (re and quazel: 512) recompile" \
            if mode == "cached" else "C: pcre2_compile + JIT compile, no cache"
        section.add(f"1,000 distinct patterns, {mode}", interleaved(runs, args.rounds, 0.05),
                    note=note)


THREAD_PATTERN = "[a-zA-Z]+ing"


def run_threads(args, found, section, text10):
    data10 = text10.encode()
    slow = {}  # engines left out of larger thread counts once a run takes this long
    for threads in (1, 2, 4, 8):
        runs = {}
        for name, engine in found.items():
            if name in slow:
                continue
            p = E.compile_with(name, engine, THREAD_PATTERN)
            work = (lambda p=p: p.count(data10)) if name == "C" else \
                (lambda f=p.findall: len(f(text10)))

            def run(loops, work=work, threads=threads):
                total = 0.0
                for _ in range(loops):
                    barrier = threading.Barrier(threads + 1)

                    def body():
                        barrier.wait()
                        work()
                    pool = [threading.Thread(target=body) for _ in range(threads)]
                    for t in pool:
                        t.start()
                    barrier.wait()
                    start = time.perf_counter()
                    for t in pool:
                        t.join()
                    total += time.perf_counter() - start
                return total
            runs[name] = run
        times = interleaved(runs, 2 if args.quick else 3, 0.0)
        note = "; ".join(f"{n}: not run, {t:.1f} s at {k} threads" for n, (k, t) in slow.items())
        section.add(f"findall {THREAD_PATTERN} over {len(data10) / MB:.0f} MB, {threads} "
                    f"thread{'s' if threads > 1 else ''}", times, note=note, group=threads)
        for name, t in times.items():
            if t > 4.0:
                slow[name] = (threads, t)


def _status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def _reset_peak():
    """Restarts the peak-RSS count at the current RSS (Linux's clear_refs), so that a peak
    reached while making the data is not counted."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_kb("VmRSS")


def memory_worker(name, case, size):
    """Prints the peak RSS this process adds for the case, in bytes (run as a subprocess)."""
    found, _ = E.load()
    engine = found[name]
    if case == "patterns":
        patterns = distinct_patterns(10_000)
        base = _reset_peak()
        if name == "C":
            engine.compile_many(patterns, keep=True)
        else:
            kept = [E.compile_with(name, engine, p) for p in patterns]  # noqa: F841
    else:
        text = prose(size)
        p = E.compile_with(name, engine, r"\w+")
        data = text.encode() if name == "C" else None
        base = _reset_peak()
        if name == "C":
            p.count(data)
        else:
            for m in p.finditer(text):
                m.span()
    print((_status_kb("VmHWM") - base) * 1024)


def run_memory(args, found, section):
    for case, label in (("patterns", "10,000 compiled patterns (held in a list)"),
                        ("finditer", r"finditer \w+ over 10 MB, reading spans")):
        values = {}
        for name in found:
            done = subprocess.run([sys.executable, __file__, "--memory-worker", name, case,
                                   str(10 * MB)], capture_output=True, text=True,
                                  env={**os.environ, E.ENV_LIMIT: args.limit_path or ""})
            values[name] = int(done.stdout) if done.returncode == 0 else None
            if done.returncode != 0:
                progress(f"memory {name} {case} failed: {done.stderr.strip()[-200:]}")
        section.add(label, values, note="peak RSS added beyond the data; C: JIT counting, "
                    "no match objects" if case == "finditer" else "peak RSS added")


GREP_CASES = [("-c Holmes", ["-c", "Holmes"]), ("-c -i holmes", ["-c", "-i", "holmes"]),
              (r"-c '\w+\s+Holmes'", ["-c", r"\w+\s+Holmes"]),
              ("-c '[a-zA-Z]+ing'", ["-c", "[a-zA-Z]+ing"]),
              (r"-o '\b\w+ing\b'", ["-o", r"\b\w+ing\b"]), ("-c absent", ["-c", "zqxjkvw"])]


def _count_of(output):
    """grep -c's count; rg -c prints nothing where grep -c prints 0."""
    text = output.strip().decode(errors="replace") or "0"
    return int(text) if text.isdigit() else text


def run_grep(args, section, text, size):
    path = os.path.join(args.work, "grep-haystack.txt")
    with open(path, "w") as f:
        copies = max(1, size // max(1, len(text)))
        for _ in range(copies):
            f.write(text)
    tools = {"quazel": [sys.executable, "-m", "quazel"]}
    for name, cmd in (("grep -P", ["grep", "-P"]), ("rg", ["rg", "--no-config"])):
        if shutil.which(cmd[0]):
            tools[name] = cmd
        else:
            section.missing[name] = "not installed"
    env = {**os.environ, "LC_ALL": "C.UTF-8"}
    mb = os.path.getsize(path) / MB
    for label, flags in GREP_CASES:
        times, outputs, timed_out = {}, {}, []
        samples = {name: [] for name in tools}
        names = list(tools)
        for r in range(args.grep_rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                if name in timed_out:
                    continue
                start = time.perf_counter()
                try:
                    done = subprocess.run(tools[name] + flags + [path], stdout=subprocess.PIPE,
                                          env=env, cwd=args.work, timeout=args.grep_timeout)
                except subprocess.TimeoutExpired:
                    timed_out.append(name)
                    continue
                samples[name].append(time.perf_counter() - start)
                # rg -c prints nothing where grep -c prints 0.
                out = done.stdout.count(b"\n") if "-o" in flags else \
                    _count_of(done.stdout)
                outputs[name] = out
        times = {n: statistics.median(v) if v and n not in timed_out else None
                 for n, v in samples.items()}
        ref = outputs.get("grep -P", outputs.get("quazel"))
        notes = [f"{n} timed out after {args.grep_timeout} s" for n in timed_out]
        notes += [f"MISMATCH {n}: {o} (grep -P: {ref})" for n, o in outputs.items()
                  if o != ref]
        section.add(f"{label} ({mb:.0f} MB file)", times, ref, "; ".join(notes))


# ---------------------------------------------------------------------------------------------
# Output


def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    osname = platform.platform()
    try:
        with open("/etc/os-release") as f:
            osname = next(line.split("=", 1)[1].strip().strip('"') for line in f
                          if line.startswith("PRETTY_NAME"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} cores, {osname}"


def ratio(r):
    return f"{r:.2f}" if r >= 0.1 else f"{r:.3f}"


def markdown(sections, found, missing, meta, image_prefix):
    lines = [f"Measured {meta['date']} on {meta['machine']}; "
             + ", ".join(f"{k} {v}" for k, v in meta["versions"].items())
             + f". Command: `{meta['command']}`."]
    if missing:
        lines.append("Missing: " + "; ".join(f"{E.LABELS.get(n, n)} ({why})"
                                              for n, why in missing.items()) + ".")
    lines.append("")
    lines.append("Medians. In brackets: the engine's time over quazel's (above 1: slower than "
                 "quazel). quazel/re: quazel's time over re's (below 1: faster than re). "
                 "C/quazel: the C limit's time over quazel's, quazel's share of the speed "
                 "PCRE2's JIT reaches from C (1 is the limit).")
    for s in sections:
        cols = s.columns
        engine_section = "quazel" in cols and s.unit == "time"
        head = ["case"] + (["matches"] if any(r["count"] is not None for r in s.rows) else [])
        head += [E.LABELS.get(c, c) for c in cols]
        if engine_section and "re" in cols:
            head.append("quazel/re")
        if engine_section and "C" in cols:
            head.append("C/quazel")
        tools = [c for c in cols if c in ("grep -P", "rg")]
        head += [f"quazel/{c}" for c in tools]
        head.append("notes")
        lines += ["", f"### {s.title}", ""]
        if s.note:
            lines += [s.note, ""]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join("---" for _ in head) + "|")
        for r in s.rows:
            v = r["values"]
            q = v.get("quazel")
            cells = [r["case"]]
            if "matches" in head:
                cells.append("" if r["count"] is None else f"{r['count']:,}"
                             if isinstance(r["count"], int) else str(r["count"]))
            for c in cols:
                x = v.get(c)
                cell = fmt_value(x, s.unit)
                if x is not None and q and c != "quazel" and s.unit == "time":
                    cell += f" ({ratio(x / q)})"
                cells.append(cell)
            if engine_section and "re" in cols:
                cells.append(f"{q / v['re']:.2f}" if q and v.get("re") else "")
            if engine_section and "C" in cols:
                cells.append(f"{v['C'] / q:.2f}" if q and v.get("C") else "")
            for c in tools:
                cells.append(ratio(q / v[c]) if q and v.get(c) else "")
            cells.append(r["note"])
            lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    lines += ["", f"![throughput]({image_prefix}throughput.png)",
              f"![per call]({image_prefix}percall.png)",
              f"![threads]({image_prefix}threads.png)", ""]
    return "\n".join(lines)


COLORS = {"quazel": "#1f77b4", "native": "#6baed6", "re": "#ff7f0e", "regex": "#2ca02c",
          "re2": "#9467bd", "C": "#7f7f7f"}


def charts(out, percall, through, threads, found):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        progress("matplotlib is not installed: no charts")
        return False
    names = list(found)

    def bars(rows, value, path, xlabel, title):
        if not rows:
            return
        fig, ax = plt.subplots(figsize=(8, 0.32 * len(rows) * max(1, len(names) / 4) + 1.2))
        height = 0.8 / len(names)
        for i, name in enumerate(names):
            ys = [k + i * height for k in range(len(rows))]
            xs = [value(r, name) or 0 for r in rows]
            ax.barh(ys, xs, height=height, label=E.LABELS[name], color=COLORS[name])
        ax.set_yticks([k + 0.4 - height / 2 for k in range(len(rows))])
        ax.set_yticklabels([r["case"] for r in rows], fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel(xlabel)
        ax.set_title(title, fontsize=9)
        ax.legend(fontsize=7, loc="lower right")
        ax.grid(axis="x", alpha=0.3)
        fig.tight_layout()
        fig.savefig(path, dpi=72)
        plt.close(fig)

    rows = [r for r in through if r["group"][1] in ("ASCII str", "str", "bytes")
            and (r["group"][0] not in WORD or r["group"][1] == "ASCII str")]
    bars(rows, lambda r, n: r["group"][3] / MB / r["values"][n] if r["values"].get(n) else None,
         os.path.join(out, "throughput.png"), "MB/s (log scale, higher is faster)",
         "Throughput: findall over ASCII str haystacks, the trio, regex-redux")
    bars(percall, lambda r, n: r["values"].get(n, 0) * 1e9,
         os.path.join(out, "percall.png"), "ns per call (log scale, lower is faster)",
         "Per call on a 30-character str")
    if not threads:
        return True
    fig, ax = plt.subplots(figsize=(6, 3.6))
    for name in names:
        pts = [(r["group"], r["group"] * 10 / r["values"][name]) for r in threads
               if r["values"].get(name)]
        ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=E.LABELS[name],
                color=COLORS[name])
    ax.set_xscale("log", base=2)
    ax.set_xticks([1, 2, 4, 8])
    ax.set_xticklabels(["1", "2", "4", "8"])
    ax.set_yscale("log")
    ax.set_xlabel("threads, each running the same findall")
    ax.set_ylabel("MB/s, all threads together")
    ax.set_title(f"Thread scaling: findall {THREAD_PATTERN} over 10 MB", fontsize=9)
    ax.legend(fontsize=7)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "threads.png"), dpi=72)
    plt.close(fig)
    return True


def update_readme(body):
    path = os.path.join(ROOT, "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start, end = "<!-- bench-report:start -->", "<!-- bench-report:end -->"
    if start not in text or end not in text:
        raise SystemExit(f"README.md has no {start} ... {end} markers")
    head, rest = text.split(start, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{head}{start}\n{body}\n{end}{tail}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds and smaller inputs")
    ap.add_argument("--haystacks", metavar="DIR", help="directory with real haystacks")
    ap.add_argument("--out", metavar="DIR", default=os.path.join(HERE, "results"))
    ap.add_argument("--update-readme", action="store_true",
                    help="put the report into README.md between its bench-report markers")
    ap.add_argument("--only", metavar="SECTIONS",
                    help="comma-separated subset of percall,throughput,trio,redux,compile,"
                         "threads,memory,grep")
    ap.add_argument("--memory-worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_worker:
        name, case, size = args.memory_worker
        memory_worker(name, case, int(size))
        return
    args.rounds = 3 if args.quick else 7
    args.grep_rounds = 3 if args.quick else 5
    args.grep_timeout = 15 if args.quick else 30
    only = set(args.only.split(",")) if args.only else None
    wanted = (lambda s: only is None or s in only)
    started = time.perf_counter()
    args.limit_path, why = E.build_limit()
    if args.limit_path:
        os.environ[E.ENV_LIMIT] = args.limit_path
    found, missing = E.load(args.limit_path)
    if why and "C" not in missing:
        missing["C"] = why
    for name, reason in missing.items():
        progress(f"{E.LABELS[name]} is missing: {reason}")
    cols = list(found)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="quazel-report-") as work:
        args.work = work
        stacks = haystacks(args)
        for name, source, text in stacks:
            progress(f"haystack {name}: {source}, {len(text) / MB:.2f} MB")
        percall = Section("Per call on a 30-character str", [c for c in cols],
                          "pyperf medians; compiled patterns unless the case says module; "
                          "C: the same match attempt in a C loop (no Python call in it).")
        through = Section("Throughput: findall, counting the matches", cols,
                          "The C limit counts the same matches of the same pattern over the "
                          "same data (UTF-8 for a str, with PCRE2_UTF and PCRE2_UCP).")
        threads = Section("Threads: the same findall in every thread, wall time", cols,
                          "Each thread runs the whole findall over the same 10 MB str.")
        compiles = Section("Compiling 1,000 distinct patterns", cols)
        memory = Section("Memory: peak RSS, one subprocess per engine", cols, unit="MB")
        grep = Section("The grep command: python -m quazel against grep -P and ripgrep",
                       ["quazel", "grep -P", "rg"],
                       "Wall time of one run over a file (LC_ALL=C.UTF-8), interpreter start "
                       "included for quazel.")
        grep.missing = {}
        if wanted("percall"):
            run_percall(args, found, percall)
        if wanted("throughput"):
            run_throughput(args, found, through, stacks)
        if wanted("trio"):
            input_text = read_haystack(args.haystacks, "input-text.txt")
            run_trio(args, found, through, input_text or trio_text(6 * MB if not args.quick
                                                                     else 2 * MB))
        if wanted("redux"):
            run_redux(args, found, through, stacks[2][2])
        if wanted("compile"):
            run_compile(args, found, compiles)
        prose10 = None
        if wanted("threads") or wanted("grep"):
            base = stacks[0][2]
            prose10 = (base * (10 * MB // len(base) + 1))[:10 * MB]
        if wanted("threads"):
            run_threads(args, found, threads, prose10)
        if wanted("memory"):
            run_memory(args, found, memory)
        if wanted("grep"):
            run_grep(args, grep, stacks[0][2], (10 if args.quick else 30) * MB)
        sections = [s for s in (percall, through, compiles, threads, memory, grep) if s.rows]
        command = "python bench/report.py" + (" --quick" if args.quick else "") + \
            (" --haystacks DIR" if args.haystacks else "")
        meta = {"date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
                "machine": machine(), "versions": E.versions(found), "command": command}
        all_missing = dict(missing)
        all_missing.update(grep.missing)
        body = markdown(sections, found, all_missing, meta, "")
        with open(os.path.join(args.out, "report.md"), "w", encoding="utf-8") as f:
            f.write(body)
        with open(os.path.join(args.out, "report.json"), "w", encoding="utf-8") as f:
            json.dump({"meta": meta, "sections": [{"title": s.title, "rows": s.rows}
                                                  for s in sections]}, f, indent=1, default=str)
        charts(args.out, percall.rows, through.rows, threads.rows, found)
        if args.update_readme:
            prefix = os.path.relpath(args.out, ROOT).replace(os.sep, "/") + "/"
            update_readme(markdown(sections, found, all_missing, meta, prefix))
    progress(f"done in {time.perf_counter() - started:.0f} s: {args.out}/report.md")


if __name__ == "__main__":
    main()
