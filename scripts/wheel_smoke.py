"""Smoke test of an installed wheel: the package works and runs on the libpcre2-8 it carries.

Run by scripts/test_wheel.sh with the interpreter of a fresh venv that holds only the wheel.
"""
import os
import subprocess
import sys
import sysconfig

import quazel
import quazel_ext_c

site = os.path.realpath(sysconfig.get_paths()["platlib"])
ext = os.path.realpath(quazel_ext_c.__file__)
assert ext.startswith(site + os.sep), f"quazel_ext_c comes from {ext}, not from {site}"

# Every mapped copy of libpcre2-8 must be the one inside the wheel (quazel.libs/).
with open("/proc/self/maps") as maps:
    pcre2 = {line.split(None, 5)[5].strip() for line in maps
             if len(line.split(None, 5)) == 6 and "libpcre2-8" in line}
bundled = os.path.join(site, "quazel.libs") + os.sep
assert pcre2, "no libpcre2-8 is mapped"
assert all(os.path.realpath(p).startswith(bundled) for p in pcre2), \
    f"libpcre2-8 loaded from {sorted(pcre2)}, not from {bundled}"

p = quazel.compile(r"(?P<word>\w+)@(\w+)\.com")
m = p.search("mail bob@example.com today")
assert m is not None and m.span() == (5, 20) and m.group("word") == "bob", m
assert quazel.findall(r"(?i)caf\w", "Café CAFÉ cafe") == ["Café", "CAFÉ", "cafe"]
assert quazel.sub(rb"\d+", b"#", b"a1b22") == b"a#b#"

text = "Holmes in 1888\nWatson in 1901\nHolmes again\n"
grep = subprocess.run([sys.executable, "-m", "quazel", "-n", "-i", r"holmes.*\d{4}"],
                      input=text.encode(), capture_output=True, check=True)
assert grep.stdout == b"1:Holmes in 1888\n", grep.stdout
console = os.path.join(os.path.dirname(sys.executable), "quazel")
if os.path.exists(console):  # the console command, where the package installs one
    grep = subprocess.run([console, "-c", "Holmes"], input=text.encode(),
                          capture_output=True, check=True)
    assert grep.stdout.strip() == b"2", grep.stdout

print(f"wheel: quazel {quazel_ext_c.__version__} on PCRE2 {quazel_ext_c.get_library_version()}"
      f" from {os.path.relpath(sorted(pcre2)[0], site)}: smoke test passed", file=sys.stderr)
