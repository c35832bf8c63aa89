"""The module frame: definition, function table, constants, settings, re-import and the
refusal of a second interpreter. Settings are read at the first import, so those cases run in
fresh interpreters."""
import ctypes
import ctypes.util
import inspect
import json
import os
import re

import pytest

import quazel_ext_c as q
import preload_shim

EXTENSION_DIR = os.path.dirname(os.path.abspath(q.__file__))

# name, calling convention, docstring, in table order
FUNCTION_TABLE = [
    ("compile", "varargs+keywords", "Compile a pattern into a PCRE2 Pattern object."),
    ("match", "varargs+keywords", "Match a pattern against the beginning of a string."),
    ("search", "varargs+keywords", "Search a string for a pattern."),
    ("fullmatch", "varargs+keywords", "Match a pattern against the entire string."),
    ("findall", "varargs+keywords", "Return a list of all non-overlapping matches."),
    ("configure", "varargs+keywords", "Get or set module-wide defaults (currently only 'jit')."),
    ("_attach_match", "varargs", "Attach a public pattern owner to a low-level match object."),
    ("get_match_data_cache_size", "noargs", "Return the capacity of the reusable match-data cache."),
    ("set_match_data_cache_size", "varargs", "Set the capacity of the reusable match-data cache."),
    ("clear_match_data_cache", "noargs", "Release all cached PCRE2 match-data buffers."),
    ("get_match_data_cache_count", "noargs",
     "Return the number of cached match-data buffers currently stored."),
    ("get_cache_strategy", "noargs",
     "Return the active caching strategy ('thread-local' or 'global')."),
    ("set_cache_strategy", "varargs",
     "Set the caching strategy to 'thread-local' (default) or 'global'."),
    ("clear_pattern_cache", "noargs", "Release cached compiled pattern objects."),
    ("get_jit_stack_cache_size", "noargs", "Return the capacity of the reusable JIT stack cache."),
    ("set_jit_stack_cache_size", "varargs", "Set the capacity of the reusable JIT stack cache."),
    ("clear_jit_stack_cache", "noargs", "Release all cached PCRE2 JIT stacks."),
    ("get_jit_stack_cache_count", "noargs",
     "Return the number of cached JIT stacks currently stored."),
    ("get_jit_stack_limits", "noargs", "Return the configured (start, max) JIT stack sizes."),
    ("set_jit_stack_limits", "varargs", "Set the (start, max) sizes for newly created JIT stacks."),
    ("get_library_version", "noargs", "Return the PCRE2 library version string."),
    ("_set_ascii_twin", "o",
     "Allow (True) or forbid (False) ASCII twins of UTF patterns; returns the previous setting."),
    ("_ascii_twin_state", "o", "Return (eligible, compiled) for a Pattern's ASCII twin."),
    ("_jit_anchor_fixup_needed", "noargs",
     "Return 1 if the JIT anchoring workaround is active for this PCRE2 build."),
    ("_jit_start_optimize_broken", "noargs",
     "Return 1 if JIT patterns are compiled with start optimizations disabled to work around a "
     "broken PCRE2 JIT."),
    ("get_allocator", "noargs",
     "Return the name of the active heap allocator (tcmalloc/jemalloc/malloc)."),
    ("_cpu_ascii_vector_mode", "noargs",
     "Return the active ASCII vector width (0=scalar,1=SSE2,2=AVX2,3=AVX512)."),
    ("_debug_thread_cache_count", "noargs",
     "Return the number of live thread cache states (requires QUAZEL_DEBUG=1)."),
    ("translate_unicode_escapes", "o",
     "Translate literal \\uXXXX/\\UXXXXXXXX escapes to PCRE2-compatible \\x{...} sequences."),
    ("escape", "fastcall+keywords", "Escape special characters using re.escape semantics."),
]


def run_json(run_python, body, env=None, args=()):
    """Runs body in a fresh interpreter with this build importable; body fills `report`."""
    code = (f"import json, sys\nsys.path.insert(0, {EXTENSION_DIR!r})\nreport = {{}}\n"
            + body + "\nprint(json.dumps(report))\n")
    proc = run_python(code, env=env, args=args)
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Definition and constants

def test_module_definition():
    assert q.__name__ == "quazel_ext_c"
    assert q.__doc__ == "Low-level bindings to the PCRE2 regular expression engine."
    assert q.__version__ == "0.6.1"
    assert q.PCRE2_CODE_UNIT_WIDTH == 8 and type(q.PCRE2_CODE_UNIT_WIDTH) is int
    assert q.PCRE2_VERSION == q.get_library_version()
    assert type(q.PCRE2_VERSION) is str


def test_library_version_is_the_librarys_own():
    try:
        lib = ctypes.CDLL("libpcre2-8.so.0")
    except OSError:
        pytest.skip("libpcre2-8 not loadable through ctypes")
    buffer = ctypes.create_string_buffer(64)
    assert lib.pcre2_config_8(11, buffer) > 0  # PCRE2_CONFIG_VERSION
    assert q.get_library_version() == buffer.value.decode()


NO_VERSION_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
/* pcre2_config that knows no version string; every other query goes to the library. */
int pcre2_config_8(uint32_t what, void *where)
{
    static int (*real)(uint32_t, void *);
    if (what == 11) return -34;
    /* The library is loaded privately to the extension: open it by name. */
    if (!real) real = (int (*)(uint32_t, void *))dlsym(dlopen("libpcre2-8.so.0", RTLD_NOW),
                                                      "pcre2_config_8");
    return real(what, where);
}
"""


def test_version_falls_back_to_the_header_version(run_python, tmp_path):
    reason = preload_shim.available()
    if reason:
        pytest.skip(reason)
    library = preload_shim._build(str(tmp_path), "libnoversion", NO_VERSION_SOURCE, ["-ldl"])
    report = run_json(run_python, """
import quazel_ext_c as q
report["constant"] = q.PCRE2_VERSION
report["function"] = q.get_library_version()
report["compiles"] = q.compile("a+").pattern == "a+"
""", {"LD_PRELOAD": preload_shim.preload_value(library)})
    # "major.minor" of the headers the module was built against, nothing more
    assert re.fullmatch(r"10\.\d+", report["constant"]), report
    assert report["function"] == report["constant"] and report["compiles"]


def test_types_on_the_module():
    assert q.Pattern.__name__ == "Pattern" and q.Pattern.__module__ == "quazel"
    assert q.Match.__name__ == "Match" and q.Match.__module__ == "quazel"
    assert not hasattr(q, "_FindIter")
    iterator = q.compile("a").finditer("aa")
    assert f"{type(iterator).__module__}.{type(iterator).__qualname__}" == "quazel._FindIter"


LIMIT_FUNCTIONS = ["set_match_limits", "get_match_limits", "set_time_budget", "get_time_budget",
                   "_compile_with_limits"]


def test_function_table_order_and_docstrings():
    functions = [(name, value) for name, value in vars(q).items()
                 if type(value).__name__ == "builtin_function_or_method"]
    # the table is installed before anything else, so the module dict keeps its order; the
    # match-limit settings come after the specified entries
    assert [name for name, _ in functions] == \
        [name for name, _, _ in FUNCTION_TABLE] + LIMIT_FUNCTIONS
    for (name, value), (_, _, doc) in zip(functions, FUNCTION_TABLE):
        assert value.__name__ == name
        assert value.__doc__ == doc, name


def test_escape_signature_line():
    assert q.escape.__text_signature__ == "($module, pattern)"
    assert str(inspect.signature(q.escape)) == "(pattern)"


@pytest.mark.parametrize("name,convention,doc", FUNCTION_TABLE)
def test_calling_convention(name, convention, doc):
    # Each convention rejects some call shape in the interpreter, before the function runs.
    function = getattr(q, name)
    if convention == "noargs":
        with pytest.raises(TypeError, match=rf"^(quazel_ext_c\.)?{name}\(\) takes no arguments \(1 given\)$"):
            function(1)
    elif convention == "o":
        with pytest.raises(TypeError, match=rf"^(quazel_ext_c\.)?{name}\(\) takes exactly one argument \(0 given\)$"):
            function()
    elif convention == "varargs":
        with pytest.raises(TypeError, match=rf"^(quazel_ext_c\.)?{name}\(\) takes no keyword arguments$"):
            function(unknown_keyword=1)
    else:
        with pytest.raises(TypeError) as info:
            function(unknown_keyword=1)
        assert "takes no keyword arguments" not in str(info.value)


# ---------------------------------------------------------------------------------------------
# Settings: the truth rule, observed through the cache strategy

TRUTH_TABLE = [
    (None, False), ("", False), ("0", False), ("f", False), ("false", False), ("F", False),
    ("False", False), ("n", False), ("no", False), ("No", False), ("N", False),
    ("1", True), ("yes", True), ("true", True), ("on", True), ("off", True), (" 0", True),
    ("x", True), ("T", True), ("2", True), ("-", True),
]


@pytest.mark.parametrize("value,truth", TRUTH_TABLE)
def test_truth_rule_through_global_cache_setting(run_python, value, truth):
    env = {} if value is None else {"QUAZEL_CACHE_PATTERN_GLOBAL": value}
    report = run_json(run_python, "import quazel_ext_c as q\nreport['s'] = q.get_cache_strategy()",
                      env)
    assert report["s"] == ("global" if truth else "thread-local")


@pytest.mark.parametrize("env,expected", [
    ({"PCRE2_CACHE_PATTERN_GLOBAL": "1"}, "global"),
    ({"PCRE2_CACHE_PATTERN_GLOBAL": "0"}, "thread-local"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "", "PCRE2_CACHE_PATTERN_GLOBAL": "1"}, "thread-local"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "0", "PCRE2_CACHE_PATTERN_GLOBAL": "1"}, "thread-local"),
    ({"QUAZEL_CACHE_PATTERN_GLOBAL": "1", "PCRE2_CACHE_PATTERN_GLOBAL": "0"}, "global"),
])
def test_quazel_name_first_then_pcre2_name(run_python, env, expected):
    report = run_json(run_python, "import quazel_ext_c as q\nreport['s'] = q.get_cache_strategy()",
                      env)
    assert report["s"] == expected


@pytest.mark.parametrize("flag", ["-E", "-I"])
def test_settings_ignored_with_the_environment(run_python, flag):
    env = {"QUAZEL_CACHE_PATTERN_GLOBAL": "1", "PCRE2_CACHE_PATTERN_GLOBAL": "1"}
    report = run_json(run_python, "import quazel_ext_c as q\nreport['s'] = q.get_cache_strategy()",
                      env, args=(flag,))
    assert report["s"] == "thread-local"


SHARING = """
import threading
import quazel_ext_c as q
main = q.compile("shared(x)")
seen = []
thread = threading.Thread(target=lambda: seen.append(q.compile("shared(x)")))
thread.start(); thread.join()
report["same"] = seen[0] is main
report["s"] = q.get_cache_strategy()
"""


@pytest.mark.parametrize("value,same", [(None, False), ("1", True), ("0", False)])
def test_global_setting_shares_patterns_across_threads(run_python, value, same):
    env = {} if value is None else {"QUAZEL_CACHE_PATTERN_GLOBAL": value}
    report = run_json(run_python, SHARING, env)
    assert report["same"] is same


# ---------------------------------------------------------------------------------------------
# Settings observed through the calls the module makes (an LD_PRELOAD library counts them)

@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    reason = preload_shim.available()
    if reason:
        pytest.skip(reason)
    path = preload_shim.build_all(str(tmp_path_factory.mktemp("shim")))["shim"]
    return preload_shim.preload_value(path)


COUNTER = """
import ctypes
_shim = ctypes.CDLL(None)
_shim.shim_count.restype = ctypes.c_long
_shim.shim_count.argtypes = [ctypes.c_char_p]
def count(name):
    return _shim.shim_count(name.encode())
def acquires():
    return count("PyThread_acquire_lock") + count("PyThread_acquire_lock_timed")
"""

JIT_LOCK = COUNTER + """
import quazel_ext_c as q
report["locks"] = count("PyThread_allocate_lock")
before = acquires()
patterns = [q.compile("jitlock%dz" % i) for i in range(20)]
for i, p in enumerate(patterns):
    assert p.search("..jitlock%dz" % i).span() == (2, 10 + len(str(i)))
report["acquires"] = acquires() - before
report["jit"] = all(p.jit for p in patterns)
del sys.modules["quazel_ext_c"]
import quazel_ext_c as q2
assert q2 is not q
report["locks_after_reimport"] = count("PyThread_allocate_lock")
"""


@pytest.mark.parametrize("env,locked", [
    ({}, False),
    ({"QUAZEL_FORCE_JIT_LOCK": "1"}, True),
    ({"QUAZEL_FORCE_JIT_LOCK": "off"}, True),
    ({"QUAZEL_FORCE_JIT_LOCK": "0"}, False),
    ({"QUAZEL_FORCE_JIT_LOCK": "No"}, False),
    ({"PCRE2_FORCE_JIT_LOCK": "yes"}, True),
    ({"QUAZEL_FORCE_JIT_LOCK": "", "PCRE2_FORCE_JIT_LOCK": "1"}, False),
    ({"QUAZEL_FORCE_JIT_LOCK": "true", "PCRE2_FORCE_JIT_LOCK": "0"}, True),
])
def test_force_jit_lock(run_python, shim, env, locked):
    if not preload_shim.interposes_python_api():
        pytest.skip("libpython is linked statically; its lock calls cannot be counted")
    report = run_json(run_python, JIT_LOCK, dict(env, LD_PRELOAD=shim))
    if not report["jit"]:
        pytest.skip("no JIT in this PCRE2 build")
    if locked:
        # every JIT compilation and every JIT match goes through the lock
        assert report["acquires"] >= 40
        assert report["locks"] >= 1
    else:
        assert report["acquires"] == 0
    # the lock is made once, at the first import only
    assert report["locks_after_reimport"] == report["locks"]


def test_force_jit_lock_creates_exactly_one_lock(run_python, shim):
    if not preload_shim.interposes_python_api():
        pytest.skip("libpython is linked statically; its lock calls cannot be counted")
    plain = run_json(run_python, JIT_LOCK, {"LD_PRELOAD": shim})
    forced = run_json(run_python, JIT_LOCK, {"LD_PRELOAD": shim, "QUAZEL_FORCE_JIT_LOCK": "1"})
    assert forced["locks"] == plain["locks"] + 1


CONTEXTS = COUNTER + """
import quazel_ext_c as q
before = count("pcre2_match_context_create_8")
patterns = [q.compile("ctx%dq" % i) for i in range(40)]
for i, p in enumerate(patterns):
    assert p.search("-ctx%dq" % i) is not None
report["creates"] = count("pcre2_match_context_create_8") - before
report["jit"] = all(p.jit for p in patterns)
"""


@pytest.mark.parametrize("env,disabled", [
    ({}, False),
    ({"QUAZEL_DISABLE_CONTEXT_CACHE": "1"}, True),
    ({"QUAZEL_DISABLE_CONTEXT_CACHE": "off"}, True),
    ({"QUAZEL_DISABLE_CONTEXT_CACHE": "false"}, False),
    ({"PCRE2_DISABLE_CONTEXT_CACHE": "yes"}, True),
    ({"QUAZEL_DISABLE_CONTEXT_CACHE": "", "PCRE2_DISABLE_CONTEXT_CACHE": "1"}, False),
])
def test_disable_context_cache(run_python, shim, env, disabled):
    report = run_json(run_python, CONTEXTS, dict(env, LD_PRELOAD=shim))
    if not report["jit"]:
        pytest.skip("no JIT in this PCRE2 build: matches need no context")
    if disabled:
        assert report["creates"] >= 40   # one per match of a fresh Pattern
    else:
        assert report["creates"] <= 4    # reused from the thread's cache


# ---------------------------------------------------------------------------------------------
# Later executions

REIMPORT = """
import quazel_ext_c as first
old = dict(vars(first))
del sys.modules["quazel_ext_c"]
import quazel_ext_c as second
report["different"] = second is not first
report["missing"] = sorted(name for name in old if name not in vars(second))
report["added"] = sorted(name for name in vars(second) if name not in old)
report["same_types"] = second.Pattern is first.Pattern and second.Match is first.Match
report["same_base"] = second.QuazelError is first.QuazelError
report["version"] = [second.PCRE2_VERSION, second.__version__, second.PCRE2_CODE_UNIT_WIDTH]
try:
    second.compile("(")
except first.QuazelErrorMissingClosingParenthesis as exc:
    report["raised"] = [type(exc).__name__, isinstance(exc, second.QuazelError), exc.code]
report["search"] = second.compile("b").search("abc").span()
"""


def test_reimport_after_removal_from_sys_modules(run_python):
    report = run_json(run_python, REIMPORT)
    assert report["different"]
    # exactly the per-code classes and the error-code constants are not added again
    missing = set(report["missing"])
    assert len(missing) == 195 + 195
    assert all(name.startswith(("QuazelError", "PCRE2_ERROR_")) and name != "QuazelError"
               for name in missing)
    assert report["added"] == []
    assert report["same_types"] and report["same_base"]
    assert report["version"] == [q.PCRE2_VERSION, "0.6.1", 8]
    assert report["raised"] == ["QuazelErrorMissingClosingParenthesis", True, 114]
    assert report["search"] == [1, 2]


def test_reimport_keeps_option_constants_and_functions(run_python):
    body = """
import quazel_ext_c as first
del sys.modules["quazel_ext_c"]
import quazel_ext_c as second
report["names"] = [name for name in vars(second) if not name.startswith("__")]
"""
    names = run_json(run_python, body)["names"]
    expected = [name for name, _, _ in FUNCTION_TABLE] + LIMIT_FUNCTIONS + [
        "Pattern", "Match", "QuazelError",
        "_PatternBase",  # the native base of the package's Pattern
        "PCRE2_ANCHORED", "PCRE2_CASELESS", "PCRE2_DOTALL", "PCRE2_EXTENDED", "PCRE2_LITERAL",
        "PCRE2_MULTILINE", "PCRE2_NO_AUTO_CAPTURE", "PCRE2_UNGREEDY", "PCRE2_UTF", "PCRE2_UCP",
        "PCRE2_NOTBOL", "PCRE2_NOTEOL", "PCRE2_NOTEMPTY", "PCRE2_NOTEMPTY_ATSTART",
        "PCRE2_PARTIAL_HARD", "PCRE2_PARTIAL_SOFT", "PCRE2_VERSION", "PCRE2_CODE_UNIT_WIDTH",
    ]
    assert sorted(names) == sorted(expected)


@pytest.mark.parametrize("first,second", [(None, "1"), ("1", "0")])
def test_cache_mode_of_the_first_import_stays(run_python, first, second):
    body = f"""
import os, threading
import quazel_ext_c as q
report["before"] = q.get_cache_strategy()
os.environ["QUAZEL_CACHE_PATTERN_GLOBAL"] = {second!r}
del sys.modules["quazel_ext_c"]
import quazel_ext_c as q
report["after"] = q.get_cache_strategy()
main = q.compile("mode(x)")
seen = []
thread = threading.Thread(target=lambda: seen.append(q.compile("mode(x)")))
thread.start(); thread.join()
report["same"] = seen[0] is main
"""
    env = {} if first is None else {"QUAZEL_CACHE_PATTERN_GLOBAL": first}
    report = run_json(run_python, body, env)
    expected = "global" if first == "1" else "thread-local"
    assert report["before"] == report["after"] == expected
    assert report["same"] is (expected == "global")


def test_reload_runs_again_on_the_same_object(run_python):
    body = """
import importlib
import quazel_ext_c as q
reloaded = importlib.reload(q)
report["same"] = reloaded is q
report["has_classes"] = hasattr(q, "QuazelErrorNomatch") and hasattr(q, "PCRE2_ERROR_NOMATCH")
report["span"] = q.compile("c").search("abc").span()
"""
    report = run_json(run_python, body)
    assert report == {"same": True, "has_classes": True, "span": [2, 3]}


# ---------------------------------------------------------------------------------------------
# A second interpreter

SUBINTERPRETER = """
import _interpreters
code = "import sys; sys.path.insert(0, %r); import quazel_ext_c" % {extension_dir!r}
def attempt(config):
    interp = _interpreters.create(_interpreters.new_config(config))
    try:
        info = _interpreters.exec(interp, code)
    finally:
        _interpreters.destroy(interp)
    return None if info is None else [info.type.__name__, info.msg]
{steps}
"""


def run_subinterpreters(run_python, steps):
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.skip("this interpreter has no _interpreters module")
    body = SUBINTERPRETER.format(extension_dir=EXTENSION_DIR, steps=steps)
    return run_json(run_python, body)


def test_isolated_subinterpreter_is_refused_by_the_interpreter(run_python):
    report = run_subinterpreters(run_python, """
import quazel_ext_c
report["isolated"] = attempt("isolated")
report["main_still_works"] = quazel_ext_c.compile("b").search("abc").span()
""")
    assert report["isolated"] == [
        "ImportError", "module quazel_ext_c does not support loading in subinterpreters"]
    assert report["main_still_works"] == [1, 2]


def test_legacy_subinterpreter_is_refused_by_the_module(run_python):
    # A legacy sub-interpreter lets the module's execution slot run; the slot refuses it.
    report = run_subinterpreters(run_python, """
import quazel_ext_c
report["legacy"] = attempt("legacy")
report["again"] = attempt("legacy")
""")
    expected = ["ImportError", "quazel_ext_c does not support loading in multiple interpreters"]
    assert report["legacy"] == expected
    assert report["again"] == expected


def test_first_interpreter_to_import_keeps_the_module(run_python):
    report = run_subinterpreters(run_python, """
report["sub"] = attempt("legacy")
try:
    import quazel_ext_c
except ImportError as exc:
    report["main"] = ["ImportError", str(exc)]
else:
    report["main"] = None
""")
    assert report["sub"] is None
    assert report["main"] == [
        "ImportError", "quazel_ext_c does not support loading in multiple interpreters"]


def test_testcapi_subinterpreter(run_python):
    body = f"""
try:
    import _testcapi
except ImportError:
    _testcapi = None
if _testcapi is not None and hasattr(_testcapi, "run_in_subinterp"):
    import os, tempfile, quazel_ext_c
    path = tempfile.mktemp()
    code = (
        "import sys\\n"
        "sys.path.insert(0, %r)\\n"
        "try:\\n"
        "    import quazel_ext_c\\n"
        "    result = 'imported'\\n"
        "except ImportError as exc:\\n"
        "    result = str(exc)\\n"
        "with open(%r, 'w') as handle:\\n"
        "    handle.write(result)\\n"
    ) % ({EXTENSION_DIR!r}, path)
    report["rc"] = _testcapi.run_in_subinterp(code)
    with open(path) as handle:
        report["result"] = handle.read()
    os.unlink(path)
"""
    report = run_json(run_python, body)
    if not report:
        pytest.skip("_testcapi.run_in_subinterp is not available")
    assert report["result"] == "quazel_ext_c does not support loading in multiple interpreters"
