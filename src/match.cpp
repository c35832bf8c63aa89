// quazel.Match: the result of one successful match. A Match owns a private copy of the capture
// offsets, so PCRE2's match data goes back to its cache at once; every value and position is
// computed on demand from that copy and the subject's UTF-8 bytes.
#include "quazel.h"

#include <cstring>

static_assert(sizeof(PCRE2_SIZE) == sizeof(Py_ssize_t),
              "offsets are copied as a block; PCRE2's unset value must read as -1");

// ---------------------------------------------------------------------------------------------
// Helpers

static inline int match_subject_is_ascii(MatchObject *self)
{
    return !self->subject_is_bytes && PyUnicode_IS_ASCII(self->subject);
}

// A str subject whose lone surrogates were matched as stand-ins: its bytes are not its own
// UTF-8 form but a copy (every other str Match reads the str's cached UTF-8).
static inline int match_surrogates_mapped(MatchObject *self)
{
    return !self->subject_is_bytes && self->utf8_owner != self->subject;
}

static inline int match_group_is_set(MatchObject *self, Py_ssize_t index)
{
    return self->ovector[2 * index] >= 0 && self->ovector[2 * index + 1] >= 0;
}

static inline int match_check_index(MatchObject *self, Py_ssize_t index)
{
    if (index < 0 || index >= (Py_ssize_t)self->ovec_count) {
        PyErr_SetString(PyExc_IndexError,
                        self->re_rules ? "no such group" : "group index out of range");
        return -1;
    }
    return 0;
}

// The code points in data[from, to), for a non-ASCII str subject.
static inline Py_ssize_t match_count_code_points(MatchObject *self, Py_ssize_t from, Py_ssize_t to)
{
    return utf8_offset_to_index(self->utf8_data + from, to - from);
}

// The group a str key names: 1 with *index set, 0 when no group has that name, -1 on error.
static int resolve_group_name(MatchObject *self, PyObject *key, Py_ssize_t *index)
{
    Py_ssize_t name_length = 0;
    const char *name = PyUnicode_AsUTF8AndSize(key, &name_length);
    if (name == nullptr) {
        return -1;
    }
    // The dict answers the common case; a subclass may hash or compare differently, so it
    // goes straight to the name table, as does a name whose dict entry did not take part.
    if (PyUnicode_CheckExact(key) && self->pattern->groupindex != nullptr) {
        PyObject *number = PyDict_GetItemWithError(self->pattern->groupindex, key);
        if (number == nullptr && PyErr_Occurred()) {
            return -1;
        }
        if (number != nullptr) {
            Py_ssize_t value = PyLong_AsSsize_t(number);
            if (value == -1 && PyErr_Occurred()) {
                return -1;
            }
            if (value >= 0 && value < (Py_ssize_t)self->ovec_count &&
                match_group_is_set(self, value)) {
                *index = value;
                return 1;
            }
        }
    }
    return match_find_group_name(self, name, (size_t)name_length, index) > 0 ? 1 : 0;
}

// re's reading of a group key, for the Matches the package hands out: an __index__ object is a
// number (one too large for any group is no group), a name is looked up, and anything else
// that does not name a group is "no such group" (an unhashable key fails to hash, as in re).
static int resolve_group_key_as_re(MatchObject *self, PyObject *key, Py_ssize_t *index)
{
    Py_ssize_t value = -1;
    if (PyIndex_Check(key)) {
        value = PyNumber_AsSsize_t(key, nullptr);
        if (value == -1 && PyErr_Occurred()) {
            return -1;
        }
    } else if (PyUnicode_Check(key)) {
        if (resolve_group_name(self, key, &value) < 0) {
            // A name that cannot be encoded (a lone surrogate) names no group.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                return -1;
            }
            PyErr_Clear();
        }
    } else if (self->pattern->groupindex != nullptr) {
        PyObject *number = nullptr;
        if (PyDict_GetItemRef(self->pattern->groupindex, key, &number) < 0) {
            return -1;
        }
        if (number != nullptr) {
            value = PyLong_AsSsize_t(number);
            Py_DECREF(number);
            if (value == -1 && PyErr_Occurred()) {
                return -1;
            }
        }
    }
    if (value < 0 || value >= (Py_ssize_t)self->ovec_count) {
        PyErr_SetString(PyExc_IndexError, "no such group");
        return -1;
    }
    *index = value;
    return 0;
}

// Turns a group key into a group number; *index keeps the caller's preset for a null key.
static int resolve_group_key(MatchObject *self, PyObject *key, Py_ssize_t *index)
{
    if (key == nullptr) {
        return 0;
    }
    if (self->re_rules) {
        return resolve_group_key_as_re(self, key, index);
    }
    if (PyLong_Check(key)) {
        Py_ssize_t value = PyLong_AsSsize_t(key);
        if (value == -1 && PyErr_Occurred()) {
            return -1;
        }
        *index = value;
        return 0;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "group indices must be integers or strings");
        return -1;
    }
    int found = resolve_group_name(self, key, index);
    if (found == 0) {
        PyErr_Format(PyExc_IndexError, "no such group '%U'", key);
    }
    return found > 0 ? 0 : -1;
}

// Both positions of a group in index units; (-1, -1) when either offset is unset.
static int match_resolve_span(MatchObject *self, Py_ssize_t index, Py_ssize_t *start_out,
                              Py_ssize_t *end_out, int allow_missing)
{
    if (match_check_index(self, index) < 0) {
        return -1;
    }
    Py_ssize_t start = self->ovector[2 * index];
    Py_ssize_t end = self->ovector[2 * index + 1];
    if (start < 0 || end < 0) {
        if (!allow_missing) {
            PyErr_SetString(PyExc_IndexError, "group index out of range");
            return -1;
        }
        *start_out = -1;
        *end_out = -1;
        return 0;
    }
    if (self->subject_is_bytes || PyUnicode_IS_ASCII(self->subject)) {
        *start_out = start;
        *end_out = end;
        return 0;
    }
    Py_ssize_t start_index = match_offset_to_index(self, start);
    *start_out = start_index;
    // Counting only the group's own bytes keeps a long group from being counted twice.
    if (end == self->ovector[1] && self->end_index >= 0) {
        *end_out = self->end_index;
    } else if (end >= start && end <= self->utf8_length) {
        *end_out = start_index + match_count_code_points(self, start, end);
    } else {
        *end_out = match_offset_to_index(self, end);
    }
    return 0;
}

static PyObject *span_pair(Py_ssize_t start, Py_ssize_t end)
{
    PyObject *first = PyLong_FromSsize_t(start);
    if (first == nullptr) {
        return nullptr;
    }
    PyObject *second = PyLong_FromSsize_t(end);
    if (second == nullptr) {
        Py_DECREF(first);
        return nullptr;
    }
    PyObject *pair = PyTuple_New(2);
    if (pair == nullptr) {
        Py_DECREF(first);
        Py_DECREF(second);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, first);
    PyTuple_SET_ITEM(pair, 1, second);
    return pair;
}

// The optional `default` argument of groups and groupdict; the common calls skip the parser.
static int parse_default_argument(PyObject *args, PyObject *kwargs, PyObject **default_value)
{
    static char *kwlist[] = {(char *)"default", nullptr};
    *default_value = Py_None;
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        Py_ssize_t count = PyTuple_GET_SIZE(args);
        if (count == 0) {
            return 0;
        }
        if (count == 1) {
            *default_value = PyTuple_GET_ITEM(args, 0);
            return 0;
        }
    }
    return PyArg_ParseTupleAndKeywords(args, kwargs, "|O", kwlist, default_value) ? 0 : -1;
}

// The default argument from a vectorcall: the usual calls read it in place; anything else
// goes through the tuple and dict the varargs parser reads, for its exact errors.
static int parse_default_fastcall(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                  PyObject **default_value)
{
    if (kwnames == nullptr && nargs <= 1) {
        *default_value = nargs == 1 ? args[0] : Py_None;
        return 0;
    }
    PyObject *tuple, *dict;
    if (vectorcall_as_tuple_and_dict(args, nargs, kwnames, &tuple, &dict) < 0) {
        return -1;
    }
    int status = parse_default_argument(tuple, dict, default_value);
    // The value stays alive without the tuple: the caller's vector holds it.
    Py_XDECREF(dict);
    Py_DECREF(tuple);
    return status;
}

static PyObject *match_group_by_key(MatchObject *self, PyObject *key)
{
    // A small exact int group number skips the key rules (which give it the same meaning).
    Py_ssize_t number;
    if (exact_compact_int(key, &number) && number >= 0 && number < (Py_ssize_t)self->ovec_count) {
        return match_get_group_value(self, number);
    }
    Py_ssize_t index = 0;
    if (resolve_group_key(self, key, &index) < 0) {
        return nullptr;
    }
    return match_get_group_value(self, index);
}

// The key argument of span, start and end: group 0 without one, at most one allowed.
static int match_span_key(MatchObject *self, const char *method, PyObject *const *args,
                          Py_ssize_t nargs, Py_ssize_t *index)
{
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 1 argument, got %zd", method, nargs);
        return -1;
    }
    *index = 0;
    if (resolve_group_key(self, nargs == 1 ? args[0] : nullptr, index) < 0) {
        return -1;
    }
    return match_check_index(self, *index);
}

// Whether the collector can do without the Match: when nothing it holds can lead back to it,
// it is never part of a cycle (as CPython leaves tuples of atoms untracked), and making and
// freeing it skips the collector's list. True for an exact str or bytes subject matched by an
// exact native Pattern whose source is exact str or bytes (it holds only its own objects);
// anything else (a buffer, a str subclass with attributes, an arbitrary owner) is tracked.
// The free-threaded build tracks every Match: an owner may be set from two threads at once.
static inline int match_holds_only_leaves(PatternObject *pattern, PyObject *subject,
                                          PyObject *utf8_owner)
{
#ifdef Py_GIL_DISABLED
    (void)pattern;
    (void)subject;
    (void)utf8_owner;
    return 0;
#else
    return (PyUnicode_CheckExact(subject) || PyBytes_CheckExact(subject)) &&
           utf8_owner == subject && Py_IS_TYPE(pattern, &PatternType) &&
           (PyUnicode_CheckExact(pattern->pattern) || PyBytes_CheckExact(pattern->pattern));
#endif
}

// An owner that keeps the Match a leaf holder: the package's Pattern when it holds only leaves
// and the caches the package fills.
static inline int owner_holds_only_leaves(PyObject *owner)
{
    return owner == nullptr ||
           (Py_TYPE(owner)->tp_base == &RePatternType && ((RePatternObject *)owner)->acyclic);
}

// Whether a Match with this owner follows re's rules: made through the package's Pattern,
// which derives directly from the base (checked before the MRO walk).
static inline int owner_follows_re(PyObject *owner)
{
    return owner != nullptr && (Py_TYPE(owner)->tp_base == &RePatternType ||
                                PyObject_TypeCheck(owner, &RePatternType));
}

// ---------------------------------------------------------------------------------------------
// Lifetime

static int Match_traverse(PyObject *op, visitproc visit, void *arg)
{
    MatchObject *self = (MatchObject *)op;
    Py_VISIT((PyObject *)self->pattern);
    Py_VISIT(self->public_pattern);
    Py_VISIT(self->subject);
    Py_VISIT(self->utf8_owner);
    Py_VISIT(self->regs_cache);
    return 0;
}

// Only the owner can form a cycle worth breaking; the rest stays so a cleared Match still works.
static int Match_clear(PyObject *op)
{
    MatchObject *self = (MatchObject *)op;
    self->re_object = (PyObject *)self->pattern;
    Py_CLEAR(self->public_pattern);
    return 0;
}

// Freed Matches kept for reuse: making and dropping a Match per call is the common pattern
// (if m := p.search(line)), and reusing the memory skips the allocator and the collector's
// bookkeeping both ways. The lists are guarded by the interpreter lock, so a build without one
// goes to the allocator every time.
#ifndef Py_GIL_DISABLED
#define QUAZEL_MATCH_FREE_LIST_SIZE 32
static MatchObject *match_free_list[QUAZEL_MATCH_FREE_LIST_SIZE];
static int match_free_count = 0;
#endif

static void Match_dealloc(PyObject *op)
{
    MatchObject *self = (MatchObject *)op;
    PyObject_GC_UnTrack(op);
    Py_XDECREF((PyObject *)self->pattern);
    Py_XDECREF(self->public_pattern);
    Py_XDECREF(self->subject);
    Py_XDECREF(self->utf8_owner);
    Py_XDECREF(self->regs_cache);
    if (self->ovector != nullptr && self->ovector != self->inline_ovector) {
        quazel_free(self->ovector);
    }
#ifndef Py_GIL_DISABLED
    // Untracked above and holding no reference: only the memory is kept.
    if (match_free_count < QUAZEL_MATCH_FREE_LIST_SIZE) {
        match_free_list[match_free_count++] = self;
        return;
    }
#endif
    Py_TYPE(op)->tp_free(op);
}

// ---------------------------------------------------------------------------------------------
// Methods

static PyObject *Match_group(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    MatchObject *self = (MatchObject *)op;
    if (nargs == 0) {
        return match_get_group_value(self, 0);
    }
    if (nargs == 1) {
        return match_group_by_key(self, args[0]);
    }
    PyObject *result = PyTuple_New(nargs);
    if (result == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyObject *value = match_group_by_key(self, args[i]);
        if (value == nullptr) {
            Py_DECREF(result);
            return nullptr;
        }
        PyTuple_SET_ITEM(result, i, value);
    }
    return result;
}

static PyObject *Match_groups(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames)
{
    MatchObject *self = (MatchObject *)op;
    PyObject *default_value = nullptr;
    if (parse_default_fastcall(args, nargs, kwnames, &default_value) < 0) {
        return nullptr;
    }
    Py_ssize_t count = (Py_ssize_t)self->ovec_count - 1;
    PyObject *result = PyTuple_New(count > 0 ? count : 0);
    if (result == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 1; i <= count; i++) {
        PyObject *value = match_get_group_value(self, i);
        if (value == nullptr) {
            Py_DECREF(result);
            return nullptr;
        }
        if (value == Py_None) {
            Py_DECREF(value);
            value = Py_NewRef(default_value);
        }
        PyTuple_SET_ITEM(result, i - 1, value);
    }
    return result;
}

static PyObject *Match_groupdict(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames)
{
    MatchObject *self = (MatchObject *)op;
    PyObject *default_value = nullptr;
    if (parse_default_fastcall(args, nargs, kwnames, &default_value) < 0) {
        return nullptr;
    }
    PyObject *result = PyDict_New();
    if (result == nullptr || self->pattern->groupindex == nullptr) {
        return result;
    }
    // The dict is never changed after the Pattern is built, so iterating it directly is safe.
    PyObject *name = nullptr, *number = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(self->pattern->groupindex, &position, &name, &number)) {
        // The name, not the stored number, decides, so duplicate names follow the
        // participation rule; a stored number whose group took part is what the name gives.
        Py_ssize_t index = PyLong_AsSsize_t(number);
        if (index == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        }
        PyObject *value = nullptr;
        if (!(PyUnicode_CheckExact(name) && index >= 0 && index < (Py_ssize_t)self->ovec_count &&
              match_group_is_set(self, index))) {
            index = 0;
            if (resolve_group_key(self, name, &index) < 0) {
                Py_DECREF(result);
                return nullptr;
            }
        }
        if ((value = match_get_group_value(self, index)) == nullptr) {
            Py_DECREF(result);
            return nullptr;
        }
        if (value == Py_None) {
            Py_DECREF(value);
            value = Py_NewRef(default_value);
        }
        int rc = PyDict_SetItem(result, name, value);
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

static PyObject *Match_span(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    MatchObject *self = (MatchObject *)op;
    if (nargs == 0 && self->ovec_count > 0 && self->ovector[0] >= 0 && self->ovector[1] >= 0) {
        // The whole match of a bytes or ASCII subject: its offsets are the positions.
        if (self->subject_is_bytes || PyUnicode_IS_ASCII(self->subject)) {
            return span_pair(self->ovector[0], self->ovector[1]);
        }
        // Of a scan's Match: both indices are known already.
        if (self->end_index >= 0 && self->ovector[0] == self->anchor_byte) {
            return span_pair(self->anchor_index, self->end_index);
        }
    }
    Py_ssize_t index = 0, start = 0, end = 0;
    if (match_span_key(self, "span", args, nargs, &index) < 0 ||
        match_resolve_span(self, index, &start, &end, 1) < 0) {
        return nullptr;
    }
    return span_pair(start, end);
}

static PyObject *Match_start(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    MatchObject *self = (MatchObject *)op;
    Py_ssize_t index = 0;
    if (match_span_key(self, "start", args, nargs, &index) < 0) {
        return nullptr;
    }
    Py_ssize_t start = self->ovector[2 * index];
    Py_ssize_t end = self->ovector[2 * index + 1];
    if (start < 0 || end < 0) {
        return PyLong_FromSsize_t(-1);
    }
    return PyLong_FromSsize_t(match_offset_to_index(self, start));
}

static PyObject *Match_end(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    MatchObject *self = (MatchObject *)op;
    Py_ssize_t index = 0;
    if (match_span_key(self, "end", args, nargs, &index) < 0) {
        return nullptr;
    }
    Py_ssize_t start = self->ovector[2 * index];
    Py_ssize_t end = self->ovector[2 * index + 1];
    if (start < 0 || end < 0) {
        return PyLong_FromSsize_t(-1);
    }
    return PyLong_FromSsize_t(match_offset_to_index(self, end));
}

static PyObject *Match_copy(PyObject *op, PyObject *)
{
    return Py_NewRef(op);
}

static PyObject *Match_deepcopy(PyObject *op, PyObject *)
{
    return Py_NewRef(op);
}

static PyObject *Match_subscript(PyObject *op, PyObject *key)
{
    return match_group_by_key((MatchObject *)op, key);
}

static PyObject *Match_repr(PyObject *op)
{
    MatchObject *self = (MatchObject *)op;
    if (self->ovec_count == 0) {
        PyErr_SetString(PyExc_IndexError, "group index out of range");
        return nullptr;
    }
    Py_ssize_t start = 0, end = 0;
    if (match_resolve_span(self, 0, &start, &end, 1) < 0) {
        return nullptr;
    }
    if (self->re_rules) {
        // re's shape, with this module's name.
        PyObject *value = match_get_group_value(self, 0);
        if (value == nullptr) {
            return nullptr;
        }
        PyObject *text = PyUnicode_FromFormat("<%s object; span=(%zd, %zd), match=%.50R>",
                                              Py_TYPE(op)->tp_name, start, end, value);
        Py_DECREF(value);
        return text;
    }
    PyObject *pattern_text = self->pattern->pattern != nullptr ? self->pattern->pattern : Py_None;
    return PyUnicode_FromFormat("<Match span=(%zd, %zd) pattern=%R>", start, end, pattern_text);
}

// ---------------------------------------------------------------------------------------------
// Attributes

#ifdef Py_GIL_DISABLED
static PyObject *Match_get_re(PyObject *op, void *)
{
    MatchObject *self = (MatchObject *)op;
    PyObject *result;
    // The owner may be replaced by another thread; take the reference before it can go away.
    Py_BEGIN_CRITICAL_SECTION(op);
    result = self->public_pattern != nullptr ? self->public_pattern : (PyObject *)self->pattern;
    Py_INCREF(result);
    Py_END_CRITICAL_SECTION();
    return result;
}
#endif

static PyObject *Match_get_pos(PyObject *op, void *)
{
    return PyLong_FromSsize_t(((MatchObject *)op)->public_pos);
}

static PyObject *Match_get_endpos(PyObject *op, void *)
{
    return PyLong_FromSsize_t(((MatchObject *)op)->public_endpos);
}

static PyObject *Match_get_regs(PyObject *op, void *)
{
    MatchObject *self = (MatchObject *)op;
    std::atomic_ref<PyObject *> cache(self->regs_cache);
    PyObject *cached = cache.load(std::memory_order_acquire);
    if (cached != nullptr) {
        return Py_NewRef(cached);
    }
    PyObject *regs = PyTuple_New(self->ovec_count);
    if (regs == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < self->ovec_count; i++) {
        Py_ssize_t start = 0, end = 0;
        PyObject *pair = nullptr;
        if (match_resolve_span(self, i, &start, &end, 1) < 0 ||
            (pair = span_pair(start, end)) == nullptr) {
            Py_DECREF(regs);
            return nullptr;
        }
        PyTuple_SET_ITEM(regs, i, pair);
    }
    // The first tuple published wins, so every reader sees the same object.
    PyObject *expected = nullptr;
    if (cache.compare_exchange_strong(expected, regs, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return Py_NewRef(regs);
    }
    Py_DECREF(regs);
    return Py_NewRef(expected);
}

// ---------------------------------------------------------------------------------------------
// Tables and the type

static PyMethodDef Match_methods[] = {
    {"group", (PyCFunction)(void (*)(void))Match_group, METH_FASTCALL,
     "Return one or more capture groups."},
    {"groups", (PyCFunction)(void (*)(void))Match_groups, METH_FASTCALL | METH_KEYWORDS,
     "Return all capture groups as a tuple."},
    {"groupdict", (PyCFunction)(void (*)(void))Match_groupdict, METH_FASTCALL | METH_KEYWORDS,
     "Return a dict for named capture groups."},
    {"span", (PyCFunction)(void (*)(void))Match_span, METH_FASTCALL,
     "Return the (start, end) span for a group."},
    {"start", (PyCFunction)(void (*)(void))Match_start, METH_FASTCALL,
     "Return the start index for a group."},
    {"end", (PyCFunction)(void (*)(void))Match_end, METH_FASTCALL,
     "Return the end index for a group."},
    {"expand", Match_expand, METH_O, "Apply a replacement template to the match."},
    {"__copy__", Match_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", Match_deepcopy, METH_O, nullptr},
    // Match[str] in annotations, as re.Match[str].
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef Match_getset[] = {
#ifdef Py_GIL_DISABLED
    {"re", Match_get_re, nullptr, "Pattern object used for the match.", nullptr},
#endif
    {"pos", Match_get_pos, nullptr, "Original search start position.", nullptr},
    {"endpos", Match_get_endpos, nullptr, "Original search end position.", nullptr},
    {"lastindex", Match_get_lastindex, nullptr, "Index of the last matched capturing group.",
     nullptr},
    {"lastgroup", Match_get_lastgroup, nullptr, "Name of the last matched capturing group.",
     nullptr},
    {"regs", Match_get_regs, nullptr, "Tuple of span pairs for the whole match and each group.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A member, not a getter: the interpreter reads members in place on its fast path.
static PyMemberDef Match_members[] = {
    {"string", Py_T_OBJECT_EX, offsetof(MatchObject, subject), Py_READONLY, "Original subject."},
#ifndef Py_GIL_DISABLED
    // The owner may change (see match_set_public_pattern); without the interpreter lock the
    // getter takes its reference inside a critical section instead.
    {"re", Py_T_OBJECT_EX, offsetof(MatchObject, re_object), Py_READONLY,
     "Pattern object used for the match."},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

static PyMappingMethods Match_as_mapping = {
    .mp_length = nullptr,
    .mp_subscript = Match_subscript,
    .mp_ass_subscript = nullptr,
};

// No tp_new and no base-type flag: instances come only from matching, and the type cannot be
// subclassed.
PyTypeObject MatchType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quazel.Match",
    .tp_basicsize = sizeof(MatchObject),
    .tp_itemsize = 0,
    .tp_dealloc = Match_dealloc,
    .tp_repr = Match_repr,
    .tp_as_mapping = &Match_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Match object returned by PCRE2 operations.",
    .tp_traverse = Match_traverse,
    .tp_clear = Match_clear,
    .tp_methods = Match_methods,
    .tp_members = Match_members,
    .tp_getset = Match_getset,
    .tp_free = PyObject_GC_Del,
};

// ---------------------------------------------------------------------------------------------
// Functions other files call

MatchObject *create_match_object(PatternObject *pattern, PyObject *subject_obj,
                                 PyObject *utf8_owner, const char *utf8_data,
                                 Py_ssize_t utf8_length, Py_ssize_t pos, Py_ssize_t endpos,
                                 uint32_t ovec_count, const PCRE2_SIZE *ovector,
                                 uint32_t replay_options, Py_ssize_t replay_length,
                                 Py_ssize_t anchor_byte, Py_ssize_t anchor_index,
                                 Py_ssize_t end_index, PyObject *public_pattern)
{
    MatchObject *self;
#ifndef Py_GIL_DISABLED
    if (match_free_count > 0) {
        self = match_free_list[--match_free_count];
        PyObject_Init((PyObject *)self, &MatchType);
    } else
#endif
    {
        self = PyObject_GC_New(MatchObject, &MatchType);
        if (self == nullptr) {
            return nullptr;
        }
    }
    // At least one pair is allocated so a zero count never reads as an allocation failure.
    size_t pairs = ovec_count > 0 ? ovec_count : 1;
    self->ovector = pairs <= QUAZEL_INLINE_OVECTOR_PAIRS
                        ? self->inline_ovector
                        : (Py_ssize_t *)quazel_malloc(2 * pairs * sizeof(Py_ssize_t));
    if (self->ovector == nullptr) {
        PyErr_NoMemory();
        PyObject_GC_Del(self);
        return nullptr;
    }
    if (ovec_count > 0) {
        memcpy(self->ovector, ovector, 2 * (size_t)ovec_count * sizeof(Py_ssize_t));
    } else {
        self->ovector[0] = self->ovector[1] = -1;
    }
    self->ovec_count = ovec_count;
    self->pattern = (PatternObject *)Py_NewRef((PyObject *)pattern);
    self->subject = Py_NewRef(subject_obj);
    self->utf8_owner = Py_NewRef(utf8_owner);
    self->utf8_data = utf8_data;
    self->utf8_length = utf8_length;
    self->public_pos = pos;
    self->public_endpos = endpos;
    self->subject_is_bytes = PyUnicode_Check(subject_obj) ? 0 : 1;
    self->replay_options = replay_options;
    // An unknown length (outside the subject) makes the replay derive it from endpos.
    self->replay_length = (replay_length >= 0 && replay_length <= utf8_length) ? replay_length : -1;
    self->lastindex_cache = -2;
    self->public_pattern = Py_XNewRef(public_pattern);
    self->re_object = public_pattern != nullptr ? public_pattern : (PyObject *)pattern;
    self->re_rules = (uint8_t)owner_follows_re(public_pattern);
    self->regs_cache = nullptr;
    // A pair inside a character (an attempt that resumed where a match without PCRE2_UTF
    // ended) names that character's index; counting on is exact only from its lead byte. The
    // UTF-8 of a str is valid, so the lead lies at most three bytes back.
    if (!self->subject_is_bytes && anchor_byte > 0 && anchor_byte < utf8_length) {
        for (int back = 0; back < 3 && ((unsigned char)utf8_data[anchor_byte] & 0xC0) == 0x80;
             back++) {
            anchor_byte--;
        }
    }
    // A pair that cannot be right is replaced by the subject's start, which always is.
    if (anchor_byte > 0 && anchor_byte <= utf8_length && anchor_index >= 0 &&
        anchor_index <= anchor_byte &&
        (anchor_byte == utf8_length || self->subject_is_bytes ||
         ((unsigned char)utf8_data[anchor_byte] & 0xC0) != 0x80)) {
        self->anchor_byte = anchor_byte;
        self->anchor_index = anchor_index;
    } else {
        self->anchor_byte = 0;
        self->anchor_index = 0;
        end_index = -1;  // counted from a pair found wrong
    }
    // Kept only where it is what counting from the anchor gives: the end lies at or after the
    // anchor and cannot be an index the anchor's own rules would reject.
    self->end_index = (end_index >= self->anchor_index && ovec_count > 0 &&
                       (Py_ssize_t)ovector[1] >= self->anchor_byte &&
                       (Py_ssize_t)ovector[1] <= utf8_length &&
                       end_index - self->anchor_index <= (Py_ssize_t)ovector[1] - self->anchor_byte)
                          ? end_index
                          : -1;
    // An owner that may lead back to the Match makes it one the collector must see.
    if (!match_holds_only_leaves(pattern, subject_obj, utf8_owner) ||
        !owner_holds_only_leaves(public_pattern)) {
        PyObject_GC_Track((PyObject *)self);
    }
    return self;
}

int match_set_public_pattern(MatchObject *self, PyObject *public_pattern)
{
    const int re_rules = owner_follows_re(public_pattern);
    Py_XINCREF(public_pattern);
    PyObject *previous;
    Py_BEGIN_CRITICAL_SECTION((PyObject *)self);
    previous = self->public_pattern;
    self->public_pattern = public_pattern;
    self->re_object = public_pattern != nullptr ? public_pattern : (PyObject *)self->pattern;
    self->re_rules = (uint8_t)re_rules;
    // An owner that may lead back to the Match makes it one the collector must see.
    if (!owner_holds_only_leaves(public_pattern) && !PyObject_GC_IsTracked((PyObject *)self)) {
        PyObject_GC_Track((PyObject *)self);
    }
    Py_END_CRITICAL_SECTION();
    // Released outside the section: the old owner's finaliser may run arbitrary code.
    Py_XDECREF(previous);
    return 0;
}

PyObject *extract_value_from_offsets(PyObject *subject_obj, const char *utf8_data,
                                     int subject_is_bytes, int subject_is_ascii,
                                     Py_ssize_t start, Py_ssize_t end)
{
    (void)subject_obj;
    if (start < 0 || end < 0 || end < start) {
        Py_RETURN_NONE;
    }
    Py_ssize_t length = end - start;
    if (subject_is_bytes) {
        return PyBytes_FromStringAndSize(utf8_data + start, length);
    }
    if (subject_is_ascii) {
        if (length == 1) {
            return PyUnicode_FromOrdinal((unsigned char)utf8_data[start]);  // cached singleton
        }
        PyObject *value = PyUnicode_New(length, 127);
        if (value != nullptr) {
            memcpy(PyUnicode_1BYTE_DATA(value), utf8_data + start, (size_t)length);
        }
        return value;
    }
    return PyUnicode_DecodeUTF8(utf8_data + start, length, "strict");
}

// The index of a byte offset on a character boundary, counted from the slicer's last pair (or
// from the start, when that is nearer).
static Py_ssize_t text_slicer_index(TextSlicer *slicer, Py_ssize_t byte)
{
    const char *data = slicer->utf8_data;
    if (byte >= slicer->byte) {
        slicer->index += utf8_offset_to_index(data + slicer->byte, byte - slicer->byte);
    } else if (slicer->byte - byte < byte) {
        slicer->index -= utf8_offset_to_index(data + byte, slicer->byte - byte);
    } else {
        slicer->index = utf8_offset_to_index(data, byte);
    }
    slicer->byte = byte;
    return slicer->index;
}

PyObject *text_slicer_value(TextSlicer *slicer, Py_ssize_t start, Py_ssize_t end)
{
    const char *data = slicer->utf8_data;
    const Py_ssize_t length = slicer->utf8_length;
    // Offsets inside a character (a pattern without UTF) are decoded as before, which
    // reports them.
    if (start < 0 || end < start || end > length ||
        (start < length && ((unsigned char)data[start] & 0xC0) == 0x80) ||
        (end < length && ((unsigned char)data[end] & 0xC0) == 0x80)) {
        return extract_value_from_offsets(slicer->subject, data, 0, 0, start, end);
    }
    const Py_ssize_t first = text_slicer_index(slicer, start);
    const Py_ssize_t last = text_slicer_index(slicer, end);
    return PyUnicode_Substring(slicer->subject, first, last);
}

Py_ssize_t match_offset_to_index(MatchObject *self, Py_ssize_t offset)
{
    if (offset <= 0 || self->subject_is_bytes || PyUnicode_IS_ASCII(self->subject)) {
        return offset;
    }
    if (offset > self->utf8_length) {
        offset = self->utf8_length;
    }
    // Counting is additive (it counts bytes that start a character), so counting on from any
    // pair whose index is exact gives the same result as counting from the start.
    Py_ssize_t anchor = self->anchor_byte;
    if (offset == anchor) {
        return self->anchor_index;
    }
    if (offset == self->ovector[1] && self->end_index >= 0) {
        return self->end_index;
    }
    if (anchor > 0 && offset >= anchor) {
        return self->anchor_index + match_count_code_points(self, anchor, offset);
    }
    // Before the anchor (a lookbehind group): count from whichever end is nearer.
    if (anchor > 0 && anchor - offset < offset) {
        return self->anchor_index - match_count_code_points(self, offset, anchor);
    }
    return match_count_code_points(self, 0, offset);
}

// A group of a buffer subject (not bytes) as re gives it: cut from the object as it is now,
// within its present length (a span past the end of a bytearray shrunk since gives b"").
static PyObject *match_live_buffer_slice(MatchObject *self, Py_ssize_t start, Py_ssize_t end)
{
    if (start < 0 || end < start) {
        Py_RETURN_NONE;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(self->subject, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    end = end < view.len ? end : view.len;
    start = start < end ? start : end;
    PyObject *value = PyBytes_FromStringAndSize((const char *)view.buf + start, end - start);
    PyBuffer_Release(&view);
    return value;
}

int match_reads_live_buffer(const MatchObject *self)
{
    return self->re_rules && self->subject_is_bytes && !PyBytes_Check(self->subject);
}

PyObject *match_get_group_value(MatchObject *self, Py_ssize_t index)
{
    if (match_check_index(self, index) < 0) {
        return nullptr;
    }
    if (match_reads_live_buffer(self)) {
        return match_live_buffer_slice(self, self->ovector[2 * index],
                                       self->ovector[2 * index + 1]);
    }
    // A non-ASCII str under UTF (every offset a character boundary): the group is cut from
    // the str by index, which is cheaper than decoding its UTF-8 again and brings back any
    // lone surrogate the bytes hold a stand-in for.
    if (!self->subject_is_bytes && match_group_is_set(self, index) &&
        !match_subject_is_ascii(self) &&
        (match_surrogates_mapped(self) || (self->pattern->compile_options & PCRE2_UTF))) {
        Py_ssize_t start = 0, end = 0;
        if (match_resolve_span(self, index, &start, &end, 0) < 0) {
            return nullptr;
        }
        return PyUnicode_Substring(self->subject, start, end);
    }
    return extract_value_from_offsets(self->subject, self->utf8_data, self->subject_is_bytes,
                                      match_subject_is_ascii(self), self->ovector[2 * index],
                                      self->ovector[2 * index + 1]);
}

// A name the package gave its Pattern beyond PCRE2's table (names longer than the library
// allows, or not in its name syntax, are compiled as plain groups): 1 with *group_out set,
// 0 when there is none. Never leaves an exception set.
static int find_added_group_name(MatchObject *self, const char *name, size_t name_length,
                                 Py_ssize_t *group_out)
{
    if (self->pattern->groupindex == nullptr) {
        return 0;
    }
    PyObject *key = PyUnicode_DecodeUTF8(name, (Py_ssize_t)name_length, "strict");
    PyObject *number = key != nullptr ? PyDict_GetItemWithError(self->pattern->groupindex, key)
                                      : nullptr;
    Py_XDECREF(key);
    Py_ssize_t value = number != nullptr ? PyLong_AsSsize_t(number) : -1;
    if (value < 0) {
        PyErr_Clear();
        return 0;
    }
    *group_out = value;
    return 1;
}

int match_find_group_name(MatchObject *self, const char *name, size_t name_length,
                          Py_ssize_t *group_out)
{
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    const pcre2_code *code = self->pattern->code;
    if (code == nullptr || pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count) != 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size) != 0 ||
        pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table) != 0 || table == nullptr ||
        entry_size <= 2) {
        return find_added_group_name(self, name, name_length, group_out) ? 1 : -1;
    }
    Py_ssize_t first_match = -1;
    for (uint32_t i = 0; i < name_count; i++) {
        const unsigned char *entry = table + (size_t)i * entry_size;
        const char *entry_name = (const char *)entry + 2;
        if (strnlen(entry_name, entry_size - 2) != name_length ||
            memcmp(entry_name, name, name_length) != 0) {
            continue;
        }
        Py_ssize_t number = ((Py_ssize_t)entry[0] << 8) | entry[1];
        if (first_match < 0) {
            first_match = number;
        }
        if (number < (Py_ssize_t)self->ovec_count && match_group_is_set(self, number)) {
            *group_out = number;
            return 1;
        }
    }
    if (first_match < 0) {
        return find_added_group_name(self, name, name_length, group_out);
    }
    *group_out = first_match;
    return 1;
}

int match_keep_private_bytes(MatchObject *self)
{
    match_compute_lastindex(self);  // a replay needs the whole subject
    if (match_reads_live_buffer(self)) {
        // The package's Matches cut every value from the object as it is when read, as re's
        // do: nothing reads these bytes after the call, so no copy is kept.
        Py_SETREF(self->utf8_owner, Py_NewRef(self->subject));
        self->utf8_data = nullptr;
        return 0;
    }
    Py_ssize_t low = PY_SSIZE_T_MAX, high = 0;
    for (uint32_t i = 0; i < self->ovec_count; i++) {
        const Py_ssize_t start = self->ovector[2 * i], end = self->ovector[2 * i + 1];
        if (start >= 0 && end >= start) {
            low = start < low ? start : low;
            high = end > high ? end : high;
        }
    }
    if (low > high) {
        low = high = 0;
    }
    PyObject *copy = PyBytes_FromStringAndSize(self->utf8_data + low, high - low);
    if (copy == nullptr) {
        return -1;
    }
    Py_SETREF(self->utf8_owner, copy);
    // Biased so that subject offsets index the copy: every read is of a group, within
    // [low, high). Integer arithmetic, since the pointer itself lies outside the copy.
    self->utf8_data = (const char *)((uintptr_t)PyBytes_AS_STRING(copy) - (uintptr_t)low);
    return 0;
}
