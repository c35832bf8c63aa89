import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SAMPLE = pathlib.Path(__file__).parent / "typing" / "sample.py"
STUBS = pathlib.Path(__file__).parent.parent / "python"


@pytest.mark.skipif(shutil.which("mypy") is None and
                    subprocess.run([sys.executable, "-m", "mypy", "--version"],
                                   capture_output=True).returncode != 0,
                    reason="mypy not installed")
def test_stubs_check_a_sample_with_mypy(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path), str(SAMPLE)],
        capture_output=True, text=True, env={**os.environ, "MYPYPATH": str(STUBS)})
    assert proc.returncode == 0, proc.stdout + proc.stderr
