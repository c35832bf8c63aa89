// Subject preparation (str, bytes and byte buffers as one UTF-8 view with an owner), the two
// checks that a subject suits a pattern, and the conversions between character indices and
// byte offsets. The counting itself lives in the vector kernels of ascii_scan.cpp.
#include "quazel.h"

#include <cstring>

extern const char *const SUBJECT_TYPE_ERROR_SINGLE =
    "expected str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)";
extern const char *const SUBJECT_TYPE_ERROR_BULK =
    "subject must be str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)";

static const char BUFFER_SHAPE_ERROR[] =
    "subject buffer must be a contiguous sequence of single-byte items";
static const char INVALID_UTF8_ERROR[] =
    "bytes subject must be valid UTF-8 when pattern uses the UTF flag";

// The export of a byte buffer: exactly what a memoryview would ask (PyBUF_FULL_RO), without
// allocating the memoryview itself, refused unless it is contiguous single bytes.
static int buffer_view_acquire(PyObject *obj, Py_buffer *buffer)
{
    if (PyObject_GetBuffer(obj, buffer, PyBUF_FULL_RO) < 0) {
        return -1;
    }
    if (buffer->itemsize != 1 || !PyBuffer_IsContiguous(buffer, 'C')) {
        PyBuffer_Release(buffer);
        PyErr_SetString(PyExc_TypeError, BUFFER_SHAPE_ERROR);
        return -1;
    }
    return 0;
}

static const char SURROGATE_COLLISION_ERROR[] =
    "cannot match a str holding both lone surrogates and characters U+10F800 to U+10FFFF "
    "(the code points that stand for surrogates in matching)";

// The UTF-8 of a str that holds lone surrogates, with each surrogate U+D800 + k written as
// QUAZEL_SURROGATE_BASE + k: one code point for one, so indices and offsets convert as for
// any str, and the pattern's twin spells surrogates the same way. A str that already holds
// one of those code points would make two characters one; it is refused.
static PyObject *surrogate_mapped_utf8(PyObject *subject)
{
    const int kind = PyUnicode_KIND(subject);
    const void *data = PyUnicode_DATA(subject);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(subject);
    Py_ssize_t size = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= QUAZEL_SURROGATE_BASE) {
            PyErr_SetString(QuazelError != nullptr ? QuazelError : PyExc_ValueError,
                            SURROGATE_COLLISION_ERROR);
            return nullptr;
        }
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) ? 3 : 4;
    }
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr) {
        return nullptr;
    }
    unsigned char *out = (unsigned char *)PyBytes_AS_STRING(bytes);
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            c = c - 0xD800 + QUAZEL_SURROGATE_BASE;
        }
        if (c < 0x80) {
            *out++ = (unsigned char)c;
        } else if (c < 0x800) {
            *out++ = (unsigned char)(0xC0 | (c >> 6));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = (unsigned char)(0xE0 | (c >> 12));
            *out++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
        } else {
            *out++ = (unsigned char)(0xF0 | (c >> 18));
            *out++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            *out++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// 1 when subject is the str with lone surrogates this thread mapped last (for a pattern that
// matches such strs); Latin-1 storage cannot hold a surrogate.
static int surrogate_memo_holds(const PatternObject *pattern, PyObject *subject)
{
    if (pattern->surrogate_mode == 0 || PyUnicode_KIND(subject) == PyUnicode_1BYTE_KIND) {
        return 0;
    }
    PositionMemo *memo = position_memo_current();
    return memo != nullptr && memo->surrogate_subject == subject;
}

// The bytes with stand-ins of a str with lone surrogates (new reference, or null with an
// exception set), kept as the thread's last such pair.
static PyObject *surrogate_stand_in_utf8(PyObject *subject)
{
    PositionMemo *memo = position_memo_current();
    if (memo != nullptr && memo->surrogate_subject == subject) {
        return Py_NewRef(memo->surrogate_utf8);
    }
    PyObject *bytes = surrogate_mapped_utf8(subject);
    if (bytes != nullptr && memo != nullptr) {
        // A str and a bytes object: releasing the previous pair runs no Python code.
        Py_XSETREF(memo->surrogate_subject, Py_NewRef(subject));
        Py_XSETREF(memo->surrogate_utf8, Py_NewRef(bytes));
    }
    return bytes;
}

int text_holds_stand_ins(PyObject *text)
{
    if (!PyUnicode_Check(text) || PyUnicode_KIND(text) != PyUnicode_4BYTE_KIND) {
        return 0;
    }
    const Py_UCS4 *data = PyUnicode_4BYTE_DATA(text);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); i++) {
        if (data[i] >= QUAZEL_SURROGATE_BASE) {
            return 1;
        }
    }
    return 0;
}

PyObject *surrogates_restore(PyObject *value)
{
    if (value == nullptr || !text_holds_stand_ins(value)) {
        return value;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    const Py_UCS4 *data = PyUnicode_4BYTE_DATA(value);
    // The result may need a narrower kind (a surrogate fits in two bytes): built anew.
    Py_UCS4 *copy = PyMem_New(Py_UCS4, length > 0 ? length : 1);
    if (copy == nullptr) {
        Py_DECREF(value);
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < length; i++) {
        const Py_UCS4 c = data[i];
        copy[i] = c >= QUAZEL_SURROGATE_BASE ? c - QUAZEL_SURROGATE_BASE + 0xD800 : c;
    }
    PyObject *restored = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, copy, length);
    PyMem_Free(copy);
    Py_DECREF(value);
    return restored;
}

int subject_view_prepare(PatternObject **pattern_io, PyObject *subject,
                         const char *type_error_message, SubjectView *view)
{
    PatternObject *pattern = *pattern_io;
    view->subject = subject;
    view->surrogates_mapped = 0;
    view->utf8_owner = nullptr;
    view->utf8_data = nullptr;
    view->subject_length_bytes = 0;
    view->logical_length = 0;
    view->subject_is_bytes = 0;
    view->ascii_text = 0;
    view->holds_buffer = 0;
    view->keep_gil = 0;

    PyObject *owner;
    const char *data;
    Py_ssize_t length_bytes;
    Py_ssize_t logical_length;
    int is_bytes;
    int ascii_text = 0;

    if (PyBytes_Check(subject)) {
        data = PyBytes_AS_STRING(subject);
        length_bytes = logical_length = PyBytes_GET_SIZE(subject);
        is_bytes = 1;
        // The caller's reference keeps the subject alive until the view takes its own. The
        // package's patterns (those with a surrogate mode) raise re's TypeError for a subject
        // of the wrong kind before reading it; the module's check its UTF-8 first.
        if ((pattern->surrogate_mode != 0 && ensure_subject_type_compatible(pattern, 1) < 0) ||
            ensure_valid_utf8_for_bytes_subject(pattern, 1, data, length_bytes) < 0) {
            return -1;
        }
        owner = Py_NewRef(subject);
    } else if (PyUnicode_Check(subject)) {
        logical_length = PyUnicode_GET_LENGTH(subject);
        is_bytes = 0;
        if (PyUnicode_IS_ASCII(subject)) {
            // One byte per character and all below 0x80: the storage already is UTF-8.
            data = (const char *)PyUnicode_DATA(subject);
            length_bytes = logical_length;
            ascii_text = 1;
        } else if (surrogate_memo_holds(pattern, subject)) {
            // Met again (a loop of calls over one str): skip the encoding, which would fail
            // again after encoding up to the first surrogate and making an exception.
            data = nullptr;
        } else {
            // Cached on the string for its lifetime; fails for lone surrogates.
            data = PyUnicode_AsUTF8AndSize(subject, &length_bytes);
            if (data == nullptr) {
                if (pattern->surrogate_mode == 0 ||
                    !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                    return -1;
                }
                PyErr_Clear();
            }
        }
        if (data != nullptr || pattern->pattern_is_bytes) {
            // (A bytes pattern: the type check below has the message.)
            owner = Py_NewRef(subject);
        } else {
            // The package's patterns match such a str through its stand-ins.
            if ((owner = surrogate_stand_in_utf8(subject)) == nullptr) {
                return -1;
            }
            data = PyBytes_AS_STRING(owner);
            length_bytes = PyBytes_GET_SIZE(owner);
            view->surrogates_mapped = 1;
            if (pattern->surrogate_twin != nullptr) {
                *pattern_io = pattern->surrogate_twin;
            }
        }
    } else if (PyObject_CheckBuffer(subject)) {
        // The export is held for the call, so the buffer cannot be resized or closed under
        // it; what outlives the call (a Match, an iterator) takes a private copy. A writable
        // buffer's bytes can still change: harmless to a pattern without PCRE2_UTF, but
        // PCRE2 must not read them unchecked under one, so such calls keep the interpreter
        // lock (no Python code runs meanwhile); without that lock they get a private copy.
        if (buffer_view_acquire(subject, &view->buffer) < 0) {
            return -1;
        }
        data = (const char *)view->buffer.buf;
        length_bytes = view->buffer.len;
        int volatile_utf = !view->buffer.readonly && (pattern->compile_options & PCRE2_UTF);
#ifdef Py_GIL_DISABLED
        if (volatile_utf) {
            owner = PyBytes_FromStringAndSize(data, length_bytes);
            PyBuffer_Release(&view->buffer);
            if (owner == nullptr) {
                return -1;
            }
            data = PyBytes_AS_STRING(owner);
            volatile_utf = 0;
        } else {
            owner = Py_NewRef(subject);
            view->holds_buffer = 1;
        }
#else
        owner = Py_NewRef(subject);
        view->holds_buffer = 1;
#endif
        view->keep_gil = volatile_utf;
        logical_length = length_bytes;
        is_bytes = 1;
        if ((pattern->surrogate_mode != 0 && ensure_subject_type_compatible(pattern, 1) < 0) ||
            ensure_valid_utf8_for_bytes_subject(pattern, 1, data, length_bytes) < 0) {
            Py_DECREF(owner);
            if (view->holds_buffer) {
                PyBuffer_Release(&view->buffer);
                view->holds_buffer = 0;
            }
            return -1;
        }
    } else {
        PyErr_SetString(PyExc_TypeError, type_error_message);
        return -1;
    }

    if (ensure_subject_type_compatible(pattern, is_bytes) < 0) {
        Py_DECREF(owner);
        if (view->holds_buffer) {
            PyBuffer_Release(&view->buffer);
            view->holds_buffer = 0;
        }
        return -1;
    }
    view->utf8_owner = owner;
    view->utf8_data = data;
    view->subject_length_bytes = length_bytes;
    view->logical_length = logical_length;
    view->subject_is_bytes = is_bytes;
    view->ascii_text = ascii_text;
    return 0;
}

void subject_view_release(SubjectView *view)
{
    if (view->holds_buffer) {
        PyBuffer_Release(&view->buffer);
        view->holds_buffer = 0;
    }
    Py_CLEAR(view->utf8_owner);
    view->utf8_data = nullptr;
}

int subject_view_make_private(SubjectView *view)
{
    if (!view->holds_buffer) {
        return 0;
    }
    PyObject *copy = PyBytes_FromStringAndSize(view->utf8_data, view->subject_length_bytes);
    if (copy == nullptr) {
        subject_view_release(view);
        return -1;
    }
    PyBuffer_Release(&view->buffer);
    view->holds_buffer = 0;
    view->keep_gil = 0;
    Py_SETREF(view->utf8_owner, copy);
    view->utf8_data = PyBytes_AS_STRING(copy);
    return 0;
}

int ensure_valid_utf8_for_bytes_subject(PatternObject *pattern, int subject_is_bytes,
                                        const char *data, Py_ssize_t length)
{
    if (!subject_is_bytes || (pattern->compile_options & PCRE2_UTF) == 0) {
        return 0;
    }
    // Same verdict as a strict decode, without building the decoded copy.
    if (utf8_is_valid(data, length)) {
        return 0;
    }
    PyErr_SetString(QuazelError != nullptr ? QuazelError : PyExc_ValueError, INVALID_UTF8_ERROR);
    return -1;
}

int ensure_subject_type_compatible(PatternObject *pattern, int subject_is_bytes)
{
    if (pattern->pattern_is_bytes == subject_is_bytes) {
        return 0;
    }
    PyErr_SetString(PyExc_TypeError, pattern->pattern_is_bytes
                                         ? "cannot use a bytes pattern on a string-like object"
                                         : "cannot use a string pattern on a bytes-like object");
    return -1;
}

int utf8_index_to_offset(PyObject *unicode_obj, Py_ssize_t index, Py_ssize_t *offset_out)
{
    if (!PyUnicode_Check(unicode_obj)) {
        *offset_out = index;
        return 0;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(unicode_obj);
    if (index < 0) {
        index += length;
        if (index < 0) {
            index = 0;
        }
    }
    if (index > length) {
        index = length;
    }
    if (PyUnicode_KIND(unicode_obj) == PyUnicode_1BYTE_KIND) {
        if (PyUnicode_IS_ASCII(unicode_obj)) {
            *offset_out = index;
            return 0;
        }
        // Latin-1: each character at or above 0x80 takes two UTF-8 bytes.
        const char *latin1 = (const char *)PyUnicode_1BYTE_DATA(unicode_obj);
        *offset_out = index + non_ascii_count(latin1, index);
        return 0;
    }
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(unicode_obj, &size);
    if (utf8 == nullptr) {
        return -1;
    }
    if (index == 0) {
        *offset_out = 0;
    } else if (index == length) {
        *offset_out = size;
    } else {
        *offset_out = utf8_char_offset(utf8, size, index);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Stepping over UTF-8


size_t scan_step_offset(const char *data, size_t length, size_t byte_offset, int step_utf,
                        int step_crlf)
{
    if (byte_offset >= length) {
        return length;
    }
    size_t next = byte_offset + 1;
    // A scan never starts between the CR and the LF of a newline.
    if (step_crlf && data[byte_offset] == '\r' && next < length && data[next] == '\n') {
        return next + 1;
    }
    if (step_utf) {
        while (next < length && ((unsigned char)data[next] & 0xC0) == 0x80) {
            next++;
        }
    }
    return next;
}

// ---------------------------------------------------------------------------------------------
// Byte offset to index, counted on from the previous conversion

void index_cursor_init(IndexCursor *cursor, const SubjectView *view, Py_ssize_t byte,
                       Py_ssize_t index)
{
    cursor->data = view->utf8_data;
    cursor->length = view->subject_length_bytes;
    cursor->identity = view->subject_is_bytes || view->ascii_text;
    cursor->byte = byte;
    cursor->index = index;
}

Py_ssize_t index_cursor_seek_general(IndexCursor *cursor, Py_ssize_t byte_offset,
                                     Py_ssize_t *lead_byte)
{
    if (byte_offset < 0) {
        byte_offset = 0;
    } else if (byte_offset > cursor->length) {
        byte_offset = cursor->length;
    }
    if (!cursor->identity) {
        // An offset inside a character (a match of a pattern without PCRE2_UTF can end there)
        // belongs to that character: back up to its lead byte, at most three bytes.
        const unsigned char *data = (const unsigned char *)cursor->data;
        Py_ssize_t lead = byte_offset;
        while (lead > 0 && lead < cursor->length && lead > byte_offset - 3 &&
               (data[lead] & 0xC0) == 0x80) {
            lead--;
        }
        if (lead < cursor->length && (data[lead] & 0xC0) == 0x80) {
            lead = byte_offset;  // a stray continuation byte counts as a character of its own
        }
        if (lead < cursor->byte) {
            cursor->byte = 0;
            cursor->index = 0;
        }
        cursor->index += utf8_offset_to_index(cursor->data + cursor->byte, lead - cursor->byte);
        byte_offset = lead;
    } else {
        cursor->index = byte_offset;
    }
    cursor->byte = byte_offset;
    if (lead_byte != nullptr) {
        *lead_byte = byte_offset;
    }
    return cursor->index;
}

// ---------------------------------------------------------------------------------------------
// Index to byte offset, resumed from a known pair

void position_memo_clear(PositionMemo *memo)
{
    Py_CLEAR(memo->surrogate_subject);
    Py_CLEAR(memo->surrogate_utf8);
    Py_CLEAR(memo->subject);
    memo->index = 0;
    memo->byte = 0;
}

// Backward steps up to this many characters walk the bytes; a longer way back counts forward
// from the start with the vector kernels instead.
static const Py_ssize_t BACKWARD_WALK_LIMIT = 4096;

// Byte offset of `index` in a non-ASCII str, counted from the known pair (from_index,
// from_byte). Latin-1 storage counts its bytes at or above 0x80 (each two UTF-8 bytes); other
// strs count characters in their UTF-8 form.
static Py_ssize_t str_byte_from_pair(PyObject *subject, const char *utf8, Py_ssize_t size,
                                     Py_ssize_t from_index, Py_ssize_t from_byte,
                                     Py_ssize_t index)
{
    if (index >= from_index) {
        const Py_ssize_t count = index - from_index;
        if (PyUnicode_KIND(subject) == PyUnicode_1BYTE_KIND) {
            const char *latin1 = (const char *)PyUnicode_1BYTE_DATA(subject);
            return from_byte + count + non_ascii_count(latin1 + from_index, count);
        }
        return from_byte + utf8_char_offset(utf8 + from_byte, size - from_byte, count);
    }
    const Py_ssize_t count = from_index - index;
    if (PyUnicode_KIND(subject) == PyUnicode_1BYTE_KIND) {
        const char *latin1 = (const char *)PyUnicode_1BYTE_DATA(subject);
        return from_byte - count - non_ascii_count(latin1 + index, count);
    }
    if (count > BACKWARD_WALK_LIMIT && count > index / 8) {
        return utf8_char_offset(utf8, size, index);
    }
    // A str's UTF-8 is valid: each character has exactly one byte that is not 0x80..0xBF.
    const unsigned char *data = (const unsigned char *)utf8;
    Py_ssize_t byte = from_byte;
    for (Py_ssize_t left = count; left > 0;) {
        byte--;
        if ((data[byte] & 0xC0) != 0x80) {
            left--;
        }
    }
    return byte;
}

int subject_byte_range(const SubjectView *view, Py_ssize_t start_index, Py_ssize_t end_index,
                       Py_ssize_t *byte_start, Py_ssize_t *byte_end)
{
    const Py_ssize_t length = view->logical_length;
    const Py_ssize_t size = view->subject_length_bytes;
    if (view->subject_is_bytes || view->ascii_text) {
        *byte_start = start_index;
        *byte_end = end_index;
        return 0;
    }
    PyObject *subject = view->subject;
    const char *utf8 = view->utf8_data;
    Py_ssize_t start;
    if (start_index <= 0) {
        start = 0;
    } else if (start_index >= length) {
        start = size;
    } else {
        // The nearest known pair: the start, the end, or the thread's pair for this str.
        Py_ssize_t from_index = 0, from_byte = 0;
        if (length - start_index < start_index) {
            from_index = length;
            from_byte = size;
        }
        PositionMemo *memo = position_memo_current();
        if (memo != nullptr && memo->subject == subject) {
            Py_ssize_t memo_distance = memo->index > start_index ? memo->index - start_index
                                                                 : start_index - memo->index;
            Py_ssize_t known_distance = from_index > start_index ? from_index - start_index
                                                                 : start_index - from_index;
            if (memo_distance < known_distance) {
                from_index = memo->index;
                from_byte = memo->byte;
            }
        }
        start = str_byte_from_pair(subject, utf8, size, from_index, from_byte, start_index);
        if (memo != nullptr) {
            if (memo->subject != subject) {
                PyObject *previous = memo->subject;
                memo->subject = Py_NewRef(subject);
                Py_XDECREF(previous);
            }
            memo->index = start_index;
            memo->byte = start;
        }
    }
    *byte_start = start;
    if (end_index >= length) {
        *byte_end = size;
    } else if (end_index <= start_index) {
        *byte_end = start;
    } else {
        *byte_end = str_byte_from_pair(subject, utf8, size, start_index, start, end_index);
    }
    return 0;
}
