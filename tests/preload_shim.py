"""A small LD_PRELOAD library for subprocess tests, built on demand with the C compiler.

It lets a test see, from outside, what the extension asks of the system:

- ``dlopen``: every requested name is appended to the file named by ``SHIM_LOG``; names listed
  in ``SHIM_DENY`` (colon-separated) fail to open, as on a system without them; ``SHIM_REDIRECT``
  (``name=path`` pairs, colon-separated) opens another file instead.
- ``PyThread_allocate_lock`` / ``PyThread_acquire_lock`` / ``PyThread_acquire_lock_timed`` and
  ``pcre2_match_context_create_8`` / ``pcre2_match_context_free_8``: calls made from
  quazel_ext_c are counted; ``shim_count(name)`` returns a count (read it with
  ``ctypes.CDLL(None).shim_count``).

Plus two stand-in allocator libraries: one that exports ``tc_malloc``/``tc_free`` and one that
exports ``malloc``/``free`` (as jemalloc does), both counting through ``fake_counts``; and one
library with no symbols at all.
"""
import os
import shutil
import subprocess
import sys
import sysconfig

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long counts[8];
static const char *const names[8] = {
    "PyThread_allocate_lock", "PyThread_acquire_lock", "PyThread_acquire_lock_timed",
    "pcre2_match_context_create_8", "pcre2_match_context_free_8", 0, 0, 0,
};

long shim_count(const char *name) {
    for (int i = 0; names[i]; i++) {
        if (strcmp(names[i], name) == 0) return __atomic_load_n(&counts[i], __ATOMIC_SEQ_CST);
    }
    return -1;
}

static void count_if_from_extension(int index, void *caller) {
    Dl_info info;
    if (dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "quazel_ext_c")) {
        __atomic_fetch_add(&counts[index], 1, __ATOMIC_SEQ_CST);
    }
}

/* Whether `name` is one of the colon-separated entries of `list`; with `value`, the entry is
   "name=value" and the value is copied out. */
static int list_lookup(const char *list, const char *name, char *value, size_t size) {
    size_t name_length = strlen(name);
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ':');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (value) {
            if (length > name_length && strncmp(p, name, name_length) == 0 && p[name_length] == '=') {
                size_t n = length - name_length - 1;
                if (n >= size) n = size - 1;
                memcpy(value, p + name_length + 1, n);
                value[n] = 0;
                return 1;
            }
        } else if (length == name_length && strncmp(p, name, length) == 0) {
            return 1;
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

void *dlopen(const char *name, int flags) {
    static void *(*real_dlopen)(const char *, int);
    if (!real_dlopen) real_dlopen = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
    if (name) {
        const char *log = getenv("SHIM_LOG");
        if (log) {
            FILE *f = fopen(log, "a");
            if (f) { fprintf(f, "%s\n", name); fclose(f); }
        }
        const char *deny = getenv("SHIM_DENY");
        if (deny && list_lookup(deny, name, 0, 0)) return 0;
        const char *redirect = getenv("SHIM_REDIRECT");
        char target[4096];
        if (redirect && list_lookup(redirect, name, target, sizeof target)) {
            return real_dlopen(target, flags);
        }
    }
    return real_dlopen(name, flags);
}

static void *next_symbol(const char *symbol) {
    return dlsym(RTLD_NEXT, symbol);
}

static void *pcre2_symbol(const char *symbol) {
    /* libpcre2 is loaded with the extension, outside the scope RTLD_NEXT searches. */
    void *handle = dlopen("libpcre2-8.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) handle = dlopen("libpcre2-8.so.0", RTLD_LAZY);
    return handle ? dlsym(handle, symbol) : 0;
}

typedef void *lock_type;

lock_type PyThread_allocate_lock(void) {
    static lock_type (*real)(void);
    if (!real) real = (lock_type (*)(void))next_symbol("PyThread_allocate_lock");
    count_if_from_extension(0, __builtin_return_address(0));
    return real();
}

int PyThread_acquire_lock(lock_type lock, int wait) {
    static int (*real)(lock_type, int);
    if (!real) real = (int (*)(lock_type, int))next_symbol("PyThread_acquire_lock");
    count_if_from_extension(1, __builtin_return_address(0));
    return real(lock, wait);
}

int PyThread_acquire_lock_timed(lock_type lock, long long timeout, int intr) {
    static int (*real)(lock_type, long long, int);
    if (!real) real = (int (*)(lock_type, long long, int))next_symbol("PyThread_acquire_lock_timed");
    count_if_from_extension(2, __builtin_return_address(0));
    return real(lock, timeout, intr);
}

void *pcre2_match_context_create_8(void *general) {
    static void *(*real)(void *);
    if (!real) real = (void *(*)(void *))pcre2_symbol("pcre2_match_context_create_8");
    count_if_from_extension(3, __builtin_return_address(0));
    return real(general);
}

void pcre2_match_context_free_8(void *context) {
    static void (*real)(void *);
    if (!real) real = (void (*)(void *))pcre2_symbol("pcre2_match_context_free_8");
    count_if_from_extension(4, __builtin_return_address(0));
    real(context);
}
"""

FAKE_TCMALLOC_SOURCE = r"""
#include <stdlib.h>
static long allocs, frees, live;
void *tc_malloc(size_t n) { void *p = malloc(n); if (p) { allocs++; live++; } return p; }
void tc_free(void *p) { if (p) { frees++; live--; } free(p); }
void fake_counts(long *out) { out[0] = allocs; out[1] = frees; out[2] = live; }
"""

FAKE_JEMALLOC_SOURCE = r"""
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void __libc_free(void *);
static long allocs, frees, live;
void *malloc(size_t n) { void *p = __libc_malloc(n); if (p) { allocs++; live++; } return p; }
void free(void *p) { if (p) { frees++; live--; } __libc_free(p); }
void fake_counts(long *out) { out[0] = allocs; out[1] = frees; out[2] = live; }
"""

EMPTY_SOURCE = "int shim_placeholder_symbol = 1;\n"


def compiler():
    return os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")


def available():
    """Why the shim cannot be used here, or None."""
    if not sys.platform.startswith("linux"):
        return "LD_PRELOAD interposition is tested on Linux only"
    if compiler() is None:
        return "no C compiler"
    return None


def interposes_python_api():
    """PyThread_* can be interposed only when they come from a shared libpython."""
    return bool(sysconfig.get_config_var("Py_ENABLE_SHARED"))


def _build(directory, name, source, extra=()):
    source_path = os.path.join(directory, name + ".c")
    output = os.path.join(directory, name + ".so")
    with open(source_path, "w") as handle:
        handle.write(source)
    subprocess.run([compiler(), "-shared", "-fPIC", "-O1", "-o", output, source_path, *extra],
                   check=True, capture_output=True)
    return output


def preload_value(path):
    """LD_PRELOAD for a subprocess: what this process preloads (a sanitizer runtime must stay
    first), then the shim."""
    existing = os.environ.get("LD_PRELOAD", "").strip()
    return f"{existing}:{path}" if existing else path


def build_all(directory):
    """Builds every library into directory; returns a dict of their paths."""
    return {
        "shim": _build(directory, "libquazelshim", SHIM_SOURCE, ["-ldl"]),
        "fake_tcmalloc": _build(directory, "libfaketcmalloc", FAKE_TCMALLOC_SOURCE),
        "fake_jemalloc": _build(directory, "libfakejemalloc", FAKE_JEMALLOC_SOURCE),
        "empty": _build(directory, "libempty", EMPTY_SOURCE, ["-nostdlib"]),
    }
