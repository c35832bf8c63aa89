"""JIT control: the jit attribute and its tolerance rules, the capability probes, the
serialising lock, and the start-optimisation workaround.

Library failures that a healthy PCRE2 never produces (JIT unsupported, no executable memory,
a faulty start optimisation) are simulated in subprocesses by a small preloaded shim that
overrides pcre2_jit_compile_8 and pcre2_jit_match_8 and records pcre2_compile_8's options.
"""
import os
import shutil
import subprocess
import threading

import pytest

import quazel_ext_c as q
import pcre2_ref

NO_START_OPTIMIZE = 0x10000

requires_jit = pytest.mark.skipif(not pcre2_ref.jit_available(), reason="PCRE2 without JIT")

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

uint32_t shim_last_compile_options = 0;

/* The real library is loaded later, privately to the extension: look it up by name. */
static void *real_symbol(const char *name)
{
    static void *library;
    if (!library) library = dlopen("libpcre2-8.so.0", RTLD_NOW);
    return library ? dlsym(library, name) : NULL;
}

typedef void *(*compile_fn)(const unsigned char *, size_t, uint32_t, int *, size_t *, void *);
typedef int (*jit_compile_fn)(void *, uint32_t);
typedef int (*jit_match_fn)(const void *, const unsigned char *, size_t, size_t, uint32_t,
                            void *, void *);

void *pcre2_compile_8(const unsigned char *p, size_t n, uint32_t o, int *ec, size_t *eo,
                      void *ctx)
{
    static compile_fn real;
    if (!real) real = (compile_fn)real_symbol("pcre2_compile_8");
    shim_last_compile_options = o;
    return real(p, n, o, ec, eo, ctx);
}

int pcre2_jit_compile_8(void *code, uint32_t options)
{
    static jit_compile_fn real;
    const char *rc = getenv("SHIM_JIT_COMPILE_RC");
    if (rc) return atoi(rc);
    if (!real) real = (jit_compile_fn)real_symbol("pcre2_jit_compile_8");
    return real(code, options);
}

/* SHIM_JIT_START_FAULT: the JIT finds nothing in the start-optimisation probe's subject. */
int pcre2_jit_match_8(const void *code, const unsigned char *s, size_t n, size_t off,
                      uint32_t o, void *md, void *mc)
{
    static jit_match_fn real;
    if (getenv("SHIM_JIT_START_FAULT") && n == 4 && memcmp(s, " ab ", 4) == 0) return -1;
    if (!real) real = (jit_match_fn)real_symbol("pcre2_jit_match_8");
    return real(code, s, n, off, o, md, mc);
}
"""


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the PCRE2 shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "pcre2_shim.c"
    source.write_text(SHIM_SOURCE)
    library = directory / "libpcre2_shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source),
                    "-ldl"], check=True)
    return str(library)


@pytest.fixture
def run_shimmed(run_python, shim):
    def run(code, **env):
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
        full_env = {"LD_PRELOAD": preload, "SHIM_PATH": shim}
        full_env.update(env)
        return run_python(code, env=full_env).stdout.split()
    return run


@pytest.fixture
def restore_jit_default():
    saved = q.configure()
    yield
    q.configure(jit=saved)


# ---------------------------------------------------------------------------------------------
# The jit attribute on this library


@requires_jit
def test_patterns_are_jit_compiled_by_default():
    assert q.configure() is True
    assert q.compile("a+b").jit is True
    assert q.compile(b"a+b", jit=True).jit is True


def test_jit_false_leaves_the_interpreter(restore_jit_default):
    assert q.compile("a+b", jit=False).jit is False
    q.configure(jit=False)
    assert q.compile("a+c").jit is False


@requires_jit
def test_no_jit_verb_is_reported_as_not_jit_compiled():
    # (*NO_JIT) makes pcre2_jit_compile succeed without generating code
    assert q.compile("(*NO_JIT)abc").jit is False
    assert q.compile("(*NO_JIT)abc", jit=True).jit is False


# ---------------------------------------------------------------------------------------------
# Probes


def reference_anchor_fixup_needed():
    if not pcre2_ref.jit_available():
        return 0
    span = pcre2_ref.span_of(rb"\d+", b"X2025-10-08", pcre2_ref.PCRE2_ANCHORED, jit=True)
    if isinstance(span, tuple) and span[0] != 0:
        return 1
    span = pcre2_ref.span_of(b"a|ab", b"ab",
                             pcre2_ref.PCRE2_ANCHORED | pcre2_ref.PCRE2_ENDANCHORED, jit=True)
    return 1 if isinstance(span, tuple) and span != (0, 2) else 0


def reference_start_optimize_broken():
    if not pcre2_ref.jit_available():
        return 0
    jit = pcre2_ref.span_of(b"0?a[b ]{0,2}", b" ab ", jit=True)
    if jit == "jit-failed":
        return 0
    interpreted = pcre2_ref.span_of(b"0?a[b ]{0,2}", b" ab ")
    if jit is None:
        return 1 if interpreted is not None else 0
    return 1 if interpreted is not None and interpreted != jit else 0


def test_probes_report_what_the_library_does():
    assert q._jit_anchor_fixup_needed() == reference_anchor_fixup_needed()
    assert q._jit_start_optimize_broken() == reference_start_optimize_broken()


def test_probe_answers_are_stable():
    answers = {(q._jit_anchor_fixup_needed(), q._jit_start_optimize_broken()) for _ in range(5)}
    assert len(answers) == 1


# ---------------------------------------------------------------------------------------------
# JIT compile failures (simulated)

JIT_OUTCOMES = """
    import quazel_ext_c as q
    def outcome(**kw):
        try:
            p = q.compile("a+b", **kw)
        except q.QuazelError as e:
            return f"{type(e).__name__}:{e.code}:{e.offset}:{e.args[0]}"
        return f"jit={p.jit}"
    print(outcome(), outcome(jit=None), outcome(jit=True), outcome(jit=False))
"""


@pytest.mark.parametrize("rc, implicit, explicit", [
    # a build without JIT answers -45: tolerated either way
    (-45, "jit=False", "jit=False"),
    # unsupported pattern or no executable memory: only an explicit request fails
    (-68, "jit=False", "QuazelErrorJitUnsupported:-68:0:jit_compile"),
    (-48, "jit=False", "QuazelErrorNomemory:-48:0:jit_compile"),
    # anything else fails every JIT request
    (-46, "QuazelErrorJitStacklimit:-46:0:jit_compile",
     "QuazelErrorJitStacklimit:-46:0:jit_compile"),
])
def test_jit_compile_failure_rules(run_shimmed, rc, implicit, explicit):
    out = run_shimmed(JIT_OUTCOMES, SHIM_JIT_COMPILE_RC=str(rc))
    assert out == [implicit, implicit, explicit, "jit=False"]


def test_jit_compile_failure_message_and_no_leak(run_shimmed):
    code = """
        import sys, quazel_ext_c as q
        from pcre2_ref import error_message
        source = bytes(b"a+b")
        base = sys.getrefcount(source)
        for _ in range(50):
            try:
                q.compile(source, jit=True)
            except q.QuazelErrorJitUnsupported as e:
                err = e
        assert err.args == ("jit_compile", error_message(-68)), err.args
        assert sys.getrefcount(source) == base
        print("ok")
    """
    tests_dir = os.path.dirname(__file__)
    out = run_shimmed(code, SHIM_JIT_COMPILE_RC="-68",
                      PYTHONPATH=os.pathsep.join([tests_dir, os.environ.get("PYTHONPATH", "")]))
    assert out == ["ok"]


def test_probes_answer_zero_without_jit(run_shimmed):
    code = """
        import quazel_ext_c as q
        print(q._jit_anchor_fixup_needed(), q._jit_start_optimize_broken())
    """
    assert run_shimmed(code, SHIM_JIT_COMPILE_RC="-45") == ["0", "0"]


# ---------------------------------------------------------------------------------------------
# Start-optimisation workaround (simulated fault)

ENGINE_OPTIONS = """
    import ctypes, os, quazel_ext_c as q
    recorded = ctypes.c_uint32.in_dll(ctypes.CDLL(os.environ["SHIM_PATH"]), "shim_last_compile_options")
    def engine(pattern, flags=0, **kw):
        p = q.compile(pattern, flags, **kw)
        # whether PCRE2 got NO_START_OPTIMIZE / whether the flags show it / whether JIT runs it
        return f"{int(bool(recorded.value & 0x10000))}/{int(bool(p.flags & 0x10000))}/{int(p.jit)}"
    q.clear_pattern_cache()
    print(q._jit_start_optimize_broken(), engine("x+y"), engine("x?y{2}"), engine("x|y{2}"),
          engine("[xy]?z{0,2}", jit=True), engine("x?y{2}", jit=False),
          engine("x?y{2}", 0x10000, jit=True))
"""


@requires_jit
def test_start_optimize_workaround(run_shimmed):
    # fault detected: patterns the faulty prefix scan can meet (a brace repeat with another path
    # pending) run on the interpreter with its start optimisations; all others keep the JIT
    # with them; with NO_START_OPTIMIZE asked for, the JIT is safe
    assert run_shimmed(ENGINE_OPTIONS, SHIM_JIT_START_FAULT="1") == [
        "1", "0/0/1", "0/0/0", "0/0/0", "0/0/0", "0/0/0", "1/1/1"]


@requires_jit
def test_no_workaround_on_a_sound_jit(run_shimmed):
    if q._jit_start_optimize_broken():
        pytest.skip("this PCRE2 has the start-optimisation fault")
    assert run_shimmed(ENGINE_OPTIONS) == [
        "0", "0/0/1", "0/0/1", "0/0/1", "0/0/1", "0/0/0", "1/1/1"]


# ---------------------------------------------------------------------------------------------
# The serialising lock


@pytest.mark.parametrize("value", ["1", "off"])
def test_forced_jit_lock_serialises_without_deadlock(run_python, value):
    code = """
        import sys, threading, quazel_ext_c as q
        errors = []
        def work(n):
            try:
                for i in range(200):
                    p = q.compile(f"(a|b)+{n}-{i % 17}", jit=True)
                    assert p.jit is True
                    q.configure(jit=True)
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        del sys.modules["quazel_ext_c"]
        import quazel_ext_c as q2
        assert q2.compile("again", jit=True).jit is True
        print(len(errors), q2._jit_anchor_fixup_needed() in (0, 1))
    """
    if not pcre2_ref.jit_available():
        pytest.skip("PCRE2 without JIT")
    out = run_python(code, env={"QUAZEL_FORCE_JIT_LOCK": value}).stdout.split()
    assert out == ["0", "True"]


def test_configure_from_many_threads(restore_jit_default):
    def flip():
        for i in range(500):
            q.configure(jit=bool(i % 2))
    threads = [threading.Thread(target=flip) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert q.configure(jit=True) is True
