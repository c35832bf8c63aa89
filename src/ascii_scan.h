// The ASCII scan kernels: plain C++ with no Python dependency, so that the C++ unit tests
// can call every variant directly.
#pragma once

#include <cstddef>

// Vector mode values reported by ascii_vector_mode() and _cpu_ascii_vector_mode().
enum {
    ASCII_MODE_SCALAR = 0,
    ASCII_MODE_SSE2 = 1,
    ASCII_MODE_AVX2 = 2,
    ASCII_MODE_AVX512 = 3,
};

// Number of leading bytes below 0x80 among the first max_len bytes; one per variant.
std::ptrdiff_t ascii_prefix_length_scalar(const char *data, std::ptrdiff_t max_len);
std::ptrdiff_t ascii_prefix_length_sse2(const char *data, std::ptrdiff_t max_len);
std::ptrdiff_t ascii_prefix_length_avx2(const char *data, std::ptrdiff_t max_len);
std::ptrdiff_t ascii_prefix_length_avx512(const char *data, std::ptrdiff_t max_len);

// Whether the CPU and the operating system support a mode (saved vector state included).
int ascii_mode_supported(int mode);

// The widest supported mode, detected once and cached.
int ascii_vector_mode();

// Dispatches to the variant of ascii_vector_mode().
std::ptrdiff_t ascii_prefix_length(const char *data, std::ptrdiff_t max_len);

// UTF-8 kernels on the same run-time choice: each has a portable variant (8-byte words) and an
// AVX2 one; the plain name uses AVX2 when ascii_mode_supported(ASCII_MODE_AVX2).

// 1 when the length bytes are well-formed UTF-8 as a strict decoder judges them (no overlong
// forms, no surrogates, nothing above U+10FFFF, no truncated sequence), else 0.
int utf8_is_valid(const char *data, std::ptrdiff_t length);
int utf8_is_valid_scalar(const char *data, std::ptrdiff_t length);
int utf8_is_valid_avx2(const char *data, std::ptrdiff_t length);

// Number of bytes among the first length that are not continuation bytes (0x80..0xBF), i.e.
// the characters that start there.
std::ptrdiff_t utf8_count_chars(const char *data, std::ptrdiff_t length);
std::ptrdiff_t utf8_count_chars_scalar(const char *data, std::ptrdiff_t length);
std::ptrdiff_t utf8_count_chars_avx2(const char *data, std::ptrdiff_t length);

// Offset of the non-continuation byte number index (from 0), or length when fewer start
// there; index <= 0 gives 0.
std::ptrdiff_t utf8_char_offset(const char *data, std::ptrdiff_t length, std::ptrdiff_t index);
std::ptrdiff_t utf8_char_offset_scalar(const char *data, std::ptrdiff_t length,
                                       std::ptrdiff_t index);
std::ptrdiff_t utf8_char_offset_avx2(const char *data, std::ptrdiff_t length,
                                     std::ptrdiff_t index);

// Number of bytes at or above 0x80 among the first length bytes.
std::ptrdiff_t non_ascii_count(const char *data, std::ptrdiff_t length);
std::ptrdiff_t non_ascii_count_scalar(const char *data, std::ptrdiff_t length);
std::ptrdiff_t non_ascii_count_avx2(const char *data, std::ptrdiff_t length);

// The first occurrence of needle (needle_length >= 1 bytes) that starts in [from, end) and
// ends by end, or null. The vector variant compares a needle's first and last bytes at 16
// starting places at once, so that few candidates reach memcmp even when the first byte is
// frequent (the AVX2 one at 32); the scalar one takes memchr's candidates; the plain name
// starts with memchr and turns to the widest vector variant after a few failed candidates.
const char *find_literal(const char *from, const char *end, const char *needle,
                         std::ptrdiff_t needle_length);
const char *find_literal_scalar(const char *from, const char *end, const char *needle,
                                std::ptrdiff_t needle_length);
const char *find_literal_sse2(const char *from, const char *end, const char *needle,
                              std::ptrdiff_t needle_length);
// Only where ascii_mode_supported(ASCII_MODE_AVX2).
const char *find_literal_avx2(const char *from, const char *end, const char *needle,
                              std::ptrdiff_t needle_length);
