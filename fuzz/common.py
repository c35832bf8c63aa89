"""Pieces shared by the fuzz targets: building patterns and subjects from fuzzer bytes.

The fuzzer's bytes are read through atheris.FuzzedDataProvider; each choice consumes a few of
them, so libFuzzer's mutations change one choice at a time and coverage can guide them.
"""
import os
import warnings

# Pattern tokens both PCRE2 and re read the same way (the package's grammar), and a few that only
# PCRE2 knows (the native module gets those too).
SHARED_TOKENS = [
    "a", "b", "c", "ab", "é", "É", "日", "😀", "ß", "k", "K", "_", "1", " ", "-", "\n",
    ".", "^", "$", "\\A", "\\Z", "\\b", "\\B", "\\d", "\\D", "\\w", "\\W", "\\s", "\\S",
    "[ab]", "[^a]", "[a-c]", "[\\w-]", "[é-ü]", "[^\\n]", "[.]", "\\.", "\\-", "\\\\", "\\n",
    "\\t", "\\x41", "\\u00e9", "\\101",
    "*", "+", "?", "*?", "+?", "??", "{2}", "{1,3}", "{0,2}?", "{,2}", "{2,}", "*+", "++",
    "(", "(?:", "(?P<n>", "(?P<m>", "(?=", "(?!", "(?<=", "(?<!", "(?>", "(?i:", "(?s:",
    "(?m:", "(?x:", "(?-i:", ")", ")", ")", "|", "|",
    "\\1", "\\2", "(?P=n)", "(?(1)a|b)", "(?(n)x)", "(?i)", "(?s)", "(?m)", "(?a)",
    "#", "[", "]", "{", "}", "\\", "(?#c)",
]
PCRE2_ONLY_TOKENS = [
    "\\h", "\\R", "\\K", "\\G", "\\z", "\\Qa.b\\E", "\\p{L}", "\\P{Lu}", "\\X", "\\g{1}",
    "\\g{-1}", "(?<x>", "(?|", "(?R)", "(?1)", "(*SKIP)", "(*FAIL)", "(*ACCEPT)", "(*COMMIT)",
    "(*PRUNE)", "(*MARK:m)", "(?C1)", "(?(R)a)", "(*UTF)", "(*UCP)", "(*CR)", "(*ANY)",
    "(*LIMIT_MATCH=10)", "(*NO_START_OPT)", "[[:alpha:]]", "[[:^digit:]]", "\\N", "\\C", "\\o{101}",
    "(?^)", "(?J)", "(?U)", "(?xx)", "\\e", "\\cA", "(*atomic:", "(*pla:", "(?*", "(*napla:",
]
SUBJECT_PIECES = [
    "a", "b", "c", "ab", "aa", "abc", " ", "\n", "\r\n", "_", "1", "12", "é", "É", "ß", "ſ",
    "日本", "😀", "k", "K", "x", "-", ".", "\t", "", "aaaa", "İ", "ı", "\u0301",
]
BYTE_PIECES = [b"\xff", b"\xe9", b"\xc3", b"\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x00"]

# Compile options the module exports, match options it exports, and other PCRE2 bits it takes
# numerically. QUAZEL_FUZZ_BITS=exported keeps the fuzzer to the exported constants.
EXPORTED_COMPILE = [0x8, 0x20, 0x80, 0x400, 0x2000, 0x40000, 0x80000, 0x20000, 0x2000000,
                    0x80000000]
OTHER_COMPILE = [0x2, 0x4, 0x10, 0x40, 0x100, 0x200, 0x800, 0x1000, 0x4000, 0x8000, 0x10000,
                 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000, 0x4000000, 0x8000000,
                 0x20000000, 0x40000000]
EXPORTED_MATCH = [0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x80000000]
OTHER_MATCH = [0x40, 0x80, 0x100, 0x2000, 0x4000, 0x800000, 0x20000000, 0x40000000, 0x1000]
ALL_BITS = os.environ.get("QUAZEL_FUZZ_BITS", "all") != "exported"


def pick(fdp, items):
    return items[fdp.ConsumeIntInRange(0, len(items) - 1)]


def bits(fdp, exported, other):
    value = 0
    for bit in exported:
        if fdp.ConsumeIntInRange(0, 3) == 0:
            value |= bit
    if ALL_BITS and fdp.ConsumeIntInRange(0, 7) == 0:
        value |= pick(fdp, other)
    return value


def pattern_text(fdp, tokens, max_tokens=12):
    """A pattern from tokens, now and then with raw characters from the fuzzer."""
    if fdp.ConsumeIntInRange(0, 7) == 0:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 24))
    return "".join(pick(fdp, tokens) for _ in range(fdp.ConsumeIntInRange(0, max_tokens)))


def subject_text(fdp, max_pieces=12):
    return "".join(pick(fdp, SUBJECT_PIECES) for _ in range(fdp.ConsumeIntInRange(0, max_pieces)))


def subject_bytes(fdp, max_pieces=12):
    out = []
    for _ in range(fdp.ConsumeIntInRange(0, max_pieces)):
        if fdp.ConsumeIntInRange(0, 5) == 0:
            out.append(pick(fdp, BYTE_PIECES))
        else:
            out.append(pick(fdp, SUBJECT_PIECES).encode())
    return b"".join(out)


def position(fdp, length):
    """pos/endpos values around the subject's ends, negative and past the end included."""
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice == 0:
        return -fdp.ConsumeIntInRange(1, 3)
    if choice == 1:
        return length + fdp.ConsumeIntInRange(0, 3)
    if choice == 2:
        return pick(fdp, [-(2 ** 63), 2 ** 63 - 1, -1])
    return fdp.ConsumeIntInRange(0, max(length, 0))

# Pieces of re templates: group references of every form, escapes and literal text, valid or not.
TEMPLATE_PIECES = [
    "x", "-", "é", "日", "", "\\1", "\\2", "\\3", "\\0", "\\01", "\\10", "\\12", "\\100",
    "\\g<0>", "\\g<1>", "\\g<2>", "\\g<n>", "\\g<m>", "\\g<x>", "\\g<-1>", "\\g<01>",
    "\\g<1a>", "\\g<>", "\\g<", "\\g", "\\g<１>", "\\g<99>", "\\n", "\\t", "\\\\", "\\",
    "\\a", "\\b", "\\f", "\\v", "\\r", "\\x41", "\\x4", "\\u00e9", "\\U0001F600", "\\N{DASH}",
    "\\q", "\\w", "\\&", "$1", "${1}", "$", "{", "}", "\\8", "\\9", "\\777", "\\400",
]


def template_text(fdp, max_pieces=6):
    return "".join(pick(fdp, TEMPLATE_PIECES) for _ in range(fdp.ConsumeIntInRange(0, max_pieces)))


def reporting(check, context):
    """The fuzzer's entry point around check(data): an assertion names the input it failed on
    (what check put into the dict context); warnings, which re and quazel both give, are off."""
    def one_input(data):
        context.clear()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                check(data)
        except AssertionError as exc:
            raise AssertionError(f"{exc} with {context}") from None
    return one_input
