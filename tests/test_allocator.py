"""The heap behind quazel_malloc, chosen once per process from QUAZEL_ALLOCATOR.

Every case runs in a fresh interpreter, since the choice is made at the first import.
"""
import json
import os

import pytest

import quazel_ext_c
import preload_shim

EXTENSION_DIR = os.path.dirname(os.path.abspath(quazel_ext_c.__file__))

TCMALLOC_NAMES = ["libtcmalloc_minimal.so", "libtcmalloc_minimal.so.4", "libtcmalloc.so"]
JEMALLOC_NAMES = ["libjemalloc.so", "libjemalloc.so.2"]
ALL_NAMES = TCMALLOC_NAMES + JEMALLOC_NAMES

# Imports the module from this build (also under -E / -I), exercises the allocator (the error
# classes' names at import, Match offsets, raised errors) and prints a JSON report.
PROBE = """
import json, sys
sys.path.insert(0, {extension_dir!r})
import quazel_ext_c as q
report = {{"allocator": q.get_allocator()}}
try:
    for i in range(200):
        # more groups than a Match keeps inline, so its offsets come from the allocator
        m = q.compile("(a)(b)?(?P<c>c)(d)?(e)?" + str(i % 7)).search("xxabc" + str(i % 7))
        assert m.group(0) == "abc" + str(i % 7) and m.span(3) == (4, 5)
    del m
    try:
        q.compile("(")
    except q.QuazelErrorMissingClosingParenthesis:
        pass
    report["matching"] = "ok"
except Exception as exc:  # matching is exercised where it is available
    report["matching"] = repr(exc)
report["again"] = q.get_allocator()
{extra}
print(json.dumps(report))
"""


def probe(run_python, env=None, extra="", args=()):
    code = PROBE.format(extension_dir=EXTENSION_DIR, extra=extra)
    proc = run_python(code, env=env, args=args)
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["again"] == report["allocator"]
    return report


def loadable_names(run_python, names, env=None):
    code = "import ctypes\nfound = False\n"
    for name in names:
        code += ("try:\n    ctypes.CDLL(%r)\n    found = True\nexcept OSError:\n    pass\n" % name)
    code += "print('yes' if found else 'no')\n"
    return run_python(code, env=env).stdout.strip() == "yes"


@pytest.mark.parametrize("value,expected", [
    (None, "pymem"),
    ("", "pymem"),
    ("pymem", "pymem"),
    ("PyMem", "pymem"),
    ("malloc", "malloc"),
    ("MALLOC", "malloc"),
    ("MaLLoc", "malloc"),
    ("mallocx", "pymem"),
    ("malloc ", "pymem"),
    (" malloc", "pymem"),
    ("mall", "pymem"),
    ("m", "pymem"),
    ("glibc", "pymem"),
    ("tc_malloc", "pymem"),
    ("jemalloc2", "pymem"),
    ("1", "pymem"),
])
def test_values(run_python, value, expected):
    env = {} if value is None else {"QUAZEL_ALLOCATOR": value}
    report = probe(run_python, env)
    assert report["allocator"] == expected
    assert report["matching"] == "ok"


@pytest.mark.parametrize("flag", ["-E", "-I"])
def test_read_even_when_the_interpreter_ignores_the_environment(run_python, flag):
    report = probe(run_python, {"QUAZEL_ALLOCATOR": "Malloc"}, args=(flag,))
    assert report["allocator"] == "malloc"


@pytest.mark.parametrize("value", ["tcmalloc", "TCMalloc"])
def test_real_tcmalloc_where_the_machine_allows(run_python, value):
    env = {"QUAZEL_ALLOCATOR": value}
    expected = "tcmalloc" if loadable_names(run_python, TCMALLOC_NAMES, env) else "pymem"
    report = probe(run_python, env)
    assert report["allocator"] == expected
    assert report["matching"] == "ok"


# Debian 12's libjemalloc.so.2 needs more static TLS than a running interpreter has left, so a
# plain dlopen fails there; a larger reserve lets the same library load.
JEMALLOC_ENVIRONMENTS = {
    "default": {},
    "tls-reserve": {"GLIBC_TUNABLES": "glibc.rtld.optional_static_tls=65536"},
}


@pytest.mark.parametrize("setting", sorted(JEMALLOC_ENVIRONMENTS))
@pytest.mark.parametrize("value", ["jemalloc", "JEMALLOC"])
def test_real_jemalloc_where_the_machine_allows(run_python, setting, value):
    env = dict(JEMALLOC_ENVIRONMENTS[setting], QUAZEL_ALLOCATOR=value)
    expected = "jemalloc" if loadable_names(run_python, JEMALLOC_NAMES, env) else "pymem"
    report = probe(run_python, env)
    assert report["allocator"] == expected
    assert report["matching"] == "ok"


# ---------------------------------------------------------------------------------------------
# Controlled libraries: absent, lacking symbols, or stand-ins that count their calls

@pytest.fixture(scope="module")
def libs(tmp_path_factory):
    reason = preload_shim.available()
    if reason:
        pytest.skip(reason)
    return preload_shim.build_all(str(tmp_path_factory.mktemp("shim")))


def shim_env(libs, log, deny=(), redirect=None, value="tcmalloc"):
    env = {"LD_PRELOAD": preload_shim.preload_value(libs["shim"]), "SHIM_LOG": str(log), "QUAZEL_ALLOCATOR": value,
           "SHIM_DENY": ":".join(deny)}
    if redirect:
        env["SHIM_REDIRECT"] = ":".join(f"{name}={path}" for name, path in redirect.items())
    return env


def attempted(log):
    if not os.path.exists(log):
        return []
    # bare file names only: the test itself opens the stand-ins by path
    with open(log) as handle:
        lines = handle.read().splitlines()
    return [line for line in lines if "malloc" in line and "/" not in line]


@pytest.mark.parametrize("value,names", [("tcmalloc", TCMALLOC_NAMES), ("jemalloc", JEMALLOC_NAMES)])
def test_absent_library_falls_back_to_pymem(run_python, libs, tmp_path, value, names):
    log = tmp_path / "dlopen.log"
    report = probe(run_python, shim_env(libs, log, deny=ALL_NAMES, value=value))
    assert report["allocator"] == "pymem"
    assert report["matching"] == "ok"
    # every file name of the candidate, in order, and no other candidate
    assert attempted(log) == names


@pytest.mark.parametrize("value,names", [("tcmalloc", TCMALLOC_NAMES), ("jemalloc", JEMALLOC_NAMES)])
def test_library_without_symbols_ends_the_attempt(run_python, libs, tmp_path, value, names):
    # The second file name opens but lacks the functions: the third is not tried.
    log = tmp_path / "dlopen.log"
    env = shim_env(libs, log, deny=[names[0]], redirect={names[1]: libs["empty"]}, value=value)
    report = probe(run_python, env)
    assert report["allocator"] == "pymem"
    assert report["matching"] == "ok"
    assert attempted(log) == names[:2]


COUNTS = """
import ctypes
counts = (ctypes.c_long * 3)()
ctypes.CDLL({path!r}).fake_counts(counts)
report["counts"] = list(counts)
"""


@pytest.mark.parametrize("value,fake,names", [
    ("tcmalloc", "fake_tcmalloc", TCMALLOC_NAMES),
    ("jemalloc", "fake_jemalloc", JEMALLOC_NAMES),
])
def test_loaded_library_serves_every_allocation(run_python, libs, tmp_path, value, fake, names):
    log = tmp_path / "dlopen.log"
    env = shim_env(libs, log, redirect={names[0]: libs[fake]}, value=value)
    report = probe(run_python, env, extra=COUNTS.format(path=libs[fake]))
    assert report["allocator"] == value
    assert attempted(log) == names[:1]
    allocs, frees, live = report["counts"]
    # one name buffer per error class at import, then the Match offsets; all given back
    assert allocs >= 195
    if report["matching"] == "ok":
        assert allocs >= 195 + 200
    assert frees == allocs and live == 0


def test_no_fall_through_between_candidates(run_python, libs, tmp_path):
    # tcmalloc missing while a working "jemalloc" exists: still pymem, jemalloc never tried.
    log = tmp_path / "dlopen.log"
    env = shim_env(libs, log, deny=TCMALLOC_NAMES,
                   redirect={"libjemalloc.so": libs["fake_jemalloc"]}, value="tcmalloc")
    report = probe(run_python, env)
    assert report["allocator"] == "pymem"
    assert attempted(log) == TCMALLOC_NAMES


@pytest.mark.parametrize("value", ["malloc", "pymem", "", "other"])
def test_other_values_load_nothing(run_python, libs, tmp_path, value):
    log = tmp_path / "dlopen.log"
    report = probe(run_python, shim_env(libs, log, value=value))
    assert report["allocator"] == ("malloc" if value == "malloc" else "pymem")
    assert attempted(log) == []


def test_get_allocator_in_process():
    assert quazel_ext_c.get_allocator() in ("pymem", "malloc", "jemalloc", "tcmalloc")
    assert quazel_ext_c.get_allocator.__doc__ == (
        "Return the name of the active heap allocator (tcmalloc/jemalloc/malloc).")
