// Single-match execution: Pattern.match, search and fullmatch, their positional twins, and the
// rule that keeps anchored attempts away from a JIT that ignores match-time anchoring.
#include "quazel.h"

#include <cstring>
#include <cstdio>
#include <ctime>

namespace {

constexpr uint32_t ANCHORING_OPTIONS = PCRE2_ANCHORED | PCRE2_ENDANCHORED;

// Match options pcre2_jit_match implements. It ignores every other bit, so an attempt that
// carries one (PCRE2_NO_JIT, a bit that is not a match option) goes to the interpreter, which
// honours or rejects it; both matchers then give the same answer.
constexpr uint32_t JIT_MATCH_OPTIONS = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_UTF_CHECK |
                                       PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY |
                                       PCRE2_NOTEMPTY_ATSTART | PCRE2_PARTIAL_HARD |
                                       PCRE2_PARTIAL_SOFT;

constexpr uint32_t PARTIAL_OPTIONS = PCRE2_PARTIAL_HARD | PCRE2_PARTIAL_SOFT;

// Match options under which a subject without the pattern's first literal has no match.
constexpr uint32_t SHORTCUT_OPTIONS = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_UTF_CHECK |
                                      PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY |
                                      PCRE2_NOTEMPTY_ATSTART | PCRE2_NO_JIT;

// The pattern (or its ASCII twin) compiled once more with its anchoring at compile time, which
// the JIT does honour (PCRE2_ANCHORED for match and retries; PCRE2_ANCHORED | PCRE2_ENDANCHORED
// for fullmatch). Built on first need and shared by every thread; Pattern_dealloc frees it.
// Null when it cannot be compiled (the caller then runs the interpreter).
pcre2_code *pattern_anchored_variant(PatternObject *self, int end_anchored, int twin)
{
    std::atomic<pcre2_code *> &slot =
        twin ? (end_anchored ? self->ascii_twin_fullmatch_code : self->ascii_twin_anchored_code)
             : (end_anchored ? self->fullmatch_code : self->anchored_code);
    pcre2_code *code = slot.load(std::memory_order_acquire);
    if (code != nullptr) {
        return code;
    }
    uint32_t compile_options = self->original_compile_options | PCRE2_ANCHORED;
    if (twin) {
        compile_options &= ~(uint32_t)(PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
    }
    if (end_anchored) {
        compile_options |= PCRE2_ENDANCHORED;
    }
    // One start position leaves the start-of-match optimisations nothing to skip, but their
    // required-character check still scans ahead from it: a lexer's failing match(s, pos)
    // would cost the rest of the subject on every call. Anchored, they are only a cost.
    compile_options |= PCRE2_NO_START_OPTIMIZE;
    return pattern_compile_variant(self, slot, compile_options);
}

// The JIT half of an attempt: the code to run and the options to pass, or 0 when this attempt
// must go to the interpreter.
int attempt_jit_plan(PatternObject *pattern, const pcre2_code *base, int twin, uint32_t options,
                     const pcre2_code **code, uint32_t *jit_options)
{
    // The JIT ignores options it does not implement (the interpreter honours or rejects them),
    // and it is compiled for complete matches only.
    // (Whether the pattern uses the JIT was decided when the caller attached a JIT stack; the
    // JIT refuses a pattern it has no code for, and the interpreter then runs.)
    if ((options & ~JIT_MATCH_OPTIONS) != 0 || (options & PARTIAL_OPTIONS) != 0) {
        return 0;
    }
    *code = base;
    *jit_options = options;
    if (jit_anchoring_unreliable(options)) {
        // A JIT that ignores match-time anchoring runs anchored attempts on a copy anchored
        // at compile time; an attempt anchored only at the end goes to the interpreter.
        if ((options & PCRE2_ANCHORED) == 0) {
            return 0;
        }
        pcre2_code *variant =
            pattern_anchored_variant(pattern, (options & PCRE2_ENDANCHORED) != 0, twin);
        if (variant == nullptr) {
            return 0;
        }
        *code = variant;
        *jit_options = options & ~ANCHORING_OPTIONS;
    }
    return 1;
}

// Whether the pattern's first literal byte can start a match within [byte_start, byte_end).
// A letter counts in either case. Anchored modes look only at the byte at byte_start.
int first_literal_may_match(const PatternObject *self, const char *data, Py_ssize_t byte_start,
                            Py_ssize_t byte_end, execute_mode mode)
{
    if (byte_start >= byte_end) {
        return 0;
    }
    unsigned char literal = (unsigned char)(self->first_literal & 0xFF);
    unsigned char folded = literal | 0x20;
    int is_letter = folded >= 'a' && folded <= 'z';
    if (mode != EXEC_MODE_SEARCH) {
        unsigned char leading = (unsigned char)data[byte_start];
        return is_letter ? (leading | 0x20) == folded : leading == literal;
    }
    const char *range = data + byte_start;
    size_t range_length = (size_t)(byte_end - byte_start);
    if (is_letter) {
        return memchr(range, folded, range_length) != nullptr ||
               memchr(range, folded & 0xDF, range_length) != nullptr;
    }
    return memchr(range, literal, range_length) != nullptr;
}

// The compiled form an attempt starts from: an ASCII str runs on the pattern's ASCII twin when
// it has one (the same answers, faster), everything else on the pattern itself.
inline const pcre2_code *attempt_base_code(PatternObject *pattern, int ascii_subject, int *twin)
{
    *twin = 0;
    if (ascii_subject && pattern->ascii_twin_eligible.load(std::memory_order_relaxed) &&
        ascii_twin_enabled()) {
        if (const pcre2_code *twin_code = pattern_ascii_twin(pattern)) {
            *twin = 1;
            return twin_code;
        }
    }
    return pattern->code;
}

}  // namespace

static inline __attribute__((always_inline)) int
attempt_run_inline(PatternObject *pattern, const char *data, size_t length, size_t start,
                   uint32_t options, pcre2_match_data *match_data, pcre2_match_context *context,
                   int jit_stack_attached, int release_gil, const char **error_context,
                   int ascii_subject);

static int anchored_attempt_lock_first(PatternObject *pattern, const char *data, size_t length,
                                       size_t start, uint32_t options,
                                       pcre2_match_data *match_data,
                                       pcre2_match_context *context, int jit_stack_attached,
                                       const char **error_context, int ascii_subject);

namespace {

// Everything of one execution after subject preparation; the caller releases the view.
PyObject *execute_prepared(PatternObject *self, const SubjectView &view, Py_ssize_t pos,
                           Py_ssize_t endpos, uint32_t options, execute_mode mode,
                           PyObject *public_pattern)
{
    const Py_ssize_t length_bytes = view.subject_length_bytes;

    // Positions, clamped as re does; the Match reports these.
    ScanRange range;
    const int in_range = subject_scan_range(&view, pos, endpos, &range);
    if (in_range <= 0) {
        return in_range == 0 ? Py_NewRef(Py_None) : nullptr;
    }
    const Py_ssize_t start_index = range.start_index, end_index = range.end_index;
    const Py_ssize_t byte_start = range.start_byte, byte_end = range.end_byte;

    // The shortcut may answer only where PCRE2 would run the attempt and find nothing: not
    // for an option PCRE2 refuses or a partial match, and, as a UTF bytes subject cut
    // inside a character is PCRE2's error, only for a part that starts and ends on boundaries.
    const auto continuation = [&](Py_ssize_t at) {
        return at < length_bytes && ((unsigned char)view.utf8_data[at] & 0xC0) == 0x80;
    };
    const int cut_inside_character = view.subject_is_bytes &&
                                     (self->compile_options & PCRE2_UTF) != 0 &&
                                     (continuation(byte_start) || continuation(byte_end));
    if (self->has_first_literal && !cut_inside_character &&
        (options & ~SHORTCUT_OPTIONS) == 0 &&
        !first_literal_may_match(self, view.utf8_data, byte_start, byte_end, mode)) {
        Py_RETURN_NONE;
    }

    uint32_t match_options = options & ~(uint32_t)PCRE2_NO_UTF_CHECK;
    if (mode == EXEC_MODE_MATCH) {
        match_options |= PCRE2_ANCHORED;
    } else if (mode == EXEC_MODE_FULLMATCH) {
        match_options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    }
    // A str is valid UTF-8 by construction, and a bytes-like subject was validated whole when
    // the pattern is UTF; a part of one may still start or end inside a character.
    const int whole_subject = byte_start == 0 && byte_end == length_bytes;
    if (!view.subject_is_bytes || whole_subject) {
        match_options |= PCRE2_NO_UTF_CHECK;
    }

    MatchResources res;
    if (res.acquire(self, 1) < 0) {
        return nullptr;
    }
    // The subject is cut at endpos: what PCRE2 sees ends there.
    const size_t exec_length = (size_t)byte_end;
    const char *error_context = "match";
    const int long_subject = exec_length > QUAZEL_GIL_RELEASE_THRESHOLD && !view.keep_gil;
    int rc;
    if (long_subject && (match_options & PCRE2_ANCHORED) != 0) {
        rc = anchored_attempt_lock_first(self, view.utf8_data, exec_length, (size_t)byte_start,
                                         match_options, res.match_data, res.context,
                                         res.jit_stack != nullptr, &error_context,
                                         view.ascii_text);
    } else {
        rc = attempt_run_inline(self, view.utf8_data, exec_length, (size_t)byte_start,
                                match_options, res.match_data, res.context,
                                res.jit_stack != nullptr, long_subject, &error_context,
                                view.ascii_text);
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
        Py_RETURN_NONE;
    }
    pcre2_match_data *match_data = res.match_data;
    if (rc < 0) {
        raise_attempt_error(error_context, rc, pcre2_get_startchar(match_data));
        return nullptr;
    }
    uint32_t ovector_count = pcre2_get_ovector_count(match_data);
    PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match_data);
    if (ovector == nullptr || ovector_count == 0) {
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned empty match data");
        return nullptr;
    }
    uint32_t pairs = ovector_count < self->capture_count + 1 ? ovector_count
                                                              : self->capture_count + 1;
    // The owner is set at creation: one decision on the collector's tracking, no second step.
    MatchObject *match = create_match_object(
        self, view.subject, view.utf8_owner, view.utf8_data, length_bytes, start_index,
        end_index, pairs, ovector, match_options, (Py_ssize_t)exec_length, byte_start,
        start_index, -1, public_pattern != Py_None ? public_pattern : nullptr);
    if (match == nullptr) {
        return nullptr;
    }
    if (view.holds_buffer && match_keep_private_bytes(match) < 0) {
        Py_DECREF(match);
        return nullptr;
    }
    return (PyObject *)match;
}

// Reads an exact int argument as Py_ssize_t; 0 when the general parser must decide instead.
int read_exact_index(PyObject *value, Py_ssize_t *out)
{
    if (!PyLong_CheckExact(value)) {
        return 0;
    }
    Py_ssize_t result = PyLong_AsSsize_t(value);
    if (result == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // the general parser raises its own error for it
        return 0;
    }
    *out = result;
    return 1;
}

// The slot of a keyword name among subject, pos, endpos, options and owner, or -1. Only an
// exact str is recognised here; a subclass goes to the general parser, which looks it up as
// a dict key.
int match_keyword_slot(PyObject *name)
{
    if (!PyUnicode_CheckExact(name)) {
        return -1;
    }
    int slot;
    const char *text;
    switch (PyUnicode_GET_LENGTH(name)) {
    case 3: slot = 1; text = "pos"; break;
    case 5: slot = 4; text = "owner"; break;
    case 6: slot = 2; text = "endpos"; break;
    case 7:
        if (PyUnicode_READ_CHAR(name, 0) == 's') {
            slot = 0;
            text = "subject";
        } else {
            slot = 3;
            text = "options";
        }
        break;
    default: return -1;
    }
    return PyUnicode_CompareWithASCIIString(name, text) == 0 ? slot : -1;
}

// The common calls, read in place from the vector: every keyword known and not also given by
// position, a subject, and pos and endpos exact ints that fit. Returns 0 when the general
// parser must run; it then raises the error, or converts what this one leaves to it (an
// __index__ object, a bool, a keyword name of a str subclass).
int parse_common_call(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **subject, Py_ssize_t *pos, Py_ssize_t *endpos,
                      PyObject **options_obj, PyObject **owner)
{
    if (nargs > 5) {
        return 0;
    }
    PyObject *slots[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    for (Py_ssize_t i = 0; i < nargs; i++) {
        slots[i] = args[i];
    }
    if (kwnames != nullptr) {
        Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < keyword_count; i++) {
            int slot = match_keyword_slot(PyTuple_GET_ITEM(kwnames, i));
            if (slot < 0 || slots[slot] != nullptr) {
                return 0;
            }
            slots[slot] = args[nargs + i];
        }
    }
    if (slots[0] == nullptr) {
        return 0;
    }
    if (slots[1] != nullptr && !read_exact_index(slots[1], pos)) {
        return 0;
    }
    if (slots[2] != nullptr && !read_exact_index(slots[2], endpos)) {
        return 0;
    }
    *subject = slots[0];
    *options_obj = slots[3];
    *owner = slots[4];
    return 1;
}

// Everything else, through the tuple and dict the varargs convention would have built, so
// that each error is the argument parser's own, word for word.
int parse_general_call(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyObject **subject, Py_ssize_t *pos, Py_ssize_t *endpos,
                       PyObject **options_obj, PyObject **owner)
{
    static const char *keywords[] = {"subject", "pos", "endpos", "options", "owner", nullptr};
    PyObject *tuple, *dict;
    if (vectorcall_as_tuple_and_dict(args, nargs, kwnames, &tuple, &dict) < 0) {
        return -1;
    }
    *pos = 0;
    *endpos = -1;
    *subject = *options_obj = *owner = nullptr;
    int parsed = PyArg_ParseTupleAndKeywords(tuple, dict, "O|nnOO", (char **)keywords, subject,
                                             pos, endpos, options_obj, owner);
    // The objects stay alive without the tuple and dict: the caller's vector holds them.
    Py_XDECREF(dict);
    Py_DECREF(tuple);
    return parsed ? 0 : -1;
}

PyObject *pattern_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, execute_mode mode)
{
    PyObject *subject = nullptr, *options_obj = nullptr, *owner = nullptr;
    Py_ssize_t pos = 0, endpos = -1;
    if (pattern_parse_match_arguments(args, nargs, kwnames, &subject, &pos, &endpos,
                                      &options_obj, &owner) < 0) {
        return nullptr;
    }
    uint32_t options = 0;
    if (coerce_uint32_argument(options_obj, "options", &options) < 0) {
        return nullptr;
    }
    return Pattern_execute((PatternObject *)self, subject, pos, endpos, options, mode, owner);
}

PyObject *pattern_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       execute_mode mode, const char *name)
{
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 2 positional arguments (%zd given)",
                     name, nargs);
        return nullptr;
    }
    return Pattern_execute((PatternObject *)self, args[0], 0, -1, 0, mode, args[1]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Functions other files call

pcre2_code *pattern_compile_variant(PatternObject *self, std::atomic<pcre2_code *> &slot,
                                    uint32_t compile_options)
{
    // No blanket PCRE2_NO_START_OPTIMIZE for a faulty JIT prefix scan here: the patterns that
    // can meet that fault have the JIT off, and the variants of such a pattern then run on the
    // interpreter too. Without start optimisations an unanchored twin would lose the
    // required-character check, and searches of long ASCII subjects would go quadratic.
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)PyBytes_AS_STRING(self->pattern_bytes),
                                     (PCRE2_SIZE)PyBytes_GET_SIZE(self->pattern_bytes),
                                     compile_options, &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        return nullptr;
    }
    // Published even without JIT code: pcre2_jit_match then reports
    // PCRE2_ERROR_JIT_BADOPTION and the attempt goes to the interpreter. An anchored copy
    // whose start the JIT may move ((*SKIP), or (*ACCEPT) anchored at both ends) gets none.
    if (!jit_anchored_start_unreliable(PyBytes_AS_STRING(self->pattern_bytes),
                                       PyBytes_GET_SIZE(self->pattern_bytes), compile_options)) {
        jit_guard_acquire();
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        jit_guard_release();
    }
    pcre2_code *expected = nullptr;
    if (!slot.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) {
        pcre2_code_free(code);
        return expected;
    }
    return code;
}

int jit_anchoring_unreliable(uint32_t match_options)
{
    return (match_options & ANCHORING_OPTIONS) != 0 && jit_anchor_fixup_needed();
}

// ---------------------------------------------------------------------------------------------
// Time budget

namespace {

std::atomic<int64_t> module_time_budget_ns{0};  // 0: no budget
thread_local int64_t call_deadline_ns QUAZEL_FAST_TLS = 0;  // 0: the current call has none
// Whether an attempt of the current call ran out of JIT stack: -1 outside a call, 0, or 1.
// Once one has, the call's later attempts go straight to the interpreter, which answers them
// as the fallback would: a recursion that never consumes (|(?R) under PCRE2_NOTEMPTY) fills
// the JIT stack in time that grows with the square of its size (0.8 s at 1 MiB), and would
// pay that at every start position of a findall, split or sub.
thread_local int call_jit_stack_spent QUAZEL_FAST_TLS = -1;


// The first slice of an attempt under a time budget, in match-limit steps.
constexpr uint32_t BUDGET_FIRST_SLICE = 1u << 16;

// One attempt under a deadline: slices of a doubling match limit, up to the limit in force,
// with the deadline checked after every slice that ran out.
int run_in_slices(const pcre2_code *code, const char *data, size_t length, size_t start,
                  uint32_t options, pcre2_match_data *match_data, pcre2_match_context *context,
                  uint32_t full_limit, int jit)
{
    uint32_t slice = BUDGET_FIRST_SLICE;
    for (;;) {
        const int last = slice >= full_limit;
        pcre2_set_match_limit(context, last ? full_limit : slice);
        int rc = jit ? pcre2_jit_match(code, (PCRE2_SPTR)data, length, start, options,
                                       match_data, context)
                     : pcre2_match(code, (PCRE2_SPTR)data, length, start, options, match_data,
                                   context);
        if (rc != PCRE2_ERROR_MATCHLIMIT || last) {
            pcre2_set_match_limit(context, full_limit);
            return rc;
        }
        if (call_budget_expired()) {
            pcre2_set_match_limit(context, full_limit);
            return QUAZEL_RC_TIME_BUDGET;
        }
        slice = slice > full_limit / 2 ? full_limit : slice * 2;
    }
}

}  // namespace

int64_t monotonic_clock_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

CallBudget::CallBudget()
    : saved_deadline(call_deadline_ns), saved_jit_stack_spent(call_jit_stack_spent)
{
    call_jit_stack_spent = 0;
    const int64_t budget = module_time_budget_ns.load(std::memory_order_relaxed);
    if (budget > 0) {
        const int64_t deadline = monotonic_clock_ns() + budget;
        if (call_deadline_ns == 0 || deadline < call_deadline_ns) {
            call_deadline_ns = deadline;
        }
    }
}

CallBudget::~CallBudget()
{
    call_deadline_ns = saved_deadline;
    call_jit_stack_spent = saved_jit_stack_spent;
}

int call_budget_active()
{
    return call_deadline_ns != 0;
}

int call_budget_expired()
{
    return call_deadline_ns != 0 && monotonic_clock_ns() > call_deadline_ns;
}

int call_check_interrupts()
{
    if (PyErr_CheckSignals() < 0) {
        return -1;
    }
    if (call_budget_expired()) {
        raise_attempt_error("match", QUAZEL_RC_TIME_BUDGET, 0);
        return -1;
    }
    return 0;
}

void raise_attempt_error(const char *context, int rc, size_t error_offset)
{
    if (rc == QUAZEL_RC_TIME_BUDGET) {
        char message[64];
        snprintf(message, sizeof(message), "time budget of %.3f s exceeded",
                 (double)module_time_budget_ns.load(std::memory_order_relaxed) / 1e9);
        PyErr_SetString(PyExc_TimeoutError, message);
        return;
    }
    raise_quazel_error(context, rc, error_offset);
}

PyObject *module_set_time_budget(PyObject *, PyObject *arg)
{
    double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!(seconds >= 0.0) || seconds > 1e9) {
        PyErr_SetString(PyExc_ValueError, "time budget must be between 0 and 1e9 seconds");
        return nullptr;
    }
    module_time_budget_ns.store((int64_t)(seconds * 1e9), std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject *module_get_time_budget(PyObject *, PyObject *)
{
    return PyFloat_FromDouble((double)module_time_budget_ns.load(std::memory_order_relaxed) / 1e9);
}

// The body of attempt_run, inlined into the single-match path of this file.
static inline __attribute__((always_inline)) int
attempt_run_inline(PatternObject *pattern, const char *data, size_t length, size_t start,
                   uint32_t options, pcre2_match_data *match_data, pcre2_match_context *context,
                   int jit_stack_attached, int release_gil, const char **error_context,
                   int ascii_subject)
{
    // Under a time budget an attempt runs in slices (which need a context to carry them).
    const int sliced = call_deadline_ns != 0 && context != nullptr;
    if (call_deadline_ns != 0 && call_budget_expired()) {
        *error_context = "match";
        return QUAZEL_RC_TIME_BUDGET;
    }
    const uint32_t full_limit = sliced ? effective_match_limit(pattern) : 0;
    PyThreadState *saved = release_gil ? PyEval_SaveThread() : nullptr;
    int rc = PCRE2_ERROR_NOMATCH;
    int done = 0;
    const pcre2_code *code = nullptr;
    uint32_t jit_options = 0;
    int twin = 0;
    const pcre2_code *base = attempt_base_code(pattern, ascii_subject, &twin);
    if (jit_stack_attached && context != nullptr && call_jit_stack_spent <= 0 &&
        attempt_jit_plan(pattern, base, twin, options, &code, &jit_options)) {
        // pcre2_jit_match skips the UTF check; an attempt that needs it goes through
        // pcre2_match, which checks and then runs the same JIT code.
        const int checked = !twin && (pattern->compile_options & PCRE2_UTF) != 0 &&
                            (options & PCRE2_NO_UTF_CHECK) == 0;
        jit_guard_acquire();
        if (sliced) {
            rc = run_in_slices(code, data, length, start, jit_options, match_data, context,
                               full_limit, !checked);
        } else if (checked) {
            rc = pcre2_match(code, (PCRE2_SPTR)data, length, start, jit_options, match_data,
                             context);
        } else {
            rc = pcre2_jit_match(code, (PCRE2_SPTR)data, length, start, jit_options, match_data,
                                 context);
        }
        jit_guard_release();
        *error_context = checked ? "match" : "jit_match";
        done = rc != PCRE2_ERROR_JIT_STACKLIMIT && rc != PCRE2_ERROR_JIT_BADOPTION;
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            attempt_note_jit_stack_spent();
        }
        if (done && rc >= 0 && (options & PCRE2_ENDANCHORED) != 0 &&
            pcre2_get_ovector_pointer(match_data)[1] != length) {
            done = 0;  // an end-anchored answer that does not reach the end: the interpreter's
        }
    }
    if (!done) {
        // The interpreter keeps its backtracking frames on the heap, within the heap limit.
        if (sliced) {
            rc = run_in_slices(base, data, length, start, options | PCRE2_NO_JIT,
                               match_data, context, full_limit, 0);
        } else {
            rc = pcre2_match(base, (PCRE2_SPTR)data, length, start,
                             options | PCRE2_NO_JIT, match_data, context);
        }
        *error_context = "match";
    }
    if (saved != nullptr) {
        PyEval_RestoreThread(saved);
    }
    return rc;
}

// An anchored attempt mostly ends within a few steps however long the subject is (a lexer's
// match(text, pos) over a large file), and releasing and retaking the interpreter lock would
// cost more than the attempt. So it first runs with the lock held, under a small match limit;
// only an attempt that reaches that limit runs again, whole, without the lock.
constexpr uint32_t LOCK_HELD_ATTEMPT_LIMIT = 1u << 12;

static int anchored_attempt_lock_first(PatternObject *pattern, const char *data, size_t length,
                                       size_t start, uint32_t options,
                                       pcre2_match_data *match_data,
                                       pcre2_match_context *context, int jit_stack_attached,
                                       const char **error_context, int ascii_subject)
{
    const uint32_t full_limit = effective_match_limit(pattern);
    if (context != nullptr && call_deadline_ns == 0 && full_limit > LOCK_HELD_ATTEMPT_LIMIT) {
        pcre2_set_match_limit(context, LOCK_HELD_ATTEMPT_LIMIT);
        const int rc = attempt_run_inline(pattern, data, length, start, options, match_data,
                                          context, jit_stack_attached, 0, error_context,
                                          ascii_subject);
        pcre2_set_match_limit(context, full_limit);
        if (rc != PCRE2_ERROR_MATCHLIMIT) {
            return rc;
        }
    }
    return attempt_run_inline(pattern, data, length, start, options, match_data, context,
                              jit_stack_attached, 1, error_context, ascii_subject);
}

int attempt_run(PatternObject *pattern, const char *data, size_t length, size_t start,
                uint32_t options, pcre2_match_data *match_data, pcre2_match_context *context,
                int jit_stack_attached, int release_gil, const char **error_context,
                int ascii_subject)
{
    return attempt_run_inline(pattern, data, length, start, options, match_data, context,
                              jit_stack_attached, release_gil, error_context, ascii_subject);
}

void attempt_note_jit_stack_spent()
{
    if (call_jit_stack_spent == 0) {
        call_jit_stack_spent = 1;
    }
}

int attempt_direct_jit(PatternObject *pattern, uint32_t options, pcre2_match_context *context,
                       int jit_stack_attached, int ascii_subject, DirectJit *direct)
{
    // What attempt_run does beyond the JIT call stays with it: a time budget (slices), the
    // serial JIT lock, PCRE2's UTF check, the end-anchor check, the interpreter.
    if (call_deadline_ns != 0 || !jit_stack_attached || context == nullptr ||
        jit_guard_active() || (options & PCRE2_ENDANCHORED) != 0 || call_jit_stack_spent > 0) {
        return 0;
    }
    int twin = 0;
    const pcre2_code *base = attempt_base_code(pattern, ascii_subject, &twin);
    if (!twin && (pattern->compile_options & PCRE2_UTF) != 0 &&
        (options & PCRE2_NO_UTF_CHECK) == 0) {
        return 0;
    }
    return attempt_jit_plan(pattern, base, twin, options, &direct->code, &direct->options);
}

int pattern_parse_match_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                   PyObject **subject, Py_ssize_t *pos, Py_ssize_t *endpos,
                                   PyObject **options_obj, PyObject **owner)
{
    *pos = 0;
    *endpos = -1;
    if (parse_common_call(args, nargs, kwnames, subject, pos, endpos, options_obj, owner)) {
        return 0;
    }
    return parse_general_call(args, nargs, kwnames, subject, pos, endpos, options_obj, owner);
}

// Whether a short non-ASCII str may hold the pattern's first literal (an ASCII character; a
// letter in either case) where a match could start in [pos, endpos); 1 when undecided. Read
// on the str itself, so that a miss costs no UTF-8 encoding.
#define FIRST_LITERAL_PRECHECK_MAX_LENGTH 4096
int first_literal_may_occur(const PatternObject *self, PyObject *text, Py_ssize_t pos,
                            Py_ssize_t endpos, execute_mode mode)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (pos < 0 || pos > length || endpos < -1 || (endpos >= 0 && endpos < pos)) {
        return 1;  // the general path applies re's rules to these
    }
    const Py_ssize_t end = endpos < 0 || endpos > length ? length : endpos;
    if (pos >= end) {
        return 1;
    }
    const Py_UCS4 literal = self->first_literal;
    const Py_UCS4 folded = literal | 0x20;
    const bool letter = folded >= 'a' && folded <= 'z';
    if (mode != EXEC_MODE_SEARCH) {
        const Py_UCS4 leading = PyUnicode_READ_CHAR(text, pos);
        return letter ? (leading | 0x20) == folded : leading == literal;
    }
    Py_ssize_t found = PyUnicode_FindChar(text, letter ? folded : literal, pos, end, 1);
    if (found == -1 && letter) {
        found = PyUnicode_FindChar(text, folded & ~(Py_UCS4)0x20, pos, end, 1);
    }
    if (found < -1) {
        PyErr_Clear();
        return 1;
    }
    return found >= 0;
}

PyObject *Pattern_execute(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options, execute_mode mode,
                          PyObject *public_pattern)
{
    CallBudget budget;
    if (self->has_first_literal && self->first_literal < 0x80 && !self->pattern_is_bytes &&
        (options & ~SHORTCUT_OPTIONS) == 0 && PyUnicode_CheckExact(subject_obj) &&
        !PyUnicode_IS_ASCII(subject_obj) &&
        PyUnicode_GET_LENGTH(subject_obj) <= FIRST_LITERAL_PRECHECK_MAX_LENGTH &&
        // A str with lone surrogates may run on the surrogate twin, whose first literal this
        // is not; one byte per character holds none.
        (self->surrogate_twin == nullptr || PyUnicode_KIND(subject_obj) == PyUnicode_1BYTE_KIND) &&
        !first_literal_may_occur(self, subject_obj, pos, endpos, mode)) {
        Py_RETURN_NONE;
    }
    SubjectView view;
    if (subject_view_prepare(&self, subject_obj, SUBJECT_TYPE_ERROR_SINGLE, &view) < 0) {
        return nullptr;
    }
    PyObject *result =
        execute_prepared(self, view, pos, endpos, options, mode, public_pattern);
    subject_view_release(&view);
    return result;
}

PyObject *Pattern_match(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames)
{
    return pattern_method(self, args, nargs, kwnames, EXEC_MODE_MATCH);
}

PyObject *Pattern_search(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames)
{
    return pattern_method(self, args, nargs, kwnames, EXEC_MODE_SEARCH);
}

PyObject *Pattern_fullmatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames)
{
    return pattern_method(self, args, nargs, kwnames, EXEC_MODE_FULLMATCH);
}

PyObject *Pattern_match_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return pattern_fast(self, args, nargs, EXEC_MODE_MATCH, "_match_fast");
}

PyObject *Pattern_search_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return pattern_fast(self, args, nargs, EXEC_MODE_SEARCH, "_search_fast");
}

PyObject *Pattern_fullmatch_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return pattern_fast(self, args, nargs, EXEC_MODE_FULLMATCH, "_fullmatch_fast");
}
