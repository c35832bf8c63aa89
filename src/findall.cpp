// findall: every non-overlapping match in one native loop, shaped like re.findall (the whole
// match, the one group, or a tuple of the groups), with the same empty-match rule as finditer
// and no Match objects.
#include "quazel.h"

#include <cstring>

// Offsets buffered per batch of attempts: two per offset pair of each match found.
#define FINDALL_BATCH_ENTRIES 512

// ---------------------------------------------------------------------------------------------
// Value reuse
//
// A findall over prose, logs or source code finds the same words and tokens again and again.
// str and bytes are immutable, so one object can stand for every equal value: a small table,
// keyed by the matched bytes, hands back the object made for an earlier equal match. That
// saves the allocation, the copy and the later free of most values. Equal bytes of the subject
// always give equal values: the bytes are the whole of a value's content.

#define VALUE_REUSE_FIRST_SLOTS 256  // powers of two: the table starts small and grows once
#define VALUE_REUSE_SLOTS 4096
#define VALUE_REUSE_MAX_LENGTH 48    // longer values rarely repeat
#define VALUE_REUSE_AFTER 32         // values built before the table is made
#define VALUE_REUSE_WINDOW 4096      // lookups per hit-rate check

// A value's bytes in two words: with its length they are the whole content up to 16 bytes.
struct ValueKey {
    uint64_t head;
    uint64_t tail;
};

struct ValueReuseSlot {
    PyObject *value;  // borrowed: the result list holds it for the whole call
    ValueKey key;
    uint32_t start;   // where its bytes are in the subject, for values above 16 bytes
    uint32_t length;
};

struct ValueReuse {
    ValueReuseSlot *slots = nullptr;  // made once enough values were built
    size_t slot_count = 0;
    uint32_t built = 0;
    uint32_t since_made = 0;  // lookups since the table was made
    uint32_t lookups = 0;
    uint32_t hits = 0;
    bool disabled = false;

    ValueReuse() = default;
    ValueReuse(const ValueReuse &) = delete;
    ValueReuse &operator=(const ValueReuse &) = delete;
    ~ValueReuse() { PyMem_Free(slots); }
};

static inline uint64_t load_u64(const unsigned char *p)
{
    uint64_t word;
    memcpy(&word, p, 8);
    return word;
}

static inline uint64_t load_u32(const unsigned char *p)
{
    uint32_t word;
    memcpy(&word, p, 4);
    return word;
}

// Overlapping loads that cover every byte of a value of 1 to 16 bytes, and the first and
// last eight of a longer one.
static inline ValueKey value_key_of(const unsigned char *bytes, size_t length)
{
    if (length >= 8) {
        return ValueKey{load_u64(bytes), load_u64(bytes + length - 8)};
    }
    if (length >= 4) {
        return ValueKey{load_u32(bytes) | load_u32(bytes + length - 4) << 32, 0};
    }
    return ValueKey{(uint64_t)bytes[0] | (uint64_t)bytes[length / 2] << 8 |
                        (uint64_t)bytes[length - 1] << 16,
                    0};
}

static inline size_t value_reuse_slot_of(ValueKey key, size_t length, size_t slot_count)
{
    uint64_t hash = (key.head * 0x9E3779B97F4A7C15ULL) ^ (key.tail * 0xC2B2AE3D27D4EB4FULL) ^
                    (uint64_t)length;
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ULL;
    return (size_t)(hash >> 32) & (slot_count - 1);
}

// An empty table of `count` slots in place of the present one; -1 turns reuse off.
static int value_reuse_make(ValueReuse *reuse, size_t count)
{
    PyMem_Free(reuse->slots);
    reuse->slots = (ValueReuseSlot *)PyMem_Calloc(count, sizeof(ValueReuseSlot));
    if (reuse->slots == nullptr) {
        reuse->disabled = true;  // only an optimisation: carry on without it
        return -1;
    }
    reuse->slot_count = count;
    return 0;
}

// The slot for the value of data[start:start+length], or nullptr when the table is off for
// this value. *found is the earlier equal value, if the slot holds one.
static ValueReuseSlot *value_reuse_lookup(ValueReuse *reuse, const char *data, Py_ssize_t start,
                                          Py_ssize_t length, ValueKey *key, PyObject **found)
{
    *found = nullptr;
    if (reuse->disabled || length > VALUE_REUSE_MAX_LENGTH || start > (Py_ssize_t)UINT32_MAX) {
        return nullptr;
    }
    if (reuse->slots == nullptr) {
        if (++reuse->built < VALUE_REUSE_AFTER) {
            return nullptr;  // a short result list gains nothing from the table
        }
        if (value_reuse_make(reuse, VALUE_REUSE_FIRST_SLOTS) < 0) {
            return nullptr;
        }
    } else if (++reuse->since_made == 8 * VALUE_REUSE_FIRST_SLOTS &&
               reuse->slot_count < VALUE_REUSE_SLOTS) {
        // A long result list: a table as large as the vocabulary of a text (clearing it
        // costs about as much as a thousand values).
        if (value_reuse_make(reuse, VALUE_REUSE_SLOTS) < 0) {
            return nullptr;
        }
    }
    if (++reuse->lookups == VALUE_REUSE_WINDOW) {
        // Values that seldom repeat (numbers, identifiers) pay for lookups that rarely hit.
        if (reuse->hits < VALUE_REUSE_WINDOW / 8) {
            reuse->disabled = true;
            return nullptr;
        }
        reuse->lookups = reuse->hits = 0;
    }
    const unsigned char *bytes = (const unsigned char *)data + start;
    *key = value_key_of(bytes, (size_t)length);
    ValueReuseSlot *slot =
        &reuse->slots[value_reuse_slot_of(*key, (size_t)length, reuse->slot_count)];
    // Up to 16 bytes the key is the content: the subject's bytes are read only for longer
    // values, whose middle the key leaves out.
    if (slot->value != nullptr && slot->length == (uint32_t)length &&
        slot->key.head == key->head && slot->key.tail == key->tail &&
        (length <= 16 ||
         memcmp(data + slot->start + 8, bytes + 8, (size_t)length - 16) == 0)) {
        reuse->hits++;
        *found = slot->value;
    }
    return slot;
}

static inline void value_reuse_store(ValueReuseSlot *slot, PyObject *value, ValueKey key,
                                     Py_ssize_t start, Py_ssize_t length)
{
    slot->value = value;
    slot->key = key;
    slot->start = (uint32_t)start;
    slot->length = (uint32_t)length;
}

// ---------------------------------------------------------------------------------------------
// Helpers

// A new value for the bytes start..end of a group that is set.
static PyObject *make_findall_group_value(const char *utf8_data, int subject_is_bytes,
                                          int subject_is_ascii, Py_ssize_t start,
                                          Py_ssize_t end, TextSlicer *slicer)
{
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

// The text of one group for findall: an unset group gives an empty str or bytes.
static PyObject *extract_findall_group_from_offsets(const char *utf8_data, int subject_is_bytes,
                                                    int subject_is_ascii, Py_ssize_t start,
                                                    Py_ssize_t end, TextSlicer *slicer,
                                                    ValueReuse *reuse)
{
    if (start < 0 || end < 0 || end < start) {
        start = end = 0;
    }
    const Py_ssize_t length = end - start;
    // One-character values of ASCII text and bytes are the interpreter's own singletons.
    if (length < (subject_is_bytes || subject_is_ascii ? 2 : 1)) {
        return make_findall_group_value(utf8_data, subject_is_bytes, subject_is_ascii, start,
                                        end, slicer);
    }
    PyObject *found;
    ValueKey key;
    ValueReuseSlot *slot = value_reuse_lookup(reuse, utf8_data, start, length, &key, &found);
    if (found != nullptr) {
        return Py_NewRef(found);
    }
    PyObject *value = make_findall_group_value(utf8_data, subject_is_bytes, subject_is_ascii,
                                               start, end, slicer);
    if (slot != nullptr && value != nullptr) {
        value_reuse_store(slot, value, key, start, length);
    }
    return value;
}

static PyObject *findall_build_value_from_ovector(PyObject *subject_obj, const char *utf8_data,
                                                  int subject_is_bytes, int subject_is_ascii,
                                                  const PCRE2_SIZE *ovector, uint32_t ovec_count,
                                                  TextSlicer *slicer, ValueReuse *reuse)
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
                                                  start, end, slicer, reuse);
    }
    if (ovec_count == 2) {
        return extract_findall_group_from_offsets(utf8_data, subject_is_bytes, subject_is_ascii,
                                                  (Py_ssize_t)ovector[2], (Py_ssize_t)ovector[3],
                                                  slicer, reuse);
    }
    PyObject *items = PyTuple_New((Py_ssize_t)ovec_count - 1);
    if (items == nullptr) {
        return nullptr;
    }
    for (uint32_t group = 1; group < ovec_count; group++) {
        PyObject *text = extract_findall_group_from_offsets(
            utf8_data, subject_is_bytes, subject_is_ascii, (Py_ssize_t)ovector[2 * group],
            (Py_ssize_t)ovector[2 * group + 1], slicer, reuse);
        if (text == nullptr) {
            Py_DECREF(items);
            return nullptr;
        }
        PyTuple_SET_ITEM(items, group - 1, text);
    }
    return items;
}

// ---------------------------------------------------------------------------------------------
// The scan

PyObject *Pattern_findall(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options)
{
    CallBudget budget;
    SubjectView view;
    if (subject_view_prepare(&self, subject_obj, SUBJECT_TYPE_ERROR_BULK, &view) < 0) {
        return nullptr;
    }
    const char *utf8_data = view.utf8_data;
    const Py_ssize_t subject_length_bytes = view.subject_length_bytes;
    const int subject_is_bytes = view.subject_is_bytes;
    const int subject_is_ascii = view.ascii_text;

    ScanRange range;
    const int in_range = subject_scan_range(&view, pos, endpos, &range);
    if (in_range <= 0) {
        subject_view_release(&view);
        return in_range == 0 ? PyList_New(0) : nullptr;
    }

    MatchResources res;
    PyObject *result = nullptr;
    PCRE2_SIZE *ovector = nullptr;
    uint32_t pair_count = 0;
    // The subject is cut at endpos: what PCRE2 sees ends there.
    const size_t exec_length = (size_t)range.end_byte;

    if (res.acquire(self, 1) < 0) {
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
        ScanCursor scan;
        scan_cursor_init(&scan, self, utf8_data, (size_t)subject_length_bytes,
                         (size_t)range.start_byte, exec_length, options, subject_is_bytes,
                         subject_is_ascii, res.match_data, res.context, res.jit_stack != nullptr);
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
        // Values of a non-ASCII str are cut from the str itself, so lone surrogates matched
        // through their stand-ins come back as they are.
        TextSlicer slicer = {subject_obj, utf8_data, subject_length_bytes, 0, 0};
        ValueReuse reuse;
        int failed = 0;
        for (;;) {
            uint32_t count = 0;
            const char *error_context = "match";
            PyThreadState *saved = release_gil_for_match ? PyEval_SaveThread() : nullptr;
            int rc = scan_collect(&scan, pair_count, batch, capacity, &count, &error_context);
            if (saved != nullptr) {
                PyEval_RestoreThread(saved);
            }
            // When the first batch is also the last (any short subject), the list is made at
            // its final size.
            const bool sized = result == nullptr && rc == PCRE2_ERROR_NOMATCH;
            if (result == nullptr && (result = PyList_New(sized ? count : 0)) == nullptr) {
                failed = 1;
                count = 0;
            }
            for (uint32_t i = 0; i < count && !failed; i++) {
                PyObject *value = findall_build_value_from_ovector(
                    subject_obj, utf8_data, subject_is_bytes, subject_is_ascii,
                    batch + (size_t)i * 2 * pair_count, pair_count, &slicer, &reuse);
                if (value == nullptr) {
                    failed = 1;
                } else if (sized) {
                    PyList_SET_ITEM(result, i, value);  // unset items are null, which the
                                                        // list's release skips
                } else {
                    failed = PyList_Append(result, value) < 0;
                    Py_DECREF(value);
                }
            }
            if (failed || rc == PCRE2_ERROR_NOMATCH) {
                break;
            }
            if (rc < 0) {
                raise_attempt_error(error_context, rc, pcre2_get_startchar(res.match_data));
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

static PyObject *Pattern_findall_method(PyObject *self, PyObject *args, PyObject *kwargs)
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

static PyObject *Pattern_findall_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError,
                     "_findall_fast() takes exactly 1 positional argument (%zd given)", nargs);
        return nullptr;
    }
    return Pattern_findall((PatternObject *)self, args[0], 0, -1, 0);
}

const PyMethodDef findall_pattern_methods[] = {
    {"findall", (PyCFunction)(void (*)(void))Pattern_findall_method, METH_VARARGS | METH_KEYWORDS,
     "Return a list of all non-overlapping matches."},
    {"_findall_fast", (PyCFunction)(void (*)(void))Pattern_findall_fast, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
