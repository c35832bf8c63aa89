// ASCII scan and UTF-8 kernels. One portable build: the vector variants are compiled per
// function for their instruction set (target attributes, no global -m flags) and chosen once
// at run time from what both the CPU and the operating system support.
#include "ascii_scan.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define QUAZEL_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#ifndef QUAZEL_ASCII_SCAN_STANDALONE
#include "quazel.h"
#endif

namespace {

using ssize = std::ptrdiff_t;

// ANDing a word with this leaves a nonzero value exactly when at least one of its eight bytes is
// 0x80 or above, which is how the loops below test for ASCII eight bytes at a time.
constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The caller must guarantee eight readable bytes at p. Going through memcpy allows any alignment.
// The byte order of the result is the machine's, so counting works everywhere, but turning a bit
// position into an offset needs the little-endian check in scalar_prefix.
inline uint64_t load_word(const unsigned char *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Number of set top bits in a word whose only possible set bits are the byte tops: the
// multiply sums the bytes of (mask >> 7) into the top byte, so no popcount instruction is needed.
inline unsigned count_top_bits(uint64_t mask)
{
    // With three tops set, mask >> 7 holds three bytes equal to 1, and the product's top byte is
    // 3. The sum is at most 8, so no byte of the product carries into the next.
    return (unsigned)(((mask >> 7) * 0x0101010101010101ULL) >> 56);
}

// Top bit of every continuation byte (10xxxxxx) of w.
inline uint64_t continuation_bits(uint64_t w)
{
    // The shift puts bit 6 of each byte under bit 7, so a top survives only when bit 7 is set and
    // bit 6 is clear: 0xA9 (10101001) stays, 0xC3 (11000011) drops out. The bit that crosses from
    // the neighbouring byte lands in bit 0 and is masked off.
    return w & HIGH_BITS & ~(w << 1);
}

// CPU features, with operating-system support for the register state already folded in.
enum {
    FEATURE_SSE2 = 1 << 0,
    FEATURE_AVX2 = 1 << 1,       // AVX2 and POPCNT, YMM state enabled
    FEATURE_AVX512BW = 1 << 2,   // AVX-512F and BW, ZMM and opmask state enabled
};

// The value -1 marks "not detected yet"; 0 cannot serve, because it is a real answer meaning that
// no feature is usable.
std::atomic<int> cached_features{-1};
// The vector mode (-1 until detected).
std::atomic<int> cached{-1};

#ifdef QUAZEL_X86
// xgetbv with ECX = 0 returns XCR0 split over EDX:EAX. The instruction faults unless the OSXSAVE
// bit is set, so detect_features tests that bit before calling here.
uint64_t read_xcr0()
{
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return ((uint64_t)edx << 32) | eax;
}
#endif

// Builds the feature bits from CPUID leaf 1 (SSE2, OSXSAVE, AVX, POPCNT) and leaf 7 (AVX2,
// AVX-512). Where a leaf is not available, its features stay off. Builds for other processors
// return 0, which leaves only the scalar paths.
int detect_features()
{
    int features = 0;
#ifdef QUAZEL_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return 0;
    }
    if (d & bit_SSE2) {
        features |= FEATURE_SSE2;
    }
    // The wide registers are usable only when the OS saves them: OSXSAVE, then XCR0.
    if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
        const uint64_t xcr0 = read_xcr0();
        // Both bits of 0x6 have to be set, hence the comparison with the mask instead of a test
        // for nonzero: an XCR0 with only 0x2 set must not pass.
        const bool ymm_state = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
        const bool zmm_state = (xcr0 & 0xE6) == 0xE6;   // plus opmask, ZMM_Hi256, Hi16_ZMM
        const bool popcnt = (c & bit_POPCNT) != 0;
        unsigned a7, b7, c7, d7;
        if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) {
            // POPCNT is demanded together with AVX2 because avx2_char_offset_from is compiled for
            // both and is selected by the AVX2 bit alone.
            if (ymm_state && popcnt && (b7 & bit_AVX2)) {
                features |= FEATURE_AVX2;
            }
            // This bit is decided independently of the AVX2 bit, so neither may be inferred from
            // the other. It steers only the ASCII prefix scan; the counting, validation and
            // literal kernels ask avx2_usable instead.
            if (zmm_state && (b7 & bit_AVX512F) && (b7 & bit_AVX512BW)) {
                features |= FEATURE_AVX512BW;
            }
        }
    }
#endif
    return features;
}

int cpu_features()
{
    // Relaxed order is enough, since the integer is the whole message and no other data is
    // published through it.
    int features = cached_features.load(std::memory_order_relaxed);
    if (features != -1) {
        return features;
    }
    int detected = detect_features();
    int expected = -1;
    // Several threads may detect at once, but only the first store takes effect. For a loser, the
    // failed exchange writes the stored value into expected, so every caller returns the same
    // answer.
    if (cached_features.compare_exchange_strong(expected, detected)) {
        return detected;
    }
    return expected;
}

inline bool avx2_usable()
{
    return (cpu_features() & FEATURE_AVX2) != 0;
}

// Offset of the first byte >= 0x80 in data[0..len), or len; 8 bytes at a time.
ssize scalar_prefix(const unsigned char *s, ssize len)
{
    ssize i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 8 <= len; i += 8) {
        // On a little-endian machine the lowest set bit belongs to the earliest byte. If the first
        // high byte is at offset 2 in the word, the bit is number 23, and 23 >> 3 gives 2.
        const uint64_t high = load_word(s + i) & HIGH_BITS;
        if (high != 0) {
            return i + (__builtin_ctzll(high) >> 3);
        }
    }
#endif
    // Finishes the last few bytes that do not fill a word. On a big-endian build, where the word
    // loop is left out, this loop does the entire scan.
    while (i < len && s[i] < 0x80) {
        i++;
    }
    return i;
}

// Offset of the first non-continuation byte number `remaining` (from 0) in s[0..len), or len.
ssize scalar_char_offset_from(const unsigned char *s, ssize len, ssize remaining)
{
    // For the bytes 61 C3 A9 62 and remaining = 2, the byte loop uses up 61 and C3, skips the
    // continuation A9, and returns 3, the offset of 62.
    ssize i = 0;
    for (; i + 8 <= len; i += 8) {
        const uint64_t w = load_word(s + i);
        const ssize starters = (w & HIGH_BITS) == 0 ? 8 : 8 - count_top_bits(continuation_bits(w));
        // Because remaining counts from 0, a value equal to starters means the first starter after
        // this word, so only a smaller value stops here. The word is not subtracted before the
        // break; the byte loop walks it again from its start.
        if (remaining < starters) {
            break;
        }
        remaining -= starters;
    }
    for (; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            if (remaining == 0) {
                return i;
            }
            remaining--;
        }
    }
    return len;
}

// Strict UTF-8 check of s[0..len), starting at a character boundary.
int scalar_validate(const unsigned char *s, ssize len)
{
    // Each pass handles one ASCII run or one multi-byte sequence, so i is at a character boundary
    // whenever the loop condition is tested. Empty input is valid.
    ssize i = 0;
    while (i < len) {
        const unsigned c = s[i];
        if (c < 0x80) {
            // Skips the ASCII run with the kernel chosen at run time. Since s[i] is already known
            // to be ASCII, the result is at least 1 and the loop moves forward.
            i += ascii_prefix_length((const char *)s + i, len - i);
            continue;
        }
        if (c < 0xC2) {
            return 0;  // stray continuation byte, or the overlong leads C0 and C1
        }
        if (c < 0xE0) {
            // The length test has to come first: its short circuit keeps s[i + 1] from being read
            // past the end, and it makes a sequence cut off by the end invalid. The longer forms
            // below rely on the same order.
            if (len - i < 2 || (s[i + 1] & 0xC0) != 0x80) {
                return 0;
            }
            i += 2;
            continue;
        }
        // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code
        // points above U+10FFFF (F4).
        unsigned low = 0x80, high = 0xBF;
        if (c < 0xF0) {
            // Without these limits E0 9F BF would pass as U+07FF, which already has a two-byte
            // form, and ED A0 80 would pass as the surrogate U+D800.
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
            if (len - i < 3 || s[i + 1] < low || s[i + 1] > high || (s[i + 2] & 0xC0) != 0x80) {
                return 0;
            }
            i += 3;
            continue;
        }
        if (c < 0xF5) {
            // F0 8F BF BF would give U+FFFF, which fits in three bytes, and F4 90 80 80 would give
            // U+110000, one past the last code point.
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
            if (len - i < 4 || s[i + 1] < low || s[i + 1] > high || (s[i + 2] & 0xC0) != 0x80 ||
                (s[i + 3] & 0xC0) != 0x80) {
                return 0;
            }
            i += 4;
            continue;
        }
        // Bytes F5 to FF begin no valid sequence.
        return 0;
    }
    return 1;
}

#ifdef QUAZEL_X86

// ---- SSE2 -----------------------------------------------------------------------------------

__attribute__((target("sse2"))) ssize sse2_prefix(const unsigned char *s, ssize len)
{
    // Fewer than 16 bytes would fill no vector, and the overlapping load at the end would start
    // before s.
    if (len < 16) {
        return scalar_prefix(s, len);
    }
    ssize i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(s + i));
        const __m128i b = _mm_loadu_si128((const __m128i *)(s + i + 16));
        const __m128i c = _mm_loadu_si128((const __m128i *)(s + i + 32));
        const __m128i d = _mm_loadu_si128((const __m128i *)(s + i + 48));
        // movemask gathers the top bit of each byte, so the OR of four vectors shows in one test
        // whether any of the 64 bytes is high. The break leaves i unchanged, and the 16-byte loop
        // below then finds the exact place.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            break;
        }
    }
    for (; i + 16 <= len; i += 16) {
        const unsigned mask = (unsigned)_mm_movemask_epi8(_mm_loadu_si128((const __m128i *)(s + i)));
        if (mask != 0) {
            return i + __builtin_ctz(mask);
        }
    }
    if (i == len) {
        return len;
    }
    // The last block overlaps bytes already known to be ASCII, so its first high byte is the answer.
    const ssize last = len - 16;
    // With len = 20 the loops stop at i = 16 and last is 4, so bytes 4 to 19 are loaded. A high
    // byte at offset 17 shows as bit 13, and 4 + 13 gives 17 again.
    const unsigned mask = (unsigned)_mm_movemask_epi8(_mm_loadu_si128((const __m128i *)(s + last)));
    return mask != 0 ? last + __builtin_ctz(mask) : len;
}

// ---- AVX2 -----------------------------------------------------------------------------------

__attribute__((target("avx2"))) ssize avx2_prefix(const unsigned char *s, ssize len)
{
    // Same scheme as sse2_prefix with blocks twice as wide; inputs too short for one 32-byte load
    // go to that variant.
    if (len < 32) {
        return sse2_prefix(s, len);
    }
    ssize i = 0;
    for (; i + 128 <= len; i += 128) {
        const __m256i a = _mm256_loadu_si256((const __m256i *)(s + i));
        const __m256i b = _mm256_loadu_si256((const __m256i *)(s + i + 32));
        const __m256i c = _mm256_loadu_si256((const __m256i *)(s + i + 64));
        const __m256i d = _mm256_loadu_si256((const __m256i *)(s + i + 96));
        if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) != 0) {
            break;
        }
    }
    for (; i + 32 <= len; i += 32) {
        const unsigned mask =
            (unsigned)_mm256_movemask_epi8(_mm256_loadu_si256((const __m256i *)(s + i)));
        if (mask != 0) {
            return i + __builtin_ctz(mask);
        }
    }
    if (i == len) {
        return len;
    }
    const ssize last = len - 32;
    // With len = 40, i stops at 32 and this load covers bytes 8 to 39, so no byte loop is needed
    // for the remainder.
    const unsigned mask =
        (unsigned)_mm256_movemask_epi8(_mm256_loadu_si256((const __m256i *)(s + last)));
    return mask != 0 ? last + __builtin_ctz(mask) : len;
}

// Starters (non-continuation bytes) of a block: signed bytes above -65 (0xBF).
__attribute__((target("avx2"))) inline __m256i avx2_starters(__m256i v)
{
    // Read as signed bytes, continuations 0x80 to 0xBF are -128 to -65, while ASCII is 0 or more
    // and bytes from 0xC0 up are -64 or more. One signed comparison therefore separates them.
    return _mm256_cmpgt_epi8(v, _mm256_set1_epi8(-65));
}

// The sum of absolute differences from zero adds each group of eight byte counters into a 64-bit
// lane. A lane holds at most 8 * 255 = 2040 here, so nothing overflows, and the four lanes are
// added as ordinary integers.
__attribute__((target("avx2"))) inline int64_t avx2_sum_bytes(__m256i acc)
{
    alignas(32) int64_t sums[4];
    _mm256_store_si256((__m256i *)sums, _mm256_sad_epu8(acc, _mm256_setzero_si256()));
    return sums[0] + sums[1] + sums[2] + sums[3];
}

// Counts starters (Starters) or bytes >= 0x80 over whole 32-byte blocks; each byte counter of
// the accumulator gains at most 1 per block, so 255 blocks fit before it is summed.
template <bool Starters>
__attribute__((target("avx2"))) ssize avx2_count_blocks(const unsigned char *s, ssize len,
                                                        ssize *consumed)
{
    // Only whole blocks are handled: consumed ends as a multiple of 32, and the caller must count
    // the remaining 0 to 31 bytes itself. Input shorter than one block gives 0 with nothing
    // consumed.
    ssize total = 0;
    ssize i = 0;
    while (len - i >= 32) {
        ssize blocks = (len - i) / 32;
        if (blocks > 255) {
            blocks = 255;
        }
        __m256i acc = _mm256_setzero_si256();
        for (ssize k = 0; k < blocks; k++, i += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(s + i));
            // Bytes of 0x80 and above are negative as signed values, so "zero greater than v"
            // selects them.
            const __m256i hit = Starters ? avx2_starters(v)
                                         : _mm256_cmpgt_epi8(_mm256_setzero_si256(), v);
            // A hit is 0xFF, which is -1 in a byte, so subtracting it raises that counter by 1.
            acc = _mm256_sub_epi8(acc, hit);
        }
        total += avx2_sum_bytes(acc);
    }
    *consumed = i;
    return total;
}

__attribute__((target("avx2,popcnt"))) ssize avx2_char_offset_from(const unsigned char *s,
                                                                  ssize len, ssize remaining)
{
    ssize i = 0;
    for (; i + 32 <= len; i += 32) {
        unsigned mask = (unsigned)_mm256_movemask_epi8(
            avx2_starters(_mm256_loadu_si256((const __m256i *)(s + i))));
        const ssize starters = __builtin_popcount(mask);
        if (remaining < starters) {
            // Clears one starter per step until the wanted one is lowest. With mask 1101 in binary
            // and remaining = 2, the mask becomes 1100, then 1000, and the offset is 3. The mask
            // cannot run empty, because remaining is below its number of set bits.
            for (; remaining > 0; remaining--) {
                mask &= mask - 1;
            }
            return i + __builtin_ctz(mask);
        }
        remaining -= starters;
    }
    // When the index lies beyond the last character, the scalar search returns len - i, so the sum
    // is len, the same answer the scalar version gives.
    const ssize rest = scalar_char_offset_from(s + i, len - i, remaining);
    return i + rest;
}

// Strict UTF-8 validation 32 bytes at a time with three nibble lookups per byte pair
// (Keiser and Lemire, "Validating UTF-8 in less than one instruction per byte"). Each table
// entry is a set of error classes; a pair of bytes is an error when all three lookups share one.
enum : unsigned char {
    TOO_SHORT = 1 << 0,       // lead byte not followed by a continuation
    TOO_LONG = 1 << 1,        // ASCII followed by a continuation
    OVERLONG_3 = 1 << 2,      // E0 80..9F
    TOO_LARGE = 1 << 3,       // F4 90..BF, F5.. with 90..BF
    SURROGATE = 1 << 4,       // ED A0..BF
    OVERLONG_2 = 1 << 5,      // C0, C1
    TOO_LARGE_1000 = 1 << 6,  // F5.. with 80..8F
    // Sharing a bit with TOO_LARGE_1000 is possible because both concern a second byte of 80 to 8F
    // after an F lead. The low nibble of the lead tells them apart, 0 here and 5 or more there,
    // and either one is an error.
    OVERLONG_4 = 1 << 6,      // F0 80..8F
    TWO_CONTS = 1 << 7,       // two continuations in a row (must be part of a 3/4-byte form)
    // These classes do not depend on the low nibble of the first byte. Each BYTE_1_LOW entry must
    // include them, or the AND of the three lookups would erase them.
    CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS,
};

// The 256-bit shuffle looks up within each 16-byte half separately, so both halves need their own
// copy of the table.
#define QUAZEL_TABLE_16(...) {__VA_ARGS__, __VA_ARGS__}

// Indexed by the high nibble of the earlier byte of a pair. For ED A0, entry E here, entry D of
// BYTE_1_LOW and entry A of BYTE_2_HIGH have only SURROGATE in common, so the pair is an error.
// For C3 A9 the three entries share nothing.
alignas(32) const unsigned char BYTE_1_HIGH[32] = QUAZEL_TABLE_16(
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
    TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
    TOO_SHORT | OVERLONG_2,
    TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE,
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);

// Indexed by the low nibble of the earlier byte. It narrows classes that hold for particular leads
// only, such as SURROGATE at D for ED.
alignas(32) const unsigned char BYTE_1_LOW[32] = QUAZEL_TABLE_16(
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,
    CARRY | OVERLONG_2,
    CARRY,
    CARRY,
    CARRY | TOO_LARGE,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000);

// Indexed by the high nibble of the later byte. Entries 8 to B are the continuations; any other
// value after a lead means the sequence is too short.
alignas(32) const unsigned char BYTE_2_HIGH[32] = QUAZEL_TABLE_16(
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);

// A sequence lead in the last three bytes of a block needs bytes of the next block.
alignas(32) const unsigned char INCOMPLETE_LIMIT[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

#undef QUAZEL_TABLE_16

// The load requires 32-byte alignment and may fault without it, so a table passed here has to be
// declared alignas(32).
__attribute__((target("avx2"))) inline __m256i avx2_load_table(const unsigned char *table)
{
    return _mm256_load_si256((const __m256i *)table);
}

// The block shifted by N bytes, its first N bytes taken from the end of the previous block.
template <int N>
__attribute__((target("avx2"))) inline __m256i avx2_prev(__m256i input, __m256i previous)
{
    // alignr shifts within each 16-byte half only. The permute therefore first builds a vector of
    // the previous block's upper half and this block's lower half, giving each half the bytes just
    // before it. For N = 1, byte 0 of the result is byte 31 of the previous block.
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i avx2_high_nibbles(__m256i v)
{
    // There is no shift for single bytes, so the 16-bit shift drags in bits of the neighbouring
    // byte, which the mask removes. The mask also keeps the top bit clear, without which the
    // shuffle would return 0 instead of a table entry.
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i avx2_block_errors(__m256i input, __m256i previous)
{
    // Every byte is judged as the second of a pair, with prev1 holding the first, so pairs that
    // straddle two blocks are checked as well.
    const __m256i prev1 = avx2_prev<1>(input, previous);
    const __m256i byte_1_high =
        _mm256_shuffle_epi8(avx2_load_table(BYTE_1_HIGH), avx2_high_nibbles(prev1));
    const __m256i byte_1_low = _mm256_shuffle_epi8(
        avx2_load_table(BYTE_1_LOW), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    const __m256i byte_2_high =
        _mm256_shuffle_epi8(avx2_load_table(BYTE_2_HIGH), avx2_high_nibbles(input));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
    // Two continuations in a row are right exactly where a 3- or 4-byte lead sits 2 or 3 back.
    const __m256i third = _mm256_subs_epu8(avx2_prev<2>(input, previous),
                                           _mm256_set1_epi8((char)(0xE0 - 0x80)));
    // The saturating subtraction leaves the top bit set only for bytes from F0 up: F0 - 70 is 80,
    // while EF - 70 is 7F. The same holds for third with E0 and 60.
    const __m256i fourth = _mm256_subs_epu8(avx2_prev<3>(input, previous),
                                            _mm256_set1_epi8((char)(0xF0 - 0x80)));
    // Keeps only the top bit, which is the value of TWO_CONTS, so that the result can be compared
    // directly with special.
    const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                              _mm256_set1_epi8((char)0x80));
    // The XOR catches both mismatches: two continuations without a long lead, and a long lead
    // lacking its continuation. In E2 82 41, the byte 41 has E2 two places back, so 0x80 is
    // expected, but special is 0 there and the difference is an error. Other classes pass through
    // unchanged.
    return _mm256_xor_si256(expected, special);
}

__attribute__((target("avx2"))) int avx2_validate(const unsigned char *s, ssize len)
{
    // Errors are gathered into one vector and tested rarely, which keeps the loop almost free of
    // branches. The result tells only whether the input is valid, not where it fails.
    const __m256i zero = _mm256_setzero_si256();
    __m256i error = zero;
    __m256i previous = zero;     // the caller starts after ASCII, which zero stands for
    __m256i incomplete = zero;
    const __m256i limit = avx2_load_table(INCOMPLETE_LIMIT);
    ssize i = 0;
    for (;; i += 32) {
        __m256i input;
        if (i + 32 <= len) {
            input = _mm256_loadu_si256((const __m256i *)(s + i));
        } else if (i < len) {
            // Zero padding is ASCII, so a sequence cut off by the end shows as too short.
            alignas(32) unsigned char tail[32] = {0};
            // The copy is needed because a full load from s + i would read beyond len.
            std::memcpy(tail, s + i, (size_t)(len - i));
            input = _mm256_load_si256((const __m256i *)tail);
        } else {
            break;
        }
        // In an all-ASCII block the only possible fault is a sequence left open by the block
        // before, which incomplete records, so the table lookups can be skipped. The other branch
        // need not add incomplete, because its lookups see the previous block directly.
        if (_mm256_movemask_epi8(input) == 0) {
            error = _mm256_or_si256(error, incomplete);
            incomplete = zero;
        } else {
            error = _mm256_or_si256(error, avx2_block_errors(input, previous));
            // The subtraction saturates, so a nonzero byte remains only where a lead still wants
            // bytes from the next block. C3 as the last byte gives C3 - BF = 4; as the second to
            // last byte it gives 0, since its continuation still fits.
            incomplete = _mm256_subs_epu8(input, limit);
        }
        // Must also run after ASCII blocks, or the next block would be paired with bytes from
        // further back.
        previous = input;
        // Give up early on bad input rather than scanning the whole rest.
        if ((i & 4095) == 4064 && !_mm256_testz_si256(error, error)) {
            // The offset reaches 4064 modulo 4096 once in 128 blocks, so the test costs little and
            // at most about 4 KiB is scanned after an error.
            return 0;
        }
    }
    // When the length is a multiple of 32 no padded block follows, so a sequence open at the very
    // end is known only from incomplete.
    error = _mm256_or_si256(error, incomplete);
    return _mm256_testz_si256(error, error);
}

// ---- AVX-512BW ------------------------------------------------------------------------------

__attribute__((target("avx512f,avx512bw"))) ssize avx512_prefix(const unsigned char *s, ssize len)
{
    // Follows the same plan as the narrower versions. Inputs below 64 bytes go to the SSE2
    // variant, since neither a full load nor the overlapping last one would fit.
    if (len < 64) {
        return sse2_prefix(s, len);
    }
    ssize i = 0;
    for (; i + 256 <= len; i += 256) {
        const __m512i a = _mm512_loadu_si512((const void *)(s + i));
        const __m512i b = _mm512_loadu_si512((const void *)(s + i + 64));
        const __m512i c = _mm512_loadu_si512((const void *)(s + i + 128));
        const __m512i d = _mm512_loadu_si512((const void *)(s + i + 192));
        if (_mm512_movepi8_mask(_mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d))) != 0) {
            break;
        }
    }
    for (; i + 64 <= len; i += 64) {
        // There is one mask bit for each of the 64 bytes, hence the 64-bit type and the long long
        // form of the bit scan.
        const uint64_t mask = _mm512_movepi8_mask(_mm512_loadu_si512((const void *)(s + i)));
        if (mask != 0) {
            return i + __builtin_ctzll(mask);
        }
    }
    if (i == len) {
        return len;
    }
    const ssize last = len - 64;
    // With len = 100, i stops at 64 and this load covers bytes 36 to 99, of which 36 to 63 are
    // already known to be ASCII.
    const uint64_t mask = _mm512_movepi8_mask(_mm512_loadu_si512((const void *)(s + last)));
    return mask != 0 ? last + __builtin_ctzll(mask) : len;
}

#endif  // QUAZEL_X86

}  // namespace

// ---- ASCII prefix -------------------------------------------------------------------------------

std::ptrdiff_t ascii_prefix_length_scalar(const char *data, std::ptrdiff_t max_len)
{
    if (max_len <= 0) {
        return 0;
    }
    return scalar_prefix((const unsigned char *)data, max_len);
}

// Without x86 the vector variants are never selected; they answer like the scalar one.
std::ptrdiff_t ascii_prefix_length_sse2(const char *data, std::ptrdiff_t max_len)
{
    if (max_len <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    return sse2_prefix((const unsigned char *)data, max_len);
#else
    return scalar_prefix((const unsigned char *)data, max_len);
#endif
}

// On x86 this runs AVX2 instructions without checking for them, so a direct caller must first ask
// ascii_mode_supported. ascii_prefix_length makes that choice itself.
std::ptrdiff_t ascii_prefix_length_avx2(const char *data, std::ptrdiff_t max_len)
{
    if (max_len <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    return avx2_prefix((const unsigned char *)data, max_len);
#else
    return scalar_prefix((const unsigned char *)data, max_len);
#endif
}

std::ptrdiff_t ascii_prefix_length_avx512(const char *data, std::ptrdiff_t max_len)
{
    if (max_len <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    return avx512_prefix((const unsigned char *)data, max_len);
#else
    return scalar_prefix((const unsigned char *)data, max_len);
#endif
}

// The scalar mode is supported everywhere, and an unknown mode number gives 0. Without x86 the
// feature set is empty, so each vector mode is refused.
int ascii_mode_supported(int mode)
{
    switch (mode) {
    case ASCII_MODE_SCALAR:
        return 1;
    case ASCII_MODE_SSE2:
        return (cpu_features() & FEATURE_SSE2) != 0;
    case ASCII_MODE_AVX2:
        return (cpu_features() & FEATURE_AVX2) != 0;
    case ASCII_MODE_AVX512:
        return (cpu_features() & FEATURE_AVX512BW) != 0;
    default:
        return 0;
    }
}

int ascii_vector_mode()
{
    int mode = cached.load(std::memory_order_relaxed);
    if (mode != -1) {
        return mode;
    }
    int detected = ASCII_MODE_SCALAR;
    // Tried from widest to narrowest, so the first supported mode is the one kept.
    if (ascii_mode_supported(ASCII_MODE_AVX512)) {
        detected = ASCII_MODE_AVX512;
    } else if (ascii_mode_supported(ASCII_MODE_AVX2)) {
        detected = ASCII_MODE_AVX2;
    } else if (ascii_mode_supported(ASCII_MODE_SSE2)) {
        detected = ASCII_MODE_SSE2;
    }
    int expected = -1;
    // Works like the exchange in cpu_features: if another thread stored its result first, expected
    // now holds that value and is returned.
    if (cached.compare_exchange_strong(expected, detected)) {
        return detected;
    }
    return expected;
}

std::ptrdiff_t ascii_prefix_length(const char *data, std::ptrdiff_t max_len)
{
    if (max_len <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    const unsigned char *s = (const unsigned char *)data;
    switch (ascii_vector_mode()) {
    case ASCII_MODE_AVX512:
        return avx512_prefix(s, max_len);
    case ASCII_MODE_AVX2:
        return avx2_prefix(s, max_len);
    case ASCII_MODE_SSE2:
        return sse2_prefix(s, max_len);
    default:
        break;
    }
#endif
    return scalar_prefix((const unsigned char *)data, max_len);
}

// ---- UTF-8 validity -----------------------------------------------------------------------------

int utf8_is_valid_scalar(const char *data, std::ptrdiff_t length)
{
    if (length <= 0) {
        return 1;
    }
    // Only the multi-byte check is scalar here; the leading ASCII is still skipped with the kernel
    // chosen at run time. The rest starts at a character boundary, as scalar_validate requires.
    const std::ptrdiff_t ascii = ascii_prefix_length(data, length);
    return scalar_validate((const unsigned char *)data + ascii, length - ascii);
}

int utf8_is_valid_avx2(const char *data, std::ptrdiff_t length)
{
    if (length <= 0) {
        return 1;
    }
#ifdef QUAZEL_X86
    const std::ptrdiff_t ascii = ascii_prefix_length(data, length);
    if (ascii == length) {
        return 1;
    }
    // The remainder directly follows ASCII or the start of the data, which is what lets
    // avx2_validate begin with a zero previous block.
    return avx2_validate((const unsigned char *)data + ascii, length - ascii);
#else
    return utf8_is_valid_scalar(data, length);
#endif
}

int utf8_is_valid(const char *data, std::ptrdiff_t length)
{
    return avx2_usable() ? utf8_is_valid_avx2(data, length) : utf8_is_valid_scalar(data, length);
}

// ---- Character counting ---------------------------------------------------------------------

std::ptrdiff_t utf8_count_chars_scalar(const char *data, std::ptrdiff_t length)
{
    const unsigned char *s = (const unsigned char *)data;
    std::ptrdiff_t count = 0;
    std::ptrdiff_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint64_t w = load_word(s + i);
        // Counts the bytes that start a character: a word with three continuation bytes adds 5.
        // Validity is not checked, so in malformed text a stray continuation adds nothing and a
        // lone lead adds 1.
        count += (w & HIGH_BITS) == 0 ? 8 : 8 - count_top_bits(continuation_bits(w));
    }
    for (; i < length; i++) {
        count += (s[i] & 0xC0) != 0x80;
    }
    return count;
}

std::ptrdiff_t utf8_count_chars_avx2(const char *data, std::ptrdiff_t length)
{
    if (length <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    std::ptrdiff_t consumed = 0;
    const std::ptrdiff_t count =
        avx2_count_blocks<true>((const unsigned char *)data, length, &consumed);
    // The split may fall inside a character. That does no harm, because each byte is classified on
    // its own and a character is counted only at its first byte.
    return count + utf8_count_chars_scalar(data + consumed, length - consumed);
#else
    return utf8_count_chars_scalar(data, length);
#endif
}

std::ptrdiff_t utf8_count_chars(const char *data, std::ptrdiff_t length)
{
    // Short inputs go straight to the scalar loop without even consulting the features. Zero and
    // negative lengths give 0.
    if (length < 64 || !avx2_usable()) {
        return length <= 0 ? 0 : utf8_count_chars_scalar(data, length);
    }
    return utf8_count_chars_avx2(data, length);
}

std::ptrdiff_t utf8_char_offset_scalar(const char *data, std::ptrdiff_t length,
                                       std::ptrdiff_t index)
{
    if (index <= 0 || length <= 0) {
        return 0;
    }
    // An index at or past the number of characters gives length, so the result can be used as an
    // end offset.
    return scalar_char_offset_from((const unsigned char *)data, length, index);
}

std::ptrdiff_t utf8_char_offset_avx2(const char *data, std::ptrdiff_t length,
                                     std::ptrdiff_t index)
{
    if (index <= 0 || length <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    return avx2_char_offset_from((const unsigned char *)data, length, index);
#else
    return scalar_char_offset_from((const unsigned char *)data, length, index);
#endif
}

std::ptrdiff_t utf8_char_offset(const char *data, std::ptrdiff_t length, std::ptrdiff_t index)
{
    // A small index is usually reached within a few words, where the vector loop gains little.
    // Zero and negative indexes also take this path and give 0.
    if (index < 32 || !avx2_usable()) {
        return utf8_char_offset_scalar(data, length, index);
    }
    return utf8_char_offset_avx2(data, length, index);
}

std::ptrdiff_t non_ascii_count_scalar(const char *data, std::ptrdiff_t length)
{
    const unsigned char *s = (const unsigned char *)data;
    std::ptrdiff_t count = 0;
    std::ptrdiff_t i = 0;
    for (; i + 8 <= length; i += 8) {
        count += count_top_bits(load_word(s + i) & HIGH_BITS);
    }
    for (; i < length; i++) {
        // The shift yields 1 for bytes of 0x80 and above and 0 for ASCII, so it can be added
        // without a branch.
        count += s[i] >> 7;
    }
    return count;
}

std::ptrdiff_t non_ascii_count_avx2(const char *data, std::ptrdiff_t length)
{
    if (length <= 0) {
        return 0;
    }
#ifdef QUAZEL_X86
    std::ptrdiff_t consumed = 0;
    const std::ptrdiff_t count =
        avx2_count_blocks<false>((const unsigned char *)data, length, &consumed);
    return count + non_ascii_count_scalar(data + consumed, length - consumed);
#else
    return non_ascii_count_scalar(data, length);
#endif
}

std::ptrdiff_t non_ascii_count(const char *data, std::ptrdiff_t length)
{
    if (length < 64 || !avx2_usable()) {
        return length <= 0 ? 0 : non_ascii_count_scalar(data, length);
    }
    return non_ascii_count_avx2(data, length);
}

const char *find_literal_scalar(const char *from, const char *end, const char *needle,
                                std::ptrdiff_t needle_length)
{
    // An empty needle is never found, and a range shorter than the needle holds no match. Past
    // this check, last is not before from.
    if (needle_length <= 0 || end - from < needle_length) {
        return nullptr;
    }
    const std::ptrdiff_t rest = needle_length - 1;
    // Candidate starts lie in [from, last].
    const char *last = end - needle_length;
    while (from <= last) {
        // The + 1 includes last itself. As no candidate lies beyond last, the comparison below
        // cannot read past end.
        const char *at = (const char *)memchr(from, needle[0], (size_t)(last - from + 1));
        if (at == nullptr) {
            return nullptr;
        }
        if (rest == 0 || memcmp(at + 1, needle + 1, (size_t)rest) == 0) {
            return at;
        }
        // Moves on by a single byte, since matches may overlap a failed candidate: for "aab" in
        // "aaab" the start at 0 fails and the start at 1 matches.
        from = at + 1;
    }
    return nullptr;
}

#ifdef QUAZEL_X86
__attribute__((target("sse2"))) const char *find_literal_sse2(const char *from, const char *end,
                                                               const char *needle,
                                                               std::ptrdiff_t needle_length)
{
    // Needles of one byte have to be turned away: needle_length - 2 below would be negative and
    // become a huge size. The scalar search also answers the empty needle.
    if (needle_length < 2) {
        return find_literal_scalar(from, end, needle, needle_length);
    }
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i final = _mm_set1_epi8(needle[needle_length - 1]);
    // A block tests the 16 starts from..from+15; its second load ends at
    // from + needle_length + 14, which must lie before end.
    while (end - from >= needle_length + 15) {
        // Bit k of the mask is set when the byte at from + k equals the needle's first byte and
        // the byte needle_length - 1 further on equals its last. Requiring both discards far more
        // false starts than the first byte alone.
        const __m128i head = _mm_loadu_si128((const __m128i *)from);
        const __m128i tail = _mm_loadu_si128((const __m128i *)(from + needle_length - 1));
        unsigned mask = (unsigned)_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, final)));
        // Takes candidates from the lowest bit up, so the leftmost match is the one returned.
        while (mask != 0) {
            const int bit = __builtin_ctz(mask);
            // Both end bytes are already matched, so only the middle is compared. For a two-byte
            // needle the size is 0 and memcmp reports equality.
            if (memcmp(from + bit + 1, needle + 1, (size_t)(needle_length - 2)) == 0) {
                return from + bit;
            }
            mask &= mask - 1;
        }
        from += 16;
    }
    // Too few bytes remain for a full block, but starts from here on may still match, so the
    // scalar search finishes them.
    return find_literal_scalar(from, end, needle, needle_length);
}

// The same test at 32 starting places at once.
__attribute__((target("avx2"))) const char *find_literal_avx2(const char *from, const char *end,
                                                               const char *needle,
                                                               std::ptrdiff_t needle_length)
{
    if (needle_length < 2) {
        return find_literal_scalar(from, end, needle, needle_length);
    }
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i final = _mm256_set1_epi8(needle[needle_length - 1]);
    // The second load ends at from + needle_length + 30, so this many bytes must remain. With a
    // needle of 4, the loop runs while at least 35 bytes are left.
    while (end - from >= needle_length + 31) {
        const __m256i head = _mm256_loadu_si256((const __m256i *)from);
        const __m256i tail = _mm256_loadu_si256((const __m256i *)(from + needle_length - 1));
        unsigned mask = (unsigned)_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(tail, final)));
        while (mask != 0) {
            const int bit = __builtin_ctz(mask);
            if (memcmp(from + bit + 1, needle + 1, (size_t)(needle_length - 2)) == 0) {
                return from + bit;
            }
            mask &= mask - 1;
        }
        from += 32;
    }
    // The narrower search continues at the same position, so up to 31 remaining starts are still
    // tested 16 at a time where they fit.
    return find_literal_sse2(from, end, needle, needle_length);
}
#else
const char *find_literal_avx2(const char *from, const char *end, const char *needle,
                              std::ptrdiff_t needle_length)
{
    return find_literal_scalar(from, end, needle, needle_length);
}

const char *find_literal_sse2(const char *from, const char *end, const char *needle,
                              std::ptrdiff_t needle_length)
{
    return find_literal_scalar(from, end, needle, needle_length);
}
#endif

const char *find_literal(const char *from, const char *end, const char *needle,
                         std::ptrdiff_t needle_length)
{
    if (needle_length < 2) {
        return find_literal_scalar(from, end, needle, needle_length);
    }
    // memchr skips fastest to a rare first byte; once a few candidates have failed here, the
    // first byte is frequent, and the vector search, which also demands the last byte, goes
    // on from there.
    const char *last = end - needle_length;
    for (int misses = 0; from <= last; misses++) {
        if (misses == 4) {
            // At this point from is just past the fourth failed candidate, so the vector search
            // neither skips a start nor repeats one.
            return avx2_usable() ? find_literal_avx2(from, end, needle, needle_length)
                                 : find_literal_sse2(from, end, needle, needle_length);
        }
        const char *at = (const char *)memchr(from, needle[0], (size_t)(last - from + 1));
        if (at == nullptr) {
            return nullptr;
        }
        if (memcmp(at + 1, needle + 1, (size_t)(needle_length - 1)) == 0) {
            return at;
        }
        from = at + 1;
    }
    return nullptr;
}

#ifndef QUAZEL_ASCII_SCAN_STANDALONE

// Returns the mode as a Python int. The first use detects and caches it, so what Python sees is
// the mode ascii_prefix_length uses on x86.
PyObject *module_cpu_ascii_vector_mode(PyObject *, PyObject *)
{
    return PyLong_FromLong(ascii_vector_mode());
}

#endif
