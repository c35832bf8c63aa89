// The finditer iterator: one Match per non-overlapping match, left to right, with re's
// empty-match rules. An iterator prepares its subject once, borrows its PCRE2 resources for
// its whole life and keeps its position as a (byte offset, index) pair, so that a full scan of
// a long non-ASCII str costs linear time.
#include "quazel.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Helpers

static inline void finditer_set_caches(FindIterObject *self, Py_ssize_t byte_offset,
                                       Py_ssize_t index)
{
    // An offset inside a character (where a match without PCRE2_UTF may end) has that
    // character's index; the pair is kept at its lead byte, from which counting on is exact.
    if (!self->subject_is_bytes && !self->utf8_is_ascii) {
        while (byte_offset > 0 && byte_offset < self->subject_length_bytes &&
               ((unsigned char)self->utf8_data[byte_offset] & 0xC0) == 0x80) {
            byte_offset--;
        }
    }
    self->byte_to_index_cached_byte = byte_offset;
    self->byte_to_index_cached_index = index;
    self->index_to_byte_cached_index = index;
    self->index_to_byte_cached_byte = byte_offset;
}

// Index of `target_byte`, counted forward from the cached pair when it lies at or before the
// target (a str's UTF-8 is valid, so counting lead bytes word by word equals a walk over its
// characters). An offset inside a character maps to that character's index; the cache then
// keeps the character's start, so every cached pair stays a real (offset, index) pair.
static Py_ssize_t finditer_byte_to_index(FindIterObject *self, Py_ssize_t target_byte)
{
    if (target_byte < 0) {
        self->byte_to_index_cached_byte = 0;
        self->byte_to_index_cached_index = 0;
        return 0;
    }
    Py_ssize_t byte_offset = target_byte;
    if (byte_offset > self->subject_length_bytes) {
        byte_offset = self->subject_length_bytes;
    }
    if (self->subject_is_bytes || self->utf8_is_ascii) {
        self->byte_to_index_cached_byte = byte_offset;
        self->byte_to_index_cached_index = byte_offset;
        return byte_offset;
    }
    if (byte_offset == self->subject_length_bytes) {
        self->byte_to_index_cached_byte = byte_offset;
        self->byte_to_index_cached_index = self->logical_length;
        return self->logical_length;
    }
    Py_ssize_t from = 0;
    Py_ssize_t index = 0;
    // A hit includes equality: adjacent matches convert the same offset twice in a row.
    if (self->byte_to_index_cached_byte <= byte_offset) {
        from = self->byte_to_index_cached_byte;
        index = self->byte_to_index_cached_index;
    }
    const unsigned char *data = (const unsigned char *)self->utf8_data;
    // Back up from inside a character to its lead byte (at most three continuation bytes).
    Py_ssize_t boundary = byte_offset;
    while (boundary > from && boundary > byte_offset - 3 && (data[boundary] & 0xC0) == 0x80) {
        boundary--;
    }
    if ((data[boundary] & 0xC0) == 0x80) {
        boundary = from;  // no lead byte within reach: count nothing past the cached pair
    }
    index += utf8_offset_to_index((const char *)data + from, boundary - from);
    self->byte_to_index_cached_byte = boundary;
    self->byte_to_index_cached_index = index;
    return index;
}

// Byte offset of `target_index` in a non-ASCII str subject, walking forward from the cached
// pair when it lies at or before the target. The caller stores the result in both caches.
static Py_ssize_t finditer_index_to_byte(FindIterObject *self, Py_ssize_t target_index)
{
    if (target_index <= 0) {
        return 0;
    }
    if (target_index > self->logical_length) {
        target_index = self->logical_length;
    }
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    if (self->index_to_byte_cached_index <= target_index) {
        position = self->index_to_byte_cached_byte;
        index = self->index_to_byte_cached_index;
    }
    const unsigned char *data = (const unsigned char *)self->utf8_data;
    const Py_ssize_t length = self->subject_length_bytes;
    while (index < target_index && position < length) {
        unsigned char lead = data[position];
        if (lead < 0x80) {
            // Scan no further than the characters still needed: ASCII is one byte each.
            Py_ssize_t wanted = target_index - index;
            Py_ssize_t limit = length - position < wanted ? length - position : wanted;
            Py_ssize_t run = ascii_prefix_length((const char *)data + position, limit);
            position += run;
            index += run;
            continue;
        }
        Py_ssize_t width = utf8_sequence_width(lead);
        if (position + width > length) {
            position = length;
            break;
        }
        position += width;
        index += 1;
    }
    return position;
}

// The iterator's own context, with the match limits in force now for its whole life.
static pcre2_match_context *finditer_context_create(FindIterObject *self)
{
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
        match_context_apply_limits(context, self->pattern);
    }
    return context;
}

// Makes sure the iterator has a match context with a JIT stack attached.
static int finditer_ensure_jit_resources(FindIterObject *self)
{
    if (self->match_context == nullptr) {
        self->match_context = finditer_context_create(self);
        if (self->match_context == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    if (self->jit_stack == nullptr) {
        self->jit_stack = jit_stack_cache_acquire();
        if (self->jit_stack == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        pcre2_jit_stack_assign(self->match_context, nullptr, self->jit_stack);
    }
    return 0;
}

// What one successful attempt leaves for its Match: the attempt's start (a known pair at or
// before the match, from which the Match converts its positions), the subject length and
// options passed to PCRE2, and a copy of the offsets, which follow the record.
struct FindIterFound {
    Py_ssize_t anchor_byte;   // the match's start, where the Match counts its positions from
    Py_ssize_t anchor_pos;    // the index of anchor_byte
    Py_ssize_t exec_length;
    uint32_t options;
    uint32_t pair_count;
};

enum FindIterOutcome {
    FINDITER_MATCH,         // the cursor moved past a match, described by the found record
    FINDITER_END,           // the iteration is over
    FINDITER_ERROR,         // PCRE2 failed; the cursor stays before the failing attempt
    FINDITER_NO_OVECTOR,    // the match data holds no offsets
};

// Fixed size of one pending record with its offsets, a multiple of the record's alignment.
static inline size_t finditer_found_size(uint32_t pair_count)
{
    size_t size = sizeof(FindIterFound) + (size_t)pair_count * 2 * sizeof(PCRE2_SIZE);
    return (size + alignof(FindIterFound) - 1) / alignof(FindIterFound) * alignof(FindIterFound);
}

static inline PCRE2_SIZE *finditer_found_offsets(FindIterFound *found)
{
    return (PCRE2_SIZE *)(found + 1);
}

// Room for every pair the pattern can report, whatever the match data holds.
static inline size_t finditer_record_size(const FindIterObject *self)
{
    return finditer_found_size(self->pattern->capture_count + 1);
}

static inline FindIterFound *finditer_pending_at(FindIterObject *self, uint32_t index)
{
    return (FindIterFound *)((char *)self->pending + index * finditer_record_size(self));
}

// Pairs copied per match: the pattern's groups, as far as the match data holds them.
static inline uint32_t finditer_pair_count(FindIterObject *self)
{
    uint32_t pair_count = pcre2_get_ovector_count(self->match_data);
    if (pair_count > self->pattern->capture_count + 1) {
        pair_count = self->pattern->capture_count + 1;
    }
    return pair_count;
}

static inline Py_ssize_t finditer_exec_length(FindIterObject *self)
{
    // An end position is enforced by passing the subject cut there.
    if (self->has_endpos && self->resolved_end_byte < self->subject_length_bytes) {
        return self->resolved_end_byte > self->current_byte ? self->resolved_end_byte
                                                            : self->current_byte;
    }
    return self->subject_length_bytes;
}

// Runs attempts from the cursor (an empty match's non-empty retry and the step over one
// character included) until one matches, the iteration ends, or PCRE2 fails. It touches no
// Python object, so it may run with the interpreter lock released; with release_per_call it
// releases the lock itself around each PCRE2 call.
static FindIterOutcome finditer_advance(FindIterObject *self, FindIterFound *found,
                                        int release_per_call, int *error_rc,
                                        const char **error_context)
{
    PatternObject *pattern = self->pattern;
    const int pattern_utf = (pattern->compile_options & PCRE2_UTF) != 0;
    for (;;) {
        // An attempt at exactly the end is still made: it can find an empty match there.
        if (self->current_pos > self->logical_length ||
            (self->has_endpos && self->current_pos > self->resolved_end) ||
            self->current_byte > self->subject_length_bytes) {
            self->exhausted = 1;
            return FINDITER_END;
        }
        const Py_ssize_t exec_length = finditer_exec_length(self);
        uint32_t options = self->base_options;
        // The whole subject was validated when it was prepared and every later start lies on
        // a character boundary, so at most the first attempt needs PCRE2's own check (which
        // catches a start or an end inside a character).
        if (self->utf_check_done) {
            options |= PCRE2_NO_UTF_CHECK;
        }
        if (self->retry_nonempty) {
            options |= PCRE2_ANCHORED | PCRE2_NOTEMPTY_ATSTART;
        }
        const int release = release_per_call && exec_length > QUAZEL_GIL_RELEASE_THRESHOLD;
        int rc = attempt_run(pattern, self->utf8_data, (size_t)exec_length,
                             (size_t)self->current_byte, options, self->match_data,
                             self->match_context, self->jit_stack != nullptr, release,
                             error_context, self->utf8_is_ascii);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            *error_rc = rc;
            return FINDITER_ERROR;
        }
        self->utf_check_done = 1;

        if (rc >= 0) {
            const uint32_t pair_count = finditer_pair_count(self);
            const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(self->match_data);
            if (ovector == nullptr || pair_count == 0) {
                return FINDITER_NO_OVECTOR;
            }
            found->exec_length = exec_length;
            found->options = options;
            found->pair_count = pair_count;
            memcpy(finditer_found_offsets(found), ovector,
                   (size_t)pair_count * 2 * sizeof(PCRE2_SIZE));
            const Py_ssize_t start_byte = (Py_ssize_t)ovector[0];
            const Py_ssize_t end_byte = (Py_ssize_t)ovector[1];
            const Py_ssize_t start_index = finditer_byte_to_index(self, start_byte);
            // Anchored at its start, the Match converts its span by counting only its own
            // bytes: the gap before it is counted once, here.
            found->anchor_byte = start_byte;
            found->anchor_pos = start_index;
            const Py_ssize_t end_index = finditer_byte_to_index(self, end_byte);
            self->current_pos = end_index;
            self->current_byte = end_byte;
            self->retry_nonempty = start_index == end_index;
            finditer_set_caches(self, end_byte, end_index);
            return FINDITER_MATCH;
        }

        if (!self->retry_nonempty) {
            self->exhausted = 1;
            return FINDITER_END;
        }
        // No non-empty match at the position of the last empty one: step over one character
        // and search on.
        self->retry_nonempty = 0;
        if (self->current_pos >= self->logical_length ||
            (self->has_endpos && self->current_pos >= self->resolved_end)) {
            self->exhausted = 1;
            return FINDITER_END;
        }
        if (self->subject_is_bytes) {
            self->current_byte = advance_one_character(
                self->utf8_data, self->subject_length_bytes, self->current_byte, !pattern_utf);
            self->current_pos = self->current_byte;
        } else {
            self->current_pos += 1;
            if (self->utf8_is_ascii) {
                self->current_byte += 1;
            } else {
                self->current_byte = finditer_index_to_byte(self, self->current_pos);
            }
        }
        finditer_set_caches(self, self->current_byte, self->current_pos);
    }
}

static PyObject *finditer_create_match(FindIterObject *self, FindIterFound *found)
{
    MatchObject *match = create_match_object(
        self->pattern, self->subject, self->utf8_owner, self->utf8_data,
        self->subject_length_bytes, self->origin_pos, self->resolved_end, found->pair_count,
        finditer_found_offsets(found), found->options, found->exec_length, found->anchor_byte,
        found->anchor_pos);
    if (match != nullptr && self->public_pattern != nullptr &&
        match_set_public_pattern(match, self->public_pattern) < 0) {
        Py_CLEAR(match);
    }
    return (PyObject *)match;
}

// The part of the iterator an attempt moves, kept to undo a step whose Match cannot be made.
struct FindIterCursor {
    Py_ssize_t current_pos, current_byte;
    Py_ssize_t b2i_byte, b2i_index, i2b_index, i2b_byte;
    int retry_nonempty, exhausted, utf_check_done;
};

static FindIterCursor finditer_save_cursor(const FindIterObject *self)
{
    return FindIterCursor{self->current_pos, self->current_byte,
                          self->byte_to_index_cached_byte, self->byte_to_index_cached_index,
                          self->index_to_byte_cached_index, self->index_to_byte_cached_byte,
                          self->retry_nonempty, self->exhausted, self->utf_check_done};
}

static void finditer_restore_cursor(FindIterObject *self, const FindIterCursor &cursor)
{
    self->current_pos = cursor.current_pos;
    self->current_byte = cursor.current_byte;
    self->byte_to_index_cached_byte = cursor.b2i_byte;
    self->byte_to_index_cached_index = cursor.b2i_index;
    self->index_to_byte_cached_index = cursor.i2b_index;
    self->index_to_byte_cached_byte = cursor.i2b_byte;
    self->retry_nonempty = cursor.retry_nonempty;
    self->exhausted = cursor.exhausted;
    self->utf_check_done = cursor.utf_check_done;
}

// Raises for an outcome that is neither a match nor the end; returns -1.
static int finditer_handle_failure(FindIterObject *self, FindIterOutcome outcome, int error_rc,
                                   const char *error_context)
{
    if (outcome == FINDITER_NO_OVECTOR) {
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned empty match data");
    } else {
        raise_attempt_error(error_context, error_rc, pcre2_get_startchar(self->match_data));
    }
    return -1;
}

// Over a long subject each step would release and retake the interpreter lock around PCRE2;
// instead a batch of matches is found ahead in one release and yielded from `pending`. The
// batch starts at one match and doubles up to this many, so a caller that stops early pays
// for little more than it takes.
#define FINDITER_PREFETCH_MAX 1024
#define FINDITER_PREFETCH_BYTES 131072

static uint32_t finditer_prefetch_capacity(FindIterObject *self)
{
    size_t by_size = FINDITER_PREFETCH_BYTES / finditer_record_size(self);
    return by_size < 1 ? 1 : (by_size > FINDITER_PREFETCH_MAX ? FINDITER_PREFETCH_MAX
                                                             : (uint32_t)by_size);
}

// Yields the next pending match. The entry is claimed and copied out first, with no Python
// code in between: making the Match may run Python code (a collection), during which another
// thread may take the next entries or even refill the batch.
static PyObject *finditer_yield_pending(FindIterObject *self)
{
    union {
        FindIterFound record;
        char bytes[sizeof(FindIterFound) + 4 * 2 * sizeof(PCRE2_SIZE)];
    } inline_found;
    const size_t size = finditer_record_size(self);
    FindIterFound *found = &inline_found.record;
    if (size > sizeof(inline_found)) {
        found = (FindIterFound *)PyMem_Malloc(size);
        if (found == nullptr) {
            return PyErr_NoMemory();
        }
    }
    const uint32_t index = self->pending_next++;
    const uint32_t generation = self->pending_generation;
    memcpy(found, finditer_pending_at(self, index), size);
    PyObject *match = finditer_create_match(self, found);
    if (match == nullptr && self->pending_next == index + 1 &&
        self->pending_generation == generation) {
        self->pending_next = index;  // a failed Match stays pending and is tried again
    }
    if (found != &inline_found.record) {
        PyMem_Free(found);
    }
    return match;
}

// Finds up to `capacity` matches with the interpreter lock released once for all of them.
static PyObject *finditer_step_batch(FindIterObject *self, uint32_t capacity)
{
    FindIterOutcome outcome = FINDITER_END;
    int error_rc = 0;
    const char *error_context = "match";
    uint32_t count = 0;
    PyThreadState *saved = PyEval_SaveThread();
    while (count < capacity) {
        outcome = finditer_advance(self, finditer_pending_at(self, count), 0, &error_rc,
                                   &error_context);
        if (outcome != FINDITER_MATCH) {
            break;
        }
        count++;
    }
    PyEval_RestoreThread(saved);
    self->pending_count = count;
    self->pending_next = 0;
    self->pending_generation++;
    if (count > 0) {
        // A failure after the first match is met again when the batch has been yielded:
        // the cursor stayed before the failing attempt.
        return finditer_yield_pending(self);
    }
    if (outcome != FINDITER_END) {
        finditer_handle_failure(self, outcome, error_rc, error_context);
    }
    return nullptr;
}

static PyObject *finditer_step_single(FindIterObject *self)
{
    union {
        FindIterFound record;
        char bytes[sizeof(FindIterFound) + 2 * 2 * sizeof(PCRE2_SIZE)];
    } inline_found;
    FindIterFound *found = &inline_found.record;
    const size_t found_size = finditer_record_size(self);
    if (found_size > sizeof(inline_found)) {
        found = (FindIterFound *)PyMem_Malloc(found_size);
        if (found == nullptr) {
            return PyErr_NoMemory();
        }
    }
    PyObject *result = nullptr;
    const FindIterCursor cursor = finditer_save_cursor(self);
    int error_rc = 0;
    const char *error_context = "match";
    FindIterOutcome outcome = finditer_advance(self, found, 1, &error_rc, &error_context);
    if (outcome == FINDITER_MATCH) {
        result = finditer_create_match(self, found);
        if (result == nullptr) {
            finditer_restore_cursor(self, cursor);  // the same match is found again
        }
    } else if (outcome != FINDITER_END) {
        finditer_handle_failure(self, outcome, error_rc, error_context);
    }
    if (found != &inline_found.record) {
        PyMem_Free(found);
    }
    return result;
}

static PyObject *FindIter_iternext_unlocked(FindIterObject *self)
{
    if (self->pending_next < self->pending_count) {
        return finditer_yield_pending(self);
    }
    if (self->exhausted) {
        return nullptr;
    }
    if (self->jit_stack == nullptr && pattern_jit_get(self->pattern) &&
        finditer_ensure_jit_resources(self) < 0) {
        return nullptr;
    }
    if (finditer_exec_length(self) <= QUAZEL_GIL_RELEASE_THRESHOLD ||
        self->prefetch_size <= 1) {
        if (finditer_exec_length(self) > QUAZEL_GIL_RELEASE_THRESHOLD) {
            self->prefetch_size = 2;  // the next step starts batching
        }
        return finditer_step_single(self);
    }
    if (self->pending == nullptr) {
        size_t size = (size_t)finditer_prefetch_capacity(self) * finditer_record_size(self);
        self->pending = (FindIterFound *)PyMem_Malloc(size);
        if (self->pending == nullptr) {
            return finditer_step_single(self);  // batching is only an optimisation
        }
    }
    uint32_t capacity = self->prefetch_size;
    const uint32_t limit = finditer_prefetch_capacity(self);
    if (capacity > limit) {
        capacity = limit;
    }
    self->prefetch_size = capacity * 2;
    return finditer_step_batch(self, capacity);
}

// Frees what a half-built iterator holds; it was never tracked.
static void finditer_discard(FindIterObject *self)
{
    match_data_cache_release(self->match_data);
    if (self->match_context != nullptr) {
        pcre2_match_context_free(self->match_context);
    }
    jit_stack_cache_release(self->jit_stack);
    PyMem_Free(self->pending);
    Py_CLEAR(self->public_pattern);
    Py_CLEAR(self->utf8_owner);
    Py_CLEAR(self->subject);
    Py_CLEAR(self->pattern);
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------------------------------------
// Type slots

static int FindIter_traverse(PyObject *op, visitproc visit, void *arg)
{
    FindIterObject *self = (FindIterObject *)op;
    Py_VISIT((PyObject *)self->pattern);
    Py_VISIT(self->subject);
    Py_VISIT(self->utf8_owner);
    Py_VISIT(self->public_pattern);
    return 0;
}

// Only the public pattern is cleared: the other references back the bytes that a step reads,
// so they stay until deallocation.
static int FindIter_clear(PyObject *op)
{
    Py_CLEAR(((FindIterObject *)op)->public_pattern);
    return 0;
}

static void FindIter_dealloc(PyObject *op)
{
    FindIterObject *self = (FindIterObject *)op;
    PyObject_GC_UnTrack(op);
    match_data_cache_release(self->match_data);
    self->match_data = nullptr;
    if (self->match_context != nullptr) {
        pcre2_match_context_free(self->match_context);
        self->match_context = nullptr;
    }
    jit_stack_cache_release(self->jit_stack);
    self->jit_stack = nullptr;
    PyMem_Free(self->pending);
    self->pending = nullptr;
    Py_CLEAR(self->public_pattern);
    Py_CLEAR(self->pattern);
    Py_CLEAR(self->subject);
    Py_CLEAR(self->utf8_owner);
    Py_TYPE(op)->tp_free(op);
}

static PyObject *FindIter_iter(PyObject *self)
{
    return Py_NewRef(self);
}

static PyObject *FindIter_iternext(PyObject *op)
{
    FindIterObject *self = (FindIterObject *)op;
#ifndef Py_GIL_DISABLED
    // A match already found ahead is yielded under the interpreter lock alone, which
    // serialises it with every other step (the pending fields change only under that lock).
    // Taking the iterator's lock too would park a thread whenever another one is finding the
    // next batch without the interpreter lock, and every parked thread must then win the
    // interpreter lock back before it can hand the iterator on: under contention from other
    // busy threads, that convoy cost a lock round trip per match.
    if (self->pending_next < self->pending_count) {
        return finditer_yield_pending(self);
    }
#endif
    // A consumer in C (list(), a join) never returns to the interpreter's loop between steps:
    // signal handlers run here, before a step that may attempt a match (and before the lock,
    // so that a handler may step this iterator too), so Ctrl-C stops such a consumer as well.
    if (!self->exhausted && call_check_interrupts() < 0) {
        return nullptr;
    }
    // Held across the whole step, including while PCRE2 runs without the interpreter lock;
    // PyMutex_Lock lets go of the interpreter while it waits.
    PyMutex_Lock(&self->lock);
    CallBudget budget;
    PyObject *result = FindIter_iternext_unlocked(self);
    PyMutex_Unlock(&self->lock);
    return result;
}

// No tp_new: instances come only from finditer. Slots left out are meant to be zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FindIterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quazel._FindIter",
    .tp_basicsize = sizeof(FindIterObject),
    .tp_itemsize = 0,
    .tp_dealloc = FindIter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Iterator yielding successive PCRE2 matches.",
    .tp_traverse = FindIter_traverse,
    .tp_clear = FindIter_clear,
    .tp_iter = FindIter_iter,
    .tp_iternext = FindIter_iternext,
    .tp_free = PyObject_GC_Del,
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------
// Functions other files call

PyObject *Pattern_create_finditer(PatternObject *pattern, PyObject *subject_obj, Py_ssize_t pos,
                                  Py_ssize_t endpos, uint32_t options, PyObject *public_pattern)
{
    FindIterObject *self = PyObject_GC_New(FindIterObject, &FindIterType);
    if (self == nullptr) {
        return nullptr;
    }
    self->pattern = (PatternObject *)Py_NewRef((PyObject *)pattern);
    self->subject = Py_NewRef(subject_obj);
    self->utf8_owner = nullptr;
    self->subject_is_bytes = 0;
    self->subject_length_bytes = 0;
    self->logical_length = 0;
    self->origin_pos = 0;
    self->current_pos = 0;
    self->current_byte = 0;
    self->resolved_end = 0;
    self->resolved_end_byte = 0;
    self->has_endpos = 0;
    // The iterator decides PCRE2_NO_UTF_CHECK itself.
    self->base_options = options & ~PCRE2_NO_UTF_CHECK;
    self->exhausted = 0;
    self->match_data = nullptr;
    self->match_context = nullptr;
    self->jit_stack = nullptr;
    self->utf8_data = nullptr;
    finditer_set_caches(self, 0, 0);
    self->utf8_is_ascii = 0;
    self->public_pattern =
        (public_pattern != nullptr && public_pattern != Py_None) ? Py_NewRef(public_pattern)
                                                                 : nullptr;
    self->retry_nonempty = 0;
    self->utf_check_done = 0;
    self->lock = PyMutex{};
    self->pending = nullptr;
    self->pending_count = 0;
    self->pending_next = 0;
    self->pending_generation = 0;
    self->prefetch_size = 1;

    SubjectView view;
    // The iterator's Matches read the subject after the call: a buffer is copied once.
    if (subject_view_prepare(pattern, subject_obj, SUBJECT_TYPE_ERROR_BULK, &view) < 0 ||
        subject_view_make_private(&view) < 0) {
        finditer_discard(self);
        return nullptr;
    }
    self->utf8_owner = view.utf8_owner;  // the view's reference moves to the iterator
    self->utf8_data = view.utf8_data;
    self->subject_length_bytes = view.subject_length_bytes;
    self->logical_length = view.logical_length;
    self->subject_is_bytes = view.subject_is_bytes;
    self->utf8_is_ascii = view.ascii_text;

    if (pos < 0) {
        pos = 0;
    } else if (pos > self->logical_length) {
        pos = self->logical_length;
    }
    if (endpos < 0) {
        self->resolved_end = self->logical_length;
    } else {
        self->has_endpos = 1;
        self->resolved_end = endpos < self->logical_length ? endpos : self->logical_length;
        if (self->resolved_end < pos) {
            self->exhausted = 1;
        }
    }

    if (subject_byte_range(&view, pos, self->resolved_end < pos ? pos : self->resolved_end,
                           &self->current_byte, &self->resolved_end_byte) < 0) {
        finditer_discard(self);
        return nullptr;
    }
    self->origin_pos = pos;
    self->current_pos = pos;
    finditer_set_caches(self, self->current_byte, pos);

    self->match_data = match_data_cache_acquire(pattern);
    if (self->match_data == nullptr) {
        PyErr_NoMemory();
        finditer_discard(self);
        return nullptr;
    }

    const int jit_on = pattern_jit_get(pattern);
    if (jit_on && finditer_ensure_jit_resources(self) < 0) {
        finditer_discard(self);
        return nullptr;
    }
    // Without the JIT, a context is still needed to carry limits.
    if (self->match_context == nullptr && match_limits_in_effect(pattern)) {
        self->match_context = finditer_context_create(self);
        if (self->match_context == nullptr) {
            PyErr_NoMemory();
            finditer_discard(self);
            return nullptr;
        }
    }

    // A str is valid UTF-8 by construction, and a bytes-like subject was checked whole when
    // it was prepared; only a part of one is left to PCRE2's check on the first attempt.
    if (!self->subject_is_bytes ||
        (pos == 0 && self->resolved_end == self->logical_length)) {
        self->base_options |= PCRE2_NO_UTF_CHECK;
    } else if (pattern->compile_options & PCRE2_UTF) {
        Py_ssize_t end_byte = self->subject_length_bytes;
        if (self->has_endpos && self->resolved_end_byte < end_byte) {
            end_byte = self->resolved_end_byte;
        }
        // A part of a valid subject can only fail that check at a cut inside a character;
        // without one the check would pass, so it is skipped from the start.
        self->utf_check_done =
            utf8_is_boundary(self->utf8_data, self->subject_length_bytes, self->current_byte) &&
            utf8_is_boundary(self->utf8_data, self->subject_length_bytes, end_byte);
    }

    PyObject_GC_Track((PyObject *)self);
    return (PyObject *)self;
}

PyObject *Pattern_finditer(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames)
{
    PyObject *subject = nullptr, *options_obj = nullptr, *owner = nullptr;
    Py_ssize_t pos = 0, endpos = -1;
    if (pattern_parse_match_arguments(args, nargs, kwnames, &subject, &pos, &endpos,
                                      &options_obj, &owner) < 0) {
        return nullptr;
    }
    uint32_t options = 0;
    if (options_obj != nullptr && coerce_uint32_argument(options_obj, "options", &options) < 0) {
        return nullptr;
    }
    return Pattern_create_finditer((PatternObject *)self, subject, pos, endpos, options, owner);
}

PyObject *Pattern_finditer_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError,
                     "_finditer_fast() takes exactly 5 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    Py_ssize_t pos = PyLong_AsSsize_t(args[1]);
    if (pos == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    Py_ssize_t endpos = PyLong_AsSsize_t(args[2]);
    if (endpos == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    uint32_t options = 0;
    if (coerce_uint32_argument(args[3], "options", &options) < 0) {
        return nullptr;
    }
    return Pattern_create_finditer((PatternObject *)self, args[0], pos, endpos, options, args[4]);
}
