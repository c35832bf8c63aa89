"""The engines the benchmark report compares, each behind the same small interface.

quazel (the package), native (quazel_ext_c), re, regex and re2 (google-re2) are Python modules;
"C" is PCRE2's JIT called straight from C (bench/pcre2_limit.c), built here with the system
compiler against pkg-config's libpcre2-8 and loaded through ctypes. An engine that cannot be
loaded is reported as missing with the reason.
"""
import ctypes
import hashlib
import importlib
import os
import shutil
import subprocess
import tempfile

import quazel
import quazel_ext_c as qx

HERE = os.path.dirname(os.path.abspath(__file__))
UTF = qx.PCRE2_UTF | qx.PCRE2_UCP
ORDER = ["quazel", "native", "re", "regex", "re2", "C"]
LABELS = {"quazel": "quazel", "native": "quazel_ext_c", "re": "re", "regex": "regex",
          "re2": "google-re2", "C": "PCRE2-JIT from C"}
ENV_LIMIT = "QUAZEL_BENCH_LIMIT_SO"


def build_limit(build_dir=None):
    """Builds bench/pcre2_limit.c into a shared library; returns (path, None) or (None, why)."""
    source = os.path.join(HERE, "pcre2_limit.c")
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None, "no C compiler"
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libpcre2-8"], check=True,
                               capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return None, "pkg-config finds no libpcre2-8"
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read() + " ".join([cc] + flags).encode()).hexdigest()[:16]
    build_dir = build_dir or os.path.join(tempfile.gettempdir(), "quazel-bench")
    os.makedirs(build_dir, exist_ok=True)
    target = os.path.join(build_dir, f"pcre2_limit-{digest}.so")
    if not os.path.exists(target):
        partial = f"{target}.{os.getpid()}.tmp"
        done = subprocess.run([cc, "-O2", "-shared", "-fPIC", source, "-o", partial] + flags,
                              capture_output=True, text=True)
        if done.returncode != 0:
            return None, f"{cc} failed: {done.stderr.strip().splitlines()[-1:]}"
        os.replace(partial, target)
    return target, None


class Limit:
    """ctypes view of the C harness."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.limit_compile.restype = ctypes.c_void_p
        lib.limit_compile.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32]
        lib.limit_free.argtypes = [ctypes.c_void_p]
        lib.limit_free.restype = None
        for name in ("limit_compile_many", "limit_keep_many"):
            getattr(lib, name).restype = ctypes.c_long
            getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_uint32]
        lib.limit_count.restype = ctypes.c_long
        lib.limit_count.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.limit_match_loop.restype = ctypes.c_long
        lib.limit_match_loop.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                         ctypes.c_uint32, ctypes.c_long]
        lib.limit_substitute.restype = ctypes.c_longlong
        lib.limit_substitute.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                         ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                         ctypes.c_size_t]
        self.lib = lib
        self.ANCHORED = qx.PCRE2_ANCHORED
        self.ENDANCHORED = getattr(qx, "PCRE2_ENDANCHORED", 0x20000000)

    def compile(self, pattern, is_str, options=0):
        """A handle for the pattern (str patterns as UTF-8 with UTF and UCP, as quazel does).
        The JIT honours anchoring only at compile time: match and fullmatch pass it here."""
        data = pattern.encode() if isinstance(pattern, str) else pattern
        handle = self.lib.limit_compile(data, len(data), options | (UTF if is_str else 0))
        if not handle:
            raise ValueError(f"PCRE2 rejects {pattern!r}")
        return LimitPattern(self, handle)

    def compile_many(self, patterns, keep=False):
        data = b"\0".join(p.encode() for p in patterns) + b"\0"
        fn = self.lib.limit_keep_many if keep else self.lib.limit_compile_many
        return fn(data, len(patterns), UTF)


class LimitPattern:
    def __init__(self, limit, handle):
        self.limit, self.handle = limit, handle

    def __del__(self):
        self.limit.lib.limit_free(self.handle)

    def count(self, data):
        return self.limit.lib.limit_count(self.handle, data, len(data))

    def match_loop(self, data, options, loops):
        return self.limit.lib.limit_match_loop(self.handle, data, len(data), options, loops)

    def substitute(self, data, replacement):
        size = len(data) + 64
        while True:
            out = ctypes.create_string_buffer(size)
            n = self.limit.lib.limit_substitute(self.handle, data, len(data), replacement,
                                                len(replacement), out, size)
            if n >= 0:
                return out.raw[:n]
            if n < -(1 << 39):
                raise ValueError(f"pcre2_substitute failed: {n + (1 << 40)}")
            size = -n + 1


def load(limit_path=None):
    """Returns ({name: module or Limit}, {name: why missing}) in report order."""
    found, missing = {"quazel": quazel, "native": qx, "re": importlib.import_module("re")}, {}
    for name in ("regex", "re2"):
        try:
            found[name] = importlib.import_module(name)
        except ImportError as exc:
            missing[name] = f"not installed ({exc.name}; pip install '.[bench]')"
    path = limit_path or os.environ.get(ENV_LIMIT)
    why = None
    if path is None:
        path, why = build_limit()
    if path is not None:
        try:
            found["C"] = Limit(path)
        except OSError as exc:
            why = str(exc)
    if "C" not in found:
        missing["C"] = why
    return {n: found[n] for n in ORDER if n in found}, missing


def compile_with(name, engine, pattern):
    """The engine's compiled pattern for a pattern in the common subset of re and PCRE2."""
    if name == "native":
        return engine.compile(pattern, UTF if isinstance(pattern, str) else 0)
    if name == "C":
        return engine.compile(pattern, isinstance(pattern, str))
    return engine.compile(pattern)


def versions(engines):
    import platform
    out = {"Python": platform.python_version(), "quazel": qx.__version__,
           "PCRE2": qx.get_library_version()}
    for name in ("regex", "re2"):
        if name in engines:
            from importlib import metadata
            dist = {"regex": "regex", "re2": "google-re2"}[name]
            try:
                out[dist] = metadata.version(dist)
            except metadata.PackageNotFoundError:
                out[dist] = "?"
    return out
