// Match.lastindex and Match.lastgroup: the group that closed last. The ovector does not record
// the order in which groups closed, so the answer comes, cheapest first, from:
//  1. the offsets alone, when fewer than two groups took part;
//  2. the pattern's shape, when the highest-numbered group that took part is provably the last
//     one closed: no capturing group inside another, no repeated part holding two or more of
//     them, no subroutine call (the classic tokenizer `(?P<a>..)|(?P<b>..)|...` is one);
//  3. a replay of the match, anchored at its start, on a copy of the pattern followed by one
//     callout (JIT-compiled), whose capture_last is the group that closed last;
//  4. a replay with automatic callouts (the callout before the end sees the same);
//  5. when no replay reproduces the match (it cannot be compiled, or a limit stops it): the
//     group that ended last, the outermost on a tie. Reading lastindex never raises.
#include "quazel.h"

#include <cstring>

namespace {

struct LastIndexReplayState {
    uint32_t capture_last;  // capture_last of the most recent callout
    int seen;               // 1 once any callout has run
};

int lastindex_replay_callout(pcre2_callout_block *block, void *data)
{
    LastIndexReplayState *state = (LastIndexReplayState *)data;
    state->capture_last = block->capture_last;
    state->seen = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The pattern's shape

// Whether the highest-numbered group that took part in any match of this PCRE2 pattern is
// the one that closed last. A scan of the pattern's text that answers 0 whenever it meets a
// construct it does not model, so a 1 is always sound. Along one path through a pattern with
// no capture inside another and no repetition around two or more captures, captures close in
// the order they are written, which is their numbering.
int pattern_shape_orders_captures(const PatternObject *pattern)
{
    const char *p = PyBytes_AS_STRING(pattern->pattern_bytes);
    const Py_ssize_t n = PyBytes_GET_SIZE(pattern->pattern_bytes);
    uint32_t unmodelled = PCRE2_EXTENDED | PCRE2_EXTENDED_MORE | PCRE2_ALT_VERBNAMES |
                          PCRE2_LITERAL | PCRE2_AUTO_CALLOUT;
    if (pattern->original_compile_options & unmodelled) {
        return 0;
    }
    struct Open {
        int capture;
        uint32_t captures_inside;
    };
    Open stack[256];
    int depth = 0;
    int open_captures = 0;
    uint32_t top_captures = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                return 0;
            }
            const char e = p[i + 1];
            if (e == 'Q') {
                // Literal text up to \E (or the end).
                const char *end = (const char *)memmem(p + i + 2, (size_t)(n - i - 2), "\\E", 2);
                if (end == nullptr) {
                    return depth == 0;
                }
                i = end - p + 1;
                continue;
            }
            if (e == 'g' && i + 2 < n && (p[i + 2] == '<' || p[i + 2] == '\'')) {
                return 0;  // a subroutine call
            }
            i += e == 'c' ? 2 : 1;  // \c takes the next character, whatever it is
            continue;
        }
        if (c == '[') {
            // A class: up to the first ']' that is not its first member.
            Py_ssize_t j = i + 1;
            if (j < n && p[j] == '^') {
                j++;
            }
            if (j < n && p[j] == ']') {
                j++;
            }
            for (; j < n && p[j] != ']'; j++) {
                if (p[j] == '\\') {
                    if (j + 1 < n && p[j + 1] == 'Q') {
                        return 0;
                    }
                    j++;
                } else if (p[j] == '[' && j + 1 < n && p[j + 1] == ':') {
                    const char *end = (const char *)memmem(p + j + 2, (size_t)(n - j - 2), ":]", 2);
                    if (end == nullptr) {
                        return 0;
                    }
                    j = end - p + 1;
                }
            }
            if (j >= n) {
                return 0;
            }
            i = j;
            continue;
        }
        // A '#' met here is a literal: (?x), which would make it a comment, stops the scan.
        if (c == '(') {
            int capture = 1;
            if (i + 1 < n && p[i + 1] == '*') {
                capture = 0;  // a verb or an alpha assertion
            } else if (i + 1 < n && p[i + 1] == '?') {
                if (i + 2 >= n) {
                    return 0;
                }
                const char k = p[i + 2];
                if (k == '#') {
                    const char *end = (const char *)memchr(p + i + 3, ')', (size_t)(n - i - 3));
                    if (end == nullptr) {
                        return 0;
                    }
                    i = end - p;
                    continue;
                }
                if (k == 'P' && i + 3 < n && p[i + 3] == '<') {
                    capture = 1;
                } else if (k == 'P' && i + 3 < n && p[i + 3] == '=') {
                    capture = 0;  // a back reference by name
                } else if (k == '<' && i + 3 < n && p[i + 3] != '=' && p[i + 3] != '!' &&
                           p[i + 3] != '*') {
                    capture = 1;
                } else if (k == '\'') {
                    capture = 1;
                } else if (k == ':' || k == '=' || k == '!' || k == '>' || k == '<' ||
                           k == '(' || k == '*') {
                    capture = 0;
                } else if ((k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || k == '^' ||
                           k == '-') {
                    // Option letters, then ':' or ')'; anything else (calls, callouts,
                    // branch resets, (?P>name)) is not modelled.
                    Py_ssize_t j = i + 2;
                    while (j < n && ((p[j] >= 'a' && p[j] <= 'z') || (p[j] >= 'A' && p[j] <= 'Z') ||
                                     p[j] == '^' || p[j] == '-')) {
                        if (p[j] == 'x' || p[j] == 'C' || p[j] == 'R' || p[j] == 'P') {
                            return 0;
                        }
                        j++;
                    }
                    if (j >= n || (p[j] != ':' && p[j] != ')')) {
                        return 0;
                    }
                    capture = 0;
                } else {
                    return 0;
                }
            }
            if (capture && (pattern->original_compile_options & PCRE2_NO_AUTO_CAPTURE)) {
                return 0;
            }
            if (capture && open_captures > 0) {
                return 0;  // a capture inside another
            }
            if (depth == (int)(sizeof(stack) / sizeof(stack[0]))) {
                return 0;
            }
            stack[depth++] = Open{capture, 0};
            open_captures += capture;
            continue;
        }
        if (c == ')') {
            if (depth == 0) {
                return 0;
            }
            const Open closed = stack[--depth];
            open_captures -= closed.capture;
            const uint32_t captures = closed.captures_inside + (uint32_t)closed.capture;
            // A quantifier may follow (white space first, had (?x) been set).
            Py_ssize_t j = i + 1;
            while (j < n && (p[j] == ' ' || p[j] == '\t' || p[j] == '\n' || p[j] == '\r')) {
                j++;
            }
            const int repeated = j < n && (p[j] == '*' || p[j] == '+' || p[j] == '?' ||
                                          p[j] == '{');
            if (repeated && captures >= 2) {
                return 0;
            }
            if (depth > 0) {
                stack[depth - 1].captures_inside += captures;
            } else {
                top_captures += captures;
            }
            continue;
        }
    }
    (void)top_captures;
    return depth == 0;
}

// 1 when the shape rule answers for this pattern; decided once per pattern.
int pattern_lastindex_by_shape(PatternObject *pattern)
{
    std::atomic_ref<int> rule(pattern->lastindex_rule);
    int value = rule.load(std::memory_order_relaxed);
    if (value < 0) {
        value = pattern_shape_orders_captures(pattern);
        rule.store(value, std::memory_order_relaxed);
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Replays

// Compiles the replay form `kind` of the pattern: 1 = the pattern wrapped and followed by one
// callout, 2 = the pattern with automatic callouts. Null when it cannot be compiled.
pcre2_code *lastindex_replay_compile(PatternObject *pattern, int kind)
{
    const char *text = PyBytes_AS_STRING(pattern->pattern_bytes);
    const size_t length = (size_t)PyBytes_GET_SIZE(pattern->pattern_bytes);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    if (kind == 2) {
        return pcre2_compile((PCRE2_SPTR)text, length,
                             pattern->original_compile_options | PCRE2_AUTO_CALLOUT, &error_code,
                             &error_offset, nullptr);
    }
    // (*ACCEPT) ends a match without reaching the final callout.
    if (memmem(text, length, "ACCEPT", 6) != nullptr) {
        return nullptr;
    }
    // Start-of-pattern settings such as (*UTF) or (*LIMIT_MATCH=9) must stay in front.
    size_t head = 0;
    while (head + 2 < length && text[head] == '(' && text[head + 1] == '*') {
        size_t j = head + 2;
        while (j < length && ((text[j] >= 'A' && text[j] <= 'Z') || text[j] == '_' ||
                              text[j] == '=' || (text[j] >= '0' && text[j] <= '9'))) {
            j++;
        }
        if (j >= length || text[j] != ')') {
            break;
        }
        head = j + 1;
    }
    // \E closes an unterminated \Q; the line break ends a trailing (?x) comment. The text is
    // tried without the line break first, since outside (?x) it would have to match.
    const uint32_t options = (pattern->original_compile_options | PCRE2_ANCHORED) &
                             ~(uint32_t)PCRE2_AUTO_CALLOUT;
    static const char *const tails[] = {"\\E)(?C255)", "\\E\r\n)(?C255)"};
    char *replay = (char *)PyMem_RawMalloc(length + 32);
    if (replay == nullptr) {
        return nullptr;
    }
    pcre2_code *code = nullptr;
    for (const char *tail : tails) {
        const size_t tail_length = strlen(tail);
        memcpy(replay, text, head);
        memcpy(replay + head, "(?:", 3);
        memcpy(replay + head + 3, text + head, length - head);
        memcpy(replay + length + 3, tail, tail_length);
        code = pcre2_compile((PCRE2_SPTR)replay, length + 3 + tail_length, options, &error_code,
                             &error_offset, nullptr);
        if (code != nullptr) {
            if (pattern_jit_get(pattern)) {
                jit_guard_acquire();
                pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
                jit_guard_release();
            }
            break;
        }
    }
    PyMem_RawFree(replay);
    return code;
}

// The pattern's replay code of `kind`, compiled on first use and published once for all its
// Matches; a form that cannot be compiled is remembered as such. Null when unavailable.
pcre2_code *pattern_lastindex_replay_code(PatternObject *pattern, int kind)
{
    std::atomic<pcre2_code *> &slot =
        kind == 1 ? pattern->lastindex_replay_code : pattern->lastindex_auto_replay_code;
    std::atomic_ref<int> failed(pattern->lastindex_replay_failed);
    pcre2_code *code = slot.load(std::memory_order_acquire);
    if (code != nullptr || (failed.load(std::memory_order_relaxed) & kind) != 0) {
        return code;
    }
    code = lastindex_replay_compile(pattern, kind);
    if (code == nullptr) {
        failed.fetch_or(kind, std::memory_order_relaxed);
        return nullptr;
    }
    pcre2_code *expected = nullptr;
    if (!slot.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) {
        pcre2_code_free(code);
        return expected;
    }
    return code;
}

// The subject length the replay passes: the one the producing attempt passed when known,
// else the subject cut at endpos.
int match_replay_subject_length(MatchObject *self, Py_ssize_t *length_out)
{
    if (self->replay_length >= 0) {
        *length_out = self->replay_length;
        return 0;
    }
    if (self->subject_is_bytes) {
        Py_ssize_t length = self->public_endpos;
        *length_out = length < 0 ? 0 : (length > self->utf8_length ? self->utf8_length : length);
        return 0;
    }
    if (self->public_endpos >= PyUnicode_GET_LENGTH(self->subject)) {
        *length_out = self->utf8_length;
        return 0;
    }
    if (self->utf8_owner != self->subject) {
        // A str with lone surrogates: its bytes (with stand-ins) are not its UTF-8 form.
        *length_out = self->public_endpos <= 0 ? 0
                                               : utf8_char_offset(self->utf8_data, self->utf8_length,
                                                                  self->public_endpos);
        return 0;
    }
    return utf8_index_to_offset(self->subject, self->public_endpos, length_out);
}

// Replays the match on `code` and checks that it reproduces the stored offsets: 1 with the
// recorded capture_last, 0 when it did not (no exception set). use_jit: run the code's JIT.
int match_replay(MatchObject *self, const pcre2_code *code, int use_jit, uint32_t *lastindex_out)
{
    Py_ssize_t length = 0;
    if (match_replay_subject_length(self, &length) < 0) {
        PyErr_Clear();
        return 0;
    }
    PatternObject *pattern = self->pattern;
    int data_from_pattern = 0, context_from_pattern = 0;
    pcre2_match_data *match_data = pattern_match_data_acquire(pattern, &data_from_pattern);
    pcre2_match_context *context = pattern_match_context_acquire(pattern, &context_from_pattern);
    pcre2_jit_stack *jit_stack = use_jit ? jit_stack_cache_acquire() : nullptr;
    LastIndexReplayState state = {0, 0};
    int answered = 0;
    if (match_data != nullptr && context != nullptr && (!use_jit || jit_stack != nullptr) &&
        pcre2_set_callout(context, lastindex_replay_callout, &state) == 0) {
        // The replay does the work of the original attempt again, under the same limits.
        PCRE2_SIZE start = (PCRE2_SIZE)self->ovector[0];
        uint32_t options = self->replay_options & ~(uint32_t)PCRE2_USE_OFFSET_LIMIT;
        if (!self->subject_is_bytes || (length == self->utf8_length && start == 0)) {
            options |= PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK;
        } else {
            // A cut or a later start was not validated as such; let PCRE2 check it.
            options = (options & ~(uint32_t)PCRE2_NO_UTF_CHECK) | PCRE2_ANCHORED;
        }
        int rc;
        if (use_jit) {
            pcre2_jit_stack_assign(context, nullptr, jit_stack);
            // The code is anchored at compile time; a JIT that ignores match-time anchoring
            // may still skip ENDANCHORED, and the check below then refuses its answer.
            jit_guard_acquire();
            rc = pcre2_match(code, (PCRE2_SPTR)self->utf8_data, (PCRE2_SIZE)length, start,
                             options & ~(uint32_t)PCRE2_ANCHORED, match_data, context);
            jit_guard_release();
            pcre2_jit_stack_assign(context, nullptr, nullptr);
        } else {
            rc = pcre2_match(code, (PCRE2_SPTR)self->utf8_data, (PCRE2_SIZE)length, start,
                             options | PCRE2_NO_JIT, match_data, context);
        }
        const PCRE2_SIZE *replayed = pcre2_get_ovector_pointer(match_data);
        int reproduced = rc >= 0 && state.seen && replayed != nullptr &&
                         pcre2_get_ovector_count(match_data) >= self->ovec_count &&
                         state.capture_last <= pattern->capture_count;
        for (uint32_t i = 0; reproduced && i < 2 * self->ovec_count; i++) {
            reproduced = (Py_ssize_t)replayed[i] == self->ovector[i];
        }
        if (reproduced) {
            *lastindex_out = state.capture_last;
            answered = 1;
        }
        pcre2_set_callout(context, nullptr, nullptr);
    }
    if (jit_stack != nullptr) {
        jit_stack_cache_release(jit_stack);
    }
    pattern_match_context_release(pattern, context, context_from_pattern);
    pattern_match_data_release(pattern, match_data, data_from_pattern);
    return answered;
}

// The group that ended last; on a tie the one that started first (an enclosing group closes
// after the groups inside it), then the lower number. The answer when no replay can give one.
uint32_t match_lastindex_by_ends(MatchObject *self)
{
    uint32_t best = 0;
    Py_ssize_t best_start = 0, best_end = -1;
    for (uint32_t i = 1; i < self->ovec_count; i++) {
        const Py_ssize_t start = self->ovector[2 * i], end = self->ovector[2 * i + 1];
        if (start < 0) {
            continue;
        }
        if (end > best_end || (end == best_end && start < best_start)) {
            best = i;
            best_start = start;
            best_end = end;
        }
    }
    return best;
}

}  // namespace

int match_compute_lastindex(MatchObject *self)
{
    if (self->ovec_count < 2) {
        return 0;
    }
    // Racing readers compute and store the same value.
    std::atomic_ref<int> cache(self->lastindex_cache);
    int cached = cache.load(std::memory_order_relaxed);
    if (cached != -2) {
        return cached < 0 ? 0 : cached;
    }
    // No or one participating group is decided from the stored offsets alone; so is the
    // highest participating group when the pattern's shape orders the captures.
    int participating = 0;
    uint32_t highest = 0;
    for (uint32_t i = 1; i < self->ovec_count; i++) {
        if (self->ovector[2 * i] >= 0 && self->ovector[2 * i + 1] >= 0) {
            participating++;
            highest = i;
        }
    }
    uint32_t lastindex = highest;
    if (participating >= 2 && !pattern_lastindex_by_shape(self->pattern)) {
        int answered = 0;
        for (int kind = 1; kind <= 2 && !answered; kind++) {
            pcre2_code *code = pattern_lastindex_replay_code(self->pattern, kind);
            if (code == nullptr) {
                continue;
            }
            size_t jit_size = 0;
            const int has_jit = pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 &&
                                jit_size != 0;
            answered = (has_jit && match_replay(self, code, 1, &lastindex)) ||
                       match_replay(self, code, 0, &lastindex);
        }
        if (!answered) {
            lastindex = match_lastindex_by_ends(self);
        }
    }
    cache.store(lastindex == 0 ? -1 : (int)lastindex, std::memory_order_relaxed);
    return (int)lastindex;
}

PyObject *Match_get_lastindex(PyObject *op, void *)
{
    int lastindex = match_compute_lastindex((MatchObject *)op);
    if (lastindex == 0) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLong((long)lastindex);
}

PyObject *Match_get_lastgroup(PyObject *op, void *)
{
    MatchObject *self = (MatchObject *)op;
    const int computed = match_compute_lastindex(self);
    if (computed == 0) {
        Py_RETURN_NONE;
    }
    const unsigned long lastindex = (unsigned long)computed;
    // The pattern's own mapping answers first, with its str objects: no table to decode.
    PyObject *groupindex = self->pattern->groupindex;
    if (groupindex != nullptr) {
        PyObject *name = nullptr, *number = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(groupindex, &position, &name, &number)) {
            const long value = PyLong_CheckExact(number) ? PyLong_AsLong(number) : -1;
            if (value == -1 && PyErr_Occurred()) {
                PyErr_Clear();  // a number out of range is simply not this group's
            } else if (value >= 0 && (unsigned long)value == lastindex) {
                return Py_NewRef(name);
            }
        }
    }
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    const pcre2_code *code = self->pattern->code;
    if (pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count) == 0 &&
        pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size) == 0 &&
        pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table) == 0 && name_count > 0 &&
        entry_size >= 3 && table != nullptr) {
        for (uint32_t i = 0; i < name_count; i++) {
            const unsigned char *entry = table + (size_t)i * entry_size;
            unsigned long number = ((unsigned long)entry[0] << 8) | entry[1];
            if (number == lastindex) {
                const char *name = (const char *)entry + 2;
                return PyUnicode_DecodeUTF8(name, (Py_ssize_t)strnlen(name, entry_size - 2),
                                            "strict");
            }
        }
    }
    Py_RETURN_NONE;
}
