#!/usr/bin/env bash
# Coverage-guided fuzzing of quazel with atheris (libFuzzer).
#
#   bash scripts/fuzz.sh TARGET SECONDS [--sanitize] [libFuzzer options...]
#
# TARGET is native, package or template (fuzz/fuzz_TARGET.py). The script builds what it needs:
# clang (Debian package), atheris in .venv, and a copy of the module instrumented for coverage
# (-fsanitize=fuzzer-no-link) under build/fuzz, or build/fuzz-sanitize with ASan and UBSan as
# well. The committed seeds in fuzz/corpus/TARGET are read; new inputs go to
# build/fuzz-work/TARGET and a failing input to build/fuzz-artifacts/TARGET/. At the end it
# prints the number of executions and executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash scripts/fuzz.sh native|package|template SECONDS [--sanitize] [libFuzzer options]" >&2; exit 2; }
[ $# -ge 2 ] || usage
target=$1 seconds=$2
shift 2
case "$target" in native|package|template) ;; *) usage ;; esac
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
sanitize=0
extra=()
inputs=()
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=1 ;;
        -*) extra+=("$arg") ;;
        *) inputs+=("$(realpath "$arg")") ;;   # inputs to rerun instead of fuzzing
    esac
done

[ -x .venv/bin/python ] || bash scripts/setup.sh
PY="$PWD/.venv/bin/python"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: installing clang"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null
fi
if ! "$PY" -c "import atheris" >/dev/null 2>&1; then
    echo "fuzz: installing atheris into .venv"
    # The requirement is the package's optional extra "fuzz" (pyproject.toml).
    requirement=$("$PY" -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["fuzz"])')
    "$PY" -m pip install -q $requirement 2> >(grep -v "^WARNING: Location" >&2)
fi

build=build/fuzz
cmake_args=(-DQUAZEL_FUZZ=ON -DQUAZEL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ $sanitize -eq 1 ]; then
    build=build/fuzz-sanitize
    cmake_args=(-DQUAZEL_FUZZ=ON -DQUAZEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE="$PY" \
    "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j 4 >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }

work=build/fuzz-work/$target
artifacts=build/fuzz-artifacts/$target
mkdir -p "$work" "$artifacts"

# libFuzzer's -merge and -fork rerun the target by its own name: python3 is the .venv's.
export PATH="$PWD/.venv/bin:$PATH"
# The instrumented module and the package from the source tree come before the installed ones.
export PYTHONPATH="$PWD/$build:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
# The module's coverage hooks need libFuzzer in the global namespace before it loads, so
# libFuzzer is preloaded from the runtimes atheris ships with it merged in (atheris then uses
# that copy): the ASan one (which also holds the UBSan handlers) for sanitized runs, else
# the small UBSan one, whose checks stay idle because nothing is built with them.
runtimes=$("$PY" -c 'import atheris; print(atheris.path())')
export LD_PRELOAD="$runtimes/ubsan_with_fuzzer.so"
if [ $sanitize -eq 1 ]; then
    # Python's allocator is bypassed so that ASan sees every object. Leak detection stays
    # off: the interpreter keeps memory until exit by design; scripts/sanitize.sh checks the
    # module for leaks.
    export LD_PRELOAD="$runtimes/asan_with_fuzzer.so"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:handle_segv=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    extra+=(-detect_leaks=0)
fi

if [ ${#inputs[@]} -gt 0 ]; then
    exec "fuzz/fuzz_$target.py" "${extra[@]}" "${inputs[@]}"
fi

log=build/fuzz-artifacts/$target.log
[ $sanitize -eq 0 ] || log=build/fuzz-artifacts/$target-sanitize.log
echo "fuzz: $target for ${seconds}s ($([ $sanitize -eq 1 ] && echo "ASan+UBSan" || echo "no sanitizer")), log in $log"
set +e
"$PY" "fuzz/fuzz_$target.py" "$work" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$artifacts/" "${extra[@]}" >"$log" 2>&1
rc=$?
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1 || true)
cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
if [ $rc -ne 0 ]; then
    grep -v '^    #' "$log" | tail -n 40 >&2
    echo "fuzz: $target FAILED (exit $rc) after ${runs:-?} executions; failing input in $artifacts/" >&2
    exit $rc
fi
echo "fuzz: $target: ${runs:-?} executions in ${seconds}s, ${rate:-?} exec/s, ${cov:-cov: ?}, corpus $(ls "$work" | wc -l) files"
