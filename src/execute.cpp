// Single-match execution: Pattern.match, search and fullmatch, their positional twins, and the
// rule that keeps anchored attempts away from a JIT that ignores match-time anchoring.
#include "quazel.h"

#include <cstring>

namespace {

constexpr uint32_t ANCHORING_OPTIONS = PCRE2_ANCHORED | PCRE2_ENDANCHORED;

// Match options pcre2_jit_match implements. It ignores every other bit, so an attempt that
// carries one (PCRE2_NO_JIT, a bit that is not a match option) goes to the interpreter, which
// honours or rejects it; both matchers then give the same answer.
constexpr uint32_t JIT_MATCH_OPTIONS = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_UTF_CHECK |
                                       PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY |
                                       PCRE2_NOTEMPTY_ATSTART | PCRE2_PARTIAL_HARD |
                                       PCRE2_PARTIAL_SOFT;

// The pattern compiled once more with PCRE2_ANCHORED at compile time, which the JIT does honour,
// and JIT-compiled. Built on first need and shared by every thread; Pattern_dealloc frees it.
// Null when it cannot be compiled (the caller then runs the interpreter).
pcre2_code *pattern_anchored_code(PatternObject *self)
{
    pcre2_code *code = self->anchored_code.load(std::memory_order_acquire);
    if (code != nullptr) {
        return code;
    }
    uint32_t compile_options = self->original_compile_options | PCRE2_ANCHORED;
    if ((compile_options & PCRE2_NO_START_OPTIMIZE) == 0 && jit_start_optimize_broken()) {
        compile_options |= PCRE2_NO_START_OPTIMIZE;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code = pcre2_compile((PCRE2_SPTR)PyBytes_AS_STRING(self->pattern_bytes),
                         (PCRE2_SIZE)PyBytes_GET_SIZE(self->pattern_bytes), compile_options,
                         &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        return nullptr;
    }
    // Published even if JIT compilation fails: pcre2_jit_match then reports
    // PCRE2_ERROR_JIT_BADOPTION and the usual fallback applies.
    jit_guard_acquire();
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    jit_guard_release();
    pcre2_code *expected = nullptr;
    if (!self->anchored_code.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) {
        pcre2_code_free(code);
        return expected;
    }
    return code;
}

// Runs one PCRE2 call, without the interpreter lock for long subjects. The caller holds the
// subject's owner, so the bytes outlive the call; the JIT guard is taken only after the lock
// has been released and dropped before it is taken back.
int run_matcher(int use_jit, const pcre2_code *code, const char *data, size_t length,
                size_t start, uint32_t options, pcre2_match_data *match_data,
                pcre2_match_context *match_context)
{
    PyThreadState *saved = nullptr;
    if (length > QUAZEL_GIL_RELEASE_THRESHOLD) {
        saved = PyEval_SaveThread();
    }
    int rc;
    if (use_jit) {
        jit_guard_acquire();
        rc = pcre2_jit_match(code, (PCRE2_SPTR)data, length, start, options, match_data,
                             match_context);
        jit_guard_release();
    } else {
        // pcre2_match hands a JIT-compiled pattern to its JIT code whenever the options allow
        // (a UTF-checked first attempt, say), so it is serialised like a JIT match.
        jit_guard_acquire();
        rc = pcre2_match(code, (PCRE2_SPTR)data, length, start, options, match_data,
                         match_context);
        jit_guard_release();
    }
    if (saved != nullptr) {
        PyEval_RestoreThread(saved);
    }
    return rc;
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

// Everything of one execution after subject preparation; the caller releases the view.
PyObject *execute_prepared(PatternObject *self, const SubjectView &view, Py_ssize_t pos,
                           Py_ssize_t endpos, uint32_t options, execute_mode mode,
                           PyObject *public_pattern)
{
    const Py_ssize_t logical_length = view.logical_length;
    const Py_ssize_t length_bytes = view.subject_length_bytes;

    // Positions, clamped as re does; the Match reports these.
    Py_ssize_t start_index = pos < 0 ? 0 : (pos > logical_length ? logical_length : pos);
    Py_ssize_t end_index = (endpos < 0 || endpos > logical_length) ? logical_length : endpos;
    if (end_index < start_index) {
        Py_RETURN_NONE;
    }

    Py_ssize_t byte_start = start_index;
    Py_ssize_t byte_end = end_index;
    if (!view.subject_is_bytes && !view.ascii_text) {
        if (start_index == 0) {
            byte_start = 0;
        } else if (start_index >= logical_length) {
            byte_start = length_bytes;
        } else if (utf8_index_to_offset(view.subject, start_index, &byte_start) < 0) {
            return nullptr;
        }
        if (end_index == logical_length) {
            byte_end = length_bytes;
        } else if (utf8_index_to_offset(view.subject, end_index, &byte_end) < 0) {
            return nullptr;
        }
    }
    if (byte_end < byte_start) {
        PyErr_SetString(PyExc_ValueError, "byte offset mismatch for subject");
        return nullptr;
    }

    if (self->has_first_literal &&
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

    int match_data_from_pattern = 0;
    pcre2_match_data *match_data = pattern_match_data_acquire(self, &match_data_from_pattern);
    if (match_data == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return nullptr;
    }

    int attempt_jit = pattern_jit_get(self);
    // The JIT does not check UTF-8, and it ignores options it does not implement.
    if (attempt_jit && view.subject_is_bytes && (self->compile_options & PCRE2_UTF) &&
        (match_options & PCRE2_NO_UTF_CHECK) == 0) {
        attempt_jit = 0;
    }
    if (attempt_jit && (options & ~JIT_MATCH_OPTIONS) != 0) {
        attempt_jit = 0;
    }
    // A JIT that ignores match-time anchoring runs anchored-at-start attempts on the pattern
    // compiled anchored; an attempt anchored only at the end goes to the interpreter.
    const pcre2_code *jit_code = self->code;
    uint32_t jit_options = match_options;
    int jit_end_check = 0;
    if (attempt_jit && jit_anchoring_unreliable(match_options)) {
        pcre2_code *anchored = nullptr;
        if (match_options & PCRE2_ANCHORED) {
            anchored = pattern_anchored_code(self);
        }
        if (anchored == nullptr) {
            attempt_jit = 0;
        } else {
            jit_code = anchored;
            jit_options = match_options & ~ANCHORING_OPTIONS;
            jit_end_check = (match_options & PCRE2_ENDANCHORED) != 0;
        }
    }

    // fullmatch must end at endpos, so it always sees the subject cut there; match and search
    // may leave the whole subject visible and bound the start through the offset limit.
    size_t exec_length = (size_t)length_bytes;
    int use_offset_limit = 0;
    if (mode != EXEC_MODE_FULLMATCH && byte_end != length_bytes && offset_limit_option_enabled()) {
        use_offset_limit = 1;
    }

    pcre2_match_context *match_context = nullptr;
    int context_from_pattern = 0;
    if (attempt_jit || use_offset_limit || match_limits_in_effect(self)) {
        match_context = pattern_match_context_acquire(self, use_offset_limit, &context_from_pattern);
        if (match_context == nullptr) {
            pattern_match_data_release(self, match_data, match_data_from_pattern);
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return nullptr;
        }
    }
    auto release_resources = [&]() {
        if (match_context != nullptr) {
            pattern_match_context_release(self, match_context, use_offset_limit,
                                          context_from_pattern);
        }
        pattern_match_data_release(self, match_data, match_data_from_pattern);
    };

    if (use_offset_limit) {
        int limit_rc = pcre2_set_offset_limit(match_context, (PCRE2_SIZE)byte_end);
        if (limit_rc < 0) {
            use_offset_limit = 0;  // nothing to undo in the context
            release_resources();
            raise_quazel_error("set_offset_limit", limit_rc, 0);
            return nullptr;
        }
        match_options |= PCRE2_USE_OFFSET_LIMIT;
        jit_options |= PCRE2_USE_OFFSET_LIMIT;
    } else {
        exec_length = (size_t)byte_end;
    }

    int rc = PCRE2_ERROR_NOMATCH;
    int run_interpreter = !attempt_jit;
    if (attempt_jit) {
        pcre2_jit_stack *jit_stack = jit_stack_cache_acquire();
        if (jit_stack == nullptr) {
            release_resources();
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return nullptr;
        }
        pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
        rc = run_matcher(1, jit_code, view.utf8_data, exec_length, (size_t)byte_start,
                         jit_options, match_data, match_context);
        pcre2_jit_stack_assign(match_context, nullptr, nullptr);
        jit_stack_cache_release(jit_stack);

        if (rc == PCRE2_ERROR_JIT_BADOPTION || rc == PCRE2_ERROR_BADOPTION) {
            pattern_jit_set(self, 0);
            run_interpreter = 1;
        } else if (rc < PCRE2_ERROR_NOMATCH) {
            size_t error_offset = pcre2_get_startchar(match_data);
            release_resources();
            raise_quazel_error("jit_match", rc, error_offset);
            return nullptr;
        } else if (rc >= 0 && jit_end_check) {
            // The first anchored match ends early: whether a longer one reaches the end is the
            // interpreter's to decide, still anchored at byte_start.
            PCRE2_SIZE *jit_ovector = pcre2_get_ovector_pointer(match_data);
            if (jit_ovector == nullptr || jit_ovector[1] != exec_length) {
                run_interpreter = 1;
            }
        }
    }
    if (run_interpreter) {
        rc = run_matcher(0, self->code, view.utf8_data, exec_length, (size_t)byte_start,
                         match_options, match_data, match_context);
        if (rc < PCRE2_ERROR_NOMATCH) {
            size_t error_offset = pcre2_get_startchar(match_data);
            release_resources();
            raise_quazel_error("match", rc, error_offset);
            return nullptr;
        }
    }

    if (rc == PCRE2_ERROR_NOMATCH) {
        release_resources();
        Py_RETURN_NONE;
    }
    uint32_t ovector_count = pcre2_get_ovector_count(match_data);
    PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match_data);
    if (ovector == nullptr || ovector_count == 0) {
        release_resources();
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned empty match data");
        return nullptr;
    }
    uint32_t pairs = ovector_count < self->capture_count + 1 ? ovector_count
                                                              : self->capture_count + 1;
    MatchObject *match = create_match_object(
        self, view.subject, view.utf8_owner, view.utf8_data, length_bytes, start_index,
        end_index, pairs, ovector, match_options, (Py_ssize_t)exec_length, byte_start,
        start_index);
    release_resources();
    if (match == nullptr) {
        return nullptr;
    }
    if (public_pattern != nullptr && public_pattern != Py_None) {
        match_set_public_pattern(match, public_pattern);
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
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple == nullptr) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    }
    PyObject *dict = nullptr;
    Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keyword_count > 0) {
        dict = PyDict_New();
        if (dict == nullptr) {
            Py_DECREF(tuple);
            return -1;
        }
        for (Py_ssize_t i = 0; i < keyword_count; i++) {
            if (PyDict_SetItem(dict, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                Py_DECREF(dict);
                Py_DECREF(tuple);
                return -1;
            }
        }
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

int jit_anchoring_unreliable(uint32_t match_options)
{
    return (match_options & ANCHORING_OPTIONS) != 0 && jit_anchor_fixup_needed();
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

PyObject *Pattern_execute(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options, execute_mode mode,
                          PyObject *public_pattern)
{
    SubjectView view;
    if (subject_view_prepare(self, subject_obj, SUBJECT_TYPE_ERROR_SINGLE, &view) < 0) {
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
