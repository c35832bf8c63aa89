// The scan cursor: the one loop of attempts behind finditer, findall and split. It keeps the
// position in bytes, decides the UTF check of each attempt, and applies the empty-match rule
// of pcre2_substitute (as of PCRE2 10.45, whose step over a CRLF is pcre2demo's), so that a
// substitution and every other operation find the same matches.
#include "quazel.h"

#include <cstring>

static const uint32_t SCAN_RETRY_NONEMPTY = PCRE2_ANCHORED | PCRE2_NOTEMPTY_ATSTART;

// Bits of PatternObject::scan_traits, read from the pattern once.
enum {
    SCAN_TRAITS_KNOWN = 1,
    SCAN_TRAIT_CRLF = 2,     // the newline convention allows CRLF: CRLF, ANY or ANYCRLF
    SCAN_TRAIT_RESCAN = 4,   // the source holds \G or \K
    SCAN_TRAIT_NUL = 8,      // the newline convention is NUL
};

// An attempt at a later start can find another match than the empty one a search from an
// earlier start found there only when the pattern sees its start (\G) or reports a start
// other than where the match began (\K): without them the second search is skipped, as its
// answer is known.
static int scan_traits(PatternObject *pattern)
{
    int traits = pattern->scan_traits.load(std::memory_order_relaxed);
    if (traits != 0) {
        return traits;
    }
    uint32_t newline = PCRE2_NEWLINE_LF;
    if (pcre2_pattern_info(pattern->code, PCRE2_INFO_NEWLINE, &newline) != 0) {
        newline = PCRE2_NEWLINE_LF;
    }
    traits = SCAN_TRAITS_KNOWN;
    if (newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY ||
        newline == PCRE2_NEWLINE_ANYCRLF) {
        traits |= SCAN_TRAIT_CRLF;
    } else if (newline == PCRE2_NEWLINE_NUL) {
        traits |= SCAN_TRAIT_NUL;
    }
    const char *source = PyBytes_AS_STRING(pattern->pattern_bytes);
    const Py_ssize_t length = PyBytes_GET_SIZE(pattern->pattern_bytes);
    if (source_contains(source, length, "\\G") || source_contains(source, length, "\\K")) {
        traits |= SCAN_TRAIT_RESCAN;
    }
    pattern->scan_traits.store(traits, std::memory_order_relaxed);
    return traits;
}

int pattern_newline_is_nul(PatternObject *pattern)
{
    return (scan_traits(pattern) & SCAN_TRAIT_NUL) != 0;
}

void scan_cursor_init(ScanCursor *scan, PatternObject *pattern, const char *data,
                      size_t subject_length, size_t start, size_t length, uint32_t options,
                      int subject_is_bytes, int ascii_subject, pcre2_match_data *match_data,
                      pcre2_match_context *context, int jit_attached)
{
    const int traits = scan_traits(pattern);
    const int utf = (pattern->compile_options & PCRE2_UTF) != 0;
    scan->pattern = pattern;
    scan->data = data;
    scan->length = length;
    scan->byte = start;
    scan->options = options & ~PCRE2_NO_UTF_CHECK;
    scan->match_data = match_data;
    scan->ovector = pcre2_get_ovector_pointer(match_data);
    scan->context = context;
    scan->jit_attached = jit_attached != 0;
    scan->ascii_subject = ascii_subject != 0;
    // A str subject is stepped over whole characters even when the pattern reads bytes.
    scan->step_utf = utf || (!subject_is_bytes && !ascii_subject);
    // Under UTF a str's offsets are all character boundaries; a bytes-like subject may be
    // entered inside a character only by its caller's position, which the first attempt
    // checks, or by a match that ends inside one.
    scan->check_utf = utf && subject_is_bytes;
    scan->step_crlf = (traits & SCAN_TRAIT_CRLF) != 0;
    // A caller's PCRE2_NOTEMPTY_ATSTART also makes the second search answer otherwise.
    scan->rescan_empty = (traits & SCAN_TRAIT_RESCAN) || (options & PCRE2_NOTEMPTY_ATSTART);
    // A str is valid UTF-8 by construction and a bytes-like subject was validated whole when it
    // was prepared: only a cut inside a character (a start or an end position of a bytes-like
    // subject) can fail PCRE2's check, which the first attempt then makes and reports.
    scan->check_pending =
        utf && subject_is_bytes &&
        !(utf8_is_boundary(data, (Py_ssize_t)subject_length, (Py_ssize_t)start) &&
          utf8_is_boundary(data, (Py_ssize_t)subject_length, (Py_ssize_t)length));
    scan->done = 0;
    scan->direct_state = -1;
    scan->direct = DirectJit{nullptr, 0};
    scan->retry = 0;
    scan->last_start = scan->last_end = scan->last_attempt = (size_t)-1;
    scan->attempt_byte = start;
    scan->attempt_options = 0;
}

// The body of scan_next, inlined into the loops of this file.
static inline __attribute__((always_inline)) int
scan_next_inline(ScanCursor *scan, int release_gil, const char **error_context)
{
    for (;;) {
        // An attempt at exactly the end is still made: it can find an empty match there.
        if (scan->done || scan->byte > scan->length) {
            scan->done = 1;
            return PCRE2_ERROR_NOMATCH;
        }
        uint32_t options = scan->options | scan->retry;
        // A start inside a character of a bytes-like subject (under UTF, only from a caller's
        // position or after a \C) is left to PCRE2's check, which rejects it.
        if (!scan->check_pending &&
            !(scan->check_utf &&
              !utf8_is_boundary(scan->data, (Py_ssize_t)scan->length, (Py_ssize_t)scan->byte))) {
            options |= PCRE2_NO_UTF_CHECK;
        }
        int rc = PCRE2_ERROR_JIT_BADOPTION;
        // A plain attempt (no retry, no UTF check, the interpreter lock kept) skips
        // attempt_run's per-attempt choices once it says they all come to one JIT call.
        if (scan->retry == 0 && (options & PCRE2_NO_UTF_CHECK) && !release_gil) {
            if (scan->direct_state < 0) {
                scan->direct_state = (int8_t)attempt_direct_jit(
                    scan->pattern, options, scan->context, scan->jit_attached,
                    scan->ascii_subject, &scan->direct);
            }
            if (scan->direct_state) {
                rc = pcre2_jit_match(scan->direct.code, (PCRE2_SPTR)scan->data, scan->length,
                                     scan->byte, scan->direct.options, scan->match_data,
                                     scan->context);
                *error_context = "jit_match";
                if (rc == PCRE2_ERROR_JIT_BADOPTION) {
                    scan->direct_state = 0;  // no JIT code for this form: attempt_run from now on
                } else if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
                    scan->direct_state = 0;  // the interpreter, through attempt_run, from now on
                    attempt_note_jit_stack_spent();
                }
            }
        }
        // attempt_run also reruns on the interpreter what the JIT refuses or cannot finish.
        if (rc == PCRE2_ERROR_JIT_BADOPTION || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            rc = attempt_run(scan->pattern, scan->data, scan->length, scan->byte, options,
                             scan->match_data, scan->context, scan->jit_attached, release_gil,
                             error_context, scan->ascii_subject);
        }
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            return rc;
        }
        scan->check_pending = 0;
        if (rc == PCRE2_ERROR_NOMATCH) {
            // After the non-empty retry: step on and search again. Otherwise the scan is over.
            if (scan->retry == 0 || scan->byte >= scan->length) {
                scan->done = 1;
                return PCRE2_ERROR_NOMATCH;
            }
            scan->byte = scan_step_offset(scan->data, scan->length, scan->byte, scan->step_utf,
                                          scan->step_crlf);
            scan->retry = 0;
            continue;
        }
        const size_t start = scan->ovector[0];
        const size_t end = scan->ovector[1];
        if (scan->rescan_empty) {
            if (start == scan->last_start && end == scan->last_end) {
                // The empty match found further on, found again from its own position: now
                // the non-empty retry there. A repeat in any other case cannot make progress.
                if (start == end && scan->last_attempt != scan->byte) {
                    scan->retry = SCAN_RETRY_NONEMPTY;
                    scan->last_attempt = scan->byte;
                    continue;
                }
                return PCRE2_ERROR_INTERNAL_DUPMATCH;
            }
            scan->last_start = start;
            scan->last_end = end;
            scan->last_attempt = scan->byte;
            scan->retry = (start == end && start <= scan->byte) ? SCAN_RETRY_NONEMPTY : 0;
        } else {
            scan->retry = start == end ? SCAN_RETRY_NONEMPTY : 0;
        }
        scan->attempt_byte = scan->byte;
        scan->attempt_options = options;
        scan->byte = end;
        return rc;
    }
}

int scan_next(ScanCursor *scan, int release_gil, const char **error_context)
{
    return scan_next_inline(scan, release_gil, error_context);
}

// Longest stretch of attempts between two checks for signals and the deadline.
#define SCAN_COLLECT_NANOSECONDS 20000000

int scan_collect(ScanCursor *scan, uint32_t pair_count, PCRE2_SIZE *batch, uint32_t capacity,
                 uint32_t *count, const char **error_context, uint32_t *attempt_options)
{
    *count = 0;
    // The clock is read every 32 matches, from the 32nd on: a short scan never reads it.
    int64_t started = 0;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(scan->match_data);
    uint32_t found = 0;
    while (found < capacity) {
        if ((found & 31) == 31) {
            const int64_t now = monotonic_clock_ns();
            if (started == 0) {
                started = now;
            } else if (now - started > SCAN_COLLECT_NANOSECONDS) {
                break;
            }
        }
        int rc = scan_next_inline(scan, 0, error_context);
        if (rc < 0) {
            *count = found;
            return rc;
        }
        PCRE2_SIZE *entry = batch + (size_t)found * 2 * pair_count;
        if (pair_count == 1) {
            entry[0] = ovector[0];
            entry[1] = ovector[1];
        } else {
            memcpy(entry, ovector, (size_t)pair_count * 2 * sizeof(PCRE2_SIZE));
        }
        if (attempt_options != nullptr) {
            attempt_options[found] = scan->attempt_options;
        }
        found++;
    }
    *count = found;
    return 0;
}
