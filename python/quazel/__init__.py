"""quazel: fast, exact regular expressions on PCRE2."""

from quazel_ext_c import *  # noqa: F401,F403
from quazel_ext_c import __version__  # noqa: F401
