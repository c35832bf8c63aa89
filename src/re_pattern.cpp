// The base of the package's Pattern: re's methods with re's signatures, argument rules and
// messages, run from the caller straight into the native matchers, and the module-level
// functions of the package that look the compile cache up in C. The package's Python
// subclass adds what is rare (repr, pickling, the scanner); the rare paths of substitution
// and split go to the package's Python code through hooks it binds at import.
#include "quazel.h"

#include <cstring>

namespace {

// Bound once by the package (_bind_package); owned, null until then.
PyObject *hook_compile = nullptr;         // compile(pattern, flags)
PyObject *hook_cache = nullptr;           // the dict compile() keeps its patterns in
PyObject *hook_substitute = nullptr;      // substitute(pattern, repl, string, count)
PyObject *hook_split = nullptr;           // split_general(pattern, string, maxsplit)
PyObject *module_name = nullptr;          // "quazel", the __module__ of the functions

// ---------------------------------------------------------------------------------------------
// Arguments, as re's methods (Argument Clinic) and re's module functions (Python) read them

// One signature: names in order, how many are required, and which wording its errors take.
struct Signature {
    const char *function;
    const char *const *names;
    int total;
    int required;
    int python_style;  // a Python function's messages (the module functions), else clinic's
};

int missing_argument(const Signature &sig, PyObject **out)
{
    if (sig.python_style) {
        int missing = 0, first = -1, last = -1;
        for (int i = 0; i < sig.required; i++) {
            if (out[i] == nullptr) {
                missing++;
                first = first < 0 ? i : first;
                last = i;
            }
        }
        if (missing == 1) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                         sig.function, sig.names[first]);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() missing %d required positional arguments: '%s' and '%s'",
                         sig.function, missing, sig.names[first], sig.names[last]);
        }
        return -1;
    }
    for (int i = 0; i < sig.required; i++) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)",
                         sig.function, sig.names[i], i + 1);
            return -1;
        }
    }
    return 0;
}

// Fills out[0..total) (null for an absent optional argument). Returns 0, or -1 with re's error.
int parse_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **out)
{
    Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > sig.total) {
        if (sig.python_style) {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %d to %d positional arguments but %zd were given",
                         sig.function, sig.required, sig.total, nargs);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes at most %d argument%s (%zd given)",
                         sig.function, sig.total, sig.total == 1 ? "" : "s",
                         nargs + keyword_count);
        }
        return -1;
    }
    for (int i = 0; i < sig.total; i++) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    for (Py_ssize_t k = 0; k < keyword_count; k++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < sig.total && slot < 0; i++) {
            if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) {
                slot = i;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         sig.function, name);
            return -1;
        }
        if (out[slot] != nullptr) {
            if (sig.python_style) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             sig.function, sig.names[slot]);
            } else {
                PyErr_Format(PyExc_TypeError,
                             "argument for %s() given by name ('%s') and position (%d)",
                             sig.function, sig.names[slot], slot + 1);
            }
            return -1;
        }
        out[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < sig.required; i++) {
        if (out[i] == nullptr) {
            return missing_argument(sig, out);
        }
    }
    return 0;
}

// An index argument (pos, endpos, count, maxsplit) read as re reads a C ssize_t, with re's
// TypeError for a non-integer and OverflowError beyond the range; absent keeps *out.
int read_index(PyObject *value, Py_ssize_t *out)
{
    if (value == nullptr) {
        return 0;
    }
    Py_ssize_t result;
    if (PyLong_CheckExact(value)) {
        result = PyLong_AsSsize_t(value);
    } else {
        PyObject *index = PyNumber_Index(value);
        if (index == nullptr) {
            return -1;
        }
        result = PyLong_AsSsize_t(index);
        Py_DECREF(index);
    }
    if (result == -1 && PyErr_Occurred()) {
        return -1;
    }
    *out = result;
    return 0;
}

// re's endpos: a negative one means an empty range at the start (the native layer reads a
// negative endpos as "to the end").
int read_endpos(PyObject *value, Py_ssize_t *out)
{
    if (read_index(value, out) < 0) {
        return -1;
    }
    if (value != nullptr && *out < 0) {
        *out = 0;
    }
    return 0;
}

// The subject for the native layer, as a new reference: str and bytes as they are, any other
// object that exports a buffer as re reads it (its raw bytes, whatever its item size), and
// re's TypeError naming the type for everything else.
PyObject *subject_as_re_reads_it(PyObject *subject)
{
    if (PyUnicode_Check(subject) || PyBytes_Check(subject)) {
        return Py_NewRef(subject);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(subject, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                     Py_TYPE(subject)->tp_name);
        return nullptr;
    }
    const int single_bytes = view.itemsize == 1;
    PyBuffer_Release(&view);
    if (single_bytes) {
        return Py_NewRef(subject);
    }
    // Items wider than a byte (an array of ints): matched as the bytes they are made of.
    PyObject *memory = PyMemoryView_FromObject(subject);
    if (memory == nullptr) {
        return nullptr;
    }
    PyObject *bytes_view = PyObject_CallMethod(memory, "cast", "s", "B");
    Py_DECREF(memory);
    return bytes_view;
}

inline RePatternObject *as_pattern(PyObject *op)
{
    return (RePatternObject *)op;
}

int hooks_bound()
{
    if (hook_compile == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the quazel package has not bound its hooks");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The methods

const char *const MATCH_NAMES[] = {"string", "pos", "endpos"};
const char *const SPLIT_NAMES[] = {"string", "maxsplit"};
const char *const SUB_NAMES[] = {"repl", "string", "count"};

// search, match, fullmatch, finditer, findall: (string, pos=0, endpos=sys.maxsize).
enum class Scan { single, finditer, findall };

// The UTF-8 of a plain literal pattern (no character re or PCRE2 reads specially, no flag that
// changes what its characters match), as bytes; None when the pattern is anything else.
PyObject *plain_literal(PyObject *pattern, PyObject *flags)
{
    // IGNORECASE, LOCALE (a caseless bytes pattern) and VERBOSE change what characters mean.
    long value = PyLong_Check(flags) ? PyLong_AsLong(flags) : -1;
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
    }
    if (value < 0 || (value & (2 | 4 | 64)) != 0) {
        Py_RETURN_NONE;
    }
    PyObject *bytes;
    if (PyUnicode_CheckExact(pattern)) {
        bytes = PyUnicode_AsUTF8String(pattern);
        if (bytes == nullptr) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
    } else if (PyBytes_CheckExact(pattern)) {
        bytes = Py_NewRef(pattern);
    } else {
        Py_RETURN_NONE;
    }
    const char *data = PyBytes_AS_STRING(bytes);
    const Py_ssize_t length = PyBytes_GET_SIZE(bytes);
    int plain = length > 0;
    for (Py_ssize_t i = 0; i < length && plain; i++) {
        plain = data[i] != '\0' && strchr("\\.^$*+?{}[]|()#", data[i]) == nullptr;
    }
    if (!plain) {
        Py_DECREF(bytes);
        Py_RETURN_NONE;
    }
    return bytes;
}

// Plain literals over an exact str or bytes of their own type are found byte-wise with
// memchr and memcmp: in bytes, in the characters of a str of one byte per character (whose
// offsets are indices), and in the UTF-8 of any other str (an occurrence of valid UTF-8 in
// valid UTF-8 starts on a character). That finds sparse occurrences far faster than a match
// per occurrence, and dense ones without its per-call cost. Short str of wider characters
// take the built-in count and split, which need no UTF-8.
#define LITERAL_BUILTIN_MAX_SHORT 256

PyObject *subject_slice(PyObject *subject, int is_text, Py_ssize_t start, Py_ssize_t end);
int append_new(PyObject *list, PyObject *item);

struct LiteralText {
    const char *data;
    Py_ssize_t length;
    const char *needle;
    Py_ssize_t needle_length;  // 0: the literal cannot occur (a character wider than the text's)
    bool utf8;                 // data is the UTF-8 of a str: offsets are not indices
};

// 1 with *out filled; 0 when the matchers should answer (a short str of wide characters, or
// one with lone surrogates, which have no UTF-8).
int literal_text(RePatternObject *self, PyObject *subject, LiteralText *out)
{
    PyObject *literal = self->pattern;
    if (PyBytes_CheckExact(subject)) {
        *out = {PyBytes_AS_STRING(subject), PyBytes_GET_SIZE(subject), PyBytes_AS_STRING(literal),
                PyBytes_GET_SIZE(literal), false};
        return 1;
    }
    if (PyUnicode_KIND(subject) == PyUnicode_1BYTE_KIND) {
        const bool fits = PyUnicode_KIND(literal) == PyUnicode_1BYTE_KIND;
        *out = {(const char *)PyUnicode_DATA(subject), PyUnicode_GET_LENGTH(subject),
                (const char *)PyUnicode_DATA(literal), fits ? PyUnicode_GET_LENGTH(literal) : 0,
                false};
        return 1;
    }
    if (PyUnicode_GET_LENGTH(subject) <= LITERAL_BUILTIN_MAX_SHORT) {
        return 0;
    }
    Py_ssize_t length = 0;
    const char *data = PyUnicode_AsUTF8AndSize(subject, &length);
    if (data == nullptr) {
        PyErr_Clear();
        return 0;
    }
    // self->literal holds the literal's UTF-8.
    *out = {data, length, PyBytes_AS_STRING(self->literal), PyBytes_GET_SIZE(self->literal), true};
    return 1;
}

// The next occurrence at or after from, or null.
inline const char *literal_next(const LiteralText &text, const char *from)
{
    return find_literal(from, text.data + text.length, text.needle, text.needle_length);
}

// findall: every match is the literal itself. Null without an exception when the matchers
// should answer instead.
PyObject *literal_findall(RePatternObject *self, PyObject *subject)
{
    PyObject *literal = self->pattern;
    Py_ssize_t count = 0;
    LiteralText text;
    if (literal_text(self, subject, &text)) {
        for (const char *at = literal_next(text, text.data); at != nullptr;
             at = literal_next(text, at + text.needle_length)) {
            count++;
        }
    } else if (PyUnicode_GET_LENGTH(subject) <= LITERAL_BUILTIN_MAX_SHORT) {
        count = PyUnicode_Count(subject, literal, 0, PY_SSIZE_T_MAX);
        if (count < 0) {
            return nullptr;
        }
    } else {
        return nullptr;
    }
    PyObject *list = PyList_New(count);
    if (list == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        PyList_SET_ITEM(list, i, Py_NewRef(literal));
    }
    return list;
}

// split with re's maxsplit rule (0: every occurrence; negative: none). Null without an
// exception when the matchers should answer instead.
PyObject *literal_split(RePatternObject *self, PyObject *subject, Py_ssize_t maxsplit)
{
    const Py_ssize_t length =
        PyUnicode_Check(subject) ? PyUnicode_GET_LENGTH(subject) : PyBytes_GET_SIZE(subject);
    // The built-in split fills a short list faster than pieces cut one at a time.
    if (length <= LITERAL_BUILTIN_MAX_SHORT) {
        return split_literal_pieces(subject, self->pattern, maxsplit);
    }
    LiteralText text;
    if (!literal_text(self, subject, &text)) {
        return nullptr;
    }
    PyObject *list = PyList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    const int is_text = PyUnicode_CheckExact(subject);
    // Indices of the last piece's start, counted on in UTF-8 from the previous occurrence.
    Py_ssize_t last_byte = 0, last_index = 0, splits = 0;
    const Py_ssize_t needle_chars =
        text.utf8 ? PyUnicode_GET_LENGTH(self->pattern) : text.needle_length;
    for (const char *at = maxsplit >= 0 ? literal_next(text, text.data) : nullptr; at != nullptr;
         at = literal_next(text, at + text.needle_length)) {
        const Py_ssize_t start_byte = at - text.data;
        const Py_ssize_t start_index =
            text.utf8 ? last_index + utf8_offset_to_index(text.data + last_byte,
                                                          start_byte - last_byte)
                      : start_byte;
        if (append_new(list, subject_slice(subject, is_text, last_index, start_index)) < 0) {
            Py_DECREF(list);
            return nullptr;
        }
        last_byte = start_byte + text.needle_length;
        last_index = start_index + needle_chars;
        if (maxsplit > 0 && ++splits >= maxsplit) {
            break;
        }
    }
    // As in re, a last piece that is the whole subject is the subject itself.
    const Py_ssize_t end_index = is_text ? PyUnicode_GET_LENGTH(subject) : text.length;
    if (append_new(list, last_index == 0 ? Py_NewRef(subject)
                                         : subject_slice(subject, is_text, last_index,
                                                         end_index)) < 0) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

// Longest str whose literal search, match or fullmatch first asks the str itself.
#define LITERAL_PRECHECK_MAX_LENGTH 4096

// Whether literal occurs in text at index at (which leaves room for it).
inline bool literal_at(PyObject *text, Py_ssize_t at, PyObject *literal)
{
    const int text_kind = PyUnicode_KIND(text), literal_kind = PyUnicode_KIND(literal);
    const void *text_data = PyUnicode_DATA(text);
    const void *literal_data = PyUnicode_DATA(literal);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(literal);
    for (Py_ssize_t i = 0; i < length; i++) {
        if (PyUnicode_READ(text_kind, text_data, at + i) !=
            PyUnicode_READ(literal_kind, literal_data, i)) {
            return false;
        }
    }
    return true;
}

// 0 when the str cannot hold a match of the literal in this mode, 1 when it may. (No
// PyUnicode_Find: with a literal of narrower storage it converts the literal on every call.)
int literal_may_occur(PyObject *literal, PyObject *text, execute_mode mode)
{
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t needle = PyUnicode_GET_LENGTH(literal);
    if (needle > length || PyUnicode_MAX_CHAR_VALUE(literal) > PyUnicode_MAX_CHAR_VALUE(text)) {
        return 0;  // too long, or holding a character wider than any of the text's
    }
    if (mode == EXEC_MODE_MATCH) {
        return literal_at(text, 0, literal);
    }
    if (mode == EXEC_MODE_FULLMATCH) {
        return needle == length && literal_at(text, 0, literal);
    }
    const Py_UCS4 first = PyUnicode_READ_CHAR(literal, 0);
    for (Py_ssize_t from = 0; from <= length - needle;) {
        const Py_ssize_t at = PyUnicode_FindChar(text, first, from, length - needle + 1, 1);
        if (at < -1) {
            PyErr_Clear();
            return 1;  // undecided: the matcher answers
        }
        if (at == -1) {
            return 0;
        }
        if (literal_at(text, at, literal)) {
            return 1;
        }
        from = at + 1;
    }
    return 0;
}

// search, match and fullmatch of a plain literal over a whole exact str or bytes: a substring
// search, without PCRE2. A UTF-8 needle can only match at character boundaries of UTF-8 text,
// so byte offsets are exact. Returns the Match, None, or null with an exception set; sets
// *handled to 0 (and returns null) when the call must go to PCRE2 instead.
PyObject *literal_execute(RePatternObject *self, PyObject *subject, execute_mode mode,
                          int *handled)
{
    const int text = PyUnicode_CheckExact(subject);
    if (text == self->native->pattern_is_bytes) {
        *handled = 0;  // the type mismatch is reported by the general path
        return nullptr;
    }
    *handled = 1;
    const char *data;
    Py_ssize_t length, logical_length;
    if (!text) {
        data = PyBytes_AS_STRING(subject);
        length = logical_length = PyBytes_GET_SIZE(subject);
    } else {
        logical_length = PyUnicode_GET_LENGTH(subject);
        // A short non-ASCII str (a line read from a file, met once) is asked first whether it
        // holds the literal at all: a miss then costs no UTF-8 encoding.
        if (!PyUnicode_IS_ASCII(subject) && logical_length <= LITERAL_PRECHECK_MAX_LENGTH &&
            !literal_may_occur(self->pattern, subject, mode)) {
            Py_RETURN_NONE;
        }
        if (PyUnicode_IS_ASCII(subject)) {
            data = (const char *)PyUnicode_DATA(subject);
            length = logical_length;
        } else if ((data = PyUnicode_AsUTF8AndSize(subject, &length)) == nullptr) {
            PyErr_Clear();
            *handled = 0;  // a lone surrogate: the general path decides
            return nullptr;
        }
    }
    const char *needle = PyBytes_AS_STRING(self->literal);
    const Py_ssize_t needle_length = PyBytes_GET_SIZE(self->literal);
    Py_ssize_t at = -1;
    if (needle_length <= length) {
        if (mode == EXEC_MODE_SEARCH) {
            // As the matchers do, a long search runs without the interpreter lock (the str or
            // bytes and the pattern cannot change, and the call holds both).
            const char *found;
            if (length > QUAZEL_GIL_RELEASE_THRESHOLD) {
                Py_BEGIN_ALLOW_THREADS
                found = find_literal(data, data + length, needle, needle_length);
                Py_END_ALLOW_THREADS
            } else {
                found = find_literal(data, data + length, needle, needle_length);
            }
            at = found != nullptr ? found - data : -1;
        } else if ((mode == EXEC_MODE_MATCH || needle_length == length) &&
                   memcmp(data, needle, (size_t)needle_length) == 0) {
            at = 0;
        }
    }
    if (at < 0) {
        Py_RETURN_NONE;
    }
    const PCRE2_SIZE ovector[2] = {(PCRE2_SIZE)at, (PCRE2_SIZE)(at + needle_length)};
    uint32_t options = PCRE2_NO_UTF_CHECK;
    if (mode != EXEC_MODE_SEARCH) {
        options |= mode == EXEC_MODE_MATCH ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    }
    return (PyObject *)create_match_object(self->native, subject, subject, data, length, 0,
                                           logical_length, 1, ovector, options, length, 0, 0, -1,
                                           (PyObject *)self);
}

// A memoryview that re reads as the bytes it shows, without a conversion: not released,
// C-contiguous, of single-byte items. (Others take subject_as_re_reads_it's way and errors.)
inline bool memoryview_of_bytes(PyObject *object)
{
    if (!PyMemoryView_Check(object) ||
        (((PyMemoryViewObject *)object)->flags & _Py_MEMORYVIEW_RELEASED)) {
        return false;
    }
    Py_buffer *view = PyMemoryView_GET_BUFFER(object);
    return view->itemsize == 1 && PyBuffer_IsContiguous(view, 'C');
}

PyObject *scan_call(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    const char *name, Scan kind, execute_mode mode)
{
    PatternObject *native = as_pattern(op)->native;
    // The everyday call: one str or bytes, nothing else.
    if (kwnames == nullptr && nargs == 1 &&
        (PyUnicode_CheckExact(args[0]) || PyBytes_CheckExact(args[0]))) {
        if (kind == Scan::single && as_pattern(op)->literal != Py_None) {
            int handled = 0;
            PyObject *result = literal_execute(as_pattern(op), args[0], mode, &handled);
            if (handled) {
                return result;
            }
        }
        if (kind == Scan::findall && as_pattern(op)->literal != Py_None &&
            Py_TYPE(args[0]) == Py_TYPE(as_pattern(op)->pattern)) {
            PyObject *result = literal_findall(as_pattern(op), args[0]);
            if (result != nullptr || PyErr_Occurred()) {
                return result;
            }
        }
        switch (kind) {
        case Scan::single: return Pattern_execute(native, args[0], 0, -1, 0, mode, op);
        case Scan::finditer: return Pattern_create_finditer(native, args[0], 0, -1, 0, op);
        case Scan::findall: return Pattern_findall(native, args[0], 0, -1, 0);
        }
    }
    // A bytearray alone, or a live contiguous memoryview of bytes: matched as it stands.
    if (kwnames == nullptr && nargs == 1 &&
        (PyByteArray_CheckExact(args[0]) || memoryview_of_bytes(args[0]))) {
        switch (kind) {
        case Scan::single: return Pattern_execute(native, args[0], 0, -1, 0, mode, op);
        case Scan::finditer: return Pattern_create_finditer(native, args[0], 0, -1, 0, op);
        case Scan::findall: return Pattern_findall(native, args[0], 0, -1, 0);
        }
    }
    Py_ssize_t pos = 0, endpos = -1;
    // (string, pos[, endpos]) by position, with small exact ints: read in place.
    if (kwnames == nullptr && (nargs == 2 || nargs == 3) &&
        (PyUnicode_CheckExact(args[0]) || PyBytes_CheckExact(args[0])) &&
        exact_compact_int(args[1], &pos) && (nargs == 2 || exact_compact_int(args[2], &endpos))) {
        if (nargs == 3 && endpos < 0) {
            endpos = 0;  // re's negative endpos: an empty range at the start
        }
        switch (kind) {
        case Scan::single: return Pattern_execute(native, args[0], pos, endpos, 0, mode, op);
        case Scan::finditer:
            return Pattern_create_finditer(native, args[0], pos, endpos, 0, op);
        case Scan::findall: return Pattern_findall(native, args[0], pos, endpos, 0);
        }
    }
    const Signature sig = {name, MATCH_NAMES, 3, 1, 0};
    PyObject *values[3] = {nargs > 0 ? args[0] : nullptr, nullptr, nullptr};
    // Any other subject alone (a memoryview, an mmap) needs no argument parsing.
    if ((kwnames != nullptr || nargs != 1) &&
        (parse_arguments(sig, args, nargs, kwnames, values) < 0 ||
         read_index(values[1], &pos) < 0 || read_endpos(values[2], &endpos) < 0)) {
        return nullptr;
    }
    PyObject *subject = subject_as_re_reads_it(values[0]);
    if (subject == nullptr) {
        return nullptr;
    }
    PyObject *result = nullptr;
    switch (kind) {
    case Scan::single: result = Pattern_execute(native, subject, pos, endpos, 0, mode, op); break;
    case Scan::finditer:
        result = Pattern_create_finditer(native, subject, pos, endpos, 0, op);
        break;
    case Scan::findall: result = Pattern_findall(native, subject, pos, endpos, 0); break;
    }
    Py_DECREF(subject);
    return result;
}

constexpr const char *scan_name(Scan kind, execute_mode mode)
{
    return kind == Scan::finditer  ? "finditer"
           : kind == Scan::findall ? "findall"
           : mode == EXEC_MODE_MATCH ? "match"
           : mode == EXEC_MODE_FULLMATCH ? "fullmatch"
                                         : "search";
}

// Pattern.search, match, fullmatch, finditer and findall.
template <Scan kind, execute_mode mode>
PyObject *scan_method(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return scan_call(op, args, nargs, kwnames, scan_name(kind, mode), kind, mode);
}

PyObject *pattern_split(PyObject *op, PyObject *subject_arg, Py_ssize_t maxsplit)
{
    RePatternObject *self = as_pattern(op);
    if (self->literal != Py_None && Py_TYPE(subject_arg) == Py_TYPE(self->pattern) &&
        (PyUnicode_CheckExact(subject_arg) || PyBytes_CheckExact(subject_arg))) {
        PyObject *pieces = literal_split(self, subject_arg, maxsplit);
        if (pieces != nullptr || PyErr_Occurred()) {
            return pieces;
        }
    }
    PyObject *subject = subject_as_re_reads_it(subject_arg);
    if (subject == nullptr) {
        return nullptr;
    }
    PyObject *result = Pattern_split(as_pattern(op)->native, subject, maxsplit, 1);
    Py_DECREF(subject);
    if (result == Py_NotImplemented && hooks_bound()) {
        Py_DECREF(result);
        PyObject *count = PyLong_FromSsize_t(maxsplit);
        if (count == nullptr) {
            return nullptr;
        }
        // The general split reads the subject as the caller gave it.
        result = PyObject_CallFunctionObjArgs(hook_split, op, subject_arg, count, nullptr);
        Py_DECREF(count);
    } else if (result == Py_NotImplemented) {
        Py_CLEAR(result);
    }
    return result;
}

PyObject *RePattern_split(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames)
{
    if (kwnames == nullptr && nargs == 1) {
        return pattern_split(op, args[0], 0);
    }
    const Signature sig = {"split", SPLIT_NAMES, 2, 1, 0};
    PyObject *values[2];
    Py_ssize_t maxsplit = 0;
    if (parse_arguments(sig, args, nargs, kwnames, values) < 0 ||
        read_index(values[1], &maxsplit) < 0) {
        return nullptr;
    }
    return pattern_split(op, values[0], maxsplit);
}

// subject[start:end] of an exact str or bytes, by index.
PyObject *subject_slice(PyObject *subject, int is_text, Py_ssize_t start, Py_ssize_t end)
{
    if (is_text) {
        return PyUnicode_Substring(subject, start, end);
    }
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(subject) + start, end - start);
}

int append_new(PyObject *list, PyObject *item)
{
    if (item == nullptr) {
        return -1;
    }
    const int rc = PyList_Append(list, item);
    Py_DECREF(item);
    return rc;
}

// The smallest storage bound (127, 255, 0xFFFF or 0x10FFFF) that holds both `bound` and every
// character of text[start:end], read no further than the text's own bound needs.
Py_UCS4 widest_char_bound(PyObject *text, Py_ssize_t start, Py_ssize_t end, Py_UCS4 bound)
{
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_UCS4 top = PyUnicode_MAX_CHAR_VALUE(text);
    for (Py_ssize_t i = start; i < end && bound < top; i++) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > bound) {
            bound = c > 0xFFFF ? 0x10FFFF : c > 0xFF ? 0xFFFF : c > 0x7F ? 0xFF : 0x7F;
        }
    }
    return bound;
}

// Copies text[from:from + size] to out[at:], whose kind holds all of those characters. (Not
// PyUnicode_CopyCharacters: CPython's checks a Latin-1 source for characters above ASCII from
// the source's start instead of from `from`, and so refuses valid copies into ASCII.)
void copy_characters(PyObject *out, Py_ssize_t at, PyObject *text, Py_ssize_t from,
                     Py_ssize_t size)
{
    const int out_kind = PyUnicode_KIND(out);
    const int text_kind = PyUnicode_KIND(text);
    void *out_data = PyUnicode_DATA(out);
    const void *text_data = PyUnicode_DATA(text);
    if (out_kind == text_kind) {
        memcpy((char *)out_data + at * out_kind, (const char *)text_data + from * text_kind,
               (size_t)(size * out_kind));
        return;
    }
    for (Py_ssize_t i = 0; i < size; i++) {
        PyUnicode_WRITE(out_kind, out_data, at + i, PyUnicode_READ(text_kind, text_data, from + i));
    }
}

// The pieces of a substitution's result, in order: stretches of the subject by index, and
// values (the function's, or a template's literals). With exact str (or bytes) values the
// result is written in one piece; anything else is joined as re joins its list, which also
// gives re's TypeError for a value of the wrong type.
struct PieceWriter {
    struct Item {
        PyObject *value;  // owned; null for subject[start:end]
        Py_ssize_t start;
        Py_ssize_t end;
    };
    PyObject *subject;  // an exact str or bytes, borrowed
    int is_text;
    // A short subject's few pieces need no allocation.
    Item inline_items[16];
    Item *items = inline_items;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 16;

    explicit PieceWriter(PyObject *subject_)
        : subject(subject_), is_text(PyUnicode_CheckExact(subject_)) {}
    PieceWriter(const PieceWriter &) = delete;
    PieceWriter &operator=(const PieceWriter &) = delete;
    ~PieceWriter()
    {
        for (Py_ssize_t i = 0; i < count; i++) {
            Py_XDECREF(items[i].value);
        }
        if (items != inline_items) {
            PyMem_Free(items);
        }
    }

    Py_ssize_t subject_length() const
    {
        return is_text ? PyUnicode_GET_LENGTH(subject) : PyBytes_GET_SIZE(subject);
    }

    int push(PyObject *value, Py_ssize_t start, Py_ssize_t end)
    {
        if (count == capacity) {
            const Py_ssize_t grown = capacity * 2;
            // (Not PyMem_Resize: that macro overwrites its pointer, null on failure.)
            Item *more = (Item *)(items == inline_items
                                      ? PyMem_Malloc((size_t)grown * sizeof(Item))
                                      : PyMem_Realloc(items, (size_t)grown * sizeof(Item)));
            if (more == nullptr) {
                Py_XDECREF(value);
                PyErr_NoMemory();
                return -1;
            }
            if (items == inline_items) {
                memcpy(more, inline_items, sizeof(inline_items));
            }
            items = more;
            capacity = grown;
        }
        items[count++] = Item{value, start, end};
        return 0;
    }

    // subject[start:end]; like re, an empty stretch is left out, so a TypeError of the join
    // names the same item as re's.
    int add_range(Py_ssize_t start, Py_ssize_t end)
    {
        return end > start ? push(nullptr, start, end) : 0;
    }

    int add_value(PyObject *value)  // steals the reference
    {
        return push(value, 0, 0);
    }

    // The whole result in one allocation, or nullptr without an exception when a value is not
    // an exact str (bytes) and the general join must decide.
    PyObject *write_directly()
    {
        Py_ssize_t total = 0;
        Py_UCS4 max_char = 127;
        const Py_UCS4 subject_top = is_text ? PyUnicode_MAX_CHAR_VALUE(subject) : 0;
        for (Py_ssize_t i = 0; i < count; i++) {
            PyObject *value = items[i].value;
            if (value == nullptr) {
                total += items[i].end - items[i].start;
                if (is_text && max_char < subject_top) {
                    max_char = widest_char_bound(subject, items[i].start, items[i].end, max_char);
                }
                continue;
            }
            if (is_text ? !PyUnicode_CheckExact(value) : !PyBytes_CheckExact(value)) {
                return nullptr;
            }
            const Py_ssize_t size = is_text ? PyUnicode_GET_LENGTH(value) : PyBytes_GET_SIZE(value);
            total += size;
            // A value's storage kind holds one of its characters above the kind below it:
            // the widest non-empty value decides the result's kind.
            if (is_text && size > 0 && PyUnicode_MAX_CHAR_VALUE(value) > max_char) {
                max_char = PyUnicode_MAX_CHAR_VALUE(value);
            }
        }
        if (!is_text) {
            PyObject *out = PyBytes_FromStringAndSize(nullptr, total);
            if (out == nullptr) {
                return nullptr;
            }
            char *to = PyBytes_AS_STRING(out);
            const char *from = PyBytes_AS_STRING(subject);
            for (Py_ssize_t i = 0; i < count; i++) {
                PyObject *value = items[i].value;
                const char *source = value != nullptr ? PyBytes_AS_STRING(value) : from + items[i].start;
                const Py_ssize_t size =
                    value != nullptr ? PyBytes_GET_SIZE(value) : items[i].end - items[i].start;
                memcpy(to, source, (size_t)size);
                to += size;
            }
            return out;
        }
        PyObject *out = PyUnicode_New(total, max_char);
        if (out == nullptr) {
            return nullptr;
        }
        Py_ssize_t at = 0;
        for (Py_ssize_t i = 0; i < count; i++) {
            PyObject *value = items[i].value;
            PyObject *source = value != nullptr ? value : subject;
            const Py_ssize_t from = value != nullptr ? 0 : items[i].start;
            const Py_ssize_t size =
                value != nullptr ? PyUnicode_GET_LENGTH(value) : items[i].end - items[i].start;
            copy_characters(out, at, source, from, size);
            at += size;
        }
        return out;
    }

    // The pieces as re's list, joined by str.join or bytes.join.
    PyObject *join()
    {
        PyObject *pieces = PyList_New(0);
        if (pieces == nullptr) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < count; i++) {
            const int rc = items[i].value != nullptr
                               ? PyList_Append(pieces, items[i].value)
                               : append_new(pieces, subject_slice(subject, is_text, items[i].start,
                                                                  items[i].end));
            if (rc < 0) {
                Py_DECREF(pieces);
                return nullptr;
            }
        }
        PyObject *empty = is_text ? PyUnicode_New(0, 0) : PyBytes_FromStringAndSize(nullptr, 0);
        PyObject *joined = nullptr;
        if (empty != nullptr) {
            joined = is_text ? PyUnicode_Join(empty, pieces)
                             : PyObject_CallMethod(empty, "join", "O", pieces);
        }
        Py_XDECREF(empty);
        Py_DECREF(pieces);
        return joined;
    }

    PyObject *finish()
    {
        PyObject *out = write_directly();
        if (out != nullptr || PyErr_Occurred()) {
            return out;
        }
        return join();
    }
};

// The index of byte offset `byte` of a prepared subject, counted from a known pair at or
// before it when it has one (a group that starts before its match, through a lookbehind,
// is counted from the start).
inline Py_ssize_t index_of_byte(const SubjectView &view, Py_ssize_t anchor_byte,
                                Py_ssize_t anchor_index, Py_ssize_t byte)
{
    if (view.subject_is_bytes || view.ascii_text) {
        return byte;
    }
    if (byte >= anchor_byte) {
        return anchor_index + utf8_offset_to_index(view.utf8_data + anchor_byte, byte - anchor_byte);
    }
    return utf8_offset_to_index(view.utf8_data, byte);
}

// Offsets buffered per batch of a substitution's matches (two per offset pair of each).
#define SUBSTITUTE_BATCH_ENTRIES 256

// One match of substitute_scan: the stretch before it, then the function's value or the
// template's pieces. *last is the index just past the previous match. 0, or -1 with an
// exception set.
int substitute_one(PyObject *op, PyObject *function, PyObject *parsed, PyObject *string,
                   const SubjectView &view, PatternObject *pattern, const ScanRange &range,
                   IndexCursor *index, const PCRE2_SIZE *ovector, uint32_t pair_count,
                   uint32_t attempt_options, Py_ssize_t exec_length, PieceWriter *writer,
                   Py_ssize_t *last)
{
    // Matches of the package's patterns start in order (they have no \K), so positions are
    // counted on from each match's start, and each byte once.
    const ScanMatchIndices indices = index_cursor_seek_match(index, ovector, 0);
    const Py_ssize_t anchor_byte = indices.anchor_byte;
    const Py_ssize_t anchor_index = indices.anchor_index;
    const Py_ssize_t start = index_of_byte(view, anchor_byte, anchor_index, (Py_ssize_t)ovector[0]);
    const Py_ssize_t end = indices.end_index >= 0
                               ? indices.end_index
                               : index_of_byte(view, anchor_byte, anchor_index,
                                               (Py_ssize_t)ovector[1]);
    if (writer->add_range(*last, start) < 0) {
        return -1;
    }
    *last = end;
    if (function != nullptr) {
        MatchObject *match = create_match_object(
            pattern, string, view.utf8_owner, view.utf8_data, view.subject_length_bytes,
            range.start_index, range.end_index, pair_count, ovector, attempt_options, exec_length,
            anchor_byte, anchor_index, indices.end_index, op);
        if (match == nullptr) {
            return -1;
        }
        PyObject *value = PyObject_CallOneArg(function, (PyObject *)match);
        Py_DECREF(match);
        if (value == nullptr) {
            return -1;
        }
        if (value == Py_None) {
            Py_DECREF(value);
            return 0;
        }
        return writer->add_value(value);
    }
    const Py_ssize_t items = PyList_GET_SIZE(parsed);
    for (Py_ssize_t i = 0; i < items; i++) {
        PyObject *item = PyList_GET_ITEM(parsed, i);
        if (i % 2 == 0) {
            const Py_ssize_t size =
                PyUnicode_Check(item) ? PyUnicode_GET_LENGTH(item) : PyBytes_GET_SIZE(item);
            if (size > 0 && writer->add_value(Py_NewRef(item)) < 0) {
                return -1;
            }
            continue;
        }
        const Py_ssize_t group = PyLong_AsSsize_t(item);
        if (group < 0 || group >= (Py_ssize_t)pair_count) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_IndexError, "invalid group reference");
            }
            return -1;
        }
        if (ovector[2 * group] == PCRE2_UNSET || ovector[2 * group + 1] < ovector[2 * group]) {
            continue;  // an unset group adds nothing, as in re
        }
        if (writer->add_range(
                index_of_byte(view, anchor_byte, anchor_index, (Py_ssize_t)ovector[2 * group]),
                index_of_byte(view, anchor_byte, anchor_index,
                              (Py_ssize_t)ovector[2 * group + 1])) < 0) {
            return -1;
        }
    }
    return 0;
}

// The new string of a substitution over an exact str or bytes, in one native loop over the
// matches: with a function, each Match is made and passed to it, and what it returns is kept
// (None adds nothing); with a template (re's parsed form: literals at even places, group
// numbers at odd ones) its literals and the groups' text are kept. *count_out receives the
// number of substitutions.
PyObject *substitute_scan(PyObject *op, PyObject *function, PyObject *parsed, PyObject *string,
                          Py_ssize_t count, Py_ssize_t *count_out)
{
    PatternObject *pattern = as_pattern(op)->native;
    SubjectView view;
    if (subject_view_prepare(&pattern, string, SUBJECT_TYPE_ERROR_BULK, &view) < 0) {
        return nullptr;
    }
    PyObject *result = nullptr;
    PieceWriter writer(string);
    MatchResources res;
    ScanRange range;
    Py_ssize_t n = 0, last = 0;
    const int in_range = subject_scan_range(&view, 0, -1, &range);
    if (in_range < 0 || (in_range > 0 && res.acquire(pattern, 1) < 0)) {
        subject_view_release(&view);
        return nullptr;
    }
    if (in_range > 0) {
        ScanCursor scan;
        scan_cursor_init(&scan, pattern, view.utf8_data, (size_t)view.subject_length_bytes,
                         (size_t)range.start_byte, (size_t)range.end_byte, 0,
                         view.subject_is_bytes, view.ascii_text, res.match_data, res.context,
                         res.jit_stack != nullptr);
        IndexCursor index;
        index_cursor_init(&index, &view, range.start_byte, range.start_index);
        const int release_gil = view.subject_length_bytes > QUAZEL_GIL_RELEASE_THRESHOLD &&
                                !view.keep_gil;
        uint32_t pair_count = pcre2_get_ovector_count(res.match_data);
        if (pair_count > pattern->capture_count + 1) {
            pair_count = pattern->capture_count + 1;
        }
        // Matches are found a batch at a time (over a long subject without the interpreter
        // lock), then handled with it: one round trip of the lock per batch, not per match.
        PCRE2_SIZE stack_batch[SUBSTITUTE_BATCH_ENTRIES];
        uint32_t batch_options[SUBSTITUTE_BATCH_ENTRIES / 2];
        PCRE2_SIZE *batch = stack_batch;
        if ((size_t)pair_count * 2 > SUBSTITUTE_BATCH_ENTRIES) {
            batch = (PCRE2_SIZE *)PyMem_Malloc((size_t)pair_count * 2 * sizeof(PCRE2_SIZE));
            if (batch == nullptr) {
                PyErr_NoMemory();
                goto done;
            }
        }
        const uint32_t capacity =
            batch == stack_batch ? (uint32_t)(SUBSTITUTE_BATCH_ENTRIES / (2 * (size_t)pair_count)) : 1;
        int scan_rc = 0;
        bool failed = false;
        while (!failed && scan_rc == 0 && !(count > 0 && n >= count)) {
            uint32_t found = 0;
            const char *error_context = "match";
            {
                CallBudget budget;  // a batch has the budget of one call
                PyThreadState *saved = release_gil ? PyEval_SaveThread() : nullptr;
                scan_rc = scan_collect(&scan, pair_count, batch,
                                       count > 0 && (Py_ssize_t)capacity > count - n
                                           ? (uint32_t)(count - n)
                                           : capacity,
                                       &found, &error_context, batch_options);
                if (saved != nullptr) {
                    PyEval_RestoreThread(saved);
                }
            }
            if (scan_rc < 0 && scan_rc != PCRE2_ERROR_NOMATCH) {
                raise_attempt_error(error_context, scan_rc, pcre2_get_startchar(res.match_data));
                failed = true;
                found = 0;
            }
            for (uint32_t k = 0; k < found && !failed; k++) {
                failed = substitute_one(op, function, parsed, string, view, pattern, range, &index,
                                        batch + (size_t)k * 2 * pair_count, pair_count,
                                        batch_options[k], (Py_ssize_t)scan.length, &writer,
                                        &last) < 0;
                n += !failed;
            }
            // A function's calls run Python code, which checks for signals; a template scan
            // checks between batches.
            if (!failed && scan_rc == 0 && function == nullptr && call_check_interrupts() < 0) {
                failed = true;
            }
        }
        if (batch != stack_batch) {
            PyMem_Free(batch);
        }
        if (failed) {
            goto done;
        }
    }
    if (n == 0) {
        result = Py_NewRef(string);
    } else if (writer.add_range(last, writer.subject_length()) == 0) {
        result = writer.finish();
    }
    *count_out = n;
done:
    subject_view_release(&view);
    return result;
}

// __copy__() and __deepcopy__(memo): a Pattern never changes, so a copy is the Pattern
// itself, as in re.
PyObject *RePattern_itself(PyObject *op, PyObject *)
{
    return Py_NewRef(op);
}

// scanner(string, pos=0, endpos=sys.maxsize), with search's reading of the arguments.
PyObject *RePattern_scanner(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames)
{
    const Signature sig = {"scanner", MATCH_NAMES, 3, 1, 0};
    PyObject *values[3] = {nullptr, nullptr, nullptr};
    Py_ssize_t pos = 0, endpos = -1;
    if (parse_arguments(sig, args, nargs, kwnames, values) < 0 || read_index(values[1], &pos) < 0 ||
        read_endpos(values[2], &endpos) < 0) {
        return nullptr;
    }
    return re_scanner_new(op, values[0], pos, endpos);
}

// Whether parsed is re's parsed form of a template for text (str) or bytes: a list of odd
// length, literals of that kind at even places, group numbers at odd ones.
int parsed_template_valid(PyObject *parsed, int text)
{
    if (!PyList_CheckExact(parsed) || PyList_GET_SIZE(parsed) % 2 == 0) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed); i++) {
        PyObject *item = PyList_GET_ITEM(parsed, i);
        if (i % 2 == 0 ? !(text ? PyUnicode_CheckExact(item) : PyBytes_CheckExact(item))
                       : !PyLong_CheckExact(item)) {
            return 0;
        }
    }
    return 1;
}

// Pattern._subtemplate(string, parsed, count): (new_string, number) of a substitution with re's
// parsed template over an exact str or bytes of the Pattern's kind; the package calls it.
PyObject *RePattern_subtemplate(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    Py_ssize_t count = 0;
    if (nargs != 3 || !(PyUnicode_CheckExact(args[0]) || PyBytes_CheckExact(args[0])) ||
        (count = PyLong_AsSsize_t(args[2])) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError,
                            "_subtemplate() takes a str or bytes, a parsed template and a count");
        }
        return nullptr;
    }
    PyObject *parsed = args[1];
    if (!parsed_template_valid(parsed, PyUnicode_CheckExact(args[0]))) {
        PyErr_SetString(PyExc_TypeError, "_subtemplate(): not a parsed template");
        return nullptr;
    }
    Py_ssize_t n = 0;
    PyObject *out = substitute_scan(op, nullptr, parsed, args[0], count, &n);
    return out != nullptr ? Py_BuildValue("(Nn)", out, n) : nullptr;
}

bool replaces_by_calling(PyObject *repl, PyObject *string, Py_ssize_t count)
{
    return count >= 0 && (PyUnicode_CheckExact(string) || PyBytes_CheckExact(string)) &&
           !PyUnicode_Check(repl) && !PyBytes_Check(repl) && PyCallable_Check(repl);
}

// Subjects up to this many characters (bytes) take the native scan, whose set-up costs less
// than PCRE2's substitution; PCRE2's copies the text around many matches faster.
#define SUBSTITUTE_SCAN_MAX_SHORT 256

// The native forms of a replacement seen before, as a new reference: (PCRE2's replacement
// text, re's parsed template). Null without an exception when the replacement is not known.
PyObject *known_replacement(RePatternObject *self, PyObject *repl)
{
#ifndef Py_GIL_DISABLED
    // A loop passes the same replacement object each time: the one-entry memo answers
    // without building the key. (The native forms of a replacement never change.)
    if (repl == self->last_repl) {
        return Py_NewRef(self->last_native);
    }
#endif
    PyObject *key = PyTuple_Pack(2, (PyObject *)Py_TYPE(repl), repl);
    if (key == nullptr) {
        return nullptr;
    }
    PyObject *forms = nullptr;
    const int found = PyDict_GetItemRef(self->native_repl, key, &forms);
    Py_DECREF(key);
    if (found <= 0) {
        return nullptr;
    }
    // The dict is the package's; what it holds is checked before the scan reads it blindly.
    if (!PyTuple_CheckExact(forms) || PyTuple_GET_SIZE(forms) != 2 ||
        Py_TYPE(PyTuple_GET_ITEM(forms, 0)) != Py_TYPE(repl) ||
        !parsed_template_valid(PyTuple_GET_ITEM(forms, 1), PyUnicode_Check(repl))) {
        Py_DECREF(forms);
        PyErr_SetString(PyExc_TypeError, "Pattern._native_repl holds an unknown entry");
        return nullptr;
    }
#ifndef Py_GIL_DISABLED
    Py_XSETREF(self->last_repl, Py_NewRef(repl));
    Py_XSETREF(self->last_native, Py_NewRef(forms));
#endif
    return forms;
}

// The new string of a substitution's (string, count) pair, which it takes.
PyObject *string_of_pair(PyObject *pair)
{
    PyObject *text = nullptr;
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
        text = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
    } else {
        PyErr_SetString(PyExc_RuntimeError, "substitution returned no (string, count) pair");
    }
    Py_DECREF(pair);
    return text;
}

// A substitution of count matches (0: every match) by a replacement seen before: the new
// string, or with want_pair the (string, count) pair; Py_NotImplemented when the replacement
// is not known or the native substitution declines.
PyObject *substitute_known(PyObject *op, PyObject *repl, PyObject *string, Py_ssize_t count,
                           int want_pair)
{
    PyObject *forms = known_replacement(as_pattern(op), repl);
    if (forms == nullptr) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_NotImplemented);
    }
    PyObject *parsed = PyTuple_GET_ITEM(forms, 1);
    const int text = PyUnicode_Check(string);
    const Py_ssize_t length = text ? PyUnicode_GET_LENGTH(string) : PyBytes_GET_SIZE(string);
    PyObject *result;
    // Over non-ASCII text the scan writes the result from the str itself, where PCRE2 would
    // write UTF-8 to decode again; a bounded count stops the scan early.
    if (count > 0 || length <= SUBSTITUTE_SCAN_MAX_SHORT || (text && !PyUnicode_IS_ASCII(string))) {
        Py_ssize_t n = 0;
        result = substitute_scan(op, nullptr, parsed, string, count, &n);
        if (result != nullptr && want_pair) {
            result = Py_BuildValue("(Nn)", result, n);
        }
    } else {
        result = Pattern_substitute(as_pattern(op)->native, string, PyTuple_GET_ITEM(forms, 0),
                                    0, 0);
        if (result != nullptr && result != Py_NotImplemented && !want_pair) {
            result = string_of_pair(result);
        }
    }
    Py_DECREF(forms);
    return result;
}

// A substitution through the package: the new string, or with want_pair the (string, count)
// pair; null with an exception set. A replacement seen before goes straight to the native
// substitution, a function over an exact str or bytes to substitute_scan; everything else
// (templates seen for the first time, buffers, negative counts, errors) to the package.
PyObject *pattern_substitute(PyObject *op, PyObject *repl, PyObject *string, Py_ssize_t count,
                             int want_pair)
{
    if (replaces_by_calling(repl, string, count)) {
        Py_ssize_t n = 0;
        PyObject *text = substitute_scan(op, repl, nullptr, string, count, &n);
        return text != nullptr && want_pair ? Py_BuildValue("(Nn)", text, n) : text;
    }
    if (count >= 0 && Py_TYPE(string) == Py_TYPE(repl) &&
        (PyUnicode_CheckExact(repl) || PyBytes_CheckExact(repl))) {
        PyObject *result = substitute_known(op, repl, string, count, want_pair);
        if (result != Py_NotImplemented) {
            return result;
        }
        Py_DECREF(result);
    }
    if (!hooks_bound()) {
        return nullptr;
    }
    PyObject *number = PyLong_FromSsize_t(count);
    if (number == nullptr) {
        return nullptr;
    }
    PyObject *pair =
        PyObject_CallFunctionObjArgs(hook_substitute, op, repl, string, number, nullptr);
    Py_DECREF(number);
    return pair == nullptr || want_pair ? pair : string_of_pair(pair);
}

PyObject *pattern_subn(PyObject *op, PyObject *repl, PyObject *string, Py_ssize_t count)
{
    return pattern_substitute(op, repl, string, count, 1);
}

// re's TypeError for a subject that is neither text nor a buffer; the package's substitution
// reads a buffer subject itself.
int check_subject_type(PyObject *string)
{
    if (PyUnicode_Check(string) || PyBytes_Check(string)) {
        return 0;
    }
    PyObject *checked = subject_as_re_reads_it(string);
    if (checked == nullptr) {
        return -1;
    }
    Py_DECREF(checked);
    return 0;
}

int parse_sub_arguments(const char *name, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames, PyObject **repl, PyObject **string, Py_ssize_t *count)
{
    const Signature sig = {name, SUB_NAMES, 3, 2, 0};
    PyObject *values[3];
    *count = 0;
    if (parse_arguments(sig, args, nargs, kwnames, values) < 0 ||
        read_index(values[2], count) < 0) {
        return -1;
    }
    *repl = values[0];
    *string = values[1];
    return check_subject_type(*string);
}

PyObject *RePattern_subn(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames)
{
    PyObject *repl, *string;
    Py_ssize_t count;
    if (parse_sub_arguments("subn", args, nargs, kwnames, &repl, &string, &count) < 0) {
        return nullptr;
    }
    return pattern_subn(op, repl, string, count);
}

// The new string of a substitution (the first item of subn's pair).
PyObject *pattern_sub(PyObject *op, PyObject *repl, PyObject *string, Py_ssize_t count)
{
    return pattern_substitute(op, repl, string, count, 0);
}

PyObject *RePattern_sub(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames)
{
    PyObject *repl, *string;
    Py_ssize_t count;
    if (parse_sub_arguments("sub", args, nargs, kwnames, &repl, &string, &count) < 0) {
        return nullptr;
    }
    return pattern_sub(op, repl, string, count);
}

// ---------------------------------------------------------------------------------------------
// Lifetime

PyObject *module_bind_package(PyObject *, PyObject *args);
PyObject *module_own_methods(PyObject *, PyObject *cls);
PyObject *module_purge(PyObject *, PyObject *);

PyObject *RePattern_new(PyTypeObject *type, PyObject *args, PyObject *)
{
    // (native, pattern, flags, ...): the package's subclass reads the rest in __init__.
    if (PyTuple_GET_SIZE(args) < 3 || !PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), &PatternType)) {
        PyErr_SetString(PyExc_TypeError, "expected (native pattern, pattern, flags, ...)");
        return nullptr;
    }
    PatternObject *native = (PatternObject *)PyTuple_GET_ITEM(args, 0);
    PyObject *groups = PyLong_FromUnsignedLong(native->capture_count);
    PyObject *template_cache = groups != nullptr ? PyDict_New() : nullptr;
    PyObject *native_repl = template_cache != nullptr ? PyDict_New() : nullptr;
    RePatternObject *self =
        native_repl != nullptr ? (RePatternObject *)type->tp_alloc(type, 0) : nullptr;
    if (self == nullptr) {
        Py_XDECREF(groups);
        Py_XDECREF(template_cache);
        Py_XDECREF(native_repl);
        return nullptr;
    }
    self->native = (PatternObject *)Py_NewRef((PyObject *)native);
    self->pattern = Py_NewRef(PyTuple_GET_ITEM(args, 1));
    self->flags = Py_NewRef(PyTuple_GET_ITEM(args, 2));
    self->groups = groups;
    self->template_cache = template_cache;
    self->native_repl = native_repl;
    // Exact str or bytes and an exact int hold no references; the caches hold only what the
    // package puts there (parsed templates of exact str and bytes replacements).
    self->hash_cache.store(-1, std::memory_order_relaxed);
    self->acyclic = (PyUnicode_CheckExact(self->pattern) || PyBytes_CheckExact(self->pattern)) &&
                    PyLong_CheckExact(self->flags) && Py_IS_TYPE(native, &PatternType) &&
                    (PyUnicode_CheckExact(native->pattern) || PyBytes_CheckExact(native->pattern));
    self->literal = plain_literal(self->pattern, self->flags);
    if (self->literal == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return (PyObject *)self;
}

// Patterns are equal when their sources (of the same type) and flags are; the hash is that
// of (pattern, flags), computed once.
Py_hash_t RePattern_hash(PyObject *op)
{
    RePatternObject *self = as_pattern(op);
    Py_hash_t hash = self->hash_cache.load(std::memory_order_relaxed);
    if (hash != -1) {
        return hash;
    }
    PyObject *key = PyTuple_Pack(2, self->pattern, self->flags);
    if (key == nullptr) {
        return -1;
    }
    hash = PyObject_Hash(key);
    Py_DECREF(key);
    if (hash != -1) {
        self->hash_cache.store(hash, std::memory_order_relaxed);
    }
    return hash;
}

PyObject *RePattern_richcompare(PyObject *op, PyObject *other, int compare)
{
    if ((compare != Py_EQ && compare != Py_NE) || !PyObject_TypeCheck(other, &RePatternType)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    RePatternObject *a = as_pattern(op), *b = as_pattern(other);
    int equal = a == b;
    if (!equal && Py_TYPE(a->pattern) == Py_TYPE(b->pattern)) {
        equal = PyObject_RichCompareBool(a->flags, b->flags, Py_EQ);
        if (equal > 0) {
            equal = PyObject_RichCompareBool(a->pattern, b->pattern, Py_EQ);
        }
        if (equal < 0) {
            return nullptr;
        }
    }
    return PyBool_FromLong(compare == Py_EQ ? equal : !equal);
}

int RePattern_traverse(PyObject *op, visitproc visit, void *arg)
{
    RePatternObject *self = as_pattern(op);
    Py_VISIT((PyObject *)self->native);
    Py_VISIT(self->pattern);
    Py_VISIT(self->flags);
    Py_VISIT(self->template_cache);
    Py_VISIT(self->native_repl);
    return 0;
}

// The caches are the only members user objects can reach (a callable never lands there, but a
// template's parse does); the rest stays, so that a cleared pattern still answers.
int RePattern_clear(PyObject *op)
{
    RePatternObject *self = as_pattern(op);
    if (self->template_cache != nullptr) {
        PyDict_Clear(self->template_cache);
    }
    if (self->native_repl != nullptr) {
        PyDict_Clear(self->native_repl);
    }
    return 0;
}

void RePattern_dealloc(PyObject *op)
{
    RePatternObject *self = as_pattern(op);
    PyObject_GC_UnTrack(op);
    Py_XDECREF((PyObject *)self->native);
    Py_XDECREF(self->pattern);
    Py_XDECREF(self->flags);
    Py_XDECREF(self->groups);
    Py_XDECREF(self->template_cache);
    Py_XDECREF(self->native_repl);
    Py_XDECREF(self->last_repl);
    Py_XDECREF(self->last_native);
    Py_XDECREF(self->literal);
    Py_TYPE(op)->tp_free(op);
}

// A METH_FASTCALL | METH_KEYWORDS entry, for the Pattern's methods and the module functions.
#define RE_METHOD(name, function, doc) \
    {name, (PyCFunction)(void (*)(void))function, METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef RePattern_methods[] = {
    RE_METHOD("search", (scan_method<Scan::single, EXEC_MODE_SEARCH>),
              "search($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n"
              "Scan through string looking for a match, and return a Match or None."),
    RE_METHOD("match", (scan_method<Scan::single, EXEC_MODE_MATCH>),
              "match($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n"
              "Match at the beginning of string (or at pos), returning a Match or None."),
    RE_METHOD("fullmatch", (scan_method<Scan::single, EXEC_MODE_FULLMATCH>),
              "fullmatch($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n"
              "Match the whole of string (or of string[pos:endpos]), returning a Match or None."),
    RE_METHOD("finditer", (scan_method<Scan::finditer, EXEC_MODE_SEARCH>),
              "finditer($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n"
              "Return an iterator over all non-overlapping matches, as Match objects."),
    RE_METHOD("findall", (scan_method<Scan::findall, EXEC_MODE_SEARCH>),
              "findall($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n"
              "Return a list of all non-overlapping matches in the string."),
    RE_METHOD("split", RePattern_split,
              "split($self, /, string, maxsplit=0)\n--\n\n"
              "Split string by the occurrences of the pattern."),
    RE_METHOD("sub", RePattern_sub,
              "sub($self, /, repl, string, count=0)\n--\n\n"
              "Return the string obtained by replacing the leftmost non-overlapping matches."),
    RE_METHOD("subn", RePattern_subn,
              "subn($self, /, repl, string, count=0)\n--\n\n"
              "Like sub, but return a tuple (new_string, number_of_subs_made)."),
    {"_subtemplate", (PyCFunction)(void (*)(void))RePattern_subtemplate, METH_FASTCALL,
     "(new_string, count) of a substitution with a parsed template (the package's)."},
    RE_METHOD("scanner", RePattern_scanner,
              "scanner($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n"
              "An object whose match() and search() return successive matches, as in re."),
    {"__copy__", RePattern_itself, METH_NOARGS, nullptr},
    {"__deepcopy__", RePattern_itself, METH_O, nullptr},
    {"_purge", module_purge, METH_NOARGS | METH_STATIC,
     "Forget the patterns the module functions found last (purge() calls it)."},
    {"_own_methods", module_own_methods, METH_O | METH_STATIC,
     "Give the package's Pattern class its own descriptors of the matching methods."},
    {"_bind_package", module_bind_package, METH_VARARGS | METH_STATIC,
     "Bind the package's compile, cache and fallbacks; returns its native module functions."},
    {nullptr, nullptr, 0, nullptr},
};


PyObject *RePattern_get_groupindex(PyObject *op, void *)
{
    return PyDictProxy_New(as_pattern(op)->native->groupindex);
}

PyGetSetDef RePattern_getset[] = {
    {"groupindex", RePattern_get_groupindex, nullptr,
     "A read-only mapping of group names to group numbers.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef RePattern_members[] = {
    {"pattern", Py_T_OBJECT_EX, offsetof(RePatternObject, pattern), Py_READONLY,
     "The pattern string from which the Pattern was compiled."},
    {"flags", Py_T_OBJECT_EX, offsetof(RePatternObject, flags), Py_READONLY,
     "The regex matching flags."},
    {"groups", Py_T_OBJECT_EX, offsetof(RePatternObject, groups), Py_READONLY,
     "The number of capturing groups in the pattern."},
    {"_native", Py_T_OBJECT_EX, offsetof(RePatternObject, native), Py_READONLY, nullptr},
    {"_template_cache", Py_T_OBJECT_EX, offsetof(RePatternObject, template_cache), Py_READONLY,
     nullptr},
    {"_native_repl", Py_T_OBJECT_EX, offsetof(RePatternObject, native_repl), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The module-level functions of the package

#ifndef Py_GIL_DISABLED
// The cache entries found last, by the identity of the pattern and flags objects: code passes
// the same literal on every call, and a hit then costs two comparisons instead of a key tuple,
// its hash and its comparison. Entries hold their objects, so an identity cannot be reused
// while it is here; only what the package's cache holds comes here, and purge() empties both.
constexpr size_t RECENT_SLOTS = 64;
struct RecentEntry {
    PyObject *pattern;   // owned, exact str or bytes
    PyObject *flags;     // owned
    PyObject *compiled;  // owned
};
RecentEntry recent[RECENT_SLOTS];

inline RecentEntry &recent_slot(PyObject *pattern, PyObject *flags)
{
    return recent[(((uintptr_t)pattern >> 4) ^ ((uintptr_t)flags >> 4)) % RECENT_SLOTS];
}

void recent_store(PyObject *pattern, PyObject *flags, PyObject *compiled)
{
    RecentEntry &entry = recent_slot(pattern, flags);
    RecentEntry old = entry;
    entry = {Py_NewRef(pattern), Py_NewRef(flags), Py_NewRef(compiled)};
    // Released last: a finaliser may run and call back into this cache.
    Py_XDECREF(old.pattern);
    Py_XDECREF(old.flags);
    Py_XDECREF(old.compiled);
}
#endif

void recent_clear()
{
#ifndef Py_GIL_DISABLED
    for (RecentEntry &entry : recent) {
        RecentEntry old = entry;
        entry = {nullptr, nullptr, nullptr};
        Py_XDECREF(old.pattern);
        Py_XDECREF(old.flags);
        Py_XDECREF(old.compiled);
    }
#endif
}

// The package's Pattern for (pattern, flags): the cache's entry, else compile()'s answer (which
// raises re's errors and fills the cache). New reference, or null with an exception set.
PyObject *cached_pattern(PyObject *pattern, PyObject *flags)
{
#ifndef Py_GIL_DISABLED
    {
        const RecentEntry &entry = recent_slot(pattern, flags);
        if (entry.pattern == pattern && entry.flags == flags) {
            return Py_NewRef(entry.compiled);
        }
    }
#endif
    PyObject *key = PyTuple_Pack(3, (PyObject *)Py_TYPE(pattern), pattern, flags);
    if (key == nullptr) {
        return nullptr;
    }
    PyObject *found = nullptr;
    int status = PyDict_GetItemRef(hook_cache, key, &found);
    Py_DECREF(key);
    if (status > 0) {
#ifndef Py_GIL_DISABLED
        if ((PyUnicode_CheckExact(pattern) || PyBytes_CheckExact(pattern)) &&
            PyLong_Check(flags)) {
            recent_store(pattern, flags, found);
        }
#endif
        return found;
    }
    if (status < 0) {
        // An unhashable pattern or flags: compile() reports it as re does.
        PyErr_Clear();
    }
    return PyObject_CallFunctionObjArgs(hook_compile, pattern, flags, nullptr);
}

const char *const FUNCTION_NAMES[] = {"pattern", "string", "flags"};

// cached_pattern for a module function, checked to be the package's Pattern.
PyObject *function_pattern(PyObject *pattern, PyObject *flags)
{
    if (!hooks_bound()) {
        return nullptr;
    }
    PyObject *zero = nullptr;
    if (flags == nullptr) {
        zero = PyLong_FromLong(0);  // the small-int singleton: never fails
        flags = zero;
    }
    PyObject *compiled = cached_pattern(pattern, flags);
    Py_XDECREF(zero);
    if (compiled != nullptr && !PyObject_TypeCheck(compiled, &RePatternType)) {
        Py_DECREF(compiled);
        PyErr_SetString(PyExc_TypeError, "compile() returned no quazel.Pattern");
        return nullptr;
    }
    return compiled;
}

PyObject *module_scan(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      const char *name, Scan kind, execute_mode mode)
{
    PyObject *values[3];
    if (kwnames == nullptr && (nargs == 2 || nargs == 3)) {
        values[0] = args[0];
        values[1] = args[1];
        values[2] = nargs == 3 ? args[2] : nullptr;
    } else {
        const Signature sig = {name, FUNCTION_NAMES, 3, 2, 1};
        if (parse_arguments(sig, args, nargs, kwnames, values) < 0) {
            return nullptr;
        }
    }
    PyObject *compiled = function_pattern(values[0], values[2]);
    if (compiled == nullptr) {
        return nullptr;
    }
    PyObject *subject = values[1];
    PyObject *result = scan_call(compiled, &subject, 1, nullptr, name, kind, mode);
    Py_DECREF(compiled);
    return result;
}

// quazel.search, match, fullmatch, finditer and findall.
template <Scan kind, execute_mode mode>
PyObject *scan_function(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return module_scan(args, nargs, kwnames, scan_name(kind, mode), kind, mode);
}

// sub, subn and split: 3.13 deprecates passing count (maxsplit) and flags by position; they
// still work, with re's DeprecationWarning, attributed to the caller.
const char *const SUB_FUNCTION_NAMES[] = {"pattern", "repl", "string", "count", "flags"};
const char *const SPLIT_FUNCTION_NAMES[] = {"pattern", "string", "maxsplit", "flags"};

int parse_deprecated_positional(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames, PyObject **values)
{
    if (parse_arguments(sig, args, nargs, kwnames, values) < 0) {
        return -1;
    }
    if (nargs > sig.required) {
        PyObject *message = PyUnicode_FromFormat("'%s' is passed as positional argument",
                                                 sig.names[sig.required]);
        if (message == nullptr) {
            return -1;
        }
        int status = PyErr_WarnEx(PyExc_DeprecationWarning, PyUnicode_AsUTF8(message), 1);
        Py_DECREF(message);
        return status;
    }
    return 0;
}

PyObject *function_substitute(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                              const char *name, int pair)
{
    const Signature sig = {name, SUB_FUNCTION_NAMES, 5, 3, 1};
    PyObject *values[5];
    if (parse_deprecated_positional(sig, args, nargs, kwnames, values) < 0) {
        return nullptr;
    }
    PyObject *compiled = function_pattern(values[0], values[4]);
    if (compiled == nullptr) {
        return nullptr;
    }
    Py_ssize_t count = 0;
    PyObject *result = nullptr;
    if (read_index(values[3], &count) == 0 && check_subject_type(values[2]) == 0) {
        result = pair ? pattern_subn(compiled, values[1], values[2], count)
                      : pattern_sub(compiled, values[1], values[2], count);
    }
    Py_DECREF(compiled);
    return result;
}

PyObject *package_sub(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return function_substitute(args, nargs, kwnames, "sub", 0);
}

PyObject *package_subn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return function_substitute(args, nargs, kwnames, "subn", 1);
}

PyObject *package_split(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    const Signature sig = {"split", SPLIT_FUNCTION_NAMES, 4, 2, 1};
    PyObject *values[4];
    if (parse_deprecated_positional(sig, args, nargs, kwnames, values) < 0) {
        return nullptr;
    }
    PyObject *compiled = function_pattern(values[0], values[3]);
    if (compiled == nullptr) {
        return nullptr;
    }
    Py_ssize_t maxsplit = 0;
    PyObject *result = nullptr;
    if (read_index(values[2], &maxsplit) == 0) {
        result = pattern_split(compiled, values[1], maxsplit);
    }
    Py_DECREF(compiled);
    return result;
}

// quazel.compile: a pattern the cache holds is returned without a Python frame; everything
// else (a miss, the limits, bad arguments and their errors) is the package's compile().
PyObject *package_compile(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    if (!hooks_bound()) {
        return nullptr;
    }
    if (kwnames != nullptr || nargs < 1 || nargs > 2) {
        return PyObject_Vectorcall(hook_compile, args, (size_t)nargs, kwnames);
    }
    PyObject *flags = nargs == 2 ? args[1] : nullptr;
    PyObject *zero = nullptr;
    if (flags == nullptr) {
        zero = PyLong_FromLong(0);  // the small-int singleton: never fails
        flags = zero;
    }
    PyObject *compiled = cached_pattern(args[0], flags);
    Py_XDECREF(zero);
    return compiled;
}

PyMethodDef package_functions[] = {
    RE_METHOD("match", (scan_function<Scan::single, EXEC_MODE_MATCH>),
              "match(pattern, string, flags=0)\n--\n\n"
              "Try to apply the pattern at the start of the string, returning a Match "
              "or None."),
    RE_METHOD("fullmatch", (scan_function<Scan::single, EXEC_MODE_FULLMATCH>),
              "fullmatch(pattern, string, flags=0)\n--\n\n"
              "Try to apply the pattern to all of the string, returning a Match or None."),
    RE_METHOD("search", (scan_function<Scan::single, EXEC_MODE_SEARCH>),
              "search(pattern, string, flags=0)\n--\n\n"
              "Scan through string looking for a match to the pattern, returning a "
              "Match or None."),
    RE_METHOD("findall", (scan_function<Scan::findall, EXEC_MODE_SEARCH>),
              "findall(pattern, string, flags=0)\n--\n\n"
              "Return a list of all non-overlapping matches in the string."),
    RE_METHOD("finditer", (scan_function<Scan::finditer, EXEC_MODE_SEARCH>),
              "finditer(pattern, string, flags=0)\n--\n\n"
              "Return an iterator over all non-overlapping matches in the string."),
    RE_METHOD("compile", package_compile,
              "compile(pattern, flags=0, *, match_limit=None, heap_limit=None)\n--\n\n"
              "Compile a regular expression pattern, returning a Pattern object.\n\n"
              "match_limit and heap_limit (KiB) bound the work of every match with this "
              "pattern; they\noverride the module-wide set_match_limits() for it. Such "
              "patterns are not cached."),
    RE_METHOD("sub", package_sub,
              "sub(pattern, repl, string, count=0, flags=0)\n--\n\n"
              "Return the string obtained by replacing the leftmost non-overlapping "
              "occurrences of the pattern in string by the replacement repl (a template "
              "or a callable)."),
    RE_METHOD("subn", package_subn,
              "subn(pattern, repl, string, count=0, flags=0)\n--\n\n"
              "Like sub, but return a tuple (new_string, number_of_subs_made)."),
    RE_METHOD("split", package_split,
              "split(pattern, string, maxsplit=0, flags=0)\n--\n\n"
              "Split the string by the occurrences of the pattern."),
    {nullptr, nullptr, 0, nullptr},
};

#undef RE_METHOD

PyObject *module_purge(PyObject *, PyObject *)
{
    recent_clear();
    Py_RETURN_NONE;
}

// _own_methods(cls): gives the package's Pattern class its own descriptors of the matching
// methods. The interpreter's fast call of a C method checks that the instance's type is the
// descriptor's own type exactly; with the base's descriptors every call on the subclass took
// the generic call path instead.
PyObject *module_own_methods(PyObject *, PyObject *cls)
{
    if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject *)cls, &RePatternType) ||
        !PyType_HasFeature((PyTypeObject *)cls, Py_TPFLAGS_HEAPTYPE)) {
        PyErr_SetString(PyExc_TypeError, "expected a subclass of _PatternBase");
        return nullptr;
    }
    PyObject *dict = PyType_GetDict((PyTypeObject *)cls);
    if (dict == nullptr) {
        return nullptr;
    }
    int status = 0;
    for (PyMethodDef *def = RePattern_methods; def->ml_name != nullptr && status == 0; def++) {
        if ((def->ml_flags & METH_STATIC) != 0) {
            continue;
        }
        PyObject *descriptor = PyDescr_NewMethod((PyTypeObject *)cls, def);
        status = descriptor != nullptr ? PyDict_SetItemString(dict, def->ml_name, descriptor) : -1;
        Py_XDECREF(descriptor);
    }
    Py_DECREF(dict);
    PyType_Modified((PyTypeObject *)cls);
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// _bind_package(compile, cache, substitute, split_general) -> {name: function}
PyObject *module_bind_package(PyObject *, PyObject *args)
{
    PyObject *compile = nullptr, *cache = nullptr, *substitute = nullptr, *split = nullptr;
    if (!PyArg_ParseTuple(args, "OO!OO:_bind_package", &compile, &PyDict_Type, &cache,
                          &substitute, &split)) {
        return nullptr;
    }
    Py_XSETREF(hook_compile, Py_NewRef(compile));
    Py_XSETREF(hook_cache, Py_NewRef(cache));
    Py_XSETREF(hook_substitute, Py_NewRef(substitute));
    Py_XSETREF(hook_split, Py_NewRef(split));
    if (module_name == nullptr && (module_name = PyUnicode_FromString("quazel")) == nullptr) {
        return nullptr;
    }
    PyObject *functions = PyDict_New();
    if (functions == nullptr) {
        return nullptr;
    }
    for (PyMethodDef *def = package_functions; def->ml_name != nullptr; def++) {
        PyObject *function = PyCFunction_NewEx(def, nullptr, module_name);
        if (function == nullptr || PyDict_SetItemString(functions, def->ml_name, function) < 0) {
            Py_XDECREF(function);
            Py_DECREF(functions);
            return nullptr;
        }
        Py_DECREF(function);
    }
    return functions;
}

}  // namespace

// Subclassed by the package's Pattern (Python code cannot create it otherwise: the package's
// type refuses direct calls).
PyTypeObject RePatternType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quazel_ext_c._PatternBase",
    .tp_basicsize = sizeof(RePatternObject),
    .tp_itemsize = 0,
    .tp_dealloc = RePattern_dealloc,
    .tp_hash = RePattern_hash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Base of the package's Pattern: re's matching methods, natively.",
    .tp_traverse = RePattern_traverse,
    .tp_clear = RePattern_clear,
    .tp_richcompare = RePattern_richcompare,
    .tp_methods = RePattern_methods,
    .tp_members = RePattern_members,
    .tp_getset = RePattern_getset,
    .tp_new = RePattern_new,
    .tp_free = PyObject_GC_Del,
};

int re_pattern_register(PyObject *module)
{
    if (PyType_Ready(&RePatternType) < 0 || re_scanner_type_ready() < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "_PatternBase", (PyObject *)&RePatternType);
}
