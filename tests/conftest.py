import os
import subprocess
import sys
import textwrap

import pytest


def _clean_env(extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUAZEL_", "PCRE2_"))}
    env.update(extra or {})
    return env


@pytest.fixture
def run_python():
    """Run code in a fresh interpreter with the given environment; returns CompletedProcess.

    QUAZEL_* and PCRE2_* variables of the test process are not passed on, so each case sets
    exactly the settings it tests.
    """
    def run(code, env=None, check=True, args=()):
        proc = subprocess.run(
            [sys.executable, *args, "-c", textwrap.dedent(code)],
            env=_clean_env(env), capture_output=True, text=True, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(
                f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc
    return run
