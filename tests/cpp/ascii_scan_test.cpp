// Every scan variant the CPU supports must agree with the scalar one (and with a plain
// reference) on every length, first non-ASCII position and misalignment.
#include "ascii_scan.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ssize = std::ptrdiff_t;
using PrefixFn = ssize (*)(const char *, ssize);
using ValidFn = int (*)(const char *, ssize);
using CountFn = ssize (*)(const char *, ssize);
using OffsetFn = ssize (*)(const char *, ssize, ssize);

// The mode is the level ascii_mode_supported must accept before fn may be called, because running
// an instruction the CPU lacks kills the whole process. The name only labels failure messages.
struct PrefixVariant {
    const char *name;
    int mode;
    PrefixFn fn;
};

// The dispatch row carries ASCII_MODE_SCALAR because it picks its own kernel, so the support
// filter keeps it wherever the scalar row is kept.
const PrefixVariant PREFIX_VARIANTS[] = {
    {"scalar", ASCII_MODE_SCALAR, ascii_prefix_length_scalar},
    {"sse2", ASCII_MODE_SSE2, ascii_prefix_length_sse2},
    {"avx2", ASCII_MODE_AVX2, ascii_prefix_length_avx2},
    {"avx512", ASCII_MODE_AVX512, ascii_prefix_length_avx512},
    {"dispatch", ASCII_MODE_SCALAR, ascii_prefix_length},
};

// Copies out the rows whose mode this CPU can run. Tests loop over this result and not over
// PREFIX_VARIANTS, so an unsupported kernel is left out instead of crashing.
std::vector<PrefixVariant> supported_prefix_variants()
{
    std::vector<PrefixVariant> out;
    for (const PrefixVariant &v : PREFIX_VARIANTS) {
        if (ascii_mode_supported(v.mode)) {
            out.push_back(v);
        }
    }
    return out;
}

// Pairs a label with a function of any signature. Unlike PrefixVariant it holds no mode, since the
// functions that build these lists test for CPU support before they add an entry.
template <typename Fn>
struct Kernel {
    const char *name;
    Fn fn;
};

// The UTF-8 kernels: the portable variant always, the AVX2 one where it runs, and the
// dispatching entry point.
template <typename Fn>
std::vector<Kernel<Fn>> kernels(Fn scalar, Fn avx2, Fn dispatch)
{
    std::vector<Kernel<Fn>> out{{"scalar", scalar}, {"dispatch", dispatch}};
    if (ascii_mode_supported(ASCII_MODE_AVX2)) {
        out.push_back({"avx2", avx2});
    }
    return out;
}

// Memory whose last usable byte sits just before an inaccessible page, so that a read past the
// end of a subject faults instead of passing unnoticed.
class GuardedBuffer {
public:
    // Maps whole pages plus one extra page that becomes the guard. On failure base_ stays null,
    // which callers see through ok().
    explicit GuardedBuffer(size_t size)
    {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        // Rounds size up to whole pages, since protection works per page. With 4096-byte pages,
        // 5000 becomes (5000 + 4095) / 4096 = 2 pages, or 8192 bytes.
        usable_ = (size + page_ - 1) / page_ * page_;
        void *p = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null, so it is turned into the null
        // that ok() and the destructor test for.
        if (p == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        base_ = (unsigned char *)p;
        // The guard page begins exactly at base_ + usable_, which is page aligned as mprotect
        // requires. Bytes below it stay readable and writable.
        mprotect(base_ + usable_, page_, PROT_NONE);
    }
    ~GuardedBuffer()
    {
        // The length must include the guard page, or that page would stay mapped. After a failed
        // mmap there is nothing to release.
        if (base_ != nullptr) {
            munmap(base_, usable_ + page_);
        }
    }
    // The object owns its mapping, so a copy would make two destructors unmap the same range.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // Tests assert this before calling tail(), which computes from base_ without a check and needs
    // a length of at most usable_. For length 0, tail() returns the guard page address itself, so
    // even one read there faults.
    bool ok() const { return base_ != nullptr; }
    // A place for length bytes that end right at the guard page.
    unsigned char *tail(size_t length) { return base_ + usable_ - length; }

private:
    unsigned char *base_ = nullptr;
    size_t page_ = 0;
    size_t usable_ = 0;
};

// Returns the index of the first byte with its top bit set, or len when there is none. A zero or
// negative len never enters the loop and gives 0.
ssize reference_prefix(const unsigned char *s, ssize len)
{
    ssize i = 0;
    while (i < len && s[i] < 0x80) {
        i++;
    }
    return i;
}

// Decodes each sequence to its code point and applies the Unicode rules directly: a shape
// quite unlike the kernels under test.
bool reference_valid(const unsigned char *s, size_t n)
{
    // Indexed by sequence width: the smallest code point that really needs that many bytes.
    // Entries 0 and 1 only pad the table, because one-byte characters never reach the check.
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        size_t width;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            width = 2;
            // The mask strips the length marker and keeps the payload bits of the lead byte. The
            // 3- and 4-byte branches do the same with one payload bit fewer each.
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            width = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            width = 4;
            cp = c & 0x07;
        } else {
            // Reached by a continuation byte where a lead is expected (0x80 to 0xBF) and by 0xF8
            // to 0xFF. Leads such as 0xC0, 0xC1 and 0xF5 pass the shape tests and are rejected
            // later by value.
            return false;
        }
        // A sequence cut off by the end is invalid. This must come before the loop below, which
        // reads s[i + 1] up to s[i + width - 1].
        if (i + width > n) {
            return false;
        }
        for (size_t k = 1; k < width; k++) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 and
            // then to 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms, values beyond Unicode and surrogates. C1 BF decodes to 0x7F,
        // below the two-byte minimum 0x80, and F4 90 80 80 decodes to 0x110000, above 0x10FFFF.
        if (cp < minimum[width] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += width;
    }
    return true;
}

// True for 0x80 to 0xBF, the bytes whose top two bits are 10.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts the bytes that start a character, without checking validity. A truncated lead therefore
// counts as one character and a stray continuation byte as none, which gives a defined answer for
// random bytes too.
ssize reference_count_chars(const unsigned char *s, ssize len)
{
    ssize n = 0;
    for (ssize i = 0; i < len; i++) {
        n += !is_continuation(s[i]);
    }
    return n;
}

// Finds the byte offset of the character numbered index from zero, or len when there are not that
// many. In "a", U+00E9, U+20AC, index 2 drops to 1 at byte 0 and to 0 at byte 1, skips byte 2 and
// returns 3.
ssize reference_char_offset(const unsigned char *s, ssize len, ssize index)
{
    // Index 0 gives offset 0 even if the data begins with continuation bytes. The loop alone would
    // skip those and return a later offset.
    if (index <= 0) {
        return 0;
    }
    for (ssize i = 0; i < len; i++) {
        if (!is_continuation(s[i])) {
            if (index == 0) {
                return i;
            }
            index--;
        }
    }
    return len;
}

// Counts bytes rather than characters, so a valid three-byte character adds 3.
ssize reference_non_ascii(const unsigned char *s, ssize len)
{
    ssize n = 0;
    for (ssize i = 0; i < len; i++) {
        n += s[i] >= 0x80;
    }
    return n;
}

// Random text mixing characters of every width (valid UTF-8).
std::vector<unsigned char> random_utf8(std::mt19937 &rng, size_t chars, int ascii_weight)
{
    std::vector<unsigned char> out;
    // The range holds ascii_weight + 4 values, of which ascii_weight + 1 mean ASCII and one each
    // means a 2-, 3- or 4-byte character. Weight 0 makes one character in four ASCII, weight 6
    // seven in ten.
    std::uniform_int_distribution<int> kind(0, ascii_weight + 3);
    for (size_t n = 0; n < chars; n++) {
        int k = kind(rng);
        uint32_t cp;
        if (k <= ascii_weight) {
            cp = std::uniform_int_distribution<uint32_t>(0, 0x7F)(rng);
        } else if (k == ascii_weight + 1) {
            cp = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng);
        } else if (k == ascii_weight + 2) {
            // Surrogates lie inside the three-byte range but are not valid in UTF-8, so they are
            // drawn again. Without this the text could be invalid and break the callers that rely
            // on it.
            do {
                cp = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng);
            } while (cp >= 0xD800 && cp <= 0xDFFF);
        } else {
            cp = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng);
        }
        // Encodes by value, moving six bits into each continuation byte. U+00E9 gives 0xC0 | 3 =
        // C3 and 0x80 | 0x29 = A9.
        if (cp < 0x80) {
            out.push_back((unsigned char)cp);
        } else if (cp < 0x800) {
            out.push_back((unsigned char)(0xC0 | (cp >> 6)));
            out.push_back((unsigned char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((unsigned char)(0xE0 | (cp >> 12)));
            out.push_back((unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((unsigned char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((unsigned char)(0xF0 | (cp >> 18)));
            out.push_back((unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((unsigned char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---- ASCII prefix -------------------------------------------------------------------------------

TEST(AsciiScan, ModeIsWidestSupportedAndStable)
{
    const int mode = ascii_vector_mode();
    ASSERT_GE(mode, ASCII_MODE_SCALAR);
    ASSERT_LE(mode, ASCII_MODE_AVX512);
    EXPECT_TRUE(ascii_mode_supported(mode));
    // Modes are ordered from narrow to wide, so any mode above the chosen one must be unsupported.
    // If the choice is already AVX-512 the loop does not run.
    for (int wider = mode + 1; wider <= ASCII_MODE_AVX512; wider++) {
        EXPECT_FALSE(ascii_mode_supported(wider)) << wider;
    }
    EXPECT_TRUE(ascii_mode_supported(ASCII_MODE_SCALAR));
    // Neither -1 nor 4 may be reported as supported, whatever the CPU.
    EXPECT_FALSE(ascii_mode_supported(-1));
    EXPECT_FALSE(ascii_mode_supported(4));
    // Asking again must give the same answer as the first call.
    EXPECT_EQ(ascii_vector_mode(), mode);
#if defined(__x86_64__)
    EXPECT_GE(mode, ASCII_MODE_SSE2);  // SSE2 is part of x86-64
#endif
}

TEST(AsciiScan, NonPositiveLengthIsZero)
{
    // The literal is split because a hex escape takes in every hex digit that follows, and a, b
    // and c are hex digits.
    const char data[] = "\x80" "abc";
    for (const PrefixVariant &v : supported_prefix_variants()) {
        EXPECT_EQ(v.fn(data, 0), 0) << v.name;
        // Here the first byte is ASCII, so a kernel that looked at it before checking the length
        // would return more than 0.
        EXPECT_EQ(v.fn(data + 1, 0), 0) << v.name;
        EXPECT_EQ(v.fn(data + 1, -5), 0) << v.name;
    }
}

// Every length 0..200, every position of the first non-ASCII byte (and none), every start
// misalignment 0..63, with high bytes just outside the range that must not be counted.
TEST(AsciiScan, EveryVariantMatchesScalar)
{
    const auto variants = supported_prefix_variants();
    // The buffer leaves room for alignment, for a band of high bytes before the data, and for the
    // misaligned data with a band after it.
    std::vector<unsigned char> storage(64 + 256 + 64 + 64);
    // Rounds the address up to a multiple of 64, then moves 64 further so that data - 64 stays
    // inside storage even at misalignment 0.
    unsigned char *aligned =
        (unsigned char *)(((uintptr_t)storage.data() + 63) & ~(uintptr_t)63) + 64;
    const unsigned char high_values[] = {0x80, 0xC3, 0xFF};
    for (ssize length = 0; length <= 200; length++) {
        for (ssize misalign = 0; misalign < 64; misalign++) {
            unsigned char *data = aligned + misalign;
            // The value -1 stands for a subject with no high byte, where the expected result is
            // the full length.
            for (ssize first = -1; first < length; first++) {
                for (unsigned char high : high_values) {
                    // All three regions are rewritten for each case, since the previous length
                    // left 0xFF where this one needs an 'a'.
                    std::memset(data - 64, 0x80, 64);
                    std::memset(data, 'a', (size_t)length);
                    std::memset(data + length, 0xFF, 64);
                    if (first >= 0) {
                        data[first] = high;
                        // Bytes after the first high one are irrelevant; vary them a little.
                        if (first + 1 < length) {
                            data[first + 1] = (unsigned char)(high ^ 0x40);
                        }
                    }
                    const ssize expected = first >= 0 ? first : length;
                    // The reference is checked against the constructed answer first, so a mistake
                    // in it shows up here and not as a kernel failure.
                    ASSERT_EQ(reference_prefix(data, length), expected);
                    ASSERT_EQ(ascii_prefix_length_scalar((const char *)data, length), expected)
                        << "length " << length << " first " << first;
                    for (const PrefixVariant &v : variants) {
                        ASSERT_EQ(v.fn((const char *)data, length), expected)
                            << v.name << " length " << length << " misalign " << misalign
                            << " first " << first << " byte " << (int)high;
                    }
                    if (first < 0) {
                        break;  // the high value does not matter without a high byte
                    }
                }
            }
        }
    }
}

TEST(AsciiScan, NeverReadsPastTheEnd)
{
    GuardedBuffer buffer(4096);
    ASSERT_TRUE(buffer.ok());
    // Each length moves the start of the data while its end stays at the guard page, so both the
    // vector loops and the handling of leftover bytes finish right against it.
    for (ssize length = 0; length <= 300; length++) {
        unsigned char *data = buffer.tail((size_t)length);
        std::memset(data, 'x', (size_t)length);
        for (const PrefixVariant &v : supported_prefix_variants()) {
            ASSERT_EQ(v.fn((const char *)data, length), length) << v.name << " " << length;
        }
        if (length > 0) {
            // Puts the high byte last, where a kernel that skips its final bytes would return
            // length. The next pass overwrites it, because its memset ends at the same byte.
            data[length - 1] = 0x80;
            for (const PrefixVariant &v : supported_prefix_variants()) {
                ASSERT_EQ(v.fn((const char *)data, length), length - 1) << v.name;
            }
        }
    }
}

TEST(AsciiScan, LongRandomBuffers)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    std::vector<unsigned char> data(1 << 16, 'q');
    for (int round = 0; round < 2000; round++) {
        std::fill(data.begin(), data.end(), (unsigned char)'q');
        const ssize length = std::uniform_int_distribution<ssize>(0, (ssize)data.size())(rng);
        // Both ends are included, and first == length means no high byte is written. The expected
        // result is first in either case.
        const ssize first = std::uniform_int_distribution<ssize>(0, length)(rng);
        if (first < length) {
            data[first] = (unsigned char)std::uniform_int_distribution<int>(0x80, 0xFF)(rng);
        }
        for (const PrefixVariant &v : supported_prefix_variants()) {
            ASSERT_EQ(v.fn((const char *)data.data(), length), first) << v.name;
        }
    }
}

// ---- UTF-8 validity -----------------------------------------------------------------------------

const auto &validators()
{
    // Built once, on the first call, and then shared by the validity tests.
    static const auto list = kernels<ValidFn>(utf8_is_valid_scalar, utf8_is_valid_avx2, utf8_is_valid);
    return list;
}

// Checks that each validator agrees with reference_valid, not that the data is valid. A failed
// ASSERT_EQ returns only from this helper, so the calling test goes on with its next case.
void expect_valid_verdict(const unsigned char *data, size_t length, const char *what)
{
    const bool expected = reference_valid(data, length);
    for (const auto &k : validators()) {
        // Any non-zero result counts as valid, so the int is reduced to a bool before comparing.
        ASSERT_EQ(k.fn((const char *)data, (ssize)length) != 0, expected)
            << k.name << " " << what << " length " << length << " bytes "
            << ::testing::PrintToString(std::vector<unsigned char>(data, data + length));
    }
}

TEST(Utf8Valid, KnownCases)
{
    // The length is stored separately because one case is a single NUL byte, which strlen would
    // measure as empty.
    struct Case {
        const char *bytes;
        size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"", 0, true},
        {"abc", 3, true},
        {"\xC3\xA9", 2, true},
        {"\xE2\x82\xAC", 3, true},
        {"\xF0\x9F\x98\x80", 4, true},
        {"\xF4\x8F\xBF\xBF", 4, true},       // U+10FFFF
        {"\xED\x9F\xBF", 3, true},           // U+D7FF
        {"\xEE\x80\x80", 3, true},           // U+E000
        {"\x00", 1, true},
        {"\x80", 1, false},                  // lone continuation
        {"\xC0\x80", 2, false},              // overlong NUL
        {"\xC1\xBF", 2, false},              // overlong
        {"\xE0\x9F\xBF", 3, false},          // overlong 3-byte
        {"\xF0\x8F\xBF\xBF", 4, false},      // overlong 4-byte
        {"\xED\xA0\x80", 3, false},          // surrogate U+D800
        {"\xED\xBF\xBF", 3, false},          // surrogate U+DFFF
        {"\xF4\x90\x80\x80", 4, false},      // U+110000
        {"\xF5\x80\x80\x80", 4, false},
        {"\xFF", 1, false},
        {"\xC3", 1, false},                  // truncated
        {"\xE2\x82", 2, false},
        {"\xF0\x9F\x98", 3, false},
        {"\xC3\xA9\x80", 3, false},          // extra continuation
        {"\xE2\x82\xAC\x80", 4, false},
        {"\xC3" "a", 2, false},
    };
    for (const Case &c : cases) {
        // The hand-written verdict tests the reference as well, which the exhaustive and random
        // tests then use as their judge.
        ASSERT_EQ(reference_valid((const unsigned char *)c.bytes, c.length), c.valid) << c.bytes;
        for (const auto &k : validators()) {
            EXPECT_EQ(k.fn(c.bytes, (ssize)c.length) != 0, c.valid)
                << k.name << " " << ::testing::PrintToString(std::string(c.bytes, c.length));
        }
    }
}

// The vector validator starts its block grid at the first non-ASCII byte, so the tests put a
// valid two-byte character first: the sequence under test then lands at every position of the
// grid, across block boundaries and in the zero-padded tail.
const unsigned char ANCHOR[2] = {0xC3, 0xA9};

// With anchored set, length must be at least 2. Without the anchor the text is plain ASCII, so the
// first non-ASCII byte is in the sequence under test and the block grid moves along with it.
std::vector<unsigned char> anchored_text(size_t length, bool anchored)
{
    std::vector<unsigned char> buf(length, 'a');
    if (anchored) {
        buf[0] = ANCHOR[0];
        buf[1] = ANCHOR[1];
    }
    return buf;
}

// Every 1- and 2-byte sequence at every offset 2..69 of 72 bytes, and alone.
TEST(Utf8Valid, AllShortSequencesAtEveryOffset)
{
    for (bool anchored : {false, true}) {
        auto buf = anchored_text(72, anchored);
        // Starts at 2 to leave the anchor alone. At the last offset, 70, the pair fills the final
        // two bytes, so a lead in second place is cut off by the end.
        for (size_t offset = 2; offset + 2 <= buf.size(); offset++) {
            for (unsigned a = 0; a < 256; a++) {
                for (unsigned b = 0; b < 256; b++) {
                    buf[offset] = (unsigned char)a;
                    buf[offset + 1] = (unsigned char)b;
                    expect_valid_verdict(buf.data(), buf.size(), "pair in text");
                }
            }
            // Clears the pair before moving on, or its first byte would stay in the text and could
            // make every later case invalid.
            buf[offset] = buf[offset + 1] = 'a';
        }
    }
    unsigned char pair[2];
    for (unsigned a = 0; a < 256; a++) {
        for (unsigned b = 0; b < 256; b++) {
            pair[0] = (unsigned char)a;
            pair[1] = (unsigned char)b;
            expect_valid_verdict(pair, 2, "pair alone");
            expect_valid_verdict(pair, 1, "byte alone");
        }
    }
}

// Every 3-byte sequence with a 3- or 4-byte lead, straddling a block boundary, running into
// the tail, and at the very end of the data.
TEST(Utf8Valid, AllThreeByteSequences)
{
    // The anchor fixes the grid at byte 0. Offsets 30 and 31 then place one or two bytes of the
    // sequence beyond byte 32, and 61 fills the last three bytes.
    auto buf = anchored_text(64, true);
    for (unsigned a = 0xE0; a < 256; a++) {
        for (unsigned b = 0; b < 256; b++) {
            for (unsigned c = 0; c < 256; c++) {
                for (size_t offset : {2u, 30u, 31u, 61u}) {
                    buf[offset] = (unsigned char)a;
                    buf[offset + 1] = (unsigned char)b;
                    buf[offset + 2] = (unsigned char)c;
                    // A lead of 0xF0 or above is always invalid here, because after its two
                    // following bytes comes an 'a' or the end. These cases check that the missing
                    // fourth byte is noticed.
                    const bool expected = reference_valid(buf.data(), buf.size());
                    for (const auto &k : validators()) {
                        // Asserting directly in the test body ends the test at the first mismatch,
                        // unlike a failure inside expect_valid_verdict.
                        ASSERT_EQ(k.fn((const char *)buf.data(), (ssize)buf.size()) != 0, expected)
                            << k.name << " " << a << " " << b << " " << c << " at " << offset;
                    }
                    buf[offset] = buf[offset + 1] = buf[offset + 2] = 'a';
                }
            }
        }
    }
}

// 4-byte leads with every second byte and representative third and fourth bytes, around a
// block boundary and at the end.
TEST(Utf8Valid, FourByteSequences)
{
    // The values sit on both sides of the limits that matter: 0x7F and 0x80, 0xBF and 0xC0 for
    // continuation bytes, and 0x8F, 0x90, 0x9F and 0xA0 inside that range. All 256 values for both
    // bytes would multiply the run time.
    const unsigned tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC3,
                              0xE2, 0xF0, 0xFF};
    for (bool anchored : {false, true}) {
        auto buf = anchored_text(70, anchored);
        for (unsigned a = 0xF0; a < 256; a++) {
            for (unsigned b = 0; b < 256; b++) {
                for (unsigned c : tails) {
                    for (unsigned d : tails) {
                        // In the anchored text, offsets 29, 30 and 31 put one, two and three bytes
                        // beyond byte 32. Offset 66 fills the last four of the 70 bytes.
                        for (size_t offset : {2u, 29u, 30u, 31u, 66u}) {
                            buf[offset] = (unsigned char)a;
                            buf[offset + 1] = (unsigned char)b;
                            buf[offset + 2] = (unsigned char)c;
                            buf[offset + 3] = (unsigned char)d;
                            expect_valid_verdict(buf.data(), buf.size(), "quad");
                            std::fill(buf.begin() + (ssize)offset,
                                      buf.begin() + (ssize)offset + 4, (unsigned char)'a');
                        }
                    }
                }
            }
        }
    }
}

TEST(Utf8Valid, RandomTextWithCorruptions)
{
    std::mt19937 rng(777);
    for (int round = 0; round < 20000; round++) {
        auto text = random_utf8(rng, std::uniform_int_distribution<size_t>(0, 120)(rng),
                                std::uniform_int_distribution<int>(0, 6)(rng));
        expect_valid_verdict(text.data(), text.size(), "random valid");
        // The call above only shows agreement, so this confirms that the generator really produced
        // valid text.
        ASSERT_TRUE(reference_valid(text.data(), text.size()));
        if (text.empty()) {
            continue;
        }
        // Edits can leave the text valid, for example when one ASCII byte replaces another, so the
        // final verdict comes from the reference and is not assumed to be false.
        const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int e = 0; e < edits; e++) {
            const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
            switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:
                text[at] = (unsigned char)std::uniform_int_distribution<int>(0, 255)(rng);
                break;
            case 1:
                text.erase(text.begin() + (ssize)at);
                break;
            case 2:
                text.insert(text.begin() + (ssize)at,
                            (unsigned char)std::uniform_int_distribution<int>(0x80, 0xFF)(rng));
                break;
            default:
                // Truncation can cut a character in half, and at == 0 empties the text.
                text.resize(at);
                break;
            }
            // The next edit would compute text.size() - 1, which wraps to a huge value when the
            // size is 0. The empty text is still checked after the loop.
            if (text.empty()) {
                break;
            }
        }
        expect_valid_verdict(text.data(), text.size(), "random edited");
    }
}

TEST(Utf8Valid, LongInputsAndGuardPage)
{
    std::mt19937 rng(99);
    // At most 12000 characters of 4 bytes need 48000 bytes, which fits in these 65536.
    GuardedBuffer buffer(1 << 16);
    ASSERT_TRUE(buffer.ok());
    for (int round = 0; round < 300; round++) {
        auto text = random_utf8(rng, std::uniform_int_distribution<size_t>(0, 12000)(rng),
                                std::uniform_int_distribution<int>(0, 40)(rng));
        if (round % 2 == 1 && !text.empty()) {
            // 0xFF never occurs in UTF-8, so a non-empty text in an odd round is invalid wherever
            // the byte lands.
            text[std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng)] = 0xFF;
        }
        unsigned char *data = buffer.tail(text.size());
        // An empty vector may return a null data(), which memcpy must not receive even for zero
        // bytes.
        if (!text.empty()) {
            std::memcpy(data, text.data(), text.size());
        }
        expect_valid_verdict(data, text.size(), "long");
    }
}

// ---- Character counting ---------------------------------------------------------------------

TEST(Utf8Count, KnownCases)
{
    // U+0061 U+00E9 U+20AC U+1F600: the counts of every prefix length.
    const char text[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Indexed by prefix length. A character counts from its lead byte on: length 2 ends after C3
    // and already gives 2, and length 3 adds A9 without changing that.
    const ssize counts[] = {0, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4};
    // Indexed by character number. The four characters start at bytes 0, 1, 3 and 6, and indexes 4
    // and 5 lie past the last one, so they give the length, 10.
    const ssize offsets[] = {0, 1, 3, 6, 10, 10};
    for (const auto &k : kernels<CountFn>(utf8_count_chars_scalar, utf8_count_chars_avx2,
                                          utf8_count_chars)) {
        for (ssize len = 0; len <= 10; len++) {
            EXPECT_EQ(k.fn(text, len), counts[len]) << k.name << " " << len;
        }
        EXPECT_EQ(k.fn(text, -3), 0) << k.name;
    }
    for (const auto &k : kernels<OffsetFn>(utf8_char_offset_scalar, utf8_char_offset_avx2,
                                           utf8_char_offset)) {
        for (ssize index = 0; index <= 5; index++) {
            EXPECT_EQ(k.fn(text, 10, index), offsets[index]) << k.name << " " << index;
        }
        EXPECT_EQ(k.fn(text, 10, -1), 0) << k.name;
        EXPECT_EQ(k.fn(text, 0, 3), 0) << k.name;
    }
}

// Random bytes (valid or not) of every length up to 300 and misalignment 0..31.
TEST(Utf8Count, EveryKernelMatchesReference)
{
    const auto counters =
        kernels<CountFn>(utf8_count_chars_scalar, utf8_count_chars_avx2, utf8_count_chars);
    const auto offsetters =
        kernels<OffsetFn>(utf8_char_offset_scalar, utf8_char_offset_avx2, utf8_char_offset);
    const auto high_counters =
        kernels<CountFn>(non_ascii_count_scalar, non_ascii_count_avx2, non_ascii_count);
    std::mt19937 rng(4242);
    // The largest use is misalignment 31 plus length 300, or 331 bytes.
    std::vector<unsigned char> storage(400);
    for (ssize length = 0; length <= 300; length++) {
        for (ssize misalign = 0; misalign < 32; misalign++) {
            unsigned char *data = storage.data() + misalign;
            std::vector<unsigned char> text;
            // One case in three uses arbitrary bytes, because these kernels must match the
            // reference on malformed text too.
            if ((length + misalign) % 3 == 0) {
                for (ssize i = 0; i < length; i++) {
                    text.push_back((unsigned char)std::uniform_int_distribution<int>(0, 255)(rng));
                }
            } else {
                text = random_utf8(rng, (size_t)length, (int)(misalign % 5));
                // Each character takes at least one byte, so the text is never shorter than length
                // and this only trims it. The cut may fall inside a character, which leaves a
                // truncated sequence at the end.
                text.resize((size_t)length, 'z');
            }
            if (length > 0) {
                std::memcpy(data, text.data(), (size_t)length);
            }
            const ssize chars = reference_count_chars(data, length);
            const ssize highs = reference_non_ascii(data, length);
            for (const auto &k : counters) {
                ASSERT_EQ(k.fn((const char *)data, length), chars) << k.name << " " << length;
            }
            for (const auto &k : high_counters) {
                ASSERT_EQ(k.fn((const char *)data, length), highs) << k.name << " " << length;
            }
            // The range goes one step outside on both sides: -1 must give 0, while chars and chars
            // + 1 must both give length.
            for (ssize index = -1; index <= chars + 1; index++) {
                const ssize expected = reference_char_offset(data, length, index);
                for (const auto &k : offsetters) {
                    ASSERT_EQ(k.fn((const char *)data, length, index), expected)
                        << k.name << " length " << length << " index " << index;
                }
            }
        }
    }
}

TEST(Utf8Count, LongText)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 40; round++) {
        // Sizes run from 20000 to 58883 characters, and the ASCII share changes with round % 7.
        auto text = random_utf8(rng, 20000 + (size_t)round * 997, round % 7);
        const unsigned char *data = text.data();
        const ssize length = (ssize)text.size();
        const ssize chars = reference_count_chars(data, length);
        for (const auto &k : kernels<CountFn>(utf8_count_chars_scalar, utf8_count_chars_avx2,
                                              utf8_count_chars)) {
            ASSERT_EQ(k.fn((const char *)data, length), chars) << k.name;
        }
        for (const auto &k : kernels<CountFn>(non_ascii_count_scalar, non_ascii_count_avx2,
                                              non_ascii_count)) {
            ASSERT_EQ(k.fn((const char *)data, length), reference_non_ascii(data, length)) << k.name;
        }
        for (int probe = 0; probe < 50; probe++) {
            // The upper end is included, so a probe can ask for the index just past the last
            // character and expect length.
            const ssize index = std::uniform_int_distribution<ssize>(0, chars)(rng);
            const ssize expected = reference_char_offset(data, length, index);
            for (const auto &k : kernels<OffsetFn>(utf8_char_offset_scalar,
                                                   utf8_char_offset_avx2, utf8_char_offset)) {
                ASSERT_EQ(k.fn((const char *)data, length, index), expected) << k.name;
            }
        }
    }
}

}  // namespace

namespace {

// ---- find_literal ---------------------------------------------------------------------------

const char *naive_find(const char *from, const char *end, const char *needle, ssize length)
{
    // Compares the remaining size and not a computed last position, which could lie before from
    // when the needle is longer than the haystack. In that case the loop does not run and the
    // result is null.
    for (const char *at = from; end - at >= length; at++) {
        if (std::memcmp(at, needle, (size_t)length) == 0) {
            return at;
        }
    }
    return nullptr;
}

using FindFn = const char *(*)(const char *, const char *, const char *, ssize);

// Only the AVX2 entry depends on the CPU check. The scalar, sse2 and dispatch entries are called
// wherever these tests run.
std::vector<Kernel<FindFn>> find_variants()
{
    std::vector<Kernel<FindFn>> out{
        {"scalar", find_literal_scalar}, {"sse2", find_literal_sse2}, {"dispatch", find_literal}};
    if (ascii_mode_supported(ASCII_MODE_AVX2)) {
        out.push_back({"avx2", find_literal_avx2});
    }
    return out;
}
// Initialised before main, so ascii_mode_supported has to work during static initialisation.
const std::vector<Kernel<FindFn>> FIND_VARIANTS = find_variants();

TEST(FindLiteral, AgreesWithNaiveSearchOnSmallAlphabets)
{
    // Two letters make first- and last-byte candidates dense, so memcmp decides often.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; round++) {
        const ssize length = std::uniform_int_distribution<ssize>(0, 150)(rng);
        // The needle is never empty but may be longer than the haystack, where the expected result
        // is null.
        const ssize needle_length = std::uniform_int_distribution<ssize>(1, 20)(rng);
        std::string hay((size_t)length, 'a'), needle((size_t)needle_length, 'a');
        for (char &c : hay) {
            c = "ab"[rng() % 2];
        }
        for (char &c : needle) {
            // In every third round rng() % 1 is 0, which makes the needle all 'a' and so produces
            // many partial and overlapping matches.
            c = "ab"[rng() % (round % 3 == 0 ? 1 : 2)];
        }
        // The start may equal length, which searches an empty range. Other values also vary the
        // alignment of the first byte read.
        const ssize start = length == 0 ? 0 : (ssize)(rng() % (size_t)(length + 1));
        const char *end = hay.data() + length;
        const char *expected = naive_find(hay.data() + start, end, needle.data(), needle_length);
        for (const auto &v : FIND_VARIANTS) {
            // These are const char pointers, so ASSERT_EQ compares addresses. Finding an equal but
            // later occurrence is a failure.
            ASSERT_EQ(v.fn(hay.data() + start, end, needle.data(), needle_length), expected)
                << v.name << " hay=" << hay << " needle=" << needle << " start=" << start;
        }
    }
}

TEST(FindLiteral, NeverReadsPastTheEnd)
{
    GuardedBuffer buffer(4096);
    ASSERT_TRUE(buffer.ok());
    for (ssize length = 0; length <= 100; length++) {
        unsigned char *data = buffer.tail((size_t)length);
        std::memset(data, 'x', (size_t)length);
        const char *begin = (const char *)data, *end = begin + length;
        for (ssize needle_length = 1; needle_length <= 20; needle_length++) {
            const std::string absent((size_t)needle_length, 'y');
            std::string at_end((size_t)needle_length, 'x');
            for (const auto &v : FIND_VARIANTS) {
                // The haystack holds no 'y', so the search has to run up to the guard page before
                // it gives up.
                ASSERT_EQ(v.fn(begin, end, absent.data(), needle_length), nullptr) << v.name;
                // In a haystack made only of 'x', a needle of 'x' that fits matches at the very
                // first position.
                const char *expected = needle_length <= length ? begin : nullptr;
                ASSERT_EQ(v.fn(begin, end, at_end.data(), needle_length), expected) << v.name;
            }
            if (needle_length <= length) {
                // The only occurrence is the one that ends at the last byte.
                data[length - 1] = 'z';
                // With length 5 and needle length 3, "xxz" is sought in "xxxxz" and must be found
                // at 5 - 3 = 2, after near misses at 0 and 1.
                at_end.back() = 'z';
                for (const auto &v : FIND_VARIANTS) {
                    ASSERT_EQ(v.fn(begin, end, at_end.data(), needle_length),
                              end - needle_length) << v.name << " " << length;
                }
                // The next needle length again expects a haystack of 'x' alone, so the marker has
                // to be removed.
                data[length - 1] = 'x';
            }
        }
    }
}

}  // namespace
