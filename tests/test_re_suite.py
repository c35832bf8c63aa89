"""CPython's own Lib/test/test_re.py, run with quazel in place of re.

The suite runs in a fresh interpreter (tests/re_suite_runner.py); a failure or error in any
test outside the two lists below fails this test. The ids are unittest's, with the subtest's
parameters where test_re uses subtests. Skipped when the interpreter has no test package.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

RUNNER = pathlib.Path(__file__).with_name("re_suite_runner.py")

# Differences that stay, each named in the README.
MODULE_NAME = "reprs name the quazel module, not re"
PCRE2_ESCAPE = "a PCRE2 escape re refuses, accepted with PCRE2's meaning"
DOCUMENTED = {
    **{f"PatternReprTests.{name}": MODULE_NAME for name in (
        "test_bytes", "test_flags_repr", "test_inline_flags", "test_locale",
        "test_long_pattern", "test_multiple_flags", "test_quotes", "test_single_flag",
        "test_unicode_flag", "test_unknown_flags", "test_without_flags")},
    **{f"ReTests.test_other_escapes [{c}]": PCRE2_ESCAPE for c in "EGHKQRVXeghz"},
    "ReTests.test_big_codesize": "10,000 alternatives outgrow PCRE2's compiled-size limit",
    "ReTests.test_look_behind_overflow": "PCRE2 lookbehinds are at most 65,535 characters long",
    "ReTests.test_repeat_minmax_overflow": "PCRE2 repeat counts are at most 65,535",
    "ImplementationTest.test_repeat_minmax_overflow_maxrepeat":
        "PCRE2 repeat counts are at most 65,535",
}

# Under AddressSanitizer (scripts/sanitize.sh) every memory access is checked, and this test's
# limit of 0.1 s of CPU for searches over 10 MB cannot be met; the release build takes 0.002 s.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    DOCUMENTED["ReTests.test_search_anchor_at_beginning"] = "a CPU-time limit, under ASan"

# Failures that work under way mends; each is an expected failure here, so the run reports
# the one that starts passing (strict xfail), to be taken off this list.
PENDING: dict[str, str] = {}


def _has_test_re():
    return subprocess.run([sys.executable, "-c", "import test.test_re"],
                          capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not _has_test_re(),
                                reason="the interpreter has no test.test_re")


@pytest.fixture(scope="module")
def report():
    proc = subprocess.run([sys.executable, str(RUNNER)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    result["failed"] = set(result["failures"]) | set(result["errors"])
    return result


def test_only_listed_differences_fail(report):
    assert report["tests"] > 100
    unlisted = sorted(report["failed"] - DOCUMENTED.keys() - PENDING.keys())
    assert not unlisted, (
        f"test_re failures outside the lists (details: python {RUNNER} -v): {unlisted}")
    assert not report["unexpected_successes"]


@pytest.mark.parametrize("test_id", sorted(PENDING))
@pytest.mark.xfail(strict=True, reason="pending: passes once its fix lands; then take it off")
def test_pending_failure_still_fails(report, test_id):
    assert test_id not in report["failed"], PENDING[test_id]
