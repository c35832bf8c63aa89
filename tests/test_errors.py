"""The QuazelError hierarchy: classes, constants, and the errors PCRE2 reports."""
import ctypes
import ctypes.util
import re

import pytest

import quazel_ext_c as q
import pcre2_ref

COMPILE_ERROR_NAMES = [  # codes 101, 102, ...
    "END_BACKSLASH", "END_BACKSLASH_C", "UNKNOWN_ESCAPE", "QUANTIFIER_OUT_OF_ORDER",
    "QUANTIFIER_TOO_BIG", "MISSING_SQUARE_BRACKET", "ESCAPE_INVALID_IN_CLASS",
    "CLASS_RANGE_ORDER", "QUANTIFIER_INVALID", "INTERNAL_UNEXPECTED_REPEAT",
    "INVALID_AFTER_PARENS_QUERY", "POSIX_CLASS_NOT_IN_CLASS", "POSIX_NO_SUPPORT_COLLATING",
    "MISSING_CLOSING_PARENTHESIS", "BAD_SUBPATTERN_REFERENCE", "NULL_PATTERN", "BAD_OPTIONS",
    "MISSING_COMMENT_CLOSING", "PARENTHESES_NEST_TOO_DEEP", "PATTERN_TOO_LARGE", "HEAP_FAILED",
    "UNMATCHED_CLOSING_PARENTHESIS", "INTERNAL_CODE_OVERFLOW", "MISSING_CONDITION_CLOSING",
    "LOOKBEHIND_NOT_FIXED_LENGTH", "ZERO_RELATIVE_REFERENCE", "TOO_MANY_CONDITION_BRANCHES",
    "CONDITION_ASSERTION_EXPECTED", "BAD_RELATIVE_REFERENCE", "UNKNOWN_POSIX_CLASS",
    "INTERNAL_STUDY_ERROR", "UNICODE_NOT_SUPPORTED", "PARENTHESES_STACK_CHECK",
    "CODE_POINT_TOO_BIG", "LOOKBEHIND_TOO_COMPLICATED", "LOOKBEHIND_INVALID_BACKSLASH_C",
    "UNSUPPORTED_ESCAPE_SEQUENCE", "CALLOUT_NUMBER_TOO_BIG", "MISSING_CALLOUT_CLOSING",
    "ESCAPE_INVALID_IN_VERB", "UNRECOGNIZED_AFTER_QUERY_P", "MISSING_NAME_TERMINATOR",
    "DUPLICATE_SUBPATTERN_NAME", "INVALID_SUBPATTERN_NAME", "UNICODE_PROPERTIES_UNAVAILABLE",
    "MALFORMED_UNICODE_PROPERTY", "UNKNOWN_UNICODE_PROPERTY", "SUBPATTERN_NAME_TOO_LONG",
    "TOO_MANY_NAMED_SUBPATTERNS", "CLASS_INVALID_RANGE", "OCTAL_BYTE_TOO_BIG",
    "INTERNAL_OVERRAN_WORKSPACE", "INTERNAL_MISSING_SUBPATTERN", "DEFINE_TOO_MANY_BRANCHES",
    "BACKSLASH_O_MISSING_BRACE", "INTERNAL_UNKNOWN_NEWLINE", "BACKSLASH_G_SYNTAX",
    "PARENS_QUERY_R_MISSING_CLOSING", "VERB_ARGUMENT_NOT_ALLOWED", "VERB_UNKNOWN",
    "SUBPATTERN_NUMBER_TOO_BIG", "SUBPATTERN_NAME_EXPECTED", "INTERNAL_PARSED_OVERFLOW",
    "INVALID_OCTAL", "SUBPATTERN_NAMES_MISMATCH", "MARK_MISSING_ARGUMENT", "INVALID_HEXADECIMAL",
    "BACKSLASH_C_SYNTAX", "BACKSLASH_K_SYNTAX", "INTERNAL_BAD_CODE_LOOKBEHINDS",
    "BACKSLASH_N_IN_CLASS", "CALLOUT_STRING_TOO_LONG", "UNICODE_DISALLOWED_CODE_POINT",
    "UTF_IS_DISABLED", "UCP_IS_DISABLED", "VERB_NAME_TOO_LONG", "BACKSLASH_U_CODE_POINT_TOO_BIG",
    "MISSING_OCTAL_OR_HEX_DIGITS", "VERSION_CONDITION_SYNTAX", "INTERNAL_BAD_CODE_AUTO_POSSESS",
    "CALLOUT_NO_STRING_DELIMITER", "CALLOUT_BAD_STRING_DELIMITER", "BACKSLASH_C_CALLER_DISABLED",
    "QUERY_BARJX_NEST_TOO_DEEP", "BACKSLASH_C_LIBRARY_DISABLED", "PATTERN_TOO_COMPLICATED",
    "LOOKBEHIND_TOO_LONG", "PATTERN_STRING_TOO_LONG", "INTERNAL_BAD_CODE",
    "INTERNAL_BAD_CODE_IN_SKIP", "NO_SURROGATES_IN_UTF16", "BAD_LITERAL_OPTIONS",
    "SUPPORTED_ONLY_IN_UNICODE", "INVALID_HYPHEN_IN_OPTIONS", "ALPHA_ASSERTION_UNKNOWN",
    "SCRIPT_RUN_NOT_AVAILABLE", "TOO_MANY_CAPTURES", "MISSING_OCTAL_DIGIT",
    "BACKSLASH_K_IN_LOOKAROUND", "MAX_VAR_LOOKBEHIND_EXCEEDED", "PATTERN_COMPILED_SIZE_TOO_BIG",
    "OVERSIZE_PYTHON_OCTAL", "CALLOUT_CALLER_DISABLED", "EXTRA_CASING_REQUIRES_UNICODE",
    "TURKISH_CASING_REQUIRES_UTF", "EXTRA_CASING_INCOMPATIBLE", "ECLASS_NEST_TOO_DEEP",
    "ECLASS_INVALID_OPERATOR", "ECLASS_UNEXPECTED_OPERATOR", "ECLASS_EXPECTED_OPERAND",
    "ECLASS_MIXED_OPERATORS", "ECLASS_HINT_SQUARE_BRACKET", "PERL_ECLASS_UNEXPECTED_EXPR",
    "PERL_ECLASS_EMPTY_EXPR", "PERL_ECLASS_MISSING_CLOSE", "PERL_ECLASS_UNEXPECTED_CHAR",
    "EXPECTED_CAPTURE_GROUP", "MISSING_OPENING_PARENTHESIS", "MISSING_NUMBER_TERMINATOR",
    "NULL_ERROROFFSET",
]

MATCH_ERROR_NAMES = [  # codes -1, -2, ...; -53 has two names
    "NOMATCH", "PARTIAL", "UTF8_ERR1", "UTF8_ERR2", "UTF8_ERR3", "UTF8_ERR4", "UTF8_ERR5",
    "UTF8_ERR6", "UTF8_ERR7", "UTF8_ERR8", "UTF8_ERR9", "UTF8_ERR10", "UTF8_ERR11", "UTF8_ERR12",
    "UTF8_ERR13", "UTF8_ERR14", "UTF8_ERR15", "UTF8_ERR16", "UTF8_ERR17", "UTF8_ERR18",
    "UTF8_ERR19", "UTF8_ERR20", "UTF8_ERR21", "UTF16_ERR1", "UTF16_ERR2", "UTF16_ERR3",
    "UTF32_ERR1", "UTF32_ERR2", "BADDATA", "MIXEDTABLES", "BADMAGIC", "BADMODE", "BADOFFSET",
    "BADOPTION", "BADREPLACEMENT", "BADUTFOFFSET", "CALLOUT", "DFA_BADRESTART", "DFA_RECURSE",
    "DFA_UCOND", "DFA_UFUNC", "DFA_UITEM", "DFA_WSSIZE", "INTERNAL", "JIT_BADOPTION",
    "JIT_STACKLIMIT", "MATCHLIMIT", "NOMEMORY", "NOSUBSTRING", "NOUNIQUESUBSTRING", "NULL",
    "RECURSELOOP", "DEPTHLIMIT", "RECURSIONLIMIT", "UNAVAILABLE", "UNSET", "BADOFFSETLIMIT",
    "BADREPESCAPE", "REPMISSINGBRACE", "BADSUBSTITUTION", "BADSUBSPATTERN", "TOOMANYREPLACE",
    "BADSERIALIZEDDATA", "HEAPLIMIT", "CONVERT_SYNTAX", "INTERNAL_DUPMATCH", "DFA_UINVALID_UTF",
    "INVALIDOFFSET", "JIT_UNSUPPORTED", "REPLACECASE", "TOOLARGEREPLACE", "DIFFSUBSPATTERN",
    "DIFFSUBSSUBJECT", "DIFFSUBSOFFSET", "DIFFSUBSOPTIONS",
]


def expected_rows():
    rows = [(101 + i, "PCRE2_ERROR_" + name) for i, name in enumerate(COMPILE_ERROR_NAMES)]
    code = -1
    for name in MATCH_ERROR_NAMES:
        if name == "RECURSIONLIMIT":
            rows.append((-53, "PCRE2_ERROR_" + name))
            continue
        rows.append((code, "PCRE2_ERROR_" + name))
        code -= 1
    return rows


ROWS = expected_rows()


def camel(macro):
    """Independent statement of the class-name rule."""
    body = macro[len("PCRE2_ERROR_"):] if macro.startswith("PCRE2_ERROR_") else macro
    return "".join(part[:1].upper() + part[1:].lower() for part in body.split("_"))


def module_error_classes(module):
    return {name: value for name, value in vars(module).items()
            if name.startswith("QuazelError") and name != "QuazelError"}


def test_table_shape():
    assert len(COMPILE_ERROR_NAMES) == 120
    assert len(ROWS) == 195
    assert ROWS[119] == (220, "PCRE2_ERROR_NULL_ERROROFFSET")
    assert ROWS[-1] == (-74, "PCRE2_ERROR_DIFFSUBSOPTIONS")
    assert len({code for code, _ in ROWS}) == 194


def test_base_class():
    assert issubclass(q.QuazelError, Exception)
    assert q.QuazelError.__module__ == "quazel"
    assert q.QuazelError.__name__ == "QuazelError"
    assert q.QuazelError.__doc__ == "Exception raised for PCRE2-related errors."


@pytest.mark.parametrize("macro,short", [
    ("PCRE2_ERROR_NOMATCH", "Nomatch"), ("PCRE2_ERROR_UTF8_ERR1", "Utf8Err1"),
    ("PCRE2_ERROR_END_BACKSLASH_C", "EndBackslashC"),
    ("PCRE2_ERROR_NO_SURROGATES_IN_UTF16", "NoSurrogatesInUtf16"),
    ("PCRE2_ERROR_BADOPTION", "Badoption"), ("PCRE2_ERROR_BAD_OPTIONS", "BadOptions"),
    ("PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS", "MissingClosingParenthesis"),
])
def test_class_names(macro, short):
    cls = getattr(q, "QuazelError" + short)
    assert cls.macro == macro
    assert camel(macro) == short


def test_every_class_and_constant():
    classes = module_error_classes(q)
    assert len(classes) == 195
    assert len({camel(macro) for _, macro in ROWS}) == 195
    for code, macro in ROWS:
        name = "QuazelError" + camel(macro)
        cls = classes[name]
        assert issubclass(cls, q.QuazelError) and cls is not q.QuazelError
        assert cls.__bases__ == (q.QuazelError,)
        assert cls.__module__ == "quazel" and cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__doc__ is None
        assert type(cls.code) is int and cls.code == code
        assert cls.macro == macro
        assert getattr(q, macro) == code and type(getattr(q, macro)) is int
    constants = [name for name in vars(q) if name.startswith("PCRE2_ERROR_")]
    assert sorted(constants) == sorted(macro for _, macro in ROWS)
    assert len({cls.code for cls in classes.values()}) == 194


def test_recursionlimit_is_an_alias_constant_with_its_own_class():
    assert q.PCRE2_ERROR_RECURSIONLIMIT == q.PCRE2_ERROR_DEPTHLIMIT == -53
    assert q.QuazelErrorRecursionlimit is not q.QuazelErrorDepthlimit
    assert q.QuazelErrorRecursionlimit.code == -53
    assert q.QuazelErrorDepthlimit.macro == "PCRE2_ERROR_DEPTHLIMIT"


def test_nomatch_class_attributes():
    cls = q.QuazelErrorNomatch
    assert cls.code == -1 and cls.macro == "PCRE2_ERROR_NOMATCH"
    assert issubclass(cls, q.QuazelError) and issubclass(q.QuazelError, Exception)
    assert f"{cls.__module__}.{cls.__qualname__}" == "quazel.QuazelErrorNomatch"


def test_header_values_agree_where_present():
    # Every macro the installed header defines has the same value in our table (the header
    # may be older and lack the newest ones; 198 was renamed in later releases).
    try:
        with open("/usr/include/pcre2.h") as handle:
            header = handle.read()
    except OSError:
        pytest.skip("pcre2.h not installed")
    defined = {m.group(1): int(m.group(2)) for m in
               re.finditer(r"#define\s+(PCRE2_ERROR_\w+)\s+\(?(-?\d+)\)?", header)}
    checked = 0
    for code, macro in ROWS:
        if macro in defined:
            assert defined[macro] == code, macro
            checked += 1
    assert checked > 150


# ---------------------------------------------------------------------------------------------
# Raised errors, checked against the library itself through ctypes

def _load_pcre2():
    for name in ("libpcre2-8.so.0", ctypes.util.find_library("pcre2-8")):
        if name:
            try:
                return ctypes.CDLL(name)
            except OSError:
                pass
    return None


PCRE2 = _load_pcre2()
needs_pcre2 = pytest.mark.skipif(PCRE2 is None, reason="libpcre2-8 not loadable through ctypes")

if PCRE2 is not None:
    PCRE2.pcre2_compile_8.restype = ctypes.c_void_p
    PCRE2.pcre2_compile_8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                      ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p]
    PCRE2.pcre2_code_free_8.argtypes = [ctypes.c_void_p]
    PCRE2.pcre2_get_error_message_8.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]


def pcre2_message(code):
    buffer = ctypes.create_string_buffer(256)
    assert PCRE2.pcre2_get_error_message_8(code, buffer, 256) >= 0
    return buffer.value.decode()


def pcre2_compile_error(pattern, options):
    return pcre2_ref.compile_error(pattern.encode() if isinstance(pattern, str) else pattern,
                                   options)


BAD_PATTERNS = [
    ("(", 114), ("abc)", 122), ("a{2,1}", 104), ("[b-a]", 108), ("\\", 101), ("[abc", 106),
    ("(?<n>a)(?<n>b)", 143), ("a**", None), ("(?P<1a>x)", None), ("[[:foo:]]", 130),
    ("(?<=a+)b", None), ("\\k", None), ("x{99999999999}", None), ("\\p{Foo}", 147),
    ("(?#abc", 118), ("(*FOO)", 160), (b"(", 114), (b"[z-a]", 108), ("é(", 114),
]


@needs_pcre2
@pytest.mark.parametrize("pattern,code", BAD_PATTERNS)
def test_compile_errors_match_the_library(pattern, code):
    # str patterns are compiled with PCRE2_NEVER_BACKSLASH_C added; ask the library the same way.
    options = 0x00100000 if isinstance(pattern, str) else 0
    expected = pcre2_compile_error(pattern, options)
    if expected is None:
        pytest.skip("accepted by this PCRE2 build")
    error_code, error_offset = expected
    if code is not None:
        assert error_code == code
    cls = q.QuazelErrorMissingClosingParenthesis if error_code == 114 else None
    with pytest.raises(q.QuazelError) as info:
        q.compile(pattern)
    error = info.value
    by_code = [c for c in module_error_classes(q).values() if c.code == error_code
               and c.macro != "PCRE2_ERROR_RECURSIONLIMIT"]
    assert type(error) is by_code[0]
    if cls is not None:
        assert type(error) is cls
    assert error.code == error_code
    assert error.offset == error_offset
    assert error.args == ("compile", pcre2_message(error_code))
    assert str(error) == pcre2_message(error_code)


def test_missing_parenthesis_exact():
    with pytest.raises(q.QuazelErrorMissingClosingParenthesis) as info:
        q.compile("(abc")
    assert info.value.code == 114
    assert info.value.offset == 4
    assert info.value.args == ("compile", "missing closing parenthesis")
    assert str(info.value) == "missing closing parenthesis"


def test_depth_limit_raises_depthlimit_not_recursionlimit():
    pattern = q.compile("(*LIMIT_DEPTH=2)(a)(?=(b))", jit=False)
    with pytest.raises(q.QuazelErrorDepthlimit) as info:
        pattern.search("ab")
    assert info.value.code == -53
    assert info.value.args[0] == "match"
    try:
        pattern.search("ab")
    except q.QuazelErrorRecursionlimit:  # pragma: no cover - must not be reached
        pytest.fail("QuazelErrorRecursionlimit caught a depth-limit error")
    except q.QuazelErrorDepthlimit:
        pass


@needs_pcre2
@pytest.mark.parametrize("jit", [False, True])
def test_match_limit_error(jit):
    pattern = q.compile("(*LIMIT_MATCH=5)(*NO_START_OPT)(?:a|b)*(?:a|b)*x", jit=jit)
    with pytest.raises(q.QuazelErrorMatchlimit) as info:
        pattern.search("ab" * 40)
    error = info.value
    assert error.code == q.PCRE2_ERROR_MATCHLIMIT == -47
    assert error.args == ("jit_match" if pattern.jit else "match", pcre2_message(-47))
    assert str(error) == "match limit exceeded"
    assert isinstance(error.offset, int) and error.offset >= 0


@pytest.mark.parametrize("args, text", [
    (("match", "match limit exceeded"), "match limit exceeded"),  # the PCRE2 shape
    (("only a message",), "only a message"),
    ((), ""),
    (("a", "b", "c"), "('a', 'b', 'c')"),
    (("compile", 7), "('compile', 7)"),
])
def test_error_str_is_the_sentence(args, text):
    # str() shows the message of a (context, message) pair; other arguments as BaseException
    # shows them. Subclasses, and re.error combined with one, inherit the rule.
    assert str(q.QuazelError(*args)) == text
    assert str(q.QuazelErrorMatchlimit(*args)) == text
    combined = type("Combined", (re.error, q.QuazelErrorPatternTooLarge), {})
    assert str(combined("too large", "x" * 5, 0)) == "too large at position 0"


def test_error_instance_attribute_types():
    # args are plain str; code and offset are plain ints on the instance
    with pytest.raises(q.QuazelError) as info:
        q.compile("[")
    error = info.value
    assert all(type(a) is str for a in error.args)
    assert type(error.code) is int and type(error.offset) is int
    assert "code" in vars(error) and "offset" in vars(error)
