"""The package's manners as re's: argument errors, the namespace, annotations, error text."""

import ast
import pathlib
import pickle
import re
import subprocess
import sys
import types
import typing
import warnings

import pytest

import quazel
import quazel_ext_c

BAD_VALUES = ["x", 1.5, None, b"1", [1], 2**70, -2**70, True, -1]


def outcome(call):
    """("ok", result type) or (exception type, message with the module name folded)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = call()
            if type(result).__name__ in ("callable_iterator", "_FindIter"):
                result = list(result)
    except Exception as exc:  # noqa: BLE001 - the exception is the result
        return type(exc).__name__, str(exc).replace("quazel", "re")
    return "ok", type(result).__name__.replace("SRE_Scanner", "Scanner")


# (name, call(module, value)): every integer and flags argument of the public API.
CALLS = [
    ("split maxsplit=", lambda m, v: m.split("a", "bab", maxsplit=v)),
    ("split maxsplit", lambda m, v: m.split("a", "bab", v)),
    ("sub count=", lambda m, v: m.sub("a", "", "bab", count=v)),
    ("sub count", lambda m, v: m.sub("a", "", "bab", v)),
    ("subn count=", lambda m, v: m.subn("a", "", "bab", count=v)),
    ("sub flags=", lambda m, v: m.sub("a", "", "bab", flags=v)),
    ("split flags=", lambda m, v: m.split("a", "bab", flags=v)),
    ("compile flags", lambda m, v: m.compile("a", v)),
    ("Scanner flags", lambda m, v: m.Scanner([("a", None)], v).scan("aa")),
    ("escape", lambda m, v: m.escape(v)),
    ("Pattern.split maxsplit", lambda m, v: m.compile("a").split("bab", v)),
    ("Pattern.sub count", lambda m, v: m.compile("a").sub("", "bab", v)),
    ("Pattern.subn count", lambda m, v: m.compile("a").subn("", "bab", v)),
] + [
    (f"{name} flags=", lambda m, v, name=name: getattr(m, name)("a", "bab", flags=v))
    for name in ("match", "search", "fullmatch", "findall", "finditer")
] + [
    (f"Pattern.{name} {which}",
     lambda m, v, name=name, which=which: getattr(m.compile("a"), name)(
         "bab", *((v,) if which == "pos" else (0, v))))
    for name in ("match", "search", "fullmatch", "findall", "finditer", "scanner")
    for which in ("pos", "endpos")
]


@pytest.mark.parametrize("name, call", CALLS, ids=[name for name, _ in CALLS])
def test_argument_errors_are_re_s(name, call):
    for value in BAD_VALUES:
        assert outcome(lambda: call(quazel, value)) == outcome(lambda: call(re, value)), value


def test_namespace_is_re_s_plus_quazel_s_own():
    # Submodules appear as attributes once imported; errors is imported with the package.
    names = {n for n in dir(quazel) if not n.startswith("_")
             and (n == "errors" or not isinstance(getattr(quazel, n), types.ModuleType))}
    public_re = {n for n in dir(re) if not n.startswith("_")
                 and not isinstance(getattr(re, n), types.ModuleType)}
    assert public_re <= names
    assert names - public_re == {
        "QuazelError", "errors", "get_match_limits", "set_match_limits", "get_library_version",
        "PCRE2_VERSION"}
    assert quazel.__all__[:len(re.__all__)] == re.__all__
    assert all(hasattr(quazel, n) for n in quazel.__all__)


def test_stub_all_is_the_package_s():
    stub = pathlib.Path(quazel.__file__).with_suffix(".pyi")
    assigned = [node.value for node in ast.parse(stub.read_text()).body
                if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", "") == "__all__"]
    assert [ast.literal_eval(value) for value in assigned] == [quazel.__all__]


def test_error_classes_live_in_errors_and_old_names_still_resolve():
    from quazel.errors import QuazelError, QuazelErrorMatchlimit, PCRE2_ERROR_MATCHLIMIT
    assert QuazelError is quazel.QuazelError
    assert issubclass(QuazelErrorMatchlimit, QuazelError)
    assert PCRE2_ERROR_MATCHLIMIT == QuazelErrorMatchlimit.code == -47
    assert len([n for n in quazel.errors.__all__ if n.startswith("PCRE2_ERROR_")]) > 150
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quazel.QuazelErrorMatchlimit is QuazelErrorMatchlimit
        assert quazel.PCRE2_ERROR_MATCHLIMIT == -47
    with pytest.raises(AttributeError, match="has no attribute 'QuazelErrorNoSuchThing'"):
        quazel.QuazelErrorNoSuchThing  # noqa: B018
    # The classes are named quazel.QuazelError...: pickling finds them by that name.
    error = QuazelErrorMatchlimit("match", "match limit exceeded")
    assert type(pickle.loads(pickle.dumps(error))) is QuazelErrorMatchlimit


def test_help_stays_short():
    import pydoc
    lines = pydoc.render_doc(quazel, renderer=pydoc.plaintext).splitlines()
    assert not any("PCRE2_ERROR_" in line for line in lines)
    assert len(lines) < 1.2 * len(pydoc.render_doc(re, renderer=pydoc.plaintext).splitlines())


def test_types_are_subscriptable_like_re_s():
    assert quazel.Match[str] == typing.get_type_hints(
        type("A", (), {"__annotations__": {"m": "quazel.Match[str]"}}),
        {"quazel": quazel})["m"]
    for cls in (quazel.Match, quazel.Pattern, quazel_ext_c.Match, quazel_ext_c.Pattern):
        alias = cls[bytes]
        assert typing.get_origin(alias) is cls
        assert typing.get_args(alias) == (bytes,)
    # Annotations evaluated at import time, as in a dataclass field.
    subprocess.run([sys.executable, "-c", "import quazel\n"
                    "def f(m: quazel.Match[str]) -> quazel.Pattern[bytes]: ...\n"], check=True)
