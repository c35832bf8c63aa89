"""PCRE2's errors: QuazelError, its subclass for each PCRE2 error code, and the codes.

``QuazelErrorMatchlimit``, ``QuazelErrorHeaplimit`` and ``QuazelErrorJitStacklimit`` are
the ones a match raises when it stops at a limit; every class has ``code`` (the PCRE2 error
code) and ``macro`` (its name in pcre2.h), and each ``PCRE2_ERROR_<NAME>`` constant is a
code. Compile errors of the package derive from both ``quazel.error`` and the class of
PCRE2's error.
"""

import quazel_ext_c as _ext

QuazelError = _ext.QuazelError

__all__ = ["QuazelError"] + sorted(
    name for name in dir(_ext) if name.startswith(("QuazelError", "PCRE2_ERROR_"))
    and name != "QuazelError")

globals().update((name, getattr(_ext, name)) for name in __all__)
