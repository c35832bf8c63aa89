"""Runs CPython's own test_re.py with quazel in place of re; prints one JSON report.

    python tests/re_suite_runner.py

The report is {"tests": n, "failures": [...], "errors": [...], "skipped": n}, the lists
holding unittest test ids (ClassName.test_name). Everything test_re imports besides re is
loaded first, with the real re, so only test_re's own `import re` gets quazel. re's private
modules (_constants, _parser, _compiler, _casefix) stay reachable through the substitute,
as test_re reads a few constants from them.
"""

import json
import sys
import unittest
import warnings

import re
import re._casefix
import re._compiler
import re._constants
import re._parser
import test.support  # noqa: F401 - imported with the real re
import locale  # noqa: F401
import string  # noqa: F401
import time  # noqa: F401
import weakref  # noqa: F401

import quazel

for _name in ("_constants", "_parser", "_compiler", "_casefix"):
    setattr(quazel, _name, getattr(re, _name))
sys.modules["re"] = quazel

import test.test_re as test_re  # noqa: E402 - after the substitution on purpose


def test_id(test):
    # "test.test_re.ReTests.test_bug_1140" -> "ReTests.test_bug_1140"
    return test.id().removeprefix("test.test_re.")


def main():
    suite = unittest.defaultTestLoader.loadTestsFromModule(test_re)
    result = unittest.TestResult()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        suite.run(result)
    report = {
        "tests": result.testsRun,
        "failures": sorted(test_id(t) for t, _ in result.failures),
        "errors": sorted(test_id(t) for t, _ in result.errors),
        "unexpected_successes": sorted(test_id(t) for t in result.unexpectedSuccesses),
        "skipped": len(result.skipped),
    }
    if "-v" in sys.argv:
        for kind in ("failures", "errors"):
            for t, text in getattr(result, kind):
                print(f"=== {kind[:-1]} {test_id(t)}\n{text}", file=sys.stderr)
    print(json.dumps(report))


if __name__ == "__main__":
    sys.exit(main())
