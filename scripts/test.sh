#!/usr/bin/env bash
# Runs the C++ unit tests of the scan kernels, the wheel test (scripts/test_wheel.sh: a
# manylinux wheel built from a read-only copy, installed and used without the system's PCRE2)
# and the pytest suite against the installed build. Arguments go to pytest; with any, the
# wheel test is left out. Needs `bash scripts/setup.sh --test` first.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="$PWD/.venv/bin/python"
build=build/cpp-tests
cmake -S . -B "$build" -DQUAZEL_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ascii_scan_test -j "$(nproc)" >/dev/null
"$build"/ascii_scan_test --gtest_brief=1
[ $# -gt 0 ] || bash scripts/test_wheel.sh
"$PY" -m pytest -q "$@"
