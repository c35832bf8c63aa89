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


# Calls with a wrong shape or a wrong subject, through the package's Pattern and functions.
SHAPES = [
    ("search no args", lambda m: m.compile("a").search()),
    ("search too many", lambda m: m.compile("a").search("a", 1, 2, 3)),
    ("search unknown keyword", lambda m: m.compile("a").search("a", foo=1)),
    ("search name and position", lambda m: m.compile("a").search("a", string="b")),
    ("search all by keyword", lambda m: m.compile("a").search(endpos=2, string="ba", pos=1)),
    ("findall keyword endpos", lambda m: m.compile("a").findall("aaa", endpos=2)),
    ("sub missing string", lambda m: m.compile("a").sub("a")),
    ("sub keywords", lambda m: m.compile("a").sub(string="aba", repl="x", count=1)),
    ("subn too many", lambda m: m.compile("a").subn("a", "b", 1, 2)),
    ("split too many", lambda m: m.compile("a").split("a", 1, 2)),
    ("split keyword", lambda m: m.compile("a").split(maxsplit=1, string="bab")),
    ("match no string", lambda m: m.match("a")),
    ("search too many", lambda m: m.search("a", "b", 0, 1)),
    ("fullmatch keywords", lambda m: m.fullmatch(string="a", pattern="a", flags=0)),
    ("findall twice", lambda m: m.findall("a", "a", pattern="a")),
    ("finditer unknown keyword", lambda m: m.finditer("a", "a", x=1)),
    ("match unhashable flags", lambda m: m.match("a", "a", [])),
] + [
    (f"{where} {name} {type(subject).__name__}", lambda m, where=where, name=name, subject=subject:
        getattr(m if where == "module" else m.compile("a"), name)(
            *(("a",) if where == "module" else ()), *(("",) if name.startswith("sub") else ()),
            subject))
    for where in ("module", "Pattern")
    for name in ("search", "match", "fullmatch", "findall", "finditer", "split", "sub", "subn")
    for subject in (1, None, ["a"], 1.5)
]


@pytest.mark.parametrize("name, call", SHAPES, ids=[name for name, _ in SHAPES])
def test_call_shapes_and_subject_types_are_re_s(name, call):
    assert outcome(lambda: call(quazel)) == outcome(lambda: call(re))


@pytest.mark.parametrize("typecode", "bBhwHiIlLfdq")
def test_array_subjects_are_their_bytes_as_in_re(typecode):
    import array
    empty = array.array(typecode)
    for module in (re, quazel):
        assert module.compile(b"bla").match(empty) is None
        assert module.compile(b"").match(empty).groups() == ()
    if typecode != "w":
        full = array.array(typecode, [1, 0, 2])
        for name in ("search", "findall", "split"):
            expected = getattr(re.compile(b"\\x00+"), name)(full)
            got = getattr(quazel.compile(b"\\x00+"), name)(full)
            if name == "search":
                expected, got = expected.span(), got.span()
            assert got == expected


def test_methods_and_functions_are_native_with_re_s_signatures():
    import inspect
    for name in ("search", "match", "fullmatch", "finditer", "findall", "split", "sub", "subn"):
        method = getattr(quazel.compile("a"), name)
        assert type(method).__name__ == "builtin_function_or_method"
        assert inspect.signature(method) == inspect.signature(getattr(re.compile("a"), name))
    for name in ("search", "match", "fullmatch", "finditer", "findall"):
        function = getattr(quazel, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert (function.__module__, function.__name__) == ("quazel", name)
        assert inspect.signature(function) == inspect.signature(getattr(re, name))
        assert function.__doc__ == getattr(re, name).__doc__.split("\n")[0] or function.__doc__


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


GROUP_KEYS = [0, 1, 2, 3, -1, True, Index(1), Index(2**1000), 1.5, None, 2**70, -2**70, "a",
              "b", "zz", "\udc80", (0, 1), [0], b"a"]


@pytest.mark.parametrize("make", [
    lambda m: m.compile("(?P<a>a)(?P<b>x)?(c)?").match("ac"),
    lambda m: m.search("(?P<a>a)(?P<b>x)?(c)?", "zac"),
    lambda m: list(m.finditer("(?P<a>a)(?P<b>x)?(c)?", "a ac"))[1],
    lambda m: m.compile("(?P<a>a)(?P<b>x)?(c)?").scanner("ac").match(),
    lambda m: m.fullmatch("(?P<a>a)(?P<b>x)?(c)?", "ac"),
], ids=["Pattern.match", "search", "finditer", "scanner", "fullmatch"])
def test_package_matches_follow_re_s_key_rules_and_repr(make):
    ours, theirs = make(quazel), make(re)
    assert repr(ours) == repr(theirs).replace("re.Match", "quazel.Match")
    for key in GROUP_KEYS:
        for access in ("group", "__getitem__", "span", "start", "end"):
            assert (outcome(lambda: getattr(ours, access)(key))
                    == outcome(lambda: getattr(theirs, access)(key))), (access, key)
    assert outcome(lambda: ours.group(1, Index(3), "b")) == outcome(
        lambda: theirs.group(1, Index(3), "b"))


def test_native_module_matches_keep_their_own_rules():
    m = quazel_ext_c.compile("(?P<a>a)").match("a")
    assert repr(m) == "<Match span=(0, 1) pattern='(?P<a>a)'>"
    with pytest.raises(IndexError, match="group index out of range"):
        m[5]
    with pytest.raises(TypeError, match="group indices must be integers or strings"):
        m.group(Index(1))
    with pytest.raises(IndexError, match="no such group 'zz'"):
        m.group("zz")


def test_module_functions_forget_their_patterns_on_purge():
    first = quazel.search("recent", "a recent").re
    assert first is quazel.compile("recent") and quazel.split("recent", "x").__class__ is list
    quazel.purge()
    second = quazel.search("recent", "a recent").re
    assert second is not first and second is quazel.compile("recent")
    assert quazel.sub("recent", "new", "a recent") == "a new"


def test_namespace_is_re_s_plus_quazel_s_own():
    # Submodules appear as attributes once imported; errors is imported with the package.
    names = {n for n in dir(quazel) if not n.startswith("_")
             and (n == "errors" or not isinstance(getattr(quazel, n), types.ModuleType))}
    public_re = {n for n in dir(re) if not n.startswith("_")
                 and not isinstance(getattr(re, n), types.ModuleType)}
    assert public_re <= names
    assert names - public_re == {
        "QuazelError", "errors", "get_match_limits", "set_match_limits", "get_library_version",
        "get_time_budget", "set_time_budget", "PCRE2_VERSION"}
    assert quazel.__all__[:len(re.__all__)] == re.__all__
    assert all(hasattr(quazel, n) for n in quazel.__all__)


@pytest.mark.parametrize("first", ["quazel.QuazelErrorMatchlimit.code",
                                   "quazel.compile('a').pattern", "hasattr(quazel, 'nope')",
                                   "len(dir(quazel)) < 80"])
def test_names_resolve_whichever_comes_first(first):
    # The lazy names and the old error names bind together on first use, in a fresh process.
    code = ("import quazel\n"
            f"print({first})\n"
            "print(quazel.PCRE2_ERROR_MATCHLIMIT, quazel.search('b', 'ab').span(),"
            " quazel.QuazelErrorMatchlimit.__name__, 'PCRE2_ERROR_MATCHLIMIT' in dir(quazel))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines()[1] == "-47 (1, 2) QuazelErrorMatchlimit False"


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


def test_compile_is_native_and_answers_like_the_package_compile():
    import inspect
    from quazel import _pattern
    assert type(quazel.compile).__name__ == "builtin_function_or_method"
    assert (quazel.compile.__module__, quazel.compile.__name__) == ("quazel", "compile")
    assert inspect.signature(quazel.compile) == inspect.signature(_pattern.compile)
    assert inspect.getdoc(quazel.compile) == inspect.getdoc(_pattern.compile)
    p = quazel.compile("c[ao]t", quazel.I)
    # A hit by value, by another flags object of the same value, and by identity.
    assert quazel.compile("c[ao]t", 2) is p is quazel.compile("c[ao]t", quazel.I)
    assert quazel.compile("c[ao]t", flags=2) is p
    assert quazel.compile(p) is p
    limited = quazel.compile("c[ao]t", match_limit=1000)
    assert limited is not p and limited.match_limit == 1000
    for args, kwargs in [((), {}), (("a", 0, 1), {}), (("a",), {"bad": 1}), ((["a"],), {}),
                         (("a", []), {}), ((p, 2), {}), ((b"a", "x"), {})]:
        with pytest.raises(Exception) as ours:
            quazel.compile(*args, **kwargs)
        with pytest.raises(Exception) as python:
            _pattern.compile(*args, **kwargs)
        assert (type(ours.value), str(ours.value)) == (type(python.value), str(python.value))


LITERAL_SUBJECTS = ["", "fox", "a fox", "foxes", "the fox and the fox", "Fox", "fo", "éfox",
                    "é fox ü", "fox\u2028", "𝔣ox fox", "aaab", "abaabab",
                    # either side of the length where the short-subject search gives way to memmem
                    "x" * 508 + "fox", "x" * 509 + "fox", "x" * 510 + "fox", "fo" * 300 + "fox",
                    "a" * 520 + "ab", "é" * 254 + "fox",
                    # long text of wider characters (searched in its UTF-8), one with a lone
                    # surrogate (which has none)
                    "日本 fox éfo" * 30, "𝔣ox fox é " * 30, "\udc80 fox " * 50 + "fo"]


@pytest.mark.parametrize("pattern, flags", [
    ("fox", 0), ("fox", re.I), ("ox", re.M), ("é", 0), ("fox ", re.X), ("f.x", 0), ("fo+", 0),
    ("ü", re.A), ("f\\x6fx", 0), ("fox\u2028", re.S), ("aab", 0), ("abab", 0), ("x", 0),
])
def test_literal_patterns_agree_with_re(pattern, flags):
    ours, theirs = quazel.compile(pattern, flags), re.compile(pattern, flags)
    for subject in LITERAL_SUBJECTS:
        for method in ("search", "match", "fullmatch"):
            got, expected = getattr(ours, method)(subject), getattr(theirs, method)(subject)
            assert (got and (got.span(), got.group(), got.pos, got.endpos, got.lastindex,
                             got.re is ours, got.string is subject)) == (
                expected and (expected.span(), expected.group(), expected.pos, expected.endpos,
                              expected.lastindex, True, True)), (method, subject)
        # findall and split of a plain literal are answered by the built-in count and split.
        assert ours.findall(subject) == theirs.findall(subject), subject
        for maxsplit in (0, 1, 2, -1):
            assert ours.split(subject, maxsplit) == theirs.split(subject, maxsplit), subject
    for subject in (s.encode("utf-8", "surrogatepass") for s in LITERAL_SUBJECTS):
        for method in ("search", "findall", "split"):
            with pytest.raises(TypeError,
                               match="cannot use a string pattern on a bytes-like object"):
                getattr(ours, method)(subject)
    binary = quazel.compile(pattern.encode(), flags & ~re.A)
    binary_re = re.compile(pattern.encode(), flags & ~re.A)
    for subject in (s.encode("utf-8", "surrogatepass") for s in LITERAL_SUBJECTS):
        got = binary.search(subject)
        expected = binary_re.search(subject)
        assert (got and got.span()) == (expected and expected.span())
        assert binary.findall(subject) == binary_re.findall(subject)
        assert binary.split(subject, 2) == binary_re.split(subject, 2)
        with pytest.raises(TypeError, match="cannot use a bytes pattern on a string-like object"):
            binary.findall(subject.decode("utf-8", "surrogatepass"))
