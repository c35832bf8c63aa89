// The ASCII twin of a UTF pattern: the same source compiled without PCRE2_UTF and PCRE2_UCP.
// PCRE2 matches faster without them (no character decoding, no Unicode property lookups for
// \w, \d, \b and caseless letters), and on a subject made only of ASCII characters a byte is a
// character, so offsets need no conversion. The twin is used only when the source proves that
// no construct means something else on ASCII subjects without those options; anything not
// proven keeps the UTF pattern.
#include "quazel.h"

#include <cstring>

namespace {

// Off only through the private switch the differential tests use.
std::atomic<int> ascii_twin_switch{1};

// Properties whose ASCII members are the same whatever the options: PCRE2 evaluates \p on the
// code point in both modes, and none of these depends on case. Zs and the bidirectional
// classes spell re's \s.
int property_name_allowed(const char *name, size_t length)
{
    static const char *const allowed[] = {"Z", "L", "N", "Nd", "Xwd", "Zs", "bc=WS", "bc=B",
                                          "bc=S"};
    for (const char *candidate : allowed) {
        if (strlen(candidate) == length && memcmp(candidate, name, length) == 0) {
            return 1;
        }
    }
    return 0;
}

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c |= 0x20;
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Length of the escape that starts at source[i] == '\\' when it is proven to mean the same on
// ASCII subjects with and without UTF and UCP, else 0. The reading is deliberately naive
// (\Q...\E, comments and classes are read as if their backslashes were live): that can only
// refuse more, except where a backslash could pair with a line end that closes a comment,
// which is refused outright.
size_t allowed_escape_length(const unsigned char *source, size_t length, size_t i)
{
    if (i + 1 >= length) {
        return 0;
    }
    const unsigned char c = source[i + 1];
    if (c < 0x20 || c >= 0x80) {
        // A line end here could end an x-mode comment the naive reading skipped; an escaped
        // non-ASCII character would be split into bytes without UTF.
        return 0;
    }
    if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) {
        return 2;  // an escaped punctuation character is that character
    }
    switch (c) {
    // Classes and assertions whose ASCII members are the same under UCP and without it.
    case 'd': case 'D': case 'w': case 'W': case 's': case 'S': case 'b': case 'B':
    case 'h': case 'H': case 'v': case 'V': case 'R':
    // Anchors, \K, and the ASCII control characters.
    case 'A': case 'z': case 'Z': case 'G': case 'K':
    case 'n': case 'r': case 't': case 'f': case 'e': case 'a':
    // Quoting, and back references by number or name (\g, \k: the name is ASCII).
    case 'Q': case 'E': case 'g': case 'k':
        return 2;
    case 'c':
        // \cX is a control character; X is taken as it stands, a backslash included.
        return i + 2 < length && source[i + 2] >= 0x20 && source[i + 2] < 0x7F ? 3 : 0;
    case 'N':
        // \N is "not a newline"; \N{U+..} exists only under UTF.
        return i + 2 < length && source[i + 2] == '{' ? 0 : 2;
    case '0':
        return 2;  // at most two more octal digits follow: below 0x40
    case 'x': {
        if (i + 2 < length && source[i + 2] == '{') {
            // \x{...}: up to 0xFF is one byte, which no ASCII subject holds and which has no
            // ASCII case partner in either mode; larger values are refused.
            size_t j = i + 3;
            unsigned value = 0;
            while (j < length && hex_value(source[j]) >= 0) {
                value = value * 16 + (unsigned)hex_value(source[j]);
                if (value > 0xFF) {
                    return 0;
                }
                j++;
            }
            return j < length && source[j] == '}' && j > i + 3 ? j + 1 - i : 0;
        }
        return 2;  // \xhh has at most two digits: at most 0xFF
    }
    case 'p': case 'P': {
        if (i + 2 >= length) {
            return 0;
        }
        if (source[i + 2] != '{') {
            return (source[i + 2] == 'L' || source[i + 2] == 'N' || source[i + 2] == 'Z') ? 3 : 0;
        }
        size_t j = i + 3;
        while (j < length && source[j] != '}') {
            j++;
        }
        if (j >= length || !property_name_allowed((const char *)source + i + 3, j - (i + 3))) {
            return 0;
        }
        return j + 1 - i;
    }
    default:
        break;
    }
    if (c >= '1' && c <= '9') {
        // A back reference, or an octal escape when there are that few groups: two digits are
        // at most \77 (below 0x80); three could be a byte above 0x7F.
        size_t j = i + 1;
        while (j < length && source[j] >= '0' && source[j] <= '9') {
            j++;
        }
        return j - (i + 1) <= 2 ? j - i : 0;
    }
    // \X, \C, \o, \u, \U, \l, \L and the rest.
    return 0;
}

// Whether the non-ASCII character whose UTF-8 form starts at source[i] can never take part in
// a match on an ASCII subject, with UTF or without. With UTF it is one character; without, it
// is a run of bytes above 0x7F, which no ASCII subject holds either: the two readings agree as
// long as the character is whole, not repeated (a quantifier would apply to its last byte
// only, and an optional one would then still demand the others), not a range endpoint (the
// range would start or end at one of its bytes), and has no ASCII case partner (only U+017F
// and U+212A have one, s and k, in PCRE2's caseless sets). A negated class holding it agrees
// too: both exclude it and no ASCII character.
int non_ascii_character_allowed(const unsigned char *source, size_t length, size_t i,
                                int literal)
{
    const Py_ssize_t width = utf8_sequence_width(source[i]);
    if (width < 2 || i + (size_t)width > length) {
        return 0;
    }
    uint32_t code_point = source[i] & (0x7F >> width);
    for (Py_ssize_t k = 1; k < width; k++) {
        code_point = (code_point << 6) | (source[i + (size_t)k] & 0x3F);
    }
    if (code_point == 0x17F || code_point == 0x212A) {
        return 0;
    }
    if (literal) {
        return 1;
    }
    if (i > 0 && (source[i - 1] == '-' || source[i - 1] == '\\')) {
        return 0;
    }
    size_t j = i + (size_t)width;
    while (j < length && (source[j] == ' ' || (source[j] >= '\t' && source[j] <= '\r'))) {
        j++;  // under (?x) white space may separate an atom from its quantifier
    }
    if (j >= length) {
        return 1;
    }
    const unsigned char next = source[j];
    if (next == '?' || next == '*' || next == '+' || next == '{' || next == '#' || next == '-') {
        return 0;
    }
    if (next == '(' && j + 2 < length && source[j + 1] == '?' && source[j + 2] == '#') {
        return 0;  // a comment may stand between an atom and its quantifier
    }
    if (next == '\\' && j + 1 < length && (source[j + 1] == 'E' || source[j + 1] == 'Q')) {
        return 0;  // so may the end or an empty stretch of quoting
    }
    return 1;
}

}  // namespace

int pattern_ascii_twin_provable(const char *text, size_t length, uint32_t options)
{
    if ((options & PCRE2_UTF) == 0) {
        return 0;
    }
    const unsigned char *source = (const unsigned char *)text;
    if (options & PCRE2_LITERAL) {
        for (size_t i = 0; i < length; i++) {
            if (source[i] >= 0x80 && !non_ascii_character_allowed(source, length, i, 1)) {
                return 0;
            }
        }
        return 1;
    }
    size_t i = 0;
    // A leading (*LF) fixes the newline convention, the same in both modes.
    if (length >= 5 && memcmp(source, "(*LF)", 5) == 0) {
        i = 5;
    }
    while (i < length) {
        const unsigned char c = source[i];
        if (c >= 0x80) {
            if (!non_ascii_character_allowed(source, length, i, 0)) {
                return 0;
            }
            i += (size_t)utf8_sequence_width(c);
            continue;
        }
        if (c == '\\') {
            size_t width = allowed_escape_length(source, length, i);
            if (width == 0) {
                return 0;
            }
            i += width;
            continue;
        }
        if (c == '(' && i + 1 < length && source[i + 1] == '*') {
            return 0;  // verbs: (*UTF), (*UCP), limits, and start-optimisation-sensitive ones
        }
        if (c == '(' && i + 2 < length && source[i + 1] == '?' && source[i + 2] == 'C') {
            return 0;  // callouts
        }
        if (c == '[' && i + 1 < length &&
            (source[i + 1] == ':' || source[i + 1] == '.' || source[i + 1] == '=')) {
            return 0;  // POSIX classes mean other sets under UCP
        }
        i++;
    }
    return 1;
}

const pcre2_code *pattern_ascii_twin(PatternObject *self)
{
    pcre2_code *code = self->ascii_twin_code.load(std::memory_order_acquire);
    if (code != nullptr) {
        return code;
    }
    if (!self->ascii_twin_eligible.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    const uint32_t options = self->original_compile_options &
                             ~(uint32_t)(PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
    code = pattern_compile_variant(self, self->ascii_twin_code, options);
    if (code == nullptr) {
        // PCRE2 refused it without UTF: the pattern keeps its UTF form from now on.
        self->ascii_twin_eligible.store(0, std::memory_order_relaxed);
    }
    return code;
}

int ascii_twin_enabled()
{
    return ascii_twin_switch.load(std::memory_order_relaxed);
}

PyObject *module_set_ascii_twin(PyObject *, PyObject *arg)
{
    int truth = PyObject_IsTrue(arg);
    if (truth < 0) {
        return nullptr;
    }
    int previous = ascii_twin_switch.exchange(truth);
    return PyBool_FromLong(previous);
}

PyObject *module_ascii_twin_state(PyObject *, PyObject *arg)
{
    if (!PyObject_TypeCheck(arg, &PatternType)) {
        PyErr_SetString(PyExc_TypeError, "expected a quazel_ext_c.Pattern");
        return nullptr;
    }
    PatternObject *pattern = (PatternObject *)arg;
    return Py_BuildValue(
        "(OO)", pattern->ascii_twin_eligible.load(std::memory_order_relaxed) ? Py_True : Py_False,
        pattern->ascii_twin_code.load(std::memory_order_acquire) != nullptr ? Py_True : Py_False);
}
