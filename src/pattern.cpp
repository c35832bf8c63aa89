// Compilation of patterns and the quazel.Pattern type: effective options, the first-literal
// prefilter byte, the named-group dict and JIT compilation with its tolerance rules.
#include "quazel.h"

#include <cstdlib>
#include <cstring>
#include <new>

// pcre2_jit_compile reports this for pattern features its JIT cannot handle; older headers
// lack the macro.
#ifdef PCRE2_ERROR_JIT_UNSUPPORTED
static const int JIT_UNSUPPORTED_ERROR = PCRE2_ERROR_JIT_UNSUPPORTED;
#else
static const int JIT_UNSUPPORTED_ERROR = -68;
#endif

// Longest pattern (code points for str, bytes for bytes) that the pattern cache keeps.
static const Py_ssize_t PATTERN_CACHE_MAX_LENGTH = 65536;

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

struct named_entry {
    PCRE2_SPTR entry;  // entry in PCRE2's name table: 2-byte group number, then the name
    uint16_t number;   // the group number decoded from the entry
};

}  // namespace

static int compare_named_entries(const void *a, const void *b)
{
    const named_entry *left = (const named_entry *)a;
    const named_entry *right = (const named_entry *)b;
    return (int)left->number - (int)right->number;
}

static uint32_t inline_option_bit(char letter)
{
    switch (letter) {
    case 'J': return PCRE2_DUPNAMES;
    case 'U': return PCRE2_UNGREEDY;
    case 'i': return PCRE2_CASELESS;
    case 'm': return PCRE2_MULTILINE;
    case 'n': return PCRE2_NO_AUTO_CAPTURE;
    case 's': return PCRE2_DOTALL;
    case 'x': return PCRE2_EXTENDED;
    default: return 0;
    }
}

// Whether an option group in the pattern may set i, so that a first code unit PCRE2 reports
// could be caseless: PCRE2 reports a caseless first code unit like a plain one, and a scoped
// (?i:...), an (?i) after a verb or in a later branch escapes the leading-options scan (a|(?i)a
// reports 'A'). Errs towards yes.
static int pattern_may_enable_caseless(const char *pattern, Py_ssize_t length)
{
    for (Py_ssize_t i = 0; i + 1 < length; i++) {
        if (pattern[i] != '(' || pattern[i + 1] != '?') {
            continue;
        }
        int sets_i = 0, clearing = 0;
        Py_ssize_t cursor = i + 2;
        for (; cursor < length; cursor++) {
            char c = pattern[cursor];
            if (c == '-') {
                clearing = 1;
            } else if (c == 'i') {
                sets_i |= !clearing;
            } else if (c != '^' && inline_option_bit(c) == 0) {
                break;
            }
        }
        if (sets_i && cursor < length && (pattern[cursor] == ')' || pattern[cursor] == ':')) {
            return 1;
        }
    }
    return 0;
}

// The bits a caret right after "(?" resets before the group's own letters apply.
static const uint32_t CARET_RESET_OPTIONS = PCRE2_CASELESS | PCRE2_MULTILINE |
                                            PCRE2_NO_AUTO_CAPTURE | PCRE2_DOTALL |
                                            PCRE2_EXTENDED | PCRE2_EXTENDED_MORE;

// The leading-options scan; *end_offset receives where it stopped.
static uint32_t scan_leading_inline_options(const char *pattern, Py_ssize_t length,
                                            uint32_t options, Py_ssize_t *end_offset)
{
    Py_ssize_t offset = 0;
    *end_offset = 0;
    while (length - offset > 3 && pattern[offset] == '(' && pattern[offset + 1] == '?') {
        Py_ssize_t cursor = offset + 2;
        uint32_t set_mask = 0, clear_mask = 0, reset_mask = 0;
        int clearing = 0;
        int complete = 0;
        if (pattern[cursor] == '^') {
            reset_mask = CARET_RESET_OPTIONS;
            cursor++;
        }
        while (cursor < length) {
            char c = pattern[cursor];
            if (c == ')') {
                complete = 1;
                break;
            }
            if (c == '-') {
                clearing = 1;
            } else if (uint32_t bit = inline_option_bit(c)) {
                if (c == 'x' && cursor + 1 < length && pattern[cursor + 1] == 'x') {
                    bit |= PCRE2_EXTENDED_MORE;
                    cursor++;
                }
                if (clearing) {
                    clear_mask |= bit;
                } else {
                    set_mask |= bit;
                }
            } else {
                return options;
            }
            cursor++;
        }
        if (!complete) {
            return options;
        }
        // As PCRE2 does: x without a second x, and any unset x, also drop the extended-more mode.
        if ((set_mask & (PCRE2_EXTENDED | PCRE2_EXTENDED_MORE)) == PCRE2_EXTENDED ||
            (clear_mask & PCRE2_EXTENDED) != 0) {
            clear_mask |= PCRE2_EXTENDED_MORE;
        }
        options = ((options & ~reset_mask) | set_mask) & ~clear_mask;
        offset = cursor + 1;
        *end_offset = offset;
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// Workarounds for faults of some PCRE2 releases. Each source test errs towards yes: a pattern it
// wrongly picks only loses speed, a pattern it wrongly passes would get a wrong answer.

// Whether the source can contain a lookahead: (?= (?! (?* or any (*name: form, which covers the
// alphabetic spellings (*pla: (*positive_lookahead: and the rest.
static int source_may_contain_lookahead(const char *text, Py_ssize_t length)
{
    for (Py_ssize_t i = 0; i + 2 < length; i++) {
        if (text[i] != '(') {
            continue;
        }
        char next = text[i + 1], third = text[i + 2];
        if (next == '*' || (next == '?' && (third == '=' || third == '!' || third == '*'))) {
            return 1;
        }
    }
    return 0;
}

static Py_ssize_t skip_blanks_and_zeros(const char *text, Py_ssize_t length, Py_ssize_t at,
                                        int *saw_zero)
{
    for (; at < length; at++) {
        char c = text[at];
        if (c == '0') {
            *saw_zero = 1;
        } else if (c != ' ' && c != '\t') {
            break;
        }
    }
    return at;
}

// Whether the brace at `brace` opens a quantifier with a zero minimum ({0,n} {,n} {0}, with the
// blanks and leading zeros that later releases allow); *maximum_zero tells whether it is {0}.
static int brace_minimum_is_zero(const char *text, Py_ssize_t length, Py_ssize_t brace,
                                 int *maximum_zero)
{
    int minimum_zero = 0;
    *maximum_zero = 0;
    Py_ssize_t at = skip_blanks_and_zeros(text, length, brace + 1, &minimum_zero);
    if (at < length && text[at] == '}') {
        *maximum_zero = minimum_zero;
        return minimum_zero;
    }
    if (at >= length || text[at] != ',') {
        return 0;
    }
    int zero = 0;
    at = skip_blanks_and_zeros(text, length, at + 1, &zero);
    *maximum_zero = zero && at < length && text[at] == '}';
    return 1;
}

static int brace_is_zero_repeat(const char *text, Py_ssize_t length, Py_ssize_t brace)
{
    int maximum_zero = 0;
    return brace_minimum_is_zero(text, length, brace, &maximum_zero) && maximum_zero;
}

static int source_has_zero_repeat(const char *text, Py_ssize_t length)
{
    for (Py_ssize_t i = 0; i < length; i++) {
        if (text[i] == '{' && brace_is_zero_repeat(text, length, i)) {
            return 1;
        }
    }
    return 0;
}

// Whether the brace at `brace` holds the argument of an escape such as \x{e9} or \p{L} (not
// \N, which a quantifier may follow).
static int brace_is_escape_argument(const char *text, Py_ssize_t brace)
{
    if (brace < 2 || text[brace - 2] != '\\' || text[brace - 1] == '\0' ||
        strchr("pPxogk", text[brace - 1]) == nullptr) {
        return 0;
    }
    return brace < 3 || text[brace - 3] != '\\';
}

// Whether the source may hold a brace repeat that the faulty JIT prefix scan mishandles, met
// while another path of the match is pending: an alternation anywhere, or an optional or
// starred item before it (?, *, or a brace with a zero minimum). The repeats it mishandles are
// {0,n} of a class (any zero-minimum brace after a '[') and {n} or {n,m} of an item that is
// neither a class nor a group (a brace right after ']' repeats a class or a literal ']', right
// after ')' a group or a literal ')', all safe).
static int source_has_brace_with_pending_path(const char *text, Py_ssize_t length)
{
    int pending = memchr(text, '|', (size_t)length) != nullptr;
    int class_seen = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '[') {
            class_seen = 1;
        } else if (c == '{' && !brace_is_escape_argument(text, i)) {
            int maximum_zero = 0;
            int minimum_zero = brace_minimum_is_zero(text, length, i, &maximum_zero);
            // A group's repeat is compiled as copies of it, which the scan follows safely.
            int after_group = i > 0 && text[i - 1] == ')';
            int mishandled =
                !after_group && (minimum_zero ? class_seen : (i == 0 || text[i - 1] != ']'));
            if (pending && mishandled) {
                return 1;
            }
            pending |= minimum_zero;
        } else if (c == '?' || c == '*') {
            // Not a quantifier right after a group's unescaped parenthesis: (?: (?= (*VERB
            int opens_group = i >= 1 && text[i - 1] == '(' && (i < 2 || text[i - 2] != '\\');
            pending |= !opens_group;
        }
    }
    return 0;
}

// Whether the brace at `brace` opens a quantifier that makes PCRE2 repeat an item: a well-formed
// {n} {n,} {n,m} {,m} other than {0} and {1}, which remove the item or leave it as it is.
static int brace_repeats(const char *text, Py_ssize_t length, Py_ssize_t brace)
{
    long bounds[2] = {0, 0};
    int digits[2] = {0, 0}, part = 0;
    for (Py_ssize_t i = brace + 1; i < length; i++) {
        char c = text[i];
        if (c == '}') {
            if (digits[0] + digits[1] == 0) {
                return 0;
            }
            int same = part == 0 || (digits[1] > 0 && bounds[0] == bounds[1]);
            return !(same && bounds[0] <= 1);
        }
        if (c >= '0' && c <= '9') {
            digits[part]++;
            bounds[part] = bounds[part] > 100000 ? bounds[part] : bounds[part] * 10 + (c - '0');
        } else if (c == ',' && part == 0) {
            part = 1;
        } else if (c != ' ' && c != '\t') {
            return 0;
        }
    }
    return 0;
}

// The offset of the ']' that closes the class opened at `open`, or length.
static Py_ssize_t class_end(const char *text, Py_ssize_t length, Py_ssize_t open)
{
    Py_ssize_t i = open + 1;
    if (i < length && text[i] == '^') {
        i++;
    }
    if (i < length && text[i] == ']') {
        i++;
    }
    for (; i < length; i++) {
        if (text[i] == '\\') {
            i++;
        } else if (text[i] == '[' && i + 1 < length && text[i + 1] == ':') {
            for (Py_ssize_t j = i + 2; j + 1 < length; j++) {
                if (text[j] == ':' && text[j + 1] == ']') {
                    i = j + 1;
                    break;
                }
            }
        } else if (text[i] == ']') {
            return i;
        }
    }
    return length;
}

int source_contains(const char *text, Py_ssize_t length, const char *needle)
{
    size_t needle_length = strlen(needle);
    for (Py_ssize_t i = 0; i + (Py_ssize_t)needle_length <= length; i++) {
        if (memcmp(text + i, needle, needle_length) == 0) {
            return 1;
        }
    }
    return 0;
}

int jit_anchored_start_unreliable(const char *text, Py_ssize_t length, uint32_t compile_options)
{
    if ((compile_options & PCRE2_ANCHORED) == 0) {
        return 0;
    }
    // (\W(*SKIP)a) anchored finds (1, 3) in b"\xe6-a".
    if (source_contains(text, length, "(*SKIP")) {
        return 1;
    }
    return (compile_options & PCRE2_ENDANCHORED) != 0 &&
           source_contains(text, length, "(*ACCEPT") && jit_end_anchored_accept_broken();
}

// Whether the source may meet the early-fail faults of the 10.42 JIT. That JIT lets an iterator
// (* or +) fail early when a later start position reaches it no further than an earlier one
// did, and assumes a fixed distance from the start when nothing before it in the pattern was
// quantified; a leading group whose alternatives hold no quantifier breaks the assumption when
// they differ in length. Inside an atomic group with alternatives, failing early also wrongly
// lets the next alternative run. Both need an alternation.
// Whether a '#' may start a comment: PCRE2_EXTENDED from the options or an inline (?x).
static int source_may_have_comments(const char *text, Py_ssize_t length, uint32_t options)
{
    if (options & (PCRE2_EXTENDED | PCRE2_EXTENDED_MORE)) {
        return 1;
    }
    for (Py_ssize_t i = 0; i + 2 < length; i++) {
        if (text[i] != '(' || text[i + 1] != '?') {
            continue;
        }
        for (Py_ssize_t j = i + 2; j < length; j++) {
            const char c = text[j];
            if (c == 'x') {
                return 1;
            }
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '^' || c == '-')) {
                break;
            }
        }
    }
    return 0;
}

static int source_may_meet_early_fail_fault(const char *text, Py_ssize_t length, int faults,
                                            uint32_t options)
{
    if (faults == 0 || memchr(text, '|', (size_t)length) == nullptr) {
        return 0;
    }
    if ((faults & JIT_EARLY_FAIL_IN_ATOMIC) &&
        (source_contains(text, length, "(?>") || source_contains(text, length, "(*") ||
         source_contains(text, length, "?+") || source_contains(text, length, "}+") ||
         source_contains(text, length, "*+") || source_contains(text, length, "++"))) {
        return 1;
    }
    if (!(faults & JIT_EARLY_FAIL_AFTER_GROUP)) {
        return 0;
    }
    // Comments and quoted text could hide or fake quantifiers: any iterator then counts.
    if ((memchr(text, '#', (size_t)length) != nullptr &&
         source_may_have_comments(text, length, options)) ||
        source_contains(text, length, "\\Q")) {
        return memchr(text, '*', (size_t)length) != nullptr ||
               memchr(text, '+', (size_t)length) != nullptr;
    }
    struct open_group {
        int clean_at_entry;  // nothing quantified before the group on this path
        int quantified;      // something inside the group is quantified
        int alternatives;    // the group has a '|'
        int literal;         // its alternatives so far are ASCII letters, digits and blanks
        Py_ssize_t first_length, length;  // bytes of its first and of its current alternative
        int lengths_differ;  // two of its alternatives differ in length
    };
    const int max_depth = 64;
    open_group groups[max_depth];
    int depth = 0;
    int clean = 1;            // nothing quantified so far on this path
    int after_alternation = 0;  // a quantifier-free group with uneven alternatives came before
    for (Py_ssize_t i = 0; i < length; i++) {
        char c = text[i];
        int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '_' || c == '-';
        if (depth > 0) {
            // Alternatives of equal length made of plain literals keep the distance fixed.
            if (plain) {
                groups[depth - 1].length++;
            } else if (c != '|' && c != ')') {
                groups[depth - 1].literal = 0;
            }
        }
        if (c == '\\') {
            i++;
        } else if (c == '[') {
            i = class_end(text, length, i);
        } else if (c == '(') {
            if (depth == max_depth) {
                return 1;
            }
            groups[depth++] = {clean, 0, 0, 1, 0, 0, 0};
            if (i + 1 < length && (text[i + 1] == '?' || text[i + 1] == '*')) {
                i++;  // (?: (?= (*VERB: open the group, they quantify nothing
                groups[depth - 1].literal = text[i] == '?' && i + 1 < length && text[i + 1] == ':';
                i += groups[depth - 1].literal;
            }
        } else if (c == '|') {
            if (depth > 0) {
                open_group &group = groups[depth - 1];
                if (!group.alternatives) {
                    group.first_length = group.length;
                }
                group.lengths_differ |= group.length != group.first_length;
                group.alternatives = 1;
                group.length = 0;
                clean = group.clean_at_entry;
            } else {
                clean = 1;
            }
        } else if (c == ')') {
            if (depth > 0) {
                open_group group = groups[--depth];
                group.lengths_differ |= group.alternatives && group.length != group.first_length;
                clean = group.clean_at_entry && !group.quantified;
                after_alternation |=
                    group.alternatives && (!group.literal || group.lengths_differ) && clean;
                if (depth > 0) {
                    groups[depth - 1].quantified |= group.quantified;
                    groups[depth - 1].literal = 0;
                }
            }
        } else if (c == '{' && i > 0 && text[i - 1] == ')') {
            // A group repeated {n} times is compiled as n copies of it, quantified by nothing.
            continue;
        } else if (c == '*' || c == '+' || c == '?' ||
                   (c == '{' && !brace_is_escape_argument(text, i) &&
                    brace_repeats(text, length, i))) {
            // An iterator of one item; a repeated group itself ends the optimisation's scan.
            int iterator = (c == '*' || c == '+') && !(i > 0 && text[i - 1] == ')');
            if (iterator && clean && after_alternation) {
                return 1;
            }
            clean = 0;
            if (depth > 0) {
                groups[depth - 1].quantified = 1;
            }
        }
    }
    return 0;
}

// Whether a first code unit taken from a lookahead may be demanded twice with the required
// code unit: equal units on a library with the fault, units equal but for ASCII case on one
// with the caseless form of it, and any non-ASCII unit (a caseless character's UTF-8 bytes)
// on one with either.
static int first_unit_demanded_twice(uint32_t first, uint32_t last)
{
    if (first >= 0x80 || last >= 0x80) {
        return lookahead_first_unit_broken() || lookahead_caseless_unit_broken();
    }
    if (first == last) {
        return lookahead_first_unit_broken();
    }
    int letter = (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
    return letter && (first | 0x20) == (last | 0x20) && lookahead_caseless_unit_broken();
}

// Whether this compiled pattern may meet a start-optimisation fault of the linked library that
// PCRE2_NO_START_OPTIMIZE avoids, in the interpreter and the JIT alike.
static int start_optimize_fault_possible(const pcre2_code *code, const char *text,
                                         Py_ssize_t length)
{
    if (!source_may_contain_lookahead(text, length)) {
        return 0;
    }
    uint32_t first_type = 0, first = 0, last_type = 0, last = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &first_type) != 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &first) != 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &last_type) != 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &last) != 0) {
        return 1;
    }
    if (first_type == 1 && last_type != 0 && first_unit_demanded_twice(first, last)) {
        return 1;
    }
    // A lookahead in a group repeated zero times still lends its start.
    return first_type != 0 && source_has_zero_repeat(text, length) &&
           skipped_group_first_unit_broken();
}

// Whether the JIT may answer otherwise than the interpreter under PCRE2_MATCH_INVALID_UTF. From
// a start inside a character the JIT answers an empty match there, and an assertion that
// looks back (\b \B lookbehinds) reads the cut character; on 10.42 it also skips non-ASCII
// characters for the negated types.
static int invalid_utf_jit_unsafe(const pcre2_code *code, const char *text, Py_ssize_t length)
{
    uint32_t can_match_empty = 1;
    if (pcre2_pattern_info(code, PCRE2_INFO_MATCHEMPTY, &can_match_empty) != 0 ||
        can_match_empty) {
        return 1;
    }
    static const char *const looking_back[] = {"\\b", "\\B", "(?<", "(*", "\\G"};
    for (const char *needle : looking_back) {
        if (source_contains(text, length, needle)) {
            return 1;
        }
    }
    return jit_invalid_utf_types_broken() &&
           (source_contains(text, length, "\\D") || source_contains(text, length, "\\S") ||
            source_contains(text, length, "\\W"));
}

// Whether the JIT's start-of-match prefix scan may go wrong on this pattern. A faulty scan keeps
// the repeat count of a brace quantifier that ends its prefix ({0,n} of a class, {n} of an item
// it cannot follow such as \d or . under UTF) and applies it to the first literal of the next
// pending path (another branch, or the way round an optional item): 0?a[b ]{0,2} then misses
// " ab " and, under UTF, a?bc\d{3} misses "bc123".
static int jit_start_optimize_fault_possible(const char *text, Py_ssize_t length,
                                             uint32_t options)
{
    return (source_has_brace_with_pending_path(text, length) && jit_start_optimize_broken()) ||
           source_may_meet_early_fail_fault(text, length, jit_early_fail_broken(), options);
}

// Allocates an untracked Pattern with every field empty.
static PatternObject *pattern_alloc()
{
    PatternObject *self = PyObject_GC_New(PatternObject, &PatternType);
    if (self == nullptr) {
        return nullptr;
    }
    self->code = nullptr;
    self->pattern = nullptr;
    self->pattern_bytes = nullptr;
    self->groupindex = nullptr;
    self->compile_options = 0;
    self->original_compile_options = 0;
    self->capture_count = 0;
    self->pattern_is_bytes = 0;
    new (&self->jit_enabled) std::atomic<int>(0);
    new (&self->cached_match_data) std::atomic<pcre2_match_data *>(nullptr);
    new (&self->cached_match_context) std::atomic<pcre2_match_context *>(nullptr);
    new (&self->lastindex_replay_code) std::atomic<pcre2_code *>(nullptr);
    new (&self->lastindex_auto_replay_code) std::atomic<pcre2_code *>(nullptr);
    self->lastindex_rule = -1;
    self->lastindex_replay_failed = 0;
    new (&self->anchored_code) std::atomic<pcre2_code *>(nullptr);
    new (&self->fullmatch_code) std::atomic<pcre2_code *>(nullptr);
    new (&self->ascii_twin_code) std::atomic<pcre2_code *>(nullptr);
    new (&self->ascii_twin_anchored_code) std::atomic<pcre2_code *>(nullptr);
    new (&self->ascii_twin_fullmatch_code) std::atomic<pcre2_code *>(nullptr);
    new (&self->ascii_twin_eligible) std::atomic<int>(0);
    self->has_first_literal = 0;
    self->first_literal = 0;
    self->first_literal_caseless = 0;
    self->match_limit = 0;
    self->heap_limit = 0;
    self->surrogate_mode = 0;
    self->surrogate_twin = nullptr;
    new (&self->scan_traits) std::atomic<int>(0);
    return self;
}

// The first code unit as a prefilter byte, or -1 when there is none the matchers may rely on.
static int pattern_first_literal(const PatternObject *self, const char *pattern,
                                 Py_ssize_t length)
{
    uint32_t type = 0, unit = 0;
    if (pcre2_pattern_info(self->code, PCRE2_INFO_FIRSTCODETYPE, &type) != 0 || type != 1 ||
        pcre2_pattern_info(self->code, PCRE2_INFO_FIRSTCODEUNIT, &unit) != 0) {
        return -1;
    }
    unsigned char byte = (unsigned char)(unit & 0xFF);
    // PCRE2 reports a caseless first code unit like a plain one; letters and non-ASCII bytes
    // then need another case to be ruled out.
    int may_have_other_case = byte >= 0x80 || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
    if (may_have_other_case && pattern_may_enable_caseless(pattern, length)) {
        return -1;
    }
    return byte;
}

// Whether a failed pcre2_jit_compile leaves the pattern usable with the interpreter.
static int jit_failure_tolerated(int rc, int jit_explicit)
{
    if (rc == PCRE2_ERROR_JIT_BADOPTION) {
        return 1;
    }
    return !jit_explicit && (rc == JIT_UNSUPPORTED_ERROR || rc == PCRE2_ERROR_NOMEMORY);
}

// ---------------------------------------------------------------------------------------------
// Traverse, dealloc

static int Pattern_traverse(PyObject *op, visitproc visit, void *arg)
{
    PatternObject *self = (PatternObject *)op;
    Py_VISIT(self->pattern);
    Py_VISIT(self->pattern_bytes);
    Py_VISIT(self->groupindex);
    Py_VISIT((PyObject *)self->surrogate_twin);
    return 0;
}

static void Pattern_dealloc(PyObject *op)
{
    PatternObject *self = (PatternObject *)op;
    PyObject_GC_UnTrack(op);
    if (pcre2_match_data *match_data = self->cached_match_data.exchange(nullptr)) {
        pcre2_match_data_free(match_data);
    }
    if (pcre2_match_context *context = self->cached_match_context.exchange(nullptr)) {
        pcre2_match_context_free(context);
    }
    if (pcre2_code *replay = self->lastindex_replay_code.exchange(nullptr)) {
        pcre2_code_free(replay);
    }
    if (pcre2_code *replay = self->lastindex_auto_replay_code.exchange(nullptr)) {
        pcre2_code_free(replay);
    }
    if (pcre2_code *anchored = self->anchored_code.exchange(nullptr)) {
        pcre2_code_free(anchored);
    }
    if (pcre2_code *anchored = self->fullmatch_code.exchange(nullptr)) {
        pcre2_code_free(anchored);
    }
    for (std::atomic<pcre2_code *> *slot :
         {&self->ascii_twin_code, &self->ascii_twin_anchored_code,
          &self->ascii_twin_fullmatch_code}) {
        if (pcre2_code *twin = slot->exchange(nullptr)) {
            pcre2_code_free(twin);
        }
    }
    pcre2_code_free(self->code);
    self->code = nullptr;
    Py_CLEAR(self->pattern);
    Py_CLEAR(self->pattern_bytes);
    Py_CLEAR(self->groupindex);
    Py_CLEAR(self->surrogate_twin);
    Py_TYPE(op)->tp_free(op);
}

static PyObject *Pattern_repr(PyObject *op)
{
    PatternObject *self = (PatternObject *)op;
    return PyUnicode_FromFormat("<Pattern pattern=%R flags=%u>", self->pattern,
                                (unsigned int)self->compile_options);
}

// ---------------------------------------------------------------------------------------------
// Getset

static PyObject *Pattern_get_pattern(PyObject *op, void *)
{
    return Py_NewRef(((PatternObject *)op)->pattern);
}

static PyObject *Pattern_get_pattern_bytes(PyObject *op, void *)
{
    return Py_NewRef(((PatternObject *)op)->pattern_bytes);
}

static PyObject *Pattern_get_flags(PyObject *op, void *)
{
    return PyLong_FromUnsignedLong(((PatternObject *)op)->compile_options);
}

static PyObject *Pattern_get_jit(PyObject *op, void *)
{
    return PyBool_FromLong(pattern_jit_get((PatternObject *)op));
}

static PyObject *Pattern_get_groupindex(PyObject *op, void *)
{
    return PyDictProxy_New(((PatternObject *)op)->groupindex);
}

static PyObject *Pattern_get_capture_count(PyObject *op, void *)
{
    return PyLong_FromUnsignedLong(((PatternObject *)op)->capture_count);
}

static PyObject *Pattern_get_match_limit(PyObject *op, void *)
{
    return PyLong_FromUnsignedLong(((PatternObject *)op)->match_limit);
}

static PyObject *Pattern_get_heap_limit(PyObject *op, void *)
{
    return PyLong_FromUnsignedLong(((PatternObject *)op)->heap_limit);
}

// ---------------------------------------------------------------------------------------------
// Tables and the type

#define PATTERN_KEYWORDS_METHOD(name, func, doc) \
    {name, (PyCFunction)(void (*)(void))func, METH_VARARGS | METH_KEYWORDS, doc}
#define PATTERN_FAST_METHOD(name, func) \
    {name, (PyCFunction)(void (*)(void))func, METH_FASTCALL, nullptr}
#define PATTERN_FASTCALL_KEYWORDS_METHOD(name, func, doc) \
    {name, (PyCFunction)(void (*)(void))func, METH_FASTCALL | METH_KEYWORDS, doc}

// The methods defined with compilation and single matches; each scanning operation's file
// contributes its own (pattern_type_ready gathers them).
static const PyMethodDef Pattern_own_methods[] = {
    PATTERN_FASTCALL_KEYWORDS_METHOD("match", Pattern_match,
                                     "Match the pattern at the start of the subject."),
    PATTERN_FASTCALL_KEYWORDS_METHOD("search", Pattern_search,
                                     "Search the subject for the pattern."),
    PATTERN_FASTCALL_KEYWORDS_METHOD("fullmatch", Pattern_fullmatch,
                                     "Require the pattern to match the entire subject."),
    PATTERN_FAST_METHOD("_match_fast", Pattern_match_fast),
    PATTERN_FAST_METHOD("_search_fast", Pattern_search_fast),
    PATTERN_FAST_METHOD("_fullmatch_fast", Pattern_fullmatch_fast),
    // Pattern[str] in annotations, as re.Pattern[str].
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Room for every method of the type and the closing entry.
#define PATTERN_METHOD_CAPACITY 32
static PyMethodDef Pattern_methods[PATTERN_METHOD_CAPACITY];

#undef PATTERN_KEYWORDS_METHOD
#undef PATTERN_FAST_METHOD
#undef PATTERN_FASTCALL_KEYWORDS_METHOD

static PyGetSetDef Pattern_getset[] = {
    {"pattern", Pattern_get_pattern, nullptr, "The original pattern.", nullptr},
    {"pattern_bytes", Pattern_get_pattern_bytes, nullptr, "UTF-8 encoded pattern.", nullptr},
    {"flags", Pattern_get_flags, nullptr, "Compile-time options.", nullptr},
    {"jit", Pattern_get_jit, nullptr, "Whether the pattern was JIT compiled.", nullptr},
    {"groupindex", Pattern_get_groupindex, nullptr, "Mapping of named capture groups.", nullptr},
    {"capture_count", Pattern_get_capture_count, nullptr, "Number of capturing groups.", nullptr},
    {"match_limit", Pattern_get_match_limit, nullptr,
     "This pattern's PCRE2 match limit; 0 defers to the module setting.", nullptr},
    {"heap_limit", Pattern_get_heap_limit, nullptr,
     "This pattern's PCRE2 heap limit in KiB; 0 defers to the module setting.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject PatternType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quazel.Pattern",
    .tp_basicsize = sizeof(PatternObject),
    .tp_itemsize = 0,
    .tp_dealloc = Pattern_dealloc,
    .tp_repr = Pattern_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Compiled PCRE2 pattern.",
    .tp_traverse = Pattern_traverse,
    .tp_methods = Pattern_methods,
    .tp_getset = Pattern_getset,
    .tp_free = PyObject_GC_Del,
};

// ---------------------------------------------------------------------------------------------
// Functions other files call

// The order of the type's methods, which each file defines: the public ones, then the
// positional fast paths the package calls.
static const char *const PATTERN_METHOD_ORDER[] = {
    "findall", "substitute", "finditer", "split", "match", "search", "fullmatch",
    "_findall_fast", "_split_literal_capture_fast", "_split_literal_captures_fast",
    "_substitute_fast", "_substitute_python_fast", "_match_fast", "_search_fast",
    "_fullmatch_fast", "_finditer_fast", "_split_fast", "__class_getitem__",
};

int pattern_type_ready()
{
    static_assert(sizeof(PATTERN_METHOD_ORDER) / sizeof(PATTERN_METHOD_ORDER[0]) <
                  PATTERN_METHOD_CAPACITY);
    if (Pattern_methods[0].ml_name == nullptr) {
        const PyMethodDef *const parts[] = {findall_pattern_methods, substitute_pattern_methods,
                                            finditer_pattern_methods, split_pattern_methods,
                                            Pattern_own_methods};
        size_t count = 0, defined = 0;
        for (const char *name : PATTERN_METHOD_ORDER) {
            for (const PyMethodDef *part : parts) {
                for (const PyMethodDef *def = part; def->ml_name != nullptr; def++) {
                    if (strcmp(def->ml_name, name) == 0) {
                        Pattern_methods[count++] = *def;
                    }
                }
            }
        }
        for (const PyMethodDef *part : parts) {
            for (const PyMethodDef *def = part; def->ml_name != nullptr; def++) {
                defined++;
            }
        }
        if (count != defined) {
            Pattern_methods[0] = PyMethodDef{};
            PyErr_SetString(PyExc_SystemError, "a Pattern method is missing from the order");
            return -1;
        }
    }
    return PyType_Ready(&PatternType);
}

uint32_t apply_leading_inline_options(const char *pattern, Py_ssize_t length, uint32_t options)
{
    Py_ssize_t end_offset = 0;
    return scan_leading_inline_options(pattern, length, options, &end_offset);
}

PyObject *bytes_from_text(PyObject *obj)
{
    if (PyBytes_Check(obj)) {
        return Py_NewRef(obj);
    }
    if (PyUnicode_Check(obj)) {
        return PyUnicode_AsUTF8String(obj);
    }
    PyErr_SetString(PyExc_TypeError, "expected str or bytes");
    return nullptr;
}

PyObject *create_groupindex_dict(const pcre2_code *code)
{
    uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    if (pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count) != 0 || count == 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size) != 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table) != 0 || table == nullptr) {
        return PyDict_New();
    }
    PyObject *dict = PyDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    named_entry *entries = (named_entry *)PyMem_Malloc(count * sizeof(named_entry));
    if (entries == nullptr) {
        Py_DECREF(dict);
        PyErr_NoMemory();
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        PCRE2_SPTR entry = table + (size_t)i * entry_size;
        entries[i].entry = entry;
        entries[i].number = entry_size >= 2 ? (uint16_t)((entry[0] << 8) | entry[1]) : 0;
    }
    qsort(entries, count, sizeof(named_entry), compare_named_entries);
    if (entry_size > 1) {
        for (uint32_t i = 0; i < count; i++) {
            const char *name = (const char *)entries[i].entry + 2;
            PyObject *key = PyUnicode_DecodeUTF8(name, strnlen(name, entry_size - 2), "strict");
            PyObject *value = key != nullptr ? PyLong_FromLong(entries[i].number) : nullptr;
            // The lowest group number wins for a name that several groups share.
            int status = value != nullptr ? PyDict_SetDefaultRef(dict, key, value, nullptr) : -1;
            Py_XDECREF(key);
            Py_XDECREF(value);
            if (status < 0) {
                PyMem_Free(entries);
                Py_DECREF(dict);
                return nullptr;
            }
        }
    }
    PyMem_Free(entries);
    return dict;
}

int coerce_jit_argument(PyObject *value, int default_value, int *out, int *is_explicit)
{
    if (value == nullptr || value == Py_None) {
        *out = default_value;
        if (is_explicit != nullptr) {
            *is_explicit = 0;
        }
        return 0;
    }
    if (is_explicit != nullptr) {
        *is_explicit = 1;
    }
    int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        return -1;
    }
    *out = truth;
    return 0;
}


PyObject *Pattern_create(PyObject *pattern_obj, uint32_t options, int jit, int jit_explicit)
{
    PyObject *pattern_bytes = bytes_from_text(pattern_obj);
    if (pattern_bytes == nullptr) {
        return nullptr;
    }
    const char *pattern_text = PyBytes_AS_STRING(pattern_bytes);
    Py_ssize_t pattern_length = PyBytes_GET_SIZE(pattern_bytes);
    int is_bytes = PyType_HasFeature(Py_TYPE(pattern_obj), Py_TPFLAGS_BYTES_SUBCLASS) ? 1 : 0;

    uint32_t compile_options = options;
    uint32_t engine_compile_options = options;
    int validate_bytes_utf = 0;
    if (!is_bytes) {
        // A literal pattern cannot contain \C, and PCRE2 refuses this bit next to LITERAL.
        if (!(options & PCRE2_LITERAL)) {
            compile_options |= PCRE2_NEVER_BACKSLASH_C;
            engine_compile_options |= PCRE2_NEVER_BACKSLASH_C;
        }
    } else if (options & PCRE2_NO_UTF_CHECK) {
        // Bytes patterns are not known to be valid UTF-8: let PCRE2 check them.
        engine_compile_options &= ~PCRE2_NO_UTF_CHECK;
        validate_bytes_utf = 1;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)pattern_text, (PCRE2_SIZE)pattern_length,
                                     engine_compile_options, &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        raise_quazel_error("compile", error_code, error_offset);
        Py_DECREF(pattern_bytes);
        return nullptr;
    }
    // \C matches one code unit: under UTF it can end a match inside a character, and the
    // next attempt would start there. A bytes pattern in UTF mode (by option or by (*UTF))
    // is refused \C as a str pattern is; the check compiles it once more, only when \C
    // appears in its text, and the code compiled first is kept (its flags stay as asked).
    if (is_bytes && !(options & PCRE2_LITERAL) &&
        source_contains(pattern_text, pattern_length, "\\C")) {
        uint32_t effective = 0;
        if (pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &effective) == 0 &&
            (effective & PCRE2_UTF)) {
            pcre2_code *checked =
                pcre2_compile((PCRE2_SPTR)pattern_text, (PCRE2_SIZE)pattern_length,
                              engine_compile_options | PCRE2_NEVER_BACKSLASH_C, &error_code,
                              &error_offset, nullptr);
            if (checked == nullptr) {
                pcre2_code_free(code);
                raise_quazel_error("compile", error_code, error_offset);
                Py_DECREF(pattern_bytes);
                return nullptr;
            }
            pcre2_code_free(checked);
        }
    }
    // Patterns that may meet a start-optimisation fault of this library are compiled again
    // without start optimisation; the bit stays out of the flags but reaches every recompile.
    uint32_t workaround_options = 0;
    if (!(engine_compile_options & PCRE2_NO_START_OPTIMIZE) &&
        start_optimize_fault_possible(code, pattern_text, pattern_length)) {
        pcre2_code *plain = pcre2_compile((PCRE2_SPTR)pattern_text, (PCRE2_SIZE)pattern_length,
                                          engine_compile_options | PCRE2_NO_START_OPTIMIZE,
                                          &error_code, &error_offset, nullptr);
        if (plain != nullptr) {
            pcre2_code_free(code);
            code = plain;
            workaround_options = PCRE2_NO_START_OPTIMIZE;
        }
    }
    // Where the JIT may answer a position inside a character under PCRE2_MATCH_INVALID_UTF, the
    // interpreter, which moves such a start to the next character, runs the pattern.
    if (jit && (options & PCRE2_MATCH_INVALID_UTF) &&
        invalid_utf_jit_unsafe(code, pattern_text, pattern_length)) {
        jit = 0;
    }
    // Where the JIT may move the start of a pattern anchored at compile time, the interpreter,
    // which keeps it anchored, runs the pattern.
    if (jit && jit_anchored_start_unreliable(pattern_text, pattern_length, options)) {
        jit = 0;
    }
    // Where the JIT's prefix scan may be faulty, the interpreter with its start optimisations
    // runs the pattern: the JIT without them would also lose the required-character check, and
    // a search of a long subject that lacks the character would go quadratic.
    if (jit && !((engine_compile_options | workaround_options) & PCRE2_NO_START_OPTIMIZE) &&
        jit_start_optimize_fault_possible(pattern_text, pattern_length, options)) {
        jit = 0;
    }

    PatternObject *self = pattern_alloc();
    if (self == nullptr) {
        pcre2_code_free(code);
        Py_DECREF(pattern_bytes);
        return nullptr;
    }
    self->code = code;
    self->pattern = Py_NewRef(pattern_obj);
    self->pattern_is_bytes = is_bytes;
    self->pattern_bytes = pattern_bytes;
    self->compile_options = compile_options;
    self->original_compile_options = compile_options | workaround_options;
    pattern_jit_set(self, 0);

    uint32_t all_options = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all_options) == 0) {
        self->compile_options = all_options;
    }
    self->compile_options &= ~workaround_options;
    if (validate_bytes_utf) {
        self->compile_options |= PCRE2_NO_UTF_CHECK;
    }
    // A literal pattern has no option groups: all of its text is matched as it stands.
    Py_ssize_t options_end = pattern_length;
    if (!(options & PCRE2_LITERAL)) {
        self->compile_options = scan_leading_inline_options(pattern_text, pattern_length,
                                                            self->compile_options, &options_end);
    }
    self->first_literal_caseless = (self->compile_options & PCRE2_CASELESS) ? 1 : 0;
    self->ascii_twin_eligible.store(
        !is_bytes && (self->compile_options & PCRE2_UTF) != 0 &&
        pattern_ascii_twin_provable(pattern_text, (size_t)pattern_length, compile_options));

    uint32_t capture_count = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count) == 0) {
        self->capture_count = capture_count;
    }
    if (!self->first_literal_caseless) {
        // Leading groups are accounted for in compile_options; only later ones can hide i.
        int first = pattern_first_literal(self, pattern_text + options_end,
                                          pattern_length - options_end);
        if (first >= 0) {
            self->has_first_literal = 1;
            self->first_literal = (uint32_t)first;
        }
    }

    self->groupindex = create_groupindex_dict(code);
    if (self->groupindex == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }

    if (jit) {
        jit_guard_acquire();
        int rc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        jit_guard_release();
        if (rc == 0) {
            // (*NO_JIT) makes pcre2_jit_compile succeed without generating code.
            size_t jit_size = 0;
            int has_code = pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 &&
                           jit_size > 0;
            pattern_jit_set(self, has_code);
        } else if (jit_failure_tolerated(rc, jit_explicit)) {
            pattern_jit_set(self, 0);
        } else {
            Py_DECREF(self);
            raise_quazel_error("jit_compile", rc, 0);
            return nullptr;
        }
    }

    PyObject_GC_Track((PyObject *)self);
    return (PyObject *)self;
}

PyObject *Pattern_compile_cached(PyObject *pattern_obj, uint32_t flags, int jit, int jit_explicit)
{
    int eligible = 0;
    if (PyUnicode_CheckExact(pattern_obj)) {
        eligible = PyUnicode_GET_LENGTH(pattern_obj) <= PATTERN_CACHE_MAX_LENGTH;
    } else if (PyBytes_CheckExact(pattern_obj)) {
        eligible = PyBytes_GET_SIZE(pattern_obj) <= PATTERN_CACHE_MAX_LENGTH;
    }
    PyObject *flags_obj = PyLong_FromUnsignedLong(flags);
    if (flags_obj == nullptr) {
        return nullptr;
    }
    // The type leads, as in re's cache: an ASCII str and its bytes hash alike, and comparing
    // the two would raise BytesWarning under -b (an error under -bb).
    PyObject *cache_key = PyTuple_Pack(5, (PyObject *)Py_TYPE(pattern_obj), pattern_obj,
                                       flags_obj, jit ? Py_True : Py_False,
                                       jit_explicit ? Py_True : Py_False);
    Py_DECREF(flags_obj);
    if (cache_key == nullptr) {
        return nullptr;
    }
    if (eligible) {
        PatternObject *cached = nullptr;
        if (pattern_cache_lookup(cache_key, &cached) < 0) {
            // A broken cache never fails a compile; it only stops caching this request.
            PyErr_Clear();
            eligible = 0;
        } else if (cached != nullptr) {
            Py_DECREF(cache_key);
            return (PyObject *)cached;
        }
    }
    PyObject *pattern = Pattern_create(pattern_obj, flags, jit, jit_explicit);
    if (pattern != nullptr && eligible &&
        pattern_cache_store(cache_key, (PatternObject *)pattern) < 0) {
        PyErr_Clear();
    }
    Py_DECREF(cache_key);
    return pattern;
}
