"""The PCRE2 option constants on the module."""
import pytest

import quazel_ext_c as q

OPTION_CONSTANTS = [
    ("PCRE2_ANCHORED", 0x80000000),
    ("PCRE2_CASELESS", 0x8),
    ("PCRE2_DOTALL", 0x20),
    ("PCRE2_EXTENDED", 0x80),
    ("PCRE2_LITERAL", 0x2000000),
    ("PCRE2_MULTILINE", 0x400),
    ("PCRE2_NO_AUTO_CAPTURE", 0x2000),
    ("PCRE2_UNGREEDY", 0x40000),
    ("PCRE2_UTF", 0x80000),
    ("PCRE2_UCP", 0x20000),
    ("PCRE2_NOTBOL", 0x1),
    ("PCRE2_NOTEOL", 0x2),
    ("PCRE2_NOTEMPTY", 0x4),
    ("PCRE2_NOTEMPTY_ATSTART", 0x8),
    ("PCRE2_PARTIAL_HARD", 0x20),
    ("PCRE2_PARTIAL_SOFT", 0x10),
]


@pytest.mark.parametrize("name,value", OPTION_CONSTANTS)
def test_value(name, value):
    constant = getattr(q, name)
    assert type(constant) is int
    assert constant == value


def test_exactly_these_option_constants_in_order():
    names = [name for name in vars(q)
             if name.startswith("PCRE2_") and not name.startswith("PCRE2_ERROR_")
             and name not in ("PCRE2_VERSION", "PCRE2_CODE_UNIT_WIDTH")]
    # module attributes keep insertion order, so this also checks the order they were added in
    assert names == [name for name, _ in OPTION_CONSTANTS]


def test_anchored_is_unsigned():
    assert q.PCRE2_ANCHORED == 2147483648 > 0


def test_coinciding_values():
    assert q.PCRE2_CASELESS == q.PCRE2_NOTEMPTY_ATSTART
    assert q.PCRE2_DOTALL == q.PCRE2_PARTIAL_HARD


@pytest.mark.parametrize("name", ["PCRE2_NO_UTF_CHECK", "PCRE2_NEVER_BACKSLASH_C",
                                  "PCRE2_ENDANCHORED", "PCRE2_USE_OFFSET_LIMIT"])
def test_no_other_option_attributes(name):
    assert not hasattr(q, name)


def test_constants_act_as_options():
    # A compile option and a match option, each passed where it belongs.
    assert q.compile("abc", q.PCRE2_CASELESS).search("xABC").span() == (1, 4)
    assert q.compile("^a").search("a", options=q.PCRE2_NOTBOL) is None
