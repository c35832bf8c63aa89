// findall: every non-overlapping match in one native loop, shaped like re.findall (the whole
// match, the one group, or a tuple of the groups), with the same empty-match rule as finditer
// and no Match objects.
#include "quazel.h"

#include <cstring>

// Offsets buffered per batch of attempts: two per offset pair of each match found.
#define FINDALL_BATCH_ENTRIES 512
// Longest stretch of attempts between two checks for signals and the deadline.
#define FINDALL_BATCH_NANOSECONDS 20000000

// ---------------------------------------------------------------------------------------------
// Helpers

// The text of one group for findall: an unset group gives an empty str or bytes.
static PyObject *extract_findall_group_from_offsets(const char *utf8_data, int subject_is_bytes,
                                                    int subject_is_ascii, Py_ssize_t start,
                                                    Py_ssize_t end, TextSlicer *slicer)
{
    if (start < 0 || end < 0 || end < start) {
        start = end = 0;
    }
    const Py_ssize_t length = end - start;
    if (subject_is_bytes) {
        return PyBytes_FromStringAndSize(length > 0 ? utf8_data + start : nullptr, length);
    }
    if (subject_is_ascii) {
        if (length == 1) {
            // The interpreter keeps one object per Latin-1 character; no allocation.
            return PyUnicode_FromOrdinal((unsigned char)utf8_data[start]);
        }
        PyObject *text = PyUnicode_New(length, 127);
        if (text != nullptr && length > 0) {
            memcpy(PyUnicode_DATA(text), utf8_data + start, (size_t)length);
        }
        return text;
    }
    if (length == 0) {
        return PyUnicode_New(0, 0);  // the empty singleton; the slicer's cursor stays put
    }
    return text_slicer_value(slicer, start, end);
}

static PyObject *findall_build_value_from_ovector(PyObject *subject_obj, const char *utf8_data,
                                                  int subject_is_bytes, int subject_is_ascii,
                                                  const PCRE2_SIZE *ovector, uint32_t ovec_count,
                                                  TextSlicer *slicer)
{
    if (ovec_count == 1) {
        const Py_ssize_t start = (Py_ssize_t)ovector[0];
        const Py_ssize_t end = (Py_ssize_t)ovector[1];
        if (start < 0 || end < start) {
            return extract_value_from_offsets(subject_obj, utf8_data, subject_is_bytes,
                                              subject_is_ascii, start, end);
        }
        // The same value, built here where the common cases stay inline.
        return extract_findall_group_from_offsets(utf8_data, subject_is_bytes, subject_is_ascii,
                                                  start, end, slicer);
    }
    if (ovec_count == 2) {
        return extract_findall_group_from_offsets(utf8_data, subject_is_bytes, subject_is_ascii,
                                                  (Py_ssize_t)ovector[2], (Py_ssize_t)ovector[3],
                                                  slicer);
    }
    PyObject *items = PyTuple_New((Py_ssize_t)ovec_count - 1);
    if (items == nullptr) {
        return nullptr;
    }
    for (uint32_t group = 1; group < ovec_count; group++) {
        PyObject *text = extract_findall_group_from_offsets(
            utf8_data, subject_is_bytes, subject_is_ascii, (Py_ssize_t)ovector[2 * group],
            (Py_ssize_t)ovector[2 * group + 1], slicer);
        if (text == nullptr) {
            Py_DECREF(items);
            return nullptr;
        }
        PyTuple_SET_ITEM(items, group - 1, text);
    }
    return items;
}

// The cursor and fixed settings of one scan. findall_scan_batch touches no Python object, so
// it may run with the interpreter lock released.
struct FindallScan {
    PatternObject *pattern;
    const char *utf8_data;
    Py_ssize_t subject_length_bytes;
    Py_ssize_t logical_length;
    int subject_is_bytes;
    int treat_as_bytes;     // indices equal byte offsets
    int count_positions;    // current_pos counts characters (else it is the byte offset)
    int pattern_utf;
    int single_byte;        // an empty match steps one byte rather than one character
    int has_endpos;
    Py_ssize_t adjusted_endpos;  // in current_pos's unit, as is logical_length
    Py_ssize_t byte_end;
    PCRE2_SIZE exec_length;
    uint32_t match_options;
    pcre2_match_data *match_data;
    pcre2_match_context *match_context;
    const PCRE2_SIZE *ovector;
    uint32_t pair_count;
    int jit_attached;       // a JIT stack is attached to match_context
    int ascii_subject;      // a pure-ASCII str: the pattern's ASCII twin may run
    int utf_check_done;     // later attempts skip PCRE2's UTF check
    Py_ssize_t current_byte;
    Py_ssize_t current_pos;
    int retry_nonempty;     // the last match was empty: try a non-empty one here first
};

enum FindallEvent {
    FINDALL_BATCH_FULL = 0,  // the batch is full; the scan goes on
    FINDALL_DONE = 1,        // no further match
    FINDALL_ERROR = 2,       // a PCRE2 error, in error_rc and error_context
};

// Runs attempts until `capacity` matches are copied into `batch` (pair_count offset pairs
// each) or the scan stops; the number of matches copied goes to *count.
static FindallEvent findall_scan_batch(FindallScan *scan, PCRE2_SIZE *batch, uint32_t capacity,
                                       uint32_t *count, int *error_rc,
                                       const char **error_context)
{
    *count = 0;
    // A batch ends early after BATCH_NANOSECONDS, so that signals are checked often.
    const int64_t batch_started = monotonic_clock_ns();
    uint32_t attempts = 0;
    // The plain attempts (not a retry after an empty match, UTF check done) skip attempt_run's
    // per-attempt choices once it says they all come to one JIT call.
    DirectJit direct = {nullptr, 0};
    int direct_state = -1;  // -1: not asked yet
    while (*count < capacity) {
        if ((++attempts & 15) == 0 &&
            monotonic_clock_ns() - batch_started > FINDALL_BATCH_NANOSECONDS) {
            return FINDALL_BATCH_FULL;
        }
        if (scan->has_endpos
                ? (scan->current_pos > scan->adjusted_endpos || scan->current_byte > scan->byte_end)
                : scan->current_pos > scan->logical_length) {
            return FINDALL_DONE;
        }
        uint32_t options = scan->match_options;
        if (scan->utf_check_done) {
            options |= PCRE2_NO_UTF_CHECK;
        }
        if (scan->retry_nonempty) {
            options |= PCRE2_ANCHORED | PCRE2_NOTEMPTY_ATSTART;
        }
        int rc = PCRE2_ERROR_JIT_BADOPTION;
        if (!scan->retry_nonempty && scan->utf_check_done) {
            if (direct_state < 0) {
                direct_state = attempt_direct_jit(scan->pattern, options, scan->match_context,
                                                  scan->jit_attached, scan->ascii_subject,
                                                  &direct);
            }
            if (direct_state) {
                rc = pcre2_jit_match(direct.code, (PCRE2_SPTR)scan->utf8_data,
                                     scan->exec_length, (size_t)scan->current_byte,
                                     direct.options, scan->match_data, scan->match_context);
                *error_context = "jit_match";
                if (rc == PCRE2_ERROR_JIT_BADOPTION) {
                    direct_state = 0;  // no JIT code for this form: attempt_run from now on
                }
            }
        }
        if (rc == PCRE2_ERROR_JIT_BADOPTION || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            rc = attempt_run(scan->pattern, scan->utf8_data, scan->exec_length,
                             (size_t)scan->current_byte, options, scan->match_data,
                             scan->match_context, scan->jit_attached, 0, error_context,
                             scan->ascii_subject);
        }
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            *error_rc = rc;
            return FINDALL_ERROR;
        }
        scan->utf_check_done = 1;

        if (rc >= 0) {
            const PCRE2_SIZE *ovector = scan->ovector;
            memcpy(batch + (size_t)*count * 2 * scan->pair_count, ovector,
                   (size_t)scan->pair_count * 2 * sizeof(PCRE2_SIZE));
            *count += 1;
            const Py_ssize_t start_byte = (Py_ssize_t)ovector[0];
            const Py_ssize_t end_byte = (Py_ssize_t)ovector[1];
            if (!scan->count_positions) {
                scan->current_pos = end_byte;
            } else {
                // Count only the code points between the search start and the match end.
                Py_ssize_t stretch = end_byte - scan->current_byte;
                scan->current_pos += utf8_offset_to_index(scan->utf8_data + scan->current_byte,
                                                          stretch > 0 ? stretch : 0);
            }
            scan->retry_nonempty = start_byte == end_byte;
            scan->current_byte = end_byte;
            if (scan->current_byte > scan->subject_length_bytes) {
                return FINDALL_DONE;
            }
            continue;
        }

        // No match. After an empty match that means no non-empty one there: step over one
        // character and search on; otherwise the scan is over.
        if (!scan->retry_nonempty) {
            return FINDALL_DONE;
        }
        if (scan->current_pos >= scan->logical_length ||
            (scan->has_endpos && scan->current_pos >= scan->adjusted_endpos)) {
            return FINDALL_DONE;
        }
        scan->retry_nonempty = 0;
        scan->current_byte = advance_one_character(scan->utf8_data, scan->subject_length_bytes,
                                                   scan->current_byte, scan->single_byte);
        if (!scan->count_positions) {
            scan->current_pos = scan->current_byte;
        } else {
            scan->current_pos += 1;
        }
    }
    return FINDALL_BATCH_FULL;
}

// ---------------------------------------------------------------------------------------------
// The scan

PyObject *Pattern_findall(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options)
{
    CallBudget budget;
    SubjectView view;
    if (subject_view_prepare(self, subject_obj, SUBJECT_TYPE_ERROR_BULK, &view) < 0) {
        return nullptr;
    }
    const char *utf8_data = view.utf8_data;
    const Py_ssize_t subject_length_bytes = view.subject_length_bytes;
    const Py_ssize_t logical_length = view.logical_length;
    const int subject_is_bytes = view.subject_is_bytes;
    const int subject_is_ascii = view.ascii_text;
    const int treat_as_bytes = subject_is_bytes || subject_is_ascii;
    const int pattern_utf = (self->compile_options & PCRE2_UTF) != 0;
    // Under UTF every offset PCRE2 returns or the scan steps to is a character boundary, so
    // the scan can track byte offsets and compare them with the byte forms of the bounds:
    // counting the characters between matches would cost a pass over the subject.
    const int count_positions = !treat_as_bytes && !pattern_utf;

    if (pos < 0) {
        pos = 0;
    } else if (pos > logical_length) {
        pos = logical_length;
    }
    const int has_endpos = endpos >= 0;
    const Py_ssize_t adjusted_endpos =
        has_endpos ? (endpos < logical_length ? endpos : logical_length) : logical_length;
    if (has_endpos && adjusted_endpos < pos) {
        subject_view_release(&view);
        return PyList_New(0);
    }

    Py_ssize_t byte_start = 0, byte_end = 0;
    if (subject_byte_range(&view, pos, adjusted_endpos, &byte_start, &byte_end) < 0) {
        subject_view_release(&view);
        return nullptr;
    }
    if (byte_start < 0 || byte_start > byte_end || byte_end > subject_length_bytes) {
        subject_view_release(&view);
        PyErr_SetString(PyExc_ValueError, "byte offset mismatch for subject");
        return nullptr;
    }

    MatchResources res;
    PyObject *result = nullptr;
    PCRE2_SIZE *ovector = nullptr;
    uint32_t pair_count = 0;
    // The subject is cut at endpos: what PCRE2 sees ends there.
    const PCRE2_SIZE exec_length = (PCRE2_SIZE)(byte_start > byte_end ? byte_start : byte_end);
    uint32_t match_options = 0;
    int utf_check_done = 0;

    if (res.acquire(self, 1) < 0) {
        goto error;
    }
    // A bytes-like subject was validated whole when it was prepared; a part of one is left to
    // PCRE2's check on the first attempt (every later start is a character boundary), and
    // only when a cut lies inside a character, the one case where that check can fail.
    if (subject_is_bytes && (byte_start != 0 || byte_end != subject_length_bytes)) {
        match_options = options & ~PCRE2_NO_UTF_CHECK;
        utf_check_done =
            !pattern_utf ||
            (utf8_is_boundary(utf8_data, subject_length_bytes, byte_start) &&
             utf8_is_boundary(utf8_data, subject_length_bytes, (Py_ssize_t)exec_length));
    } else {
        match_options = options | PCRE2_NO_UTF_CHECK;
        utf_check_done = 1;
    }

    result = PyList_New(0);
    if (result == nullptr) {
        goto error;
    }
    ovector = pcre2_get_ovector_pointer(res.match_data);
    pair_count = pcre2_get_ovector_count(res.match_data);
    if (pair_count > self->capture_count + 1) {
        pair_count = self->capture_count + 1;
    }
    if (ovector == nullptr || pair_count == 0) {
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned empty match data");
        goto error;
    }

    {
        FindallScan scan = {
            .pattern = self,
            .utf8_data = utf8_data,
            .subject_length_bytes = subject_length_bytes,
            .logical_length = count_positions ? logical_length : subject_length_bytes,
            .subject_is_bytes = subject_is_bytes,
            .treat_as_bytes = treat_as_bytes,
            .count_positions = count_positions,
            .pattern_utf = pattern_utf,
            .single_byte = subject_is_bytes ? !pattern_utf : subject_is_ascii,
            .has_endpos = has_endpos,
            .adjusted_endpos = count_positions ? adjusted_endpos : byte_end,
            .byte_end = byte_end,
            .exec_length = exec_length,
            .match_options = match_options,
            .match_data = res.match_data,
            .match_context = res.context,
            .ovector = ovector,
            .pair_count = pair_count,
            .jit_attached = res.jit_stack != nullptr,
            .ascii_subject = treat_as_bytes && !subject_is_bytes,
            .utf_check_done = utf_check_done,
            .current_byte = byte_start,
            .current_pos = count_positions ? pos : byte_start,
            .retry_nonempty = 0,
        };
        const int release_gil_for_match = subject_length_bytes > QUAZEL_GIL_RELEASE_THRESHOLD &&
                                          exec_length > QUAZEL_GIL_RELEASE_THRESHOLD &&
                                          !view.keep_gil;
        // PCRE2 runs a batch of attempts, then the batch's values are built. Over a long
        // subject the interpreter lock is released for each batch: one round trip per batch
        // instead of per match. Short subjects keep the lock throughout.
        PCRE2_SIZE stack_batch[FINDALL_BATCH_ENTRIES];
        PCRE2_SIZE *batch = stack_batch;
        size_t batch_entries = FINDALL_BATCH_ENTRIES;
        if ((size_t)pair_count * 2 > batch_entries) {
            batch_entries = (size_t)pair_count * 2;
            batch = (PCRE2_SIZE *)PyMem_Malloc(batch_entries * sizeof(PCRE2_SIZE));
            if (batch == nullptr) {
                PyErr_NoMemory();
                goto error;
            }
        }
        const uint32_t capacity = (uint32_t)(batch_entries / ((size_t)pair_count * 2));
        TextSlicer slicer = {subject_obj, utf8_data, subject_length_bytes, 0, 0};
        int failed = 0;
        for (;;) {
            uint32_t count = 0;
            int error_rc = 0;
            const char *error_context = "match";
            PyThreadState *saved = release_gil_for_match ? PyEval_SaveThread() : nullptr;
            FindallEvent event =
                findall_scan_batch(&scan, batch, capacity, &count, &error_rc, &error_context);
            if (saved != nullptr) {
                PyEval_RestoreThread(saved);
            }
            for (uint32_t i = 0; i < count && !failed; i++) {
                PyObject *value = findall_build_value_from_ovector(
                    subject_obj, utf8_data, subject_is_bytes, subject_is_ascii,
                    batch + (size_t)i * 2 * pair_count, pair_count, &slicer);
                if (value == nullptr || PyList_Append(result, value) < 0) {
                    failed = 1;
                }
                Py_XDECREF(value);
            }
            if (failed || event == FINDALL_DONE) {
                break;
            }
            if (event == FINDALL_ERROR) {
                raise_attempt_error(error_context, error_rc, pcre2_get_startchar(res.match_data));
                failed = 1;
                break;
            }
            // Between batches (each at most a few milliseconds long), with the lock held.
            if (call_check_interrupts() < 0) {
                failed = 1;
                break;
            }
        }
        if (batch != stack_batch) {
            PyMem_Free(batch);
        }
        if (failed) {
            goto error;
        }
    }

    subject_view_release(&view);
    return result;

error:
    Py_XDECREF(result);
    subject_view_release(&view);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject *Pattern_findall_method(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"subject", "pos", "endpos", "options", nullptr};
    PyObject *subject = nullptr, *options_obj = nullptr;
    Py_ssize_t pos = 0, endpos = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|nnO", (char **)keywords, &subject, &pos,
                                     &endpos, &options_obj)) {
        return nullptr;
    }
    uint32_t options = 0;
    if (options_obj != nullptr && coerce_uint32_argument(options_obj, "options", &options) < 0) {
        return nullptr;
    }
    return Pattern_findall((PatternObject *)self, subject, pos, endpos, options);
}

PyObject *Pattern_findall_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError,
                     "_findall_fast() takes exactly 1 positional argument (%zd given)", nargs);
        return nullptr;
    }
    return Pattern_findall((PatternObject *)self, args[0], 0, -1, 0);
}
