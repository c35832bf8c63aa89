#!/usr/bin/env bash
# Runs the C++ unit tests of the scan kernels and the pytest suite against the installed build.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="$PWD/.venv/bin/python"
build=build/cpp-tests
cmake -S . -B "$build" -DQUAZEL_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ascii_scan_test -j "$(nproc)" >/dev/null
"$build"/ascii_scan_test --gtest_brief=1
"$PY" -m pytest -q "$@"
