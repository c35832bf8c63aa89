// The package's scanner (Pattern.scanner): successive matches of one pattern over one string,
// each match() or search() starting where the previous match ended, as re's scanner does.
// Lexers call it once per token, so a step goes straight to the native matcher.
#include "quazel.h"

namespace {

struct ScannerObject {
    PyObject_HEAD
    PyObject *pattern;     // the package's Pattern, owned
    PyObject *string;      // the subject as passed, owned
    Py_ssize_t pos;        // where the next attempt starts
    Py_ssize_t first_pos;  // pos as the first Match reported it (-1 before), which every
                           // Match reports, as in re
    Py_ssize_t endpos;     // as the native matchers read it (negative: to the end)
    int must_advance;      // the previous match was empty: the next may not be empty there
    int exhausted;         // an attempt failed: every later one answers None, as in re
};

PyObject *scanner_step(ScannerObject *self, execute_mode mode)
{
    PyObject *result = nullptr;
    Py_BEGIN_CRITICAL_SECTION((PyObject *)self);
    if (self->exhausted) {
        result = Py_NewRef(Py_None);
    } else {
        const uint32_t options = self->must_advance ? PCRE2_NOTEMPTY_ATSTART : 0;
        PatternObject *native = ((RePatternObject *)self->pattern)->native;
        result = Pattern_execute(native, self->string, self->pos, self->endpos, options, mode,
                                 self->pattern);
        if (result == Py_None) {
            self->exhausted = 1;
        } else if (result != nullptr) {
            MatchObject *match = (MatchObject *)result;
            if (self->first_pos < 0) {
                self->first_pos = match->public_pos;
            } else {
                match->public_pos = self->first_pos;
            }
            const Py_ssize_t start = match_offset_to_index(match, match->ovector[0]);
            const Py_ssize_t end = match_offset_to_index(match, match->ovector[1]);
            self->must_advance = start == end;
            self->pos = end;
        }
    }
    Py_END_CRITICAL_SECTION();
    return result;
}

PyObject *Scanner_match(PyObject *self, PyObject *)
{
    return scanner_step((ScannerObject *)self, EXEC_MODE_MATCH);
}

PyObject *Scanner_search(PyObject *self, PyObject *)
{
    return scanner_step((ScannerObject *)self, EXEC_MODE_SEARCH);
}

int Scanner_traverse(PyObject *op, visitproc visit, void *arg)
{
    ScannerObject *self = (ScannerObject *)op;
    Py_VISIT(self->pattern);
    Py_VISIT(self->string);
    return 0;
}

int Scanner_clear(PyObject *op)
{
    ScannerObject *self = (ScannerObject *)op;
    Py_CLEAR(self->pattern);
    Py_CLEAR(self->string);
    self->exhausted = 1;  // a cleared scanner has nothing left to scan
    return 0;
}

void Scanner_dealloc(PyObject *op)
{
    PyObject_GC_UnTrack(op);
    Scanner_clear(op);
    Py_TYPE(op)->tp_free(op);
}

PyMethodDef Scanner_methods[] = {
    {"match", Scanner_match, METH_NOARGS, "The next match anchored where the last one ended."},
    {"search", Scanner_search, METH_NOARGS, "The next match at or after where the last one ended."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef Scanner_members[] = {
    {"pattern", Py_T_OBJECT_EX, offsetof(ScannerObject, pattern), Py_READONLY,
     "The Pattern that made this scanner."},
    {nullptr, 0, 0, 0, nullptr},
};

// Like re's scanner type: Python code can neither create instances nor change the type.
PyTypeObject ScannerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quazel.Scanner",
    .tp_basicsize = sizeof(ScannerObject),
    .tp_itemsize = 0,
    .tp_dealloc = Scanner_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Successive matches of a pattern over one string (re's undocumented scanner).",
    .tp_traverse = Scanner_traverse,
    .tp_clear = Scanner_clear,
    .tp_methods = Scanner_methods,
    .tp_members = Scanner_members,
    .tp_free = PyObject_GC_Del,
};

}  // namespace

PyObject *re_scanner_new(PyObject *pattern, PyObject *string, Py_ssize_t pos, Py_ssize_t endpos)
{
    if (!PyObject_TypeCheck(pattern, &RePatternType)) {
        PyErr_SetString(PyExc_TypeError, "expected a package Pattern");
        return nullptr;
    }
    ScannerObject *self = PyObject_GC_New(ScannerObject, &ScannerType);
    if (self == nullptr) {
        return nullptr;
    }
    self->pattern = Py_NewRef(pattern);
    self->string = Py_NewRef(string);
    self->pos = pos;
    self->first_pos = -1;
    self->endpos = endpos;
    self->must_advance = 0;
    self->exhausted = 0;
    PyObject_GC_Track((PyObject *)self);
    return (PyObject *)self;
}

int re_scanner_type_ready()
{
    return PyType_Ready(&ScannerType);
}
