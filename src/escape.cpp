// escape(): the rules of re.escape, natively for exact str and bytes. A vector counting pass
// sizes the result so it is allocated once; when nothing needs escaping the argument itself is
// returned. Everything else (subclasses, bytearray, ...) goes to re.escape.
#include "quazel.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the x86 vector counters. On other targets they are not compiled, and count_escapes()
// reduces to the scalar loop.
#define QUAZEL_ESCAPE_X86 1
#endif

// ---------------------------------------------------------------------------------------------
// The escape set

// Bits 0..63 and 64..127 of the 24 ASCII characters re.escape escapes: \t \n \v \f \r, space,
// # $ & ( ) * + - . ? [ \ ] ^ { | } ~.
static constexpr uint64_t ESCAPE_SET_LOW =
    (1ull << 0x09) | (1ull << 0x0A) | (1ull << 0x0B) | (1ull << 0x0C) | (1ull << 0x0D) |
    (1ull << 0x20) | (1ull << 0x23) | (1ull << 0x24) | (1ull << 0x26) | (1ull << 0x28) |
    (1ull << 0x29) | (1ull << 0x2A) | (1ull << 0x2B) | (1ull << 0x2D) | (1ull << 0x2E) |
    (1ull << 0x3F);
// A character's bit position here is its code minus 64, so '[' (0x5B) is bit 27.
static constexpr uint64_t ESCAPE_SET_HIGH =
    (1ull << (0x5B - 64)) | (1ull << (0x5C - 64)) | (1ull << (0x5D - 64)) |
    (1ull << (0x5E - 64)) | (1ull << (0x7B - 64)) | (1ull << (0x7C - 64)) |
    (1ull << (0x7D - 64)) | (1ull << (0x7E - 64));

// Returns exactly 0 or 1, so callers may add the result to a count. The two range tests keep each
// shift below 64, and everything from 128 up, including wide characters, is 0. It is constexpr
// because the nibble tables and the assertions below are computed from it at compile time.
static constexpr int escape_required(Py_UCS4 character)
{
    if (character < 64) {
        return (int)((ESCAPE_SET_LOW >> character) & 1);
    }
    if (character < 128) {
        return (int)((ESCAPE_SET_HIGH >> (character - 64)) & 1);
    }
    return 0;
}

// These cover both words of the set, neighbours that must stay out of it, and a code above ASCII.
static_assert(escape_required('.') && escape_required('\n') && escape_required('~'));
static_assert(!escape_required('!') && !escape_required('_') && !escape_required(0xE9));

// ---------------------------------------------------------------------------------------------
// Counting pass

template <typename T>
static Py_ssize_t count_escapes_scalar(const T *data, Py_ssize_t length)
{
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        // Adds 0 or 1 without a branch on the data, so the cost does not depend on how many
        // characters need escaping.
        count += escape_required(data[i]);
    }
    return count;
}

#ifdef QUAZEL_ESCAPE_X86

// Nibble tables for the byte shuffle: a byte c below 0x80 is in the set exactly when
// low[c & 15] has bit (c >> 4) set; high[h] is 1 << h for h < 8 and 0 above, so bytes from 0x80
// up never match. Each table is repeated for every 128-bit lane of the widest vector, since the
// shuffles work lane by lane.
struct nibble_tables {
    // The 64-byte alignment is required: the AVX2 and AVX-512 classifiers read these arrays with
    // aligned loads, which fault on a misaligned address.
    alignas(64) unsigned char low[64];
    alignas(64) unsigned char high[64];
};

static constexpr nibble_tables make_nibble_tables()
{
    nibble_tables tables{};
    for (int lane = 0; lane < 64; lane += 16) {
        for (int c = 0; c < 128; c++) {
            if (escape_required((Py_UCS4)c)) {
                // Characters sharing a low nibble share an entry. For nibble 14 the set holds
                // 0x2E, 0x5E and 0x7E, so the entry gets bits 2, 5 and 7 (0xA4). '.' looks up
                // high[2] = 0x04, and 0xA4 & 0x04 is nonzero: a hit. '>' (0x3E) looks up high[3] =
                // 0x08, and 0xA4 & 0x08 is 0: no hit.
                unsigned char &entry = tables.low[lane + (c & 15)];
                entry = (unsigned char)(entry | (1u << (c >> 4)));
            }
        }
        // Entries 8 to 15 of each lane keep the zero they were initialised with, which is what
        // rejects bytes from 0x80 up.
        for (int h = 0; h < 8; h++) {
            tables.high[lane + h] = (unsigned char)(1u << h);
        }
    }
    return tables;
}

static constexpr nibble_tables NIBBLE_TABLES = make_nibble_tables();

// SSE2 has no byte shuffle, so bytes are classified with range compares.
__attribute__((target("sse2"))) static inline __m128i sse2_in_range(__m128i v, char low, char span)
{
    // The subtraction wraps modulo 256, so one unsigned comparison tests both ends of the range.
    // With low 0x09 and span 4, 0x0D becomes 4 and passes, while 0x08 becomes 0xFF and fails. SSE2
    // has no unsigned byte "less or equal", hence the minimum followed by an equality test.
    __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(span)), shifted);
}

// Spells the escape set out by hand instead of deriving it from the ESCAPE_SET constants, so a
// change to the set must be made here too. A hit is 0xFF, a miss 0.
__attribute__((target("sse2"))) static inline __m128i sse2_classify_bytes(__m128i v)
{
    __m128i controls = sse2_in_range(v, 0x09, 0x0D - 0x09);
    __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x20));
    // The range 0x23..0x2E takes in three characters outside the set: % (0x25), ' (0x27) and the
    // comma (0x2C). They are collected as holes and removed afterwards.
    __m128i punctuation = sse2_in_range(v, 0x23, 0x2E - 0x23);
    __m128i holes = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x25)),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8(0x27))),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(0x2C)));
    // andnot complements its first operand, so the holes must come first.
    punctuation = _mm_andnot_si128(holes, punctuation);
    __m128i question = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x3F));
    // 0x5B..0x5E and 0x7B..0x7E differ only in bit 5.
    __m128i brackets = sse2_in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 0x7B, 0x7E - 0x7B);
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(controls, space), punctuation),
                        _mm_or_si128(question, brackets));
}

// Nonzero in the low byte of each element that needs escaping, zero in every other byte.
template <typename T>
__attribute__((target("sse2"))) static inline __m128i sse2_classify(__m128i v)
{
    // The classifier sees bytes, not characters. In wider elements a single byte can look like a
    // hit although the character is not ASCII, so the branches below also test the whole element.
    __m128i hits = sse2_classify_bytes(v);
    if constexpr (sizeof(T) == 1) {
        return hits;
    } else if constexpr (sizeof(T) == 2) {
        // The mask keeps bit 7 and above, which are all zero only for a character below 0x80.
        // U+012E shows the need: its low byte 0x2E matches '.', but 0x012E & 0xFF80 is 0x0100, so
        // it is rejected.
        __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16((short)0xFF80)),
                                        _mm_setzero_si128());
        return _mm_and_si128(_mm_and_si128(hits, ascii), _mm_set1_epi16(0x00FF));
    } else {
        __m128i ascii = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32((int)0xFFFFFF80)),
                                        _mm_setzero_si128());
        return _mm_and_si128(_mm_and_si128(hits, ascii), _mm_set1_epi32(0xFF));
    }
}

// Bit i set when byte i of the block belongs to an element that needs escaping.
template <typename T>
__attribute__((target("sse2"))) static inline unsigned sse2_hit_bits(const T *data)
{
    __m128i v = _mm_loadu_si128((const __m128i *)data);
    __m128i zero = _mm_cmpeq_epi8(sse2_classify<T>(v), _mm_setzero_si128());
    // Inverting the 16-bit movemask result also sets the upper 16 bits of the unsigned; they must
    // be cleared or each block would count 16 extra hits.
    return ~(unsigned)_mm_movemask_epi8(zero) & 0xFFFFu;
}

// Counts hit bits per byte, yet the sum is a count of elements, because a matching element has a
// hit in its low byte alone.
template <typename T>
__attribute__((target("sse2"))) static Py_ssize_t count_escapes_sse2(const T *data, Py_ssize_t length)
{
    constexpr Py_ssize_t per_block = 16 / sizeof(T);
    if (length < per_block) {
        // The overlapping tail block reads a full 16 bytes ending at the last element, so shorter
        // input would make it start before the data.
        return count_escapes_scalar(data, length);
    }
    Py_ssize_t count = 0;
    Py_ssize_t i = 0;
    for (; i + per_block <= length; i += per_block) {
        count += __builtin_popcount(sse2_hit_bits(data + i));
    }
    if (i < length) {
        // One overlapping block ends the scan; the elements already counted are masked off.
        unsigned overlap_bytes = (unsigned)((i + per_block - length) * sizeof(T));
        // With 20 one-byte elements the loop stops at i = 16 and overlap_bytes is 16 + 16 - 20 =
        // 12. The block covers elements 4 to 19; clearing its low 12 bits drops 4 to 15, already
        // counted, and leaves 16 to 19.
        unsigned bits = sse2_hit_bits(data + length - per_block);
        count += __builtin_popcount(bits & ~((1u << overlap_bytes) - 1u));
    }
    return count;
}

__attribute__((target("avx2"))) static inline __m256i avx2_classify_bytes(__m256i v)
{
    const __m256i low_table = _mm256_load_si256((const __m256i *)NIBBLE_TABLES.low);
    const __m256i high_table = _mm256_load_si256((const __m256i *)NIBBLE_TABLES.high);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i low_bits = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
    // There is no byte-wise shift, so 16-bit lanes are shifted and bits from the neighbouring byte
    // slip in; the nibble mask removes them. Without it they would corrupt the table index.
    __m256i high_bits =
        _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_and_si256(low_bits, high_bits);
}

template <typename T>
__attribute__((target("avx2"))) static inline __m256i avx2_classify(__m256i v)
{
    __m256i hits = avx2_classify_bytes(v);
    if constexpr (sizeof(T) == 1) {
        return hits;
    } else if constexpr (sizeof(T) == 2) {
        __m256i ascii = _mm256_cmpeq_epi16(
            _mm256_and_si256(v, _mm256_set1_epi16((short)0xFF80)), _mm256_setzero_si256());
        return _mm256_and_si256(_mm256_and_si256(hits, ascii), _mm256_set1_epi16(0x00FF));
    } else {
        __m256i ascii = _mm256_cmpeq_epi32(
            _mm256_and_si256(v, _mm256_set1_epi32((int)0xFFFFFF80)), _mm256_setzero_si256());
        return _mm256_and_si256(_mm256_and_si256(hits, ascii), _mm256_set1_epi32(0xFF));
    }
}

template <typename T>
__attribute__((target("avx2"))) static inline uint32_t avx2_hit_bits(const T *data)
{
    __m256i v = _mm256_loadu_si256((const __m256i *)data);
    // A table hit is some nonzero bit, not 0xFF, and movemask reads only the top bit of each byte.
    // Comparing with zero first gives full-byte results, which are then inverted.
    __m256i zero = _mm256_cmpeq_epi8(avx2_classify<T>(v), _mm256_setzero_si256());
    return ~(uint32_t)_mm256_movemask_epi8(zero);
}

template <typename T>
__attribute__((target("avx2,popcnt"))) static Py_ssize_t count_escapes_avx2(const T *data,
                                                                            Py_ssize_t length)
{
    constexpr Py_ssize_t per_block = 32 / sizeof(T);
    if (length < per_block) {
        // Input below 32 bytes steps down to the SSE2 counter, which in turn hands anything below
        // 16 bytes to the scalar loop.
        return count_escapes_sse2(data, length);
    }
    Py_ssize_t count = 0;
    Py_ssize_t i = 0;
    for (; i + 2 * per_block <= length; i += 2 * per_block) {
        count += __builtin_popcount(avx2_hit_bits(data + i));
        count += __builtin_popcount(avx2_hit_bits(data + i + per_block));
    }
    // Runs at most once, for a single whole block left over by the two-block loop.
    for (; i + per_block <= length; i += per_block) {
        count += __builtin_popcount(avx2_hit_bits(data + i));
    }
    if (i < length) {
        // As i < length and less than one block remains, this lies between 1 and 31, so the shift
        // below stays within 32 bits.
        uint32_t overlap_bytes = (uint32_t)((i + per_block - length) * sizeof(T));
        uint32_t bits = avx2_hit_bits(data + length - per_block);
        count += __builtin_popcount(bits & ~((1u << overlap_bytes) - 1u));
    }
    return count;
}

// AVX-512BW: 64 bytes per step, and a masked load for the tail (masked-off lanes read as 0,
// which is not in the set, and cannot fault).
template <typename T>
__attribute__((target("avx512f,avx512bw,popcnt"))) static inline uint64_t
avx512_hit_mask(__m512i v)
{
    const __m512i low_table = _mm512_load_si512(NIBBLE_TABLES.low);
    const __m512i high_table = _mm512_load_si512(NIBBLE_TABLES.high);
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    __m512i low_bits = _mm512_shuffle_epi8(low_table, _mm512_and_si512(v, nibble));
    __m512i high_bits =
        _mm512_shuffle_epi8(high_table, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
    __m512i hits = _mm512_and_si512(low_bits, high_bits);
    if constexpr (sizeof(T) == 1) {
        return _mm512_test_epi8_mask(hits, hits);
    } else if constexpr (sizeof(T) == 2) {
        // The mask has one bit per element, not per byte. Only the low byte is tested for a hit,
        // and the unsigned comparison discards characters from 0x80 up whose low byte happens to
        // match.
        return _mm512_test_epi16_mask(hits, _mm512_set1_epi16(0x00FF)) &
               _mm512_cmplt_epu16_mask(v, _mm512_set1_epi16(0x80));
    } else {
        return _mm512_test_epi32_mask(hits, _mm512_set1_epi32(0xFF)) &
               _mm512_cmplt_epu32_mask(v, _mm512_set1_epi32(0x80));
    }
}

// Requires 0 < elements < one full block. A count of 64 would shift a 64-bit value by its own
// width, which is undefined; the caller loads full blocks without a mask. Three elements give the
// mask 0b111.
template <typename T>
__attribute__((target("avx512f,avx512bw,popcnt"))) static inline __m512i
avx512_masked_load(const T *data, Py_ssize_t elements)
{
    if constexpr (sizeof(T) == 1) {
        return _mm512_maskz_loadu_epi8((__mmask64)((1ull << elements) - 1), data);
    } else if constexpr (sizeof(T) == 2) {
        return _mm512_maskz_loadu_epi16((__mmask32)((1ull << elements) - 1), data);
    } else {
        return _mm512_maskz_loadu_epi32((__mmask16)((1ull << elements) - 1), data);
    }
}

template <typename T>
__attribute__((target("avx512f,avx512bw,popcnt"))) static Py_ssize_t
count_escapes_avx512(const T *data, Py_ssize_t length)
{
    constexpr Py_ssize_t per_block = 64 / sizeof(T);
    Py_ssize_t count = 0;
    Py_ssize_t i = 0;
    for (; i + per_block <= length; i += per_block) {
        count += __builtin_popcountll(avx512_hit_mask<T>(_mm512_loadu_si512(data + i)));
    }
    if (i < length) {
        // Needs no minimum length, unlike the narrower counters: short input skips the loop and is
        // handled entirely by this load.
        count += __builtin_popcountll(avx512_hit_mask<T>(avx512_masked_load(data + i, length - i)));
    }
    return count;
}

#endif  // QUAZEL_ESCAPE_X86

// All variants must agree exactly with escape_required(), which fill_escaped() uses. The result is
// allocated as length + count: a count too low makes the fill write past its end, one too high
// leaves uninitialised characters at the tail.
template <typename T>
static Py_ssize_t count_escapes(const T *data, Py_ssize_t length)
{
#ifdef QUAZEL_ESCAPE_X86
    // Chosen at run time, because the target attributes compile these functions for instructions
    // the running CPU may not have.
    switch (ascii_vector_mode()) {
    case ASCII_MODE_AVX512:
        return count_escapes_avx512(data, length);
    case ASCII_MODE_AVX2:
        return count_escapes_avx2(data, length);
    case ASCII_MODE_SSE2:
        return count_escapes_sse2(data, length);
    default:
        break;
    }
#endif
    return count_escapes_scalar(data, length);
}

// ---------------------------------------------------------------------------------------------
// Fill pass

template <typename T>
static void fill_escaped(const T *source, Py_ssize_t length, T *out)
{
    // Does no bounds checking: out must have room for length plus the counted escapes, and must
    // not overlap source. "a.b" has one escape, so 3 + 1 characters are written.
    for (Py_ssize_t i = 0; i < length; i++) {
        T character = source[i];
        if (escape_required(character)) {
            *out++ = (T)'\\';
        }
        *out++ = character;
    }
}

// ---------------------------------------------------------------------------------------------
// The three paths

static PyObject *escape_exact_bytes(PyObject *pattern)
{
    Py_ssize_t length = PyBytes_GET_SIZE(pattern);
    if (length == 0) {
        // Callers own the returned reference, so handing back the argument itself still takes a
        // new one.
        return Py_NewRef(pattern);
    }
    const Py_UCS1 *data = (const Py_UCS1 *)PyBytes_AS_STRING(pattern);
    Py_ssize_t count = count_escapes(data, length);
    if (count == 0) {
        return Py_NewRef(pattern);
    }
    // Written as a subtraction because length + count could itself overflow; count can be as large
    // as length.
    if (count > PY_SSIZE_T_MAX - length) {
        return PyErr_NoMemory();
    }
    // A null source leaves the contents uninitialised; the fill pass then writes each byte.
    // Writing into a bytes object is allowed here only because nothing else holds a reference to
    // it yet.
    PyObject *result = PyBytes_FromStringAndSize(nullptr, length + count);
    if (result == nullptr) {
        return nullptr;
    }
    fill_escaped(data, length, (Py_UCS1 *)PyBytes_AS_STRING(result));
    return result;
}

// T must match the string's storage kind, and max_char must make PyUnicode_New() choose that same
// kind, since both buffers are accessed as arrays of T.
template <typename T>
static PyObject *escape_unicode_kind(PyObject *pattern, Py_ssize_t length, Py_UCS4 max_char)
{
    const T *data = (const T *)PyUnicode_DATA(pattern);
    Py_ssize_t count = count_escapes(data, length);
    if (count == 0) {
        return Py_NewRef(pattern);
    }
    if (count > PY_SSIZE_T_MAX - length) {
        return PyErr_NoMemory();
    }
    // Same storage width as the input: the escapes add only ASCII characters.
    PyObject *result = PyUnicode_New(length + count, max_char);
    if (result == nullptr) {
        return nullptr;
    }
    fill_escaped(data, length, (T *)PyUnicode_DATA(result));
    return result;
}

static PyObject *escape_exact_unicode(PyObject *pattern)
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(pattern);
    if (length == 0) {
        return Py_NewRef(pattern);
    }
    switch (PyUnicode_KIND(pattern)) {
    case PyUnicode_1BYTE_KIND:
        // One-byte storage covers both ASCII and Latin-1 strings, which CPython lays out and flags
        // differently. Passing 0xFF for ASCII text would create a string not marked as ASCII.
        return escape_unicode_kind<Py_UCS1>(pattern, length,
                                            PyUnicode_IS_ASCII(pattern) ? 0x7F : 0xFF);
    case PyUnicode_2BYTE_KIND:
        return escape_unicode_kind<Py_UCS2>(pattern, length, 0xFFFF);
    default:
        return escape_unicode_kind<Py_UCS4>(pattern, length, 0x10FFFF);
    }
}

static PyObject *escape_stdlib_fallback(PyObject *pattern)
{
    PyObject *re_module = PyImport_ImportModule("re");
    if (re_module == nullptr) {
        return nullptr;
    }
    PyObject *re_escape = PyObject_GetAttrString(re_module, "escape");
    // The attribute lookup returned its own reference, so the module can be released before the
    // null check, on success and failure alike.
    Py_DECREF(re_module);
    if (re_escape == nullptr) {
        return nullptr;
    }
    // Failure needs no separate branch: a null result is passed on with the exception re.escape
    // raised, so unsupported argument types get its own error.
    PyObject *result = PyObject_CallOneArg(re_escape, pattern);
    Py_DECREF(re_escape);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Module function

static int keyword_is_pattern(PyObject *keyword)
{
    // The type check must come first, since PyUnicode_EqualToUTF8() requires a str object.
    return PyUnicode_Check(keyword) && PyUnicode_EqualToUTF8(keyword, "pattern");
}

static PyObject *raise_unexpected_keyword(PyObject *keyword)
{
    // Keyword names are str in every call the interpreter builds; %S keeps a foreign one safe.
    if (PyUnicode_Check(keyword)) {
        return PyErr_Format(PyExc_TypeError, "escape() got an unexpected keyword argument '%U'",
                            keyword);
    }
    return PyErr_Format(PyExc_TypeError, "escape() got an unexpected keyword argument '%S'",
                        keyword);
}

static PyObject *raise_missing_pattern()
{
    PyErr_SetString(PyExc_TypeError, "escape() missing 1 required positional argument: 'pattern'");
    return nullptr;
}

static PyObject *raise_multiple_patterns()
{
    PyErr_SetString(PyExc_TypeError, "escape() got multiple values for argument 'pattern'");
    return nullptr;
}

// Arguments are parsed by hand: the generic parser costs more than the escape of a short string.
PyObject *module_escape(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    if (nargs > 1) {
        return PyErr_Format(PyExc_TypeError,
                            "escape() takes 1 positional argument but %zd were given", nargs);
    }
    // In the vectorcall convention kwnames is null when no keywords were passed, and the keyword
    // values follow the positional arguments in args.
    Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Stays a borrowed reference throughout; the caller's argument vector keeps the object alive,
    // so no path releases it.
    PyObject *pattern = nullptr;
    if (keyword_count == 0) {
        if (nargs == 0) {
            return raise_missing_pattern();
        }
        pattern = args[0];
    } else if (nargs == 1) {
        // With the one parameter already given by position, every keyword is an error; the first
        // name only decides which message is raised.
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, 0);
        if (keyword_is_pattern(keyword)) {
            return raise_multiple_patterns();
        }
        return raise_unexpected_keyword(keyword);
    } else {
        for (Py_ssize_t i = 0; i < keyword_count; i++) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
            if (!keyword_is_pattern(keyword)) {
                return raise_unexpected_keyword(keyword);
            }
            if (pattern != nullptr) {
                return raise_multiple_patterns();
            }
            // Keyword values start at args[nargs], and nargs is 0 in this branch, so value i is
            // args[i].
            pattern = args[i];
        }
        if (pattern == nullptr) {
            return raise_missing_pattern();
        }
    }

    // Exact type checks keep subclasses off the native paths, which read the object's storage
    // directly and may return the argument itself.
    if (PyUnicode_CheckExact(pattern)) {
        return escape_exact_unicode(pattern);
    }
    if (PyBytes_CheckExact(pattern)) {
        return escape_exact_bytes(pattern);
    }
    return escape_stdlib_fallback(pattern);
}
