"""The installed type stubs, as a user's type checker sees them: mypy and pyright read the
installed package (quazel's inline stubs and the quazel_ext_c-stubs package), not the
source tree."""

import json
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

TYPING = pathlib.Path(__file__).parent / "typing"
SAMPLE = TYPING / "sample.py"  # no error expected
MISUSE = TYPING / "misuse.py"  # an error on each line marked "flagged", on no other line
BIN = pathlib.Path(sys.executable).parent


def flagged_lines(path):
    return {number for number, line in enumerate(path.read_text().splitlines(), 1)
            if "# flagged" in line}


def has_module(name):
    return subprocess.run([sys.executable, "-c", f"import {name}"],
                          capture_output=True).returncode == 0


def run_mypy(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
         str(tmp_path / "cache"), "--python-executable", sys.executable, "--no-error-summary",
         "--hide-error-context", "--show-error-codes", str(SAMPLE), str(MISUSE)],
        capture_output=True, text=True, cwd=tmp_path)
    errors = {}
    for line in proc.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): error: (.*)", line)
        if found:
            errors.setdefault(pathlib.Path(found[1]).name, set()).add(int(found[2]))
    assert proc.returncode in (0, 1) and not proc.stderr.strip(), proc.stdout + proc.stderr
    return errors, proc.stdout


def run_pyright(tmp_path):
    pyright = shutil.which("pyright", path=str(BIN)) or shutil.which("pyright")
    proc = subprocess.run(
        [pyright, "--outputjson", "--pythonpath", sys.executable, str(SAMPLE), str(MISUSE)],
        capture_output=True, text=True, cwd=tmp_path)
    report = json.loads(proc.stdout)
    errors = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            errors.setdefault(pathlib.Path(diagnostic["file"]).name, set()).add(
                diagnostic["range"]["start"]["line"] + 1)
    return errors, proc.stdout


CHECKERS = [
    pytest.param(run_mypy, marks=pytest.mark.skipif(not has_module("mypy"),
                                                    reason="mypy not installed"), id="mypy"),
    pytest.param(run_pyright, marks=pytest.mark.skipif(
        shutil.which("pyright", path=str(BIN)) is None and shutil.which("pyright") is None,
        reason="pyright not installed"), id="pyright"),
]


@pytest.mark.parametrize("check", CHECKERS)
def test_stubs_flag_what_re_s_stubs_flag(check, tmp_path):
    errors, output = check(tmp_path)
    assert errors.get(SAMPLE.name, set()) == set(), output
    assert errors.get(MISUSE.name, set()) == flagged_lines(MISUSE), output

