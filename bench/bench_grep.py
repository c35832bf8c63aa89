"""The grep command beside GNU grep -P and ripgrep: the standard library's sources and a
generated 200 MB file. Prints each tool's median time, the ratios, output sizes (as a
check that the tools agree) and the command's peak memory.

    python bench/bench_grep.py [--repeat N] [--size-mb N] [--skip-big]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, env=None):
    """Runs cmd with its output drained through a pipe (tools may notice /dev/null and
    stop early); returns (seconds, output bytes, output lines, peak RSS in MB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    size = lines = 0
    while True:
        block = proc.stdout.read(1 << 20)
        if not block:
            break
        size += len(block)
        lines += block.count(b"\n")
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - start
    proc.stdout.close()
    return elapsed, size, lines, usage.ru_maxrss / 1024


def median_run(cmd, repeat, env=None):
    results = [run(cmd, env) for _ in range(repeat)]
    return statistics.median(r[0] for r in results), results[0][2], max(r[3] for r in results)


WORDS = ("request user session cache index token value buffer socket thread worker queue "
         "timer config option stream record parser client server handler module status "
         "payload signal router filter").split()


def generate(path: str, size_mb: int):
    """A log-like text: one line in 8 has ERROR, one in 200,000 says 'quokka timeout'."""
    rng = random.Random(12)
    target = size_mb * 1024 * 1024
    written = 0
    levels = ["INFO"] * 5 + ["DEBUG", "WARN", "ERROR"]
    with open(path, "wb", buffering=1 << 20) as fh:
        n = 0
        while written < target:
            lines = []
            for _ in range(1000):
                n += 1
                words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
                extra = " quokka timeout" if n % 200_000 == 0 else ""
                lines.append(f"2025-03-{n % 28 + 1:02d} 12:{n % 60:02d}:{n % 59:02d} "
                             f"{rng.choice(levels)} pid={rng.randint(100, 99999)} {words}{extra}")
            block = ("\n".join(lines) + "\n").encode()
            fh.write(block)
            written += len(block)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-mb", type=int, default=200)
    ap.add_argument("--skip-big", action="store_true")
    args = ap.parse_args()

    quazel = [sys.executable, "-m", "quazel"]
    grep = shutil.which("grep")
    rg = shutil.which("rg")
    env = dict(os.environ, LC_ALL="C.UTF-8")
    stdlib = sysconfig.get_paths()["stdlib"]
    print(f"stdlib tree: {stdlib}")
    print(f"tools: {grep} -P, {rg or 'rg (absent)'}, {' '.join(quazel)}")

    rows = [
        ("stdlib def \\w+\\(self", [r"def \w+\(self"], stdlib),
        ("stdlib -o -H \\bself\\.\\w+", ["-o", "-H", r"\bself\.\w+"], stdlib),
        ("stdlib -i todo|fixme", ["-i", "todo|fixme"], stdlib),
        ("stdlib -c import", ["-c", "import"], stdlib),
        # ripgrep skips binary files in a tree; grep (and the command by default) search
        # them to say "binary file matches". -I skips them in all three.
        ("stdlib -I def \\w+\\(self", ["-I", r"def \w+\(self"], stdlib),
        ("stdlib -I -i todo|fixme", ["-I", "-i", "todo|fixme"], stdlib),
    ]
    tmp = None
    if not args.skip_big:
        tmp = tempfile.mkdtemp(prefix="quazel-bench-")
        big = os.path.join(tmp, "big.log")
        t0 = time.perf_counter()
        generate(big, args.size_mb)
        print(f"generated {os.path.getsize(big) / 1e6:.0f} MB in {time.perf_counter() - t0:.1f} s")
        rows += [
            (f"{args.size_mb} MB rare quokka \\w+", [r"quokka \w+"], big),
            (f"{args.size_mb} MB common ERROR pid=\\d+", [r"ERROR pid=\d+"], big),
            (f"{args.size_mb} MB -c common", ["-c", r"ERROR pid=\d+"], big),
            (f"{args.size_mb} MB -i rare", ["-i", r"QUOKKA\s+TIMEOUT"], big),
        ]
    header = (f"{'case':34} {'quazel':>9} {'grep -P':>9} {'rg':>9} {'q/grep':>7} "
              f"{'q/rg':>6} {'q MB':>6} {'lines q/grep/rg':>22}")
    print(header)
    print("-" * len(header))
    try:
        for label, opts, target in rows:
            recursive = os.path.isdir(target)
            q_t, q_lines, q_mem = median_run([*quazel, *opts, target], args.repeat, env)
            g_cmd = [grep, "-P", *(["-r"] if recursive else []), *opts, target]
            g_t, g_lines, _ = median_run(g_cmd, args.repeat, env)
            if rg:
                r_opts = [o for o in opts if o != "-I"]
                r_t, r_lines, _ = median_run([rg, "-uu", "--no-config", *r_opts, target],
                                             args.repeat, env)
            else:
                r_t, r_lines = float("nan"), 0
            print(f"{label:34} {q_t:9.3f} {g_t:9.3f} {r_t:9.3f} {q_t / g_t:7.2f} "
                  f"{q_t / r_t:6.2f} {q_mem:6.1f} {f'{q_lines}/{g_lines}/{r_lines}':>22}")
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
