from typing import Any

from quazel_ext_c import QuazelError as QuazelError
from quazel_ext_c import QuazelErrorBadutfoffset as QuazelErrorBadutfoffset
from quazel_ext_c import QuazelErrorDepthlimit as QuazelErrorDepthlimit
from quazel_ext_c import QuazelErrorHeaplimit as QuazelErrorHeaplimit
from quazel_ext_c import QuazelErrorJitStacklimit as QuazelErrorJitStacklimit
from quazel_ext_c import QuazelErrorMatchlimit as QuazelErrorMatchlimit
from quazel_ext_c import QuazelErrorMissingClosingParenthesis as QuazelErrorMissingClosingParenthesis
from quazel_ext_c import QuazelErrorNomatch as QuazelErrorNomatch

__all__: list[str]

def __getattr__(name: str) -> Any: ...  # the other per-code classes and PCRE2_ERROR_ constants
