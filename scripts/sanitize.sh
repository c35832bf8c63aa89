#!/usr/bin/env bash
# Builds quazel_ext_c with AddressSanitizer and UndefinedBehaviorSanitizer (GCC, QUAZEL_SANITIZE=ON)
# under build/sanitize and runs the whole test suite against that build: the C++ kernel tests and
# pytest (extra arguments go to pytest).
#
# The interpreter is not built with ASan, so the runtime is preloaded (LD_PRELOAD of GCC's
# libasan and libubsan), and PYTHONMALLOC=malloc sends every Python object through ASan's
# allocator.
#
# Leak detection: CPython 3.13 does not free its immortal interned strings at exit, so every
# process ends with thousands of leak reports that have nothing to do with quazel. LeakSanitizer
# therefore only writes its reports (full stacks, one log per process, subprocesses of the
# tests included) and the run fails when a reported block was allocated with a frame of
# quazel_ext_c or libpcre2 on its stack, except what scripts/lsan.supp names: what the module
# allocates once at import for the life of the process. Objects tracked by the garbage collector stay
# reachable from its lists at exit and are not reported at all: the check covers the module's
# plain allocations, strings and bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test   # idempotent: the .venv with pytest, GoogleTest
PY="$PWD/.venv/bin/python"
build=build/sanitize

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=g++ -DQUAZEL_SANITIZE=ON -DQUAZEL_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j 4 >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }

leaks=$PWD/$build/leaks
rm -rf "$leaks" && mkdir -p "$leaks"
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$libasan $libubsan"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="exitcode=0:log_path=$leaks/lsan:suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The sanitized module and the package sources come before the release build in .venv.
export PYTHONPATH="$PWD/$build:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"

where=$("$PY" -c 'import quazel_ext_c; print(quazel_ext_c.__file__)')
case "$where" in
    "$PWD/$build"/*) ;;
    *) echo "sanitize: imported $where instead of the sanitized build" >&2; exit 1 ;;
esac
echo "sanitize: ASan+UBSan build $where"

"$build"/ascii_scan_test --gtest_brief=1
status=0
"$PY" -m pytest -q -p no:cacheprovider "$@" || status=$?

# Leak reports whose allocation stack passes through the module or PCRE2.
unset LD_PRELOAD PYTHONMALLOC
"$PY" - "$leaks" "$PWD/src/" <<'EOF' || status=1
import pathlib, re, sys
# A frame of the module shows its source file once symbolized, its library name otherwise.
ours = re.compile(r"quazel_ext_c|libpcre2|" + re.escape(sys.argv[2]))
found = 0
for log in sorted(pathlib.Path(sys.argv[1]).glob("lsan.*")):
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", log.read_text(errors="replace")):
        if block.startswith(("Direct", "Indirect")) and ours.search(block):
            found += 1
            if found <= 5:
                print(f"sanitize: leak in {log.name}:\n{block.strip()}\n", file=sys.stderr)
if found:
    sys.exit(f"sanitize: {found} leak report(s) reached from quazel_ext_c or PCRE2")
print("sanitize: no leak reached from quazel_ext_c or PCRE2")
EOF
exit $status
