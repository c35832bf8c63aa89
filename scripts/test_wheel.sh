#!/usr/bin/env bash
# Builds the manylinux wheel and the sdist from a read-only copy of this checkout (which must
# come out unchanged), checks both with twine, installs the wheel into a fresh venv with the
# system's PCRE2 out of reach, and runs scripts/wheel_smoke.py against the libpcre2-8 inside it.
#
# As root the copy is mounted read-only and the files of the system's PCRE2 packages (library,
# headers, pkg-config file) are hidden behind /dev/null while the wheel is installed and used,
# each in a private mount namespace; otherwise the copy is made read-only with chmod and the
# smoke test's check of the mapped library path has to do.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
PY="$here/.venv/bin/python"
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

src=$tmp/src
mkdir "$src"
git ls-files -co --exclude-standard -z | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$src"
snapshot() { (cd "$src" && find . -printf '%p %s %T@ %m\n' | sort | sha256sum); }
before=$(snapshot)

as_root=0
[ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null && as_root=1
read_only=()
if [ $as_root -eq 1 ]; then
    read_only=(unshare -m sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' "$src")
else
    chmod -R a-w "$src"
fi
# The build's chatter is shown only when it fails.
"${read_only[@]}" bash scripts/build_wheel.sh "$tmp/wheelhouse" "$src" >"$tmp/build.log" 2>&1 \
    || { cat "$tmp/build.log" >&2; echo "test_wheel: building the wheel failed" >&2; exit 1; }
# The sdist too, for the metadata check below.
[ -x "$here/.venv/bin/twine" ] && "$PY" -c 'import build' 2>/dev/null \
    || "$PY" -m pip install -q build twine >&2
"${read_only[@]}" "$PY" -m build --sdist -o "$tmp/sdist" "$src" >"$tmp/sdist.log" 2>&1 \
    || { cat "$tmp/sdist.log" >&2; echo "test_wheel: building the sdist failed" >&2; exit 1; }
[ "$(snapshot)" = "$before" ] || { echo "test_wheel: building changed the source tree" >&2; exit 1; }
wheel=$(ls "$tmp"/wheelhouse/quazel-*-manylinux_*.whl)
# The wheel carries libpcre2-8 and PCRE2's licence, and its RECORD lists every file with the
# right hash and size.
"$PY" - "$wheel" <<'EOF' || { echo "test_wheel: $wheel is incomplete" >&2; exit 1; }
import base64, csv, hashlib, io, sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
names = wheel.namelist()
assert any(n.startswith("quazel.libs/libpcre2-8") for n in names), "no libpcre2-8 in the wheel"
dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
licence = wheel.read(f"{dist_info}/licenses/PCRE2-LICENSE").decode("utf-8", "replace")
assert "University of Cambridge" in licence and "Redistribution" in licence, licence[:200]
with wheel.open(f"{dist_info}/RECORD") as f:
    record = {row[0]: row[1:] for row in csv.reader(io.TextIOWrapper(f, "utf-8"))}
for name in names:
    if name == f"{dist_info}/RECORD" or name.endswith("/"):
        continue
    data = wheel.read(name)
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert record.get(name) == [f"sha256={digest}", str(len(data))], f"RECORD is wrong for {name}"
assert set(record) - {f"{dist_info}/RECORD"} <= set(names), "RECORD lists missing files"
EOF
# Their metadata is what an index accepts.
"$here/.venv/bin/twine" check --strict "$wheel" "$tmp"/sdist/quazel-*.tar.gz >"$tmp/twine.log" 2>&1 \
    || { cat "$tmp/twine.log" >&2; echo "test_wheel: twine check failed" >&2; exit 1; }

"$PY" -m venv "$tmp/venv"
hidden=()
if [ $as_root -eq 1 ] && command -v dpkg-query >/dev/null; then
    # mount itself loads libpcre2-8, so the shared library is hidden last.
    while IFS= read -r f; do
        [ -f "$f" ] && [ ! -L "$f" ] && hidden+=("$f")
    done < <(dpkg-query -L libpcre2-8-0 libpcre2-dev 2>/dev/null \
             | grep -E '^/usr/(lib|include)/' | awk '/\.so\./ {last = last $0 "\n"; next} 1; END {printf "%s", last}' || true)
fi
cd "$tmp"
# Hides each listed file, then checks that PCRE2 is gone for the build tools, then runs the rest.
without_pcre2='
    n=$1; shift
    while [ "$n" -gt 0 ]; do mount --bind /dev/null "$1"; shift; n=$((n - 1)); done
    if [ -n "$HIDDEN" ] && pkg-config --exists libpcre2-8 2>/dev/null; then
        echo "test_wheel: the system PCRE2 is still visible" >&2; exit 1
    fi
    exec "$@"'
run_without_pcre2() {
    if [ ${#hidden[@]} -gt 0 ]; then
        HIDDEN=1 unshare -m sh -c "$without_pcre2" sh "${#hidden[@]}" "${hidden[@]}" "$@"
    else
        HIDDEN= sh -c "$without_pcre2" sh 0 "$@"
    fi
}
PKG_CONFIG_PATH= run_without_pcre2 "$tmp/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
run_without_pcre2 "$tmp/venv/bin/python" "$here/scripts/wheel_smoke.py"
