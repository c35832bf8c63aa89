#!/usr/bin/env bash
# Makes a machine ready to build and test quazel: Debian packages, a .venv with Python >= 3.13,
# and the project installed into it with its test dependencies. Safe to run again; quiet when
# everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(libpcre2-dev pkg-config libjemalloc2 libtcmalloc-minimal4 libgtest-dev cmake g++)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python_ok() {
    "$1" -c 'import sys, venv; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1
}

find_python() {
    local candidates=()
    [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
    candidates+=(python3.14 python3.13)
    if command -v pyenv >/dev/null 2>&1; then
        local root
        root=$(pyenv root 2>/dev/null || true)
        [ -n "$root" ] && candidates+=("$root"/versions/3.14*/bin/python3.14 "$root"/versions/3.13*/bin/python3.13)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.14*/bin/python3.14 "$HOME"/.pyenv/versions/3.13*/bin/python3.13)
    candidates+=(/usr/bin/python3.14 /usr/bin/python3.13 /usr/local/bin/python3.13)
    local c
    for c in "${candidates[@]}"; do
        # A pyenv shim without a selected version only prints an error: python_ok rejects it.
        if command -v "$c" >/dev/null 2>&1 && python_ok "$c"; then
            command -v "$c"
            return 0
        fi
    done
    return 1
}

if [ ! -x .venv/bin/python ] || ! python_ok .venv/bin/python; then
    PY=$(find_python) || { echo "setup: no Python >= 3.13 found (set PYTHON=...)" >&2; exit 2; }
    rm -rf .venv
    "$PY" -m venv .venv
fi

stamp=.venv/.quazel-installed
sources_hash=$(cat pyproject.toml CMakeLists.txt $(git ls-files -co --exclude-standard src python 2>/dev/null || find src python -type f) 2>/dev/null | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sources_hash" ]; then
    # pip's notes about unreachable local index folders are noise here; real errors still show.
    quiet_pip() { .venv/bin/python -m pip "$@" 2> >(grep -v "^WARNING: Location" >&2); }
    quiet_pip install -q --upgrade pip >/dev/null
    quiet_pip install -q ".[test]"
    echo "$sources_hash" > "$stamp"
fi
