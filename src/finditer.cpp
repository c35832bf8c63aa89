// The finditer iterator: one Match per non-overlapping match, left to right, found by the scan
// cursor (scan.cpp) that findall and split share. An iterator prepares its subject once, holds
// its PCRE2 resources for its whole life and converts the starts of its attempts to indices
// with a forward-moving index cursor, so that a full scan of a long non-ASCII str costs linear
// time.
#include "quazel.h"

#include <cstring>

// The PCRE2 resources an iterator holds for its whole life, with their one release path:
// match data from the shared cache, the iterator's own context (with the match limits in
// force at creation) and a JIT stack from its cache attached to that context.
struct FindIterResources {
    pcre2_match_data *match_data;
    pcre2_match_context *context;
    pcre2_jit_stack *jit_stack;

    void release()
    {
        match_data_cache_release(match_data);
        match_data = nullptr;
        if (context != nullptr) {
            pcre2_match_context_free(context);
            context = nullptr;
        }
        jit_stack_cache_release(jit_stack);
        jit_stack = nullptr;
    }
};

struct FindIterFound;

// The instance record of quazel._FindIter.
struct FindIterObject {
    PyObject_HEAD
    PatternObject *pattern;              // the compiled pattern, owned
    PyObject *subject;                   // the subject as passed, owned
    PyObject *utf8_owner;                // owner of the bytes at utf8_data, owned
    PyObject *public_pattern;            // owner set on every Match, owned, may be null
    // For the package, a memoryview of a buffer subject: as in re, the export is held while
    // the iterator lives, so the object cannot be resized meanwhile; owned, may be null.
    PyObject *buffer_hold;
    const char *utf8_data;               // the subject's bytes, valid while utf8_owner lives
    Py_ssize_t subject_length_bytes;     // bytes at utf8_data
    Py_ssize_t origin_pos;               // clamped start position, reported as every Match's pos
    Py_ssize_t resolved_end;             // clamped end position, reported as every Match's endpos
    int exhausted;                       // iteration is over
    FindIterResources resources;
    ScanCursor scan;                     // the position, in bytes, and the empty-match state
    IndexCursor index;                   // indices of the attempts' starts, for the Matches
    PyMutex lock;                        // serialises the steps of one iterator
    FindIterFound *pending;              // matches found ahead over a long subject, owned
    uint32_t pending_count;              // entries in pending
    uint32_t pending_next;               // the next entry of pending to yield
    uint32_t pending_generation;         // counts the batches written into pending
    uint32_t prefetch_size;              // matches the next batch may find ahead
    uint32_t pair_count;                 // pairs copied per match (see finditer_pair_count)
};

// ---------------------------------------------------------------------------------------------
// Helpers

// Makes sure the iterator has its own match context, with the match limits in force now for
// its whole life.
static int finditer_ensure_context(FindIterObject *self)
{
    FindIterResources &res = self->resources;
    if (res.context == nullptr) {
        res.context = pcre2_match_context_create(nullptr);
        if (res.context == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        match_context_apply_limits(res.context, self->pattern);
        self->scan.context = res.context;
        scan_cursor_new_call(&self->scan);
    }
    return 0;
}

// Makes sure the iterator has a match context with a JIT stack attached.
static int finditer_ensure_jit_resources(FindIterObject *self)
{
    FindIterResources &res = self->resources;
    if (finditer_ensure_context(self) < 0) {
        return -1;
    }
    if (res.jit_stack == nullptr) {
        res.jit_stack = jit_stack_cache_acquire();
        if (res.jit_stack == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        pcre2_jit_stack_assign(res.context, nullptr, res.jit_stack);
        self->scan.jit_attached = 1;
        scan_cursor_new_call(&self->scan);
    }
    return 0;
}

// What one successful attempt leaves for its Match: the attempt's start (a known pair at or
// before the match, from which the Match converts its positions), the subject length and
// options passed to PCRE2, and a copy of the offsets, which follow the record.
struct FindIterFound {
    Py_ssize_t anchor_byte;   // the match's start, where the Match counts its positions from
    Py_ssize_t anchor_pos;    // the index of anchor_byte
    Py_ssize_t end_pos;       // the index of the match's end, or -1 when not counted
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
static inline uint32_t finditer_pair_count(const FindIterObject *self)
{
    uint32_t pair_count = pcre2_get_ovector_count(self->resources.match_data);
    if (pair_count > self->pattern->capture_count + 1) {
        pair_count = self->pattern->capture_count + 1;
    }
    return pair_count;
}

// The next match from the cursor. Touches no Python object, so it may run with the
// interpreter lock released; with release_per_call it releases the lock itself around each
// PCRE2 call.
static FindIterOutcome finditer_advance(FindIterObject *self, FindIterFound *found,
                                        int release_per_call, int *error_rc,
                                        const char **error_context)
{
    ScanCursor &scan = self->scan;
    const int release = release_per_call && scan.length > QUAZEL_GIL_RELEASE_THRESHOLD;
    int rc = scan_next(&scan, release, error_context);
    if (rc == PCRE2_ERROR_NOMATCH) {
        self->exhausted = 1;
        return FINDITER_END;
    }
    if (rc < 0) {
        *error_rc = rc;
        return FINDITER_ERROR;
    }
    const uint32_t pair_count = self->pair_count;
    const PCRE2_SIZE *ovector = scan.ovector;
    if (ovector == nullptr || pair_count == 0) {
        return FINDITER_NO_OVECTOR;
    }
    const ScanMatchIndices indices = index_cursor_seek_match(&self->index, ovector,
                                                             scan.attempt_byte);
    found->anchor_byte = indices.anchor_byte;
    found->anchor_pos = indices.anchor_index;
    found->end_pos = indices.end_index;
    found->exec_length = (Py_ssize_t)scan.length;
    found->options = scan.attempt_options;
    found->pair_count = pair_count;
    memcpy(finditer_found_offsets(found), ovector, (size_t)pair_count * 2 * sizeof(PCRE2_SIZE));
    return FINDITER_MATCH;
}

static PyObject *finditer_create_match(FindIterObject *self, FindIterFound *found)
{
    MatchObject *match = create_match_object(
        self->pattern, self->subject, self->utf8_owner, self->utf8_data,
        self->subject_length_bytes, self->origin_pos, self->resolved_end, found->pair_count,
        finditer_found_offsets(found), found->options, found->exec_length, found->anchor_byte,
        found->anchor_pos, found->end_pos, self->public_pattern);
    return (PyObject *)match;
}

// The part of the iterator an attempt moves, kept to undo a step whose Match cannot be made.
struct FindIterCursor {
    ScanCursor scan;
    IndexCursor index;
    int exhausted;
};

static FindIterCursor finditer_save_cursor(const FindIterObject *self)
{
    return FindIterCursor{self->scan, self->index, self->exhausted};
}

static void finditer_restore_cursor(FindIterObject *self, const FindIterCursor &cursor)
{
    self->scan = cursor.scan;
    self->index = cursor.index;
    self->exhausted = cursor.exhausted;
}

// Raises for an outcome that is neither a match nor the end; returns -1.
static int finditer_handle_failure(FindIterObject *self, FindIterOutcome outcome, int error_rc,
                                   const char *error_context)
{
    if (outcome == FINDITER_NO_OVECTOR) {
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned empty match data");
    } else {
        raise_attempt_error(error_context, error_rc,
                            pcre2_get_startchar(self->resources.match_data));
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
    if (self->resources.jit_stack == nullptr && pattern_jit_get(self->pattern) &&
        finditer_ensure_jit_resources(self) < 0) {
        return nullptr;
    }
    // The direct JIT calls are decided afresh for each step (its time budget, for one).
    scan_cursor_new_call(&self->scan);
    const size_t exec_length = self->scan.length;
    if (exec_length <= QUAZEL_GIL_RELEASE_THRESHOLD || self->prefetch_size <= 1) {
        if (exec_length > QUAZEL_GIL_RELEASE_THRESHOLD) {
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
    self->resources.release();
    PyMem_Free(self->pending);
    Py_CLEAR(self->public_pattern);
    Py_CLEAR(self->buffer_hold);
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
    Py_VISIT(self->buffer_hold);
    return 0;
}

// Only the public pattern and the buffer hold are cleared: the other references back the
// bytes that a step reads, so they stay until deallocation.
static int FindIter_clear(PyObject *op)
{
    Py_CLEAR(((FindIterObject *)op)->public_pattern);
    Py_CLEAR(((FindIterObject *)op)->buffer_hold);
    return 0;
}

static void FindIter_dealloc(PyObject *op)
{
    FindIterObject *self = (FindIterObject *)op;
    PyObject_GC_UnTrack(op);
    self->resources.release();
    PyMem_Free(self->pending);
    self->pending = nullptr;
    Py_CLEAR(self->public_pattern);
    Py_CLEAR(self->buffer_hold);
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
static PyTypeObject FindIterType = {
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
    self->public_pattern =
        (public_pattern != nullptr && public_pattern != Py_None) ? Py_NewRef(public_pattern)
                                                                 : nullptr;
    self->buffer_hold = nullptr;
    self->utf8_data = nullptr;
    self->subject_length_bytes = 0;
    self->origin_pos = 0;
    self->resolved_end = 0;
    self->exhausted = 0;
    self->resources = FindIterResources{};
    self->lock = PyMutex{};
    self->pending = nullptr;
    self->pending_count = 0;
    self->pending_next = 0;
    self->pending_generation = 0;
    self->prefetch_size = 1;
    self->pair_count = 0;

    SubjectView view;
    // The iterator's Matches read the subject after the call: a buffer is copied once.
    if (subject_view_prepare(&pattern, subject_obj, SUBJECT_TYPE_ERROR_BULK, &view) < 0) {
        finditer_discard(self);
        return nullptr;
    }
    if (pattern != self->pattern) {
        Py_SETREF(self->pattern, (PatternObject *)Py_NewRef((PyObject *)pattern));
    }
    if (self->public_pattern != nullptr &&
        PyObject_TypeCheck(self->public_pattern, &RePatternType) && view.subject_is_bytes &&
        !PyBytes_Check(subject_obj)) {
        // Matching reads the private copy below; the hold only keeps the object's size.
        self->buffer_hold = PyMemoryView_FromObject(subject_obj);
        if (self->buffer_hold == nullptr) {
            subject_view_release(&view);
            finditer_discard(self);
            return nullptr;
        }
    }
    if (subject_view_make_private(&view) < 0) {
        finditer_discard(self);
        return nullptr;
    }
    self->utf8_owner = view.utf8_owner;  // the view's reference moves to the iterator
    self->utf8_data = view.utf8_data;
    self->subject_length_bytes = view.subject_length_bytes;
    ScanRange range;
    const int in_range = subject_scan_range(&view, pos, endpos, &range);
    if (in_range < 0) {
        finditer_discard(self);
        return nullptr;
    }
    self->exhausted = in_range == 0;
    self->origin_pos = range.start_index;
    self->resolved_end = range.end_index;
    index_cursor_init(&self->index, &view, range.start_byte, range.start_index);

    FindIterResources &res = self->resources;
    res.match_data = match_data_cache_acquire(pattern);
    if (res.match_data == nullptr) {
        PyErr_NoMemory();
        finditer_discard(self);
        return nullptr;
    }
    self->pair_count = finditer_pair_count(self);
    // An end position is enforced by passing the subject cut there.
    scan_cursor_init(&self->scan, pattern, self->utf8_data, (size_t)self->subject_length_bytes,
                     (size_t)range.start_byte, (size_t)range.end_byte, options,
                     view.subject_is_bytes,
                     view.ascii_text, res.match_data, nullptr, 0);
    if (pattern_jit_get(pattern) && finditer_ensure_jit_resources(self) < 0) {
        finditer_discard(self);
        return nullptr;
    }
    // Without the JIT, a context is still needed to carry limits.
    if (match_limits_in_effect(pattern) && finditer_ensure_context(self) < 0) {
        finditer_discard(self);
        return nullptr;
    }

    PyObject_GC_Track((PyObject *)self);
    return (PyObject *)self;
}

static PyObject *Pattern_finditer(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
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

static PyObject *Pattern_finditer_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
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

const PyMethodDef finditer_pattern_methods[] = {
    {"finditer", (PyCFunction)(void (*)(void))Pattern_finditer, METH_FASTCALL | METH_KEYWORDS,
     "Return an iterator over successive matches."},
    {"_finditer_fast", (PyCFunction)(void (*)(void))Pattern_finditer_fast, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int finditer_type_ready()
{
    return PyType_Ready(&FindIterType);
}
