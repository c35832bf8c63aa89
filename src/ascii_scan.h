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
