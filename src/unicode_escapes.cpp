// translate_unicode_escapes(): rewrites the \uXXXX and \UXXXXXXXX escapes of Python's re syntax,
// which PCRE2 does not know, into PCRE2's \x{...}. Escaped backslashes are respected and the
// text of (?#...) comment groups is left alone; every other byte stays as it was.
#include "quazel.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static inline int is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static inline uint32_t hex_value(unsigned char c)
{
    if (c <= '9') {
        return (uint32_t)(c - '0');
    }
    return (uint32_t)((c | 0x20) - 'a' + 10);
}

// Index of the first '(' or '\\' at or after start, or length. Everything else is copied
// unchanged, so the scan skips it in blocks.
static Py_ssize_t find_next_special(const char *data, Py_ssize_t start, Py_ssize_t length)
{
    Py_ssize_t i = start;
#if defined(__SSE2__)
    const __m128i paren = _mm_set1_epi8('(');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(data + i));
        unsigned bits = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, paren), _mm_cmpeq_epi8(v, backslash)));
        if (bits != 0) {
            return i + __builtin_ctz(bits);
        }
    }
#endif
    for (; i < length; i++) {
        if (data[i] == '(' || data[i] == '\\') {
            return i;
        }
    }
    return length;
}

// Length of the run of backslashes at data (at least 1, data[0] being one). Runs are usually
// one or two long: the first eight bytes are checked one by one, longer runs in 64-byte blocks.
static Py_ssize_t slash_run_length(const char *data, Py_ssize_t available)
{
    Py_ssize_t n = 0;
    Py_ssize_t short_limit = available < 8 ? available : 8;
    for (; n < short_limit; n++) {
        if (data[n] != '\\') {
            return n;
        }
    }
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    while (n + 64 <= available) {
        uint64_t equal = 0;
        for (int part = 0; part < 4; part++) {
            __m128i v = _mm_loadu_si128((const __m128i *)(data + n + 16 * part));
            equal |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash))
                     << (16 * part);
        }
        if (equal != ~0ull) {
            return n + __builtin_ctzll(~equal);
        }
        n += 64;
    }
#endif
    while (n < available && data[n] == '\\') {
        n++;
    }
    return n;
}

PyObject *module_translate_unicode_escapes(PyObject *, PyObject *arg)
{
    if (!PyUnicode_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "pattern must be str");
        return nullptr;
    }
    Py_ssize_t length = 0;
    const char *data = PyUnicode_AsUTF8AndSize(arg, &length);
    if (data == nullptr) {
        return nullptr;
    }
    if (length <= 1) {
        return Py_NewRef(arg);
    }
    if ((size_t)length > (size_t)0x3FFFFFFFFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "pattern too large to translate");
        return nullptr;
    }

    // The output mirrors the input except at rewritten escapes, so only those are written out,
    // each preceded by the unchanged input since the previous one (from copied_until). The
    // scratch buffer is taken at the first rewrite: most patterns have none. Each rewrite turns
    // 6 bytes into 8 or 10 into 12, so 2 * length + 1 bytes always suffice.
    char *buffer = nullptr;
    Py_ssize_t out = 0;
    Py_ssize_t copied_until = 0;

    Py_ssize_t i = 0;
    while (i < length) {
        i = find_next_special(data, i, length);
        if (i >= length) {
            break;
        }
        if (data[i] == '(') {
            if (length - i >= 3 && data[i + 1] == '?' && data[i + 2] == '#') {
                const char *close =
                    (const char *)memchr(data + i + 3, ')', (size_t)(length - i - 3));
                if (close == nullptr) {
                    break;  // an unterminated comment runs to the end of the pattern
                }
                i = close - data + 1;
            } else {
                i++;
            }
            continue;
        }

        Py_ssize_t slash_count = slash_run_length(data + i, length - i);
        Py_ssize_t letter = i + slash_count;
        // After the run, the byte that follows is looked at like any other (it may open a
        // comment group even right after an escaping backslash).
        i = letter;
        if (letter >= length || (slash_count & 1) == 0 ||
            (data[letter] != 'u' && data[letter] != 'U')) {
            continue;
        }
        Py_ssize_t hex_len = data[letter] == 'u' ? 4 : 8;
        if (length - letter < hex_len + 1) {
            continue;
        }
        const char *digits = data + letter + 1;
        uint32_t value = 0;
        int valid = 1;
        for (Py_ssize_t k = 0; k < hex_len; k++) {
            if (!is_hex_digit((unsigned char)digits[k])) {
                valid = 0;
                break;
            }
            value = (value << 4) | hex_value((unsigned char)digits[k]);
        }
        if (!valid) {
            continue;
        }
        if (value > 0x10FFFF) {
            PyMem_Free(buffer);
            char written[9];
            memcpy(written, digits, 8);
            written[8] = '\0';
            if (QuazelError == nullptr) {
                PyErr_SetString(PyExc_RuntimeError, "quazel error types are not initialized");
                return nullptr;
            }
            PyErr_Format(QuazelError, "Unicode escape \\%c%s exceeds 0x10FFFF", data[letter],
                         written);
            return nullptr;
        }
        if (buffer == nullptr) {
            buffer = (char *)PyMem_Malloc((size_t)length * 2 + 1);
            if (buffer == nullptr) {
                return PyErr_NoMemory();
            }
        }
        // Everything up to the escaping backslash, including the escaped pairs before it.
        Py_ssize_t keep = (letter - 1) - copied_until;
        memcpy(buffer + out, data + copied_until, (size_t)keep);
        out += keep;
        memcpy(buffer + out, "\\x{", 3);
        out += 3;
        memcpy(buffer + out, digits, (size_t)hex_len);  // digits as written: case, zeros
        out += hex_len;
        buffer[out++] = '}';
        copied_until = letter + 1 + hex_len;
        i = copied_until;
    }

    if (buffer == nullptr) {
        return Py_NewRef(arg);
    }
    memcpy(buffer + out, data + copied_until, (size_t)(length - copied_until));
    out += length - copied_until;
    PyObject *result = PyUnicode_DecodeUTF8(buffer, out, "strict");
    PyMem_Free(buffer);
    return result;
}
