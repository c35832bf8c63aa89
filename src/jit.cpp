// JIT policy: the optional process-wide lock that serialises JIT work, the module-wide JIT
// default, the per-pattern JIT flag, and the probes that detect faults of the PCRE2 build.
#include "quazel.h"

#include <cstring>

// Present only when the force-JIT-lock setting was true at the first import: some PCRE2 builds
// are not safe to JIT compile or JIT match from several threads at once.
static PyThread_type_lock jit_serial_lock = nullptr;

static std::atomic<int> default_jit_enabled{1};

// Probe answers: -1 not yet probed, 0 no, 1 yes.
static std::atomic<int> offset_limit_support{-1};
static std::atomic<int> jit_anchor_fixup_needed_state{-1};
static std::atomic<int> jit_start_optimize_broken_state{-1};
static std::atomic<int> lookahead_first_unit_broken_state{-1};
static std::atomic<int> lookahead_caseless_unit_broken_state{-1};
static std::atomic<int> skipped_group_first_unit_broken_state{-1};
static std::atomic<int> jit_early_fail_broken_state{-1};
static std::atomic<int> jit_invalid_utf_types_broken_state{-1};
static std::atomic<int> jit_end_anchored_accept_broken_state{-1};

// ---------------------------------------------------------------------------------------------
// Lock and flags

int jit_support_initialize(int force_serial_lock)
{
    if (force_serial_lock && jit_serial_lock == nullptr) {
        jit_serial_lock = PyThread_allocate_lock();
        if (jit_serial_lock == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return 0;
}

void jit_support_teardown()
{
    if (jit_serial_lock != nullptr) {
        PyThread_free_lock(jit_serial_lock);
        jit_serial_lock = nullptr;
    }
}

void jit_guard_acquire()
{
    if (jit_serial_lock != nullptr) {
        (void)PyThread_acquire_lock(jit_serial_lock, WAIT_LOCK);
    }
}

void jit_guard_release()
{
    if (jit_serial_lock != nullptr) {
        PyThread_release_lock(jit_serial_lock);
    }
}

int jit_guard_active()
{
    return jit_serial_lock != nullptr;
}

int default_jit_get()
{
    jit_guard_acquire();
    int value = default_jit_enabled.load();
    jit_guard_release();
    return value;
}

void default_jit_set(int value)
{
    jit_guard_acquire();
    default_jit_enabled.store(value ? 1 : 0);
    jit_guard_release();
}

int pattern_jit_get(PatternObject *pattern)
{
    jit_guard_acquire();
    int value = pattern->jit_enabled.load();
    jit_guard_release();
    return value;
}

void pattern_jit_set(PatternObject *pattern, int value)
{
    jit_guard_acquire();
    pattern->jit_enabled.store(value ? 1 : 0);
    jit_guard_release();
}

// ---------------------------------------------------------------------------------------------
// Probes

static pcre2_code *probe_compile(const char *pattern, size_t length, uint32_t options = 0)
{
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    return pcre2_compile((PCRE2_SPTR)pattern, length, options, &error_code, &error_offset,
                         nullptr);
}

static int probe_jit_compile(pcre2_code *code)
{
    jit_guard_acquire();
    int rc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    jit_guard_release();
    return rc;
}

static int probe_jit_match(const pcre2_code *code, const char *subject, size_t length,
                           uint32_t options, pcre2_match_data *match_data)
{
    jit_guard_acquire();
    int rc = pcre2_jit_match(code, (PCRE2_SPTR)subject, length, 0, options, match_data, nullptr);
    jit_guard_release();
    return rc;
}

// Some PCRE2 versions accept PCRE2_USE_OFFSET_LIMIT only as a compile option; a match call
// carrying it then fails with PCRE2_ERROR_BADOPTION.
void detect_offset_limit_support()
{
    if (offset_limit_support.load() != -1) {
        return;
    }
    int answer = 0;
    pcre2_code *code = probe_compile(".", 1);
    pcre2_match_data *match_data = nullptr;
    pcre2_match_context *context = nullptr;
    if (code != nullptr) {
        match_data = pcre2_match_data_create(2, nullptr);
        context = pcre2_match_context_create(nullptr);
    }
    if (match_data != nullptr && context != nullptr && pcre2_set_offset_limit(context, 0) == 0) {
        int rc = pcre2_match(code, (PCRE2_SPTR) "a", 1, 0, 0x00800000u, match_data, context);
        answer = rc == PCRE2_ERROR_BADOPTION ? 0 : 1;
    }
    pcre2_match_context_free(context);
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
    offset_limit_support.store(answer);
}

int offset_limit_option_enabled()
{
    return offset_limit_support.load() == 1 ? 1 : 0;
}

// Runs one JIT match of a probe pattern from offset 0: 1 with the match's span in span_out
// when it matched, 0 when it did not, -1 when it could not run (no JIT, no memory).
static int jit_probe_run(const char *pattern, size_t pattern_length, const char *subject,
                         size_t subject_length, uint32_t options, PCRE2_SIZE span_out[2],
                         uint32_t compile_options = 0)
{
    pcre2_code *code = probe_compile(pattern, pattern_length, compile_options);
    if (code == nullptr) {
        return -1;
    }
    int outcome = -1;
    pcre2_match_data *match_data = nullptr;
    if (probe_jit_compile(code) >= 0) {
        match_data = pcre2_match_data_create(2, nullptr);
    }
    if (match_data != nullptr) {
        int rc = probe_jit_match(code, subject, subject_length, options, match_data);
        if (rc >= 0) {
            PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match_data);
            span_out[0] = ovector[0];
            span_out[1] = ovector[1];
            outcome = 1;
        } else if (rc == PCRE2_ERROR_NOMATCH) {
            outcome = 0;
        }
    }
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
    return outcome;
}

// Phase one: an anchored JIT match of \d+ must not find the digits after a leading letter.
static int anchor_probe_digits()
{
    PCRE2_SIZE span[2];
    return jit_probe_run("\\d+", 3, "X2025-10-08", 11, PCRE2_ANCHORED, span) == 1 && span[0] != 0;
}

// Phase two: anchored at both ends, a|ab on "ab" can only match the whole subject.
static int anchor_probe_alternation()
{
    PCRE2_SIZE span[2];
    return jit_probe_run("a|ab", 4, "ab", 2, PCRE2_ANCHORED | PCRE2_ENDANCHORED, span) == 1 &&
           (span[0] != 0 || span[1] != 2);
}

int jit_anchor_fixup_needed()
{
    int state = jit_anchor_fixup_needed_state.load();
    if (state != -1) {
        return state;
    }
    int answer = anchor_probe_digits();
    if (answer == 0) {
        answer = anchor_probe_alternation();
    }
    jit_anchor_fixup_needed_state.store(answer);
    return answer;
}

// Faulty JIT start-of-match optimisations skip the blank before "ab" differently from the
// interpreter on this pattern.
int jit_start_optimize_broken()
{
    int state = jit_start_optimize_broken_state.load();
    if (state != -1) {
        return state;
    }
    static const char subject[] = " ab ";
    int answer = 0;
    pcre2_code *code = probe_compile("0?a[b ]{0,2}", 12);
    pcre2_match_data *match_data = nullptr;
    if (code != nullptr && probe_jit_compile(code) >= 0) {
        match_data = pcre2_match_data_create(2, nullptr);
    }
    if (match_data != nullptr) {
        int jit_rc = probe_jit_match(code, subject, 4, 0, match_data);
        PCRE2_SIZE jit_start = 0, jit_end = 0;
        if (jit_rc >= 0) {
            PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match_data);
            if (ovector != nullptr) {
                jit_start = ovector[0];
                jit_end = ovector[1];
            }
        }
        int rc = pcre2_match(code, (PCRE2_SPTR)subject, 4, 0, PCRE2_NO_JIT, match_data, nullptr);
        if (jit_rc < 0) {
            answer = rc >= 0 ? 1 : 0;
        } else if (rc >= 0) {
            PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match_data);
            answer = (ovector != nullptr && (ovector[0] != jit_start || ovector[1] != jit_end))
                         ? 1 : 0;
        }
    }
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
    jit_start_optimize_broken_state.store(answer);
    return answer;
}

// Whether the interpreter, with the library's start optimisations, finds no match where the
// probe pattern has one; 0 when the probe cannot run.
static int interpreter_misses(const char *pattern, size_t pattern_length, const char *subject,
                              size_t subject_length)
{
    pcre2_code *code = probe_compile(pattern, pattern_length);
    if (code == nullptr) {
        return 0;
    }
    int answer = 0;
    pcre2_match_data *match_data = pcre2_match_data_create(2, nullptr);
    if (match_data != nullptr) {
        int rc = pcre2_match(code, (PCRE2_SPTR)subject, subject_length, 0, PCRE2_NO_JIT,
                             match_data, nullptr);
        answer = rc == PCRE2_ERROR_NOMATCH ? 1 : 0;
    }
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
    return answer;
}

static int cached_probe(std::atomic<int> &state, const char *pattern, const char *subject)
{
    int answer = state.load();
    if (answer == -1) {
        answer = interpreter_misses(pattern, strlen(pattern), subject, strlen(subject));
        state.store(answer);
    }
    return answer;
}

// Releases before 10.45 take the first code unit from a leading lookahead and, when it equals
// the required last code unit, demand that unit twice: (?=a)b?a then finds nothing in "a".
int lookahead_first_unit_broken()
{
    return cached_probe(lookahead_first_unit_broken_state, "(?=a)b?a", "a");
}

// The same fault where the two units differ in case only: the fix of 10.45 compares them
// exactly, so (?i)(?=a)b?A still finds nothing in "A" there.
int lookahead_caseless_unit_broken()
{
    return cached_probe(lookahead_caseless_unit_broken_state, "(?i)(?=a)b?A", "A");
}

// A lookahead inside a group repeated {0} times lends the pattern a first code unit that no
// match needs: (?:a|(?=b)c){0}1 then finds nothing in "1".
int skipped_group_first_unit_broken()
{
    return cached_probe(skipped_group_first_unit_broken_state, "(?:a|(?=b)c){0}1", "1");
}

// The early-fail optimisation of the 10.42 JIT skips start positions wrongly in two forms: after
// a leading group whose alternatives differ in length ((?:.|)x*1 finds nothing in "\n1"), and
// inside an atomic group with alternatives ((?>.*|)A finds "A" in "bA"). Bit 1 and bit 2.
int jit_early_fail_broken()
{
    int state = jit_early_fail_broken_state.load();
    if (state != -1) {
        return state;
    }
    PCRE2_SIZE span[2];
    int answer = 0;
    if (jit_probe_run("(?:.|)x*1", 9, "\n1", 2, 0, span) == 0) {
        answer |= JIT_EARLY_FAIL_AFTER_GROUP;
    }
    if (jit_probe_run("(?>.*|)A", 8, "bA", 2, 0, span) == 1) {
        answer |= JIT_EARLY_FAIL_IN_ATOMIC;
    }
    jit_early_fail_broken_state.store(answer);
    return answer;
}

// Under PCRE2_MATCH_INVALID_UTF the 10.42 JIT skips non-ASCII characters that a negated type
// (\D \S \W) should match: \S finds "a" after the four-byte character in "\U0001F600aa".
int jit_invalid_utf_types_broken()
{
    int state = jit_invalid_utf_types_broken_state.load();
    if (state != -1) {
        return state;
    }
    PCRE2_SIZE span[2] = {0, 0};
    int outcome = jit_probe_run("\\S", 2, "\xf0\x9f\x98\x80" "aa", 6, 0, span,
                                PCRE2_UTF | PCRE2_MATCH_INVALID_UTF);
    int answer = outcome == 0 || (outcome == 1 && (span[0] != 0 || span[1] != 4));
    jit_invalid_utf_types_broken_state.store(answer);
    return answer;
}

// Anchored at both ends at compile time, the 10.42 JIT lets an (*ACCEPT) that ends short of
// the subject's end move the start: .(*ACCEPT) matches (1, 2) in "ab" instead of nothing.
int jit_end_anchored_accept_broken()
{
    int state = jit_end_anchored_accept_broken_state.load();
    if (state != -1) {
        return state;
    }
    PCRE2_SIZE span[2];
    int answer = jit_probe_run(".(*ACCEPT)", 10, "ab", 2, 0, span,
                               PCRE2_ANCHORED | PCRE2_ENDANCHORED) == 1;
    jit_end_anchored_accept_broken_state.store(answer);
    return answer;
}
