"""Direct ctypes access to the PCRE2 library the extension links, used as a reference.

Only what the tests need: error messages, the JIT configuration and raw compile/match calls
for checking the capability probes against the library itself.
"""
import ctypes
import ctypes.util

_name = ctypes.util.find_library("pcre2-8") or "libpcre2-8.so.0"
lib = ctypes.CDLL(_name)

lib.pcre2_compile_8.restype = ctypes.c_void_p
lib.pcre2_compile_8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_size_t),
                                ctypes.c_void_p]
lib.pcre2_code_free_8.argtypes = [ctypes.c_void_p]
lib.pcre2_jit_compile_8.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
lib.pcre2_match_data_create_8.restype = ctypes.c_void_p
lib.pcre2_match_data_create_8.argtypes = [ctypes.c_uint32, ctypes.c_void_p]
lib.pcre2_match_data_free_8.argtypes = [ctypes.c_void_p]
lib.pcre2_get_ovector_pointer_8.restype = ctypes.POINTER(ctypes.c_size_t)
lib.pcre2_get_ovector_pointer_8.argtypes = [ctypes.c_void_p]
_match_args = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
               ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p]
lib.pcre2_match_8.argtypes = _match_args
lib.pcre2_jit_match_8.argtypes = _match_args
lib.pcre2_get_error_message_8.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
lib.pcre2_config_8.argtypes = [ctypes.c_uint32, ctypes.c_void_p]

PCRE2_CONFIG_JIT = 1
PCRE2_ANCHORED = 0x80000000
PCRE2_ENDANCHORED = 0x20000000
PCRE2_NO_JIT = 0x2000
PCRE2_JIT_COMPLETE = 1


def error_message(code):
    buf = ctypes.create_string_buffer(256)
    rc = lib.pcre2_get_error_message_8(code, buf, len(buf))
    return buf.value.decode() if rc >= 0 else "unknown PCRE2 error"


def jit_available():
    value = ctypes.c_uint32()
    lib.pcre2_config_8(PCRE2_CONFIG_JIT, ctypes.byref(value))
    return value.value == 1


PCRE2_NO_START_OPTIMIZE = 0x10000
PCRE2_CONFIG_VERSION = 11


def version():
    """(major, minor) of the loaded library."""
    buf = ctypes.create_string_buffer(64)
    lib.pcre2_config_8(PCRE2_CONFIG_VERSION, buf)
    major, minor = buf.value.split()[0].split(b".")[:2]
    return int(major), int(minor)


def compile_error(pattern, options=0):
    """(error code, error offset) of the library's refusal of pattern, or None if it compiles."""
    code_err, offset = ctypes.c_int(), ctypes.c_size_t()
    code = lib.pcre2_compile_8(pattern, len(pattern), options, ctypes.byref(code_err),
                               ctypes.byref(offset), None)
    if code:
        lib.pcre2_code_free_8(code)
        return None
    return code_err.value, offset.value


def span_of(pattern, subject, options=0, jit=False, compile_options=0):
    """(start, end) of the first match, or None; raw library call without any workaround."""
    code_err, offset = ctypes.c_int(), ctypes.c_size_t()
    code = lib.pcre2_compile_8(pattern, len(pattern), compile_options, ctypes.byref(code_err),
                               ctypes.byref(offset), None)
    assert code, f"reference compile failed: {code_err.value}"
    md = lib.pcre2_match_data_create_8(2, None)
    try:
        if jit:
            if lib.pcre2_jit_compile_8(code, PCRE2_JIT_COMPLETE) != 0:
                return "jit-failed"
            rc = lib.pcre2_jit_match_8(code, subject, len(subject), 0, options, md, None)
        else:
            rc = lib.pcre2_match_8(code, subject, len(subject), 0, options | PCRE2_NO_JIT,
                                   md, None)
        if rc < 0:
            return None
        ov = lib.pcre2_get_ovector_pointer_8(md)
        return (ov[0], ov[1])
    finally:
        lib.pcre2_match_data_free_8(md)
        lib.pcre2_code_free_8(code)
