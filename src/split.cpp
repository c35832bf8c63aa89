// split: the re-style scan that cuts a subject at the matches of a pattern, and the two literal
// fast paths that hand a plain separator to the built-in split of str and bytes.
#include "quazel.h"

// ---------------------------------------------------------------------------------------------
// Helpers

// The piece [start, end) of the subject. A non-ASCII str is sliced in its own representation,
// with indices counted on from the previous piece, instead of decoding the UTF-8 bytes, which
// costs several times more; an offset inside a character (a pattern without PCRE2_UTF) keeps
// the decoding and so its error.
static PyObject *split_piece(PyObject *subject_obj, const SubjectView *view,
                             IndexCursor *cursor, Py_ssize_t start, Py_ssize_t end)
{
    const char *data = view->utf8_data;
    Py_ssize_t length = view->subject_length_bytes;
    if (view->subject_is_bytes || view->ascii_text || !utf8_is_boundary(data, length, start)
        || !utf8_is_boundary(data, length, end)) {
        return extract_value_from_offsets(subject_obj, data, view->subject_is_bytes,
                                          view->ascii_text, start, end);
    }
    Py_ssize_t start_index = index_cursor_seek(cursor, start, nullptr);
    Py_ssize_t end_index = index_cursor_seek(cursor, end, nullptr);
    if (start_index == 0 && end_index == view->logical_length) {
        // A new object, as for every other subject kind (a slice would be the subject itself).
        return PyUnicode_FromKindAndData(PyUnicode_KIND(subject_obj), PyUnicode_DATA(subject_obj),
                                         end_index);
    }
    return PyUnicode_Substring(subject_obj, start_index, end_index);
}

// The result list of a split, built without regrowing it for the few pieces of a short
// subject: they are kept inline and moved into a list of the right size at the end.
struct SplitList {
    PyObject *inline_items[16];
    Py_ssize_t count = 0;
    PyObject *list = nullptr;  // made once the inline room is full

    SplitList() = default;
    SplitList(const SplitList &) = delete;
    SplitList &operator=(const SplitList &) = delete;
    ~SplitList()
    {
        for (Py_ssize_t i = 0; i < count; i++) {
            Py_DECREF(inline_items[i]);
        }
        Py_XDECREF(list);
    }

    // Takes the new reference value (null: an error is set); 0, or -1 with an exception.
    int add(PyObject *value)
    {
        if (value == nullptr) {
            return -1;
        }
        if (list == nullptr && count < 16) {
            inline_items[count++] = value;
            return 0;
        }
        if (list == nullptr && move_to_list() < 0) {
            Py_DECREF(value);
            return -1;
        }
        const int rc = PyList_Append(list, value);
        Py_DECREF(value);
        return rc;
    }

    int move_to_list()
    {
        list = PyList_New(count);
        if (list == nullptr) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < count; i++) {
            PyList_SET_ITEM(list, i, inline_items[i]);
        }
        count = 0;
        return 0;
    }

    // The list, as a new reference, or null with an exception set.
    PyObject *finish()
    {
        if (list == nullptr && move_to_list() < 0) {
            return nullptr;
        }
        PyObject *out = list;
        list = nullptr;
        return out;
    }
};

// True for a subject of exactly str or exactly bytes, with a separator of exactly that type.
static int split_literal_types_fit(PyObject *subject, PyObject *separator)
{
    PyTypeObject *type = Py_TYPE(subject);
    if (type != &PyUnicode_Type && type != &PyBytes_Type) {
        return 0;
    }
    if (Py_TYPE(separator) != type) {
        return 0;
    }
    // The built-in splitters reject an empty separator; the general path handles it.
    return PyObject_Length(separator) > 0;
}

// The built-in split of subject by separator under the maxsplit rule of split.
PyObject *split_literal_pieces(PyObject *subject, PyObject *separator, Py_ssize_t maxsplit)
{
    Py_ssize_t split_limit = maxsplit == 0 ? -1 : (maxsplit < 0 ? 0 : maxsplit);
    PyObject *pieces;
    if (PyUnicode_CheckExact(subject)) {
        pieces = PyUnicode_Split(subject, separator, split_limit);
    } else {
        pieces = PyObject_CallMethod(subject, "split", "On", separator, split_limit);
    }
    if (pieces == nullptr) {
        return nullptr;
    }
    if (!PyList_CheckExact(pieces)) {
        Py_DECREF(pieces);
        PyErr_SetString(PyExc_RuntimeError, "built-in split returned a non-list");
        return nullptr;
    }
    return pieces;
}

// Interleaves the pieces with the k capture values: piece, values..., piece, ..., piece.
// The pieces are moved out of their list rather than copied.
static PyObject *split_literal_interleave(PyObject *pieces, PyObject *const *values,
                                          Py_ssize_t value_count)
{
    Py_ssize_t piece_count = PyList_GET_SIZE(pieces);
    if (piece_count <= 1) {
        return pieces;
    }
    Py_ssize_t gaps = piece_count - 1;
    if (gaps > (PY_SSIZE_T_MAX - piece_count) / value_count) {
        Py_DECREF(pieces);
        return PyErr_NoMemory();
    }
    PyObject *result = PyList_New(piece_count + gaps * value_count);
    if (result == nullptr) {
        Py_DECREF(pieces);
        return nullptr;
    }
    Py_ssize_t out = 0;
    for (Py_ssize_t i = 0; i < piece_count; i++) {
        PyObject *piece = PyList_GET_ITEM(pieces, i);
        PyList_SET_ITEM(pieces, i, Py_NewRef(Py_None));
        PyList_SET_ITEM(result, out++, piece);
        if (i < gaps) {
            for (Py_ssize_t k = 0; k < value_count; k++) {
                PyList_SET_ITEM(result, out++, Py_NewRef(values[k]));
            }
        }
    }
    Py_DECREF(pieces);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject *Pattern_split(PatternObject *self, PyObject *subject_obj, Py_ssize_t maxsplit,
                        int share_whole)
{
    CallBudget budget;
    SubjectView view = {};
    if (subject_view_prepare(&self, subject_obj, SUBJECT_TYPE_ERROR_BULK, &view) < 0) {
        return nullptr;
    }
    const char *data = view.utf8_data;
    const Py_ssize_t length = view.subject_length_bytes;

    MatchResources res;
    PyObject *result = nullptr;
    SplitList pieces;
    PCRE2_SIZE *ovector;
    Py_ssize_t group_limit;
    Py_ssize_t last_end = 0;
    IndexCursor cursor;
    index_cursor_init(&cursor, &view, 0, 0);

    // The pattern's own groups (hidden helper groups left out).
    const uint32_t capture_count = self->capture_count;

    if (res.acquire(self, 1) < 0) {
        goto done;
    }
    ovector = pcre2_get_ovector_pointer(res.match_data);
    if (ovector == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned empty match data");
        goto done;
    }
    group_limit = (Py_ssize_t)pcre2_get_ovector_count(res.match_data) - 1;
    if (group_limit > (Py_ssize_t)capture_count) {
        group_limit = (Py_ssize_t)capture_count;
    }

    if (maxsplit >= 0) {
        ScanCursor scan;
        scan_cursor_init(&scan, self, data, (size_t)length, 0, (size_t)length, 0,
                         view.subject_is_bytes, view.ascii_text, res.match_data, res.context,
                         res.jit_stack != nullptr);
        Py_ssize_t splits_done = 0;
        for (uint32_t found = 1;; found++) {
            if ((found & 31) == 0 && call_check_interrupts() < 0) {
                goto fail;
            }
            const char *context = "match";
            const int rc = scan_next(&scan, 0, &context);
            if (rc == PCRE2_ERROR_NOMATCH) {
                break;
            }
            if (rc < 0) {
                raise_attempt_error(context, rc, pcre2_get_startchar(res.match_data));
                goto fail;
            }
            Py_ssize_t start_byte = (Py_ssize_t)ovector[0];
            Py_ssize_t end_byte = (Py_ssize_t)ovector[1];
            // A match reported before the cursor or ending before its start (\K inside a
            // lookaround) cannot be cut out of the subject.
            if (start_byte < last_end || end_byte < start_byte || end_byte > length) {
                PyErr_SetString(PyExc_RuntimeError, "invalid capture offsets");
                goto fail;
            }
            if (pieces.add(split_piece(subject_obj, &view, &cursor, last_end, start_byte)) < 0) {
                goto fail;
            }
            for (Py_ssize_t group = 1; group <= group_limit; group++) {
                PCRE2_SIZE group_start = ovector[2 * group];
                PCRE2_SIZE group_end = ovector[2 * group + 1];
                if (group_start == PCRE2_UNSET || group_end == PCRE2_UNSET
                    || group_end < group_start) {
                    if (pieces.add(Py_NewRef(Py_None)) < 0) {
                        goto fail;
                    }
                    continue;
                }
                PyObject *value = extract_value_from_offsets(
                    subject_obj, data, view.subject_is_bytes, view.ascii_text,
                    (Py_ssize_t)group_start, (Py_ssize_t)group_end);
                // Pieces between matches are cut from the str itself; groups are decoded.
                if (pieces.add(view.surrogates_mapped ? surrogates_restore(value) : value) < 0) {
                    goto fail;
                }
            }
            splits_done++;
            last_end = end_byte;
            if (maxsplit > 0 && splits_done >= maxsplit) {
                break;
            }
        }
    }

    // As in re, a last piece that is the whole of an exact str or bytes is the subject itself.
    if (share_whole && last_end == 0 &&
        (PyUnicode_CheckExact(subject_obj) || PyBytes_CheckExact(subject_obj))) {
        if (pieces.add(Py_NewRef(subject_obj)) < 0) {
            goto fail;
        }
    } else if (pieces.add(split_piece(subject_obj, &view, &cursor, last_end, length)) < 0) {
        goto fail;
    }
    result = pieces.finish();
    goto done;

fail:
    Py_CLEAR(result);
done:
    subject_view_release(&view);
    return result;
}

static PyObject *Pattern_split_method(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"subject", "maxsplit", nullptr};
    PyObject *subject = nullptr;
    Py_ssize_t maxsplit = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n", (char **)keywords, &subject,
                                     &maxsplit)) {
        return nullptr;
    }
    return Pattern_split((PatternObject *)self, subject, maxsplit, 0);
}

static PyObject *Pattern_split_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError,
                     "_split_fast() takes exactly 2 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    Py_ssize_t maxsplit = PyLong_AsSsize_t(args[1]);
    if (maxsplit == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    return Pattern_split((PatternObject *)self, args[0], maxsplit, 0);
}

static PyObject *Pattern_split_literal_capture_fast(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError,
                     "_split_literal_capture_fast() takes exactly 3 positional arguments "
                     "(%zd given)", nargs);
        return nullptr;
    }
    PyObject *subject = args[0];
    PyObject *separator = args[1];
    if (!split_literal_types_fit(subject, separator)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    Py_ssize_t maxsplit = PyLong_AsSsize_t(args[2]);
    if (maxsplit == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject *pieces = split_literal_pieces(subject, separator, maxsplit);
    if (pieces == nullptr) {
        return nullptr;
    }
    // The separator is the group's text at every match.
    return split_literal_interleave(pieces, &separator, 1);
}

static PyObject *Pattern_split_literal_captures_fast(PyObject *, PyObject *const *args,
                                              Py_ssize_t nargs)
{
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError,
                     "_split_literal_captures_fast() takes exactly 4 positional arguments "
                     "(%zd given)", nargs);
        return nullptr;
    }
    PyObject *subject = args[0];
    PyObject *separator = args[1];
    PyObject *group_values = args[2];
    if (!split_literal_types_fit(subject, separator) || !PyTuple_CheckExact(group_values)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    Py_ssize_t value_count = PyTuple_GET_SIZE(group_values);
    if (value_count < 2 || value_count > 8) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    for (Py_ssize_t k = 0; k < value_count; k++) {
        if (Py_TYPE(PyTuple_GET_ITEM(group_values, k)) != Py_TYPE(subject)) {
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    Py_ssize_t maxsplit = PyLong_AsSsize_t(args[3]);
    if (maxsplit == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject *pieces = split_literal_pieces(subject, separator, maxsplit);
    if (pieces == nullptr) {
        return nullptr;
    }
    PyObject *values[8];
    for (Py_ssize_t k = 0; k < value_count; k++) {
        values[k] = PyTuple_GET_ITEM(group_values, k);
    }
    return split_literal_interleave(pieces, values, value_count);
}

const PyMethodDef split_pattern_methods[] = {
    {"split", (PyCFunction)(void (*)(void))Pattern_split_method, METH_VARARGS | METH_KEYWORDS,
     "Split the subject by occurrences of the pattern."},
    {"_split_literal_capture_fast", (PyCFunction)(void (*)(void))Pattern_split_literal_capture_fast,
     METH_FASTCALL, nullptr},
    {"_split_literal_captures_fast",
     (PyCFunction)(void (*)(void))Pattern_split_literal_captures_fast, METH_FASTCALL, nullptr},
    {"_split_fast", (PyCFunction)(void (*)(void))Pattern_split_fast, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
