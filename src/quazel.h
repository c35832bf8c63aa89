// Internal header of quazel_ext_c: the records shared between source files and every function
// that one file defines and another calls. Each source file owns one concern; the comment
// before each block names the file that defines it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ascii_scan.h"

#ifndef QUAZEL_VERSION
#define QUAZEL_VERSION "0.6.1"
#endif

// Thread-local variables read on every match: glibc keeps spare static TLS for modules loaded
// later, so there they can use the initial-exec model and skip __tls_get_addr.
#if defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__))
#define QUAZEL_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define QUAZEL_FAST_TLS
#endif

// Subjects above this many bytes are matched with the interpreter lock released.
#define QUAZEL_GIL_RELEASE_THRESHOLD 262144

// PCRE2 reports this for an unset group in the ovector.
#define QUAZEL_UNSET_OFFSET (~(PCRE2_SIZE)0)

// ---------------------------------------------------------------------------------------------
// Records

// The instance record of quazel.Pattern (pattern.cpp).
struct PatternObject {
    PyObject_HEAD
    pcre2_code *code;                     // compiled pattern, owned
    PyObject *pattern;                    // the pattern object as the caller passed it, owned
    PyObject *pattern_bytes;              // bytes given to PCRE2 (UTF-8 of a str pattern), owned
    PyObject *groupindex;                 // dict name -> group number, owned
    uint32_t compile_options;             // effective options, exposed as flags
    uint32_t original_compile_options;    // requested options plus the bits added for str patterns
    uint32_t capture_count;               // number of capturing groups
    int pattern_is_bytes;                 // 1 for a bytes (or bytes subclass) pattern
    std::atomic<int> jit_enabled;         // 1 once JIT compiled; only through pattern_jit_get/set
    std::atomic<pcre2_match_data *> cached_match_data;      // one-slot cache, owned
    std::atomic<pcre2_match_context *> cached_match_context; // one-slot cache, owned
    std::atomic<pcre2_code *> lastindex_replay_code;        // lazily compiled replay code, owned
    std::atomic<pcre2_code *> lastindex_auto_replay_code;   // the same with automatic callouts, owned
    int lastindex_rule;           // -1 unknown, 1 the shape orders the captures, 0 it may not
    int lastindex_replay_failed;  // bit 1, bit 2: that replay form could not be compiled
    std::atomic<pcre2_code *> anchored_code;  // lazily compiled anchored form for the JIT workaround, owned
    std::atomic<pcre2_code *> fullmatch_code; // likewise anchored at both ends, for fullmatch, owned
    // The pattern compiled without PCRE2_UTF and PCRE2_UCP, for ASCII str subjects, where it
    // gives the same results faster; made on first use (with its two anchored forms), owned.
    std::atomic<pcre2_code *> ascii_twin_code;
    std::atomic<pcre2_code *> ascii_twin_anchored_code;
    std::atomic<pcre2_code *> ascii_twin_fullmatch_code;
    std::atomic<int> ascii_twin_eligible; // 1 when the source proves the twin equivalent
    int has_first_literal;                // 1 when a fixed first code unit exists (not caseless)
    uint32_t first_literal;               // that first code unit (a byte value)
    int first_literal_caseless;           // 1 when the effective options contain PCRE2_CASELESS
    uint32_t match_limit;                 // PCRE2 match limit of this pattern; 0 = module setting
    uint32_t heap_limit;                  // PCRE2 heap limit in KiB; 0 = module setting
    // A str subject holding lone surrogates (which UTF-8 cannot encode): 0 refuses it (the
    // encoding error propagates); otherwise (the package's patterns) each surrogate is matched
    // as its stand-in code point (subject.cpp), by surrogate_twin when the pattern names
    // surrogates or stand-ins, else by this pattern, which treats both alike.
    int surrogate_mode;
    PatternObject *surrogate_twin;        // owned, may be null
    std::atomic<int> scan_traits;         // 0 until the first scan reads them (scan.cpp)
};

// Lone surrogates U+D800 + k of a str subject are matched as QUAZEL_SURROGATE_BASE + k: the
// last 2,048 code points (private use), which no str subject may then hold itself.
#define QUAZEL_SURROGATE_BASE 0x10F800

// The instance record of the package's Pattern base (re_pattern.cpp): what its methods need
// without a Python attribute lookup.
struct RePatternObject {
    PyObject_HEAD
    PatternObject *native;     // the compiled pattern, owned
    PyObject *pattern;         // the source as the caller gave it, owned
    PyObject *flags;           // re's flags of the compiled pattern, owned
    PyObject *groups;          // the number of capturing groups, owned
    PyObject *template_cache;  // parsed replacement templates, owned (the package fills it)
    PyObject *native_repl;     // (type, repl) -> (PCRE2 replacement, parsed template), owned (likewise)
    PyObject *last_repl;       // the replacement of the latest native substitution, owned, may be null
    PyObject *last_native;     // its entry of native_repl, owned, may be null
    PyObject *literal;         // the pattern's UTF-8 (bytes) when it is a plain literal, owned, may be null
    int acyclic;               // holds nothing that can lead back to a Match (see match.cpp)
    std::atomic<Py_hash_t> hash_cache;  // hash((pattern, flags)), -1 until computed
};

// Offset pairs a Match keeps inside itself; more groups than this use quazel_malloc.
#define QUAZEL_INLINE_OVECTOR_PAIRS 4

// The instance record of quazel.Match (match.cpp).
struct MatchObject {
    PyObject_HEAD
    PatternObject *pattern;      // the compiled pattern that produced the match, owned
    PyObject *public_pattern;    // owner reported as Match.re instead of pattern, owned, may be null
    PyObject *re_object;         // public_pattern if set, else pattern (borrowed): Match.re
    PyObject *subject;           // the subject as passed, owned
    PyObject *utf8_owner;        // owner of the bytes at utf8_data, owned
    const char *utf8_data;       // the matched bytes (UTF-8 of a str subject), borrowed from utf8_owner
    Py_ssize_t utf8_length;      // bytes at utf8_data
    Py_ssize_t *ovector;         // 2 * ovec_count byte offsets (-1 when unset), from quazel_malloc
    uint32_t ovec_count;         // offset pairs; pair 0 is the whole match
    int lastindex_cache;         // -2 unknown, -1 None, else the cached lastindex
    Py_ssize_t public_pos;       // pos as the creator resolved it (index units)
    Py_ssize_t public_endpos;    // endpos as the creator resolved it (index units)
    uint32_t replay_options;     // match options of the attempt that produced the match
    uint8_t subject_is_bytes;    // 0 for str subjects, 1 for everything else
    uint8_t re_rules;            // made through the package's Pattern: re's keys, messages, repr
    Py_ssize_t replay_length;    // subject length (bytes) the producing attempt passed to PCRE2
    PyObject *regs_cache;        // tuple built by the first read of regs, owned, may be null
    Py_ssize_t anchor_byte;      // a byte offset at or before the match whose index is known
    Py_ssize_t anchor_index;     // the code-point index of anchor_byte
    Py_ssize_t end_index;        // the code-point index of the match's end, or -1 if not known
    // Storage for ovector when the match has few groups, saving an allocation per match.
    Py_ssize_t inline_ovector[2 * QUAZEL_INLINE_OVECTOR_PAIRS];
};

// A prepared subject (subject.cpp). Whoever holds a view owns one reference to utf8_owner.
struct SubjectView {
    PyObject *subject;               // the subject as passed, borrowed
    PyObject *utf8_owner;            // object whose storage holds utf8_data, owned
    const char *utf8_data;           // the subject's bytes (UTF-8 for str)
    Py_ssize_t subject_length_bytes; // bytes at utf8_data
    Py_ssize_t logical_length;       // characters for str, bytes otherwise
    int subject_is_bytes;            // 1 for bytes and every buffer subject
    int ascii_text;                  // 1 for a pure-ASCII str
    int holds_buffer;                // utf8_data is a buffer export held until the release
    int keep_gil;                    // bytes that may change under a UTF pattern: keep the lock
    int surrogates_mapped;           // a str with lone surrogates: utf8_data holds stand-ins
    Py_buffer buffer;                // the export, when holds_buffer
};

// A known (code-point index, byte offset) pair of one non-ASCII str (subject.cpp), kept per
// thread so that the next conversion on the same str counts from there: a loop of
// match(s, pos) or search(s, m.end()) then costs the distance moved, not the position.
struct PositionMemo {
    PyObject *subject;  // the str the pair belongs to, owned (so its identity is safe), may be null
    Py_ssize_t index;
    Py_ssize_t byte;
    // The last str with lone surrogates prepared on this thread and its bytes with stand-ins
    // (both owned, may be null): a loop of match(s, pos) over it maps it once, not per call.
    PyObject *surrogate_subject;
    PyObject *surrogate_utf8;
};

// The cache of one thread (resource_cache.cpp).
struct ThreadCacheState {
    pcre2_match_data *match_cached;          // cached match data block, owned, may be null
    uint32_t match_ovec_count;               // ovector pairs of match_cached; 0 when empty
    uint32_t match_capacity;                 // 0 or 1: whether match data may be kept
    pcre2_jit_stack *jit_cached;             // cached JIT stack, owned, may be null
    uint32_t jit_capacity;                   // 0 or 1: whether a JIT stack may be kept
    size_t jit_start_size;                   // start size for JIT stacks this thread creates
    size_t jit_max_size;                     // maximum size for those stacks
    pcre2_match_context *match_context;      // cached context, owned, may be null
    // A context kept with a JIT stack attached, for the next single match: it saves that match
    // taking both and attaching one to the other. Dissolved into the slots above whenever
    // anything else asks for a context or a stack, and counted as the cached stack.
    pcre2_match_context *call_context;       // owned, may be null
    pcre2_jit_stack *call_jit_stack;         // attached to call_context, owned, null with it
    PyObject *cleanup_token;                 // capsule owning this state, borrowed, may be null
    PositionMemo position_memo;              // the last index conversion on a non-ASCII str
};

enum CacheStrategy {
    CACHE_STRATEGY_THREAD_LOCAL = 0,
    CACHE_STRATEGY_GLOBAL = 1,
};

enum execute_mode {
    EXEC_MODE_MATCH = 0,      // the match must start at pos
    EXEC_MODE_SEARCH = 1,     // the first match at or after pos
    EXEC_MODE_FULLMATCH = 2,  // the match must start at pos and end at endpos
};

extern PyTypeObject PatternType;
extern PyTypeObject MatchType;
extern PyTypeObject RePatternType;

// ---------------------------------------------------------------------------------------------
// module.cpp: settings, argument rules, module functions of the frame

int env_flag_is_true(const char *value);
void initialize_pcre2_version();
extern char pcre2_library_version[64];
int coerce_uint32_argument(PyObject *value, const char *name, uint32_t *out);
// The tuple and dict (null without keywords) the varargs convention would have built from a
// vectorcall, for PyArg_ParseTupleAndKeywords and its exact errors. 0, or -1 with an exception.
int vectorcall_as_tuple_and_dict(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                 PyObject **tuple, PyObject **dict);

PyObject *module_compile(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_match(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_search(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_fullmatch(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_findall(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_configure(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_attach_match(PyObject *self, PyObject *args);
PyObject *module_get_library_version(PyObject *self, PyObject *unused);
PyObject *module_jit_anchor_fixup_needed(PyObject *self, PyObject *unused);
PyObject *module_jit_start_optimize_broken(PyObject *self, PyObject *unused);
PyObject *module_get_allocator(PyObject *self, PyObject *unused);
PyObject *module_compile_with_limits(PyObject *self, PyObject *args, PyObject *kwargs);

// re_pattern.cpp: the package's Pattern base and module functions; adds them to the module.
int re_pattern_register(PyObject *module);

// re_scanner.cpp: the package's scanner over (string, pos, endpos), endpos as the native
// matchers read it.
PyObject *re_scanner_new(PyObject *pattern, PyObject *string, Py_ssize_t pos, Py_ssize_t endpos);
int re_scanner_type_ready();

// ---------------------------------------------------------------------------------------------
// memory.cpp: the module's heap

int quazel_memory_initialize();
void *quazel_malloc(size_t size);
void quazel_free(void *ptr);
const char *quazel_memory_allocator_name();
void quazel_memory_teardown();

// ---------------------------------------------------------------------------------------------
// flags.cpp: option constants

int quazel_flag_add_constants(PyObject *module);

// ---------------------------------------------------------------------------------------------
// errors.cpp: the QuazelError hierarchy

extern PyObject *QuazelError;
extern PyObject *QuazelErrorByCode;
int quazel_error_init(PyObject *module);
void quazel_error_teardown();
void raise_quazel_error(const char *context, int error_code, size_t error_offset);

// ---------------------------------------------------------------------------------------------
// jit.cpp: JIT guard, JIT default and the capability probes

int jit_support_initialize(int force_serial_lock);
void jit_support_teardown();
void jit_guard_acquire();
void jit_guard_release();
// 1 when JIT work is serialised by the process-wide lock (fixed at the first import).
int jit_guard_active();
int default_jit_get();
void default_jit_set(int value);
int pattern_jit_get(PatternObject *pattern);
void pattern_jit_set(PatternObject *pattern, int value);
void detect_offset_limit_support();
int jit_anchor_fixup_needed();
int jit_start_optimize_broken();
int lookahead_first_unit_broken();
int lookahead_caseless_unit_broken();
int skipped_group_first_unit_broken();
// Bits of jit_early_fail_broken().
#define JIT_EARLY_FAIL_AFTER_GROUP 1
#define JIT_EARLY_FAIL_IN_ATOMIC 2
int jit_early_fail_broken();
int jit_invalid_utf_types_broken();
int jit_end_anchored_accept_broken();
// Whether the JIT may move the start of a pattern with this source compiled with these
// options: (*SKIP) anchored (every release), (*ACCEPT) anchored at the end (10.42).
int jit_anchored_start_unreliable(const char *text, Py_ssize_t length, uint32_t compile_options);
// 1 when the library accepts PCRE2_USE_OFFSET_LIMIT among the options of a match call.
int offset_limit_option_enabled();

// ---------------------------------------------------------------------------------------------
// pattern_cache.cpp: compiled-pattern cache

int pattern_cache_initialize(int global_mode);
void pattern_cache_teardown();
int pattern_cache_lookup(PyObject *cache_key, PatternObject **out_pattern);
int pattern_cache_store(PyObject *cache_key, PatternObject *pattern);
void pattern_cache_clear_current();
PyObject *module_clear_pattern_cache(PyObject *self, PyObject *unused);

// ---------------------------------------------------------------------------------------------
// pattern.cpp: compilation and the Pattern object

// Gathers the Pattern methods of every file into the type and readies it (module initialisation).
int pattern_type_ready();
PyObject *Pattern_compile_cached(PyObject *pattern_obj, uint32_t flags, int jit, int jit_explicit);
PyObject *Pattern_create(PyObject *pattern_obj, uint32_t options, int jit, int jit_explicit);
uint32_t apply_leading_inline_options(const char *pattern, Py_ssize_t length, uint32_t options);
PyObject *bytes_from_text(PyObject *obj);
PyObject *create_groupindex_dict(const pcre2_code *code);
int coerce_jit_argument(PyObject *value, int default_value, int *out, int *is_explicit);

// ---------------------------------------------------------------------------------------------
// subject.cpp: subject preparation and index/offset conversion

// Prepares subject into view (the view owns a reference to utf8_owner on success).
// type_error_message is the operation's TypeError text for an unsupported subject. For a str
// with lone surrogates, *pattern_io may become the pattern's surrogate twin, which the call
// then runs (borrowed: the pattern owns it).
int subject_view_prepare(PatternObject **pattern_io, PyObject *subject,
                         const char *type_error_message, SubjectView *view);
// value (a reference the call takes; may be null) with stand-ins of lone surrogates
// turned back into the surrogates: for values decoded from a view with surrogates_mapped.
PyObject *surrogates_restore(PyObject *value);
// 1 when text is a str holding a code point from QUAZEL_SURROGATE_BASE up.
int text_holds_stand_ins(PyObject *text);
void subject_view_release(SubjectView *view);
// Releases a prepared view at the end of the scope that holds it, whatever the way out.
struct SubjectViewScope {
    SubjectView &view;
    ~SubjectViewScope() { subject_view_release(&view); }
};
// Replaces a held buffer export by a private copy, for a view that outlives the call (an
// iterator). Returns 0, or -1 with an exception set (the view is then released).
int subject_view_make_private(SubjectView *view);
extern const char *const SUBJECT_TYPE_ERROR_SINGLE;  // "expected str, bytes, or ..."
extern const char *const SUBJECT_TYPE_ERROR_BULK;    // "subject must be str, bytes, or ..."
int ensure_valid_utf8_for_bytes_subject(PatternObject *pattern, int subject_is_bytes,
                                        const char *data, Py_ssize_t length);
int ensure_subject_type_compatible(PatternObject *pattern, int subject_is_bytes);
// Code points in the first length bytes of a str's UTF-8: the bytes that are not continuation
// bytes. The distances a scan converts are mostly a few bytes (from one match to the next,
// across one match), so up to 16 are counted here, inline, with at most two word loads; longer
// ones go to the vector kernel.
static inline Py_ssize_t utf8_offset_to_index(const char *data, Py_ssize_t length)
{
    if (length > 16) {
        return utf8_count_chars(data, length);
    }
    const unsigned char *s = (const unsigned char *)data;
    if (length < 8) {
        Py_ssize_t count = 0;
        for (Py_ssize_t i = 0; i < length; i++) {
            count += (s[i] & 0xC0) != 0x80;
        }
        return count;
    }
    // The top bit of each continuation byte (10xxxxxx) of an 8-byte word, counted.
    const auto continuations = [](uint64_t w) {
        const uint64_t bits = w & 0x8080808080808080ULL & ~(w << 1);
        return (Py_ssize_t)(((bits >> 7) * 0x0101010101010101ULL) >> 56);
    };
    uint64_t first, last;
    memcpy(&first, s, 8);
    Py_ssize_t count = length - continuations(first);
    if (length > 8) {
        // The last 8 bytes, without those the first word counted (the low ones, as loaded).
        memcpy(&last, s + length - 8, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        last <<= 8 * (16 - length);
#else
        last >>= 8 * (16 - length);
#endif
        count -= continuations(last);
    }
    return count;
}
int utf8_index_to_offset(PyObject *unicode_obj, Py_ssize_t index, Py_ssize_t *offset_out);
// Byte offsets of the code-point positions start_index <= end_index (both within the view's
// logical length) of a prepared subject; for a non-ASCII str the conversion resumes from the
// thread's remembered pair for that str. Returns 0, or -1 with an exception set.
int subject_byte_range(const SubjectView *view, Py_ssize_t start_index, Py_ssize_t end_index,
                       Py_ssize_t *byte_start, Py_ssize_t *byte_end);
// The part [pos, endpos] of a prepared subject a scan reads, as re reads its positions: pos
// clamped into [0, length], a negative endpos meaning the end, a larger one the length.
struct ScanRange {
    Py_ssize_t start_index, end_index;  // the clamped positions
    Py_ssize_t start_byte, end_byte;    // their byte offsets
};
// 1 with *range set, 0 when endpos lies before pos (nothing to find; the indices are still
// set), -1 with an exception set. Inline: every match, search and scan starts here, and bytes
// and ASCII text need no conversion.
static inline int subject_scan_range(const SubjectView *view, Py_ssize_t pos, Py_ssize_t endpos,
                                     ScanRange *range)
{
    const Py_ssize_t length = view->logical_length;
    range->start_index = pos < 0 ? 0 : (pos > length ? length : pos);
    range->end_index = endpos < 0 || endpos > length ? length : endpos;
    range->start_byte = range->end_byte = 0;
    if (range->end_index < range->start_index) {
        return 0;
    }
    if (view->subject_is_bytes || view->ascii_text) {
        range->start_byte = range->start_index;
        range->end_byte = range->end_index;
        return 1;
    }
    if (subject_byte_range(view, range->start_index, range->end_index, &range->start_byte,
                           &range->end_byte) < 0) {
        return -1;
    }
    if (range->start_byte < 0 || range->start_byte > range->end_byte ||
        range->end_byte > view->subject_length_bytes) {
        PyErr_SetString(PyExc_ValueError, "byte offset mismatch for subject");
        return -1;
    }
    return 1;
}
// An exact int small enough to be stored inline (every realistic index), read without a call:
// 1 with *out set, else 0 and the caller's general reader decides.
static inline int exact_compact_int(PyObject *value, Py_ssize_t *out)
{
    if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact((PyLongObject *)value)) {
        *out = (Py_ssize_t)PyUnstable_Long_CompactValue((PyLongObject *)value);
        return 1;
    }
    return 0;
}

// Width of the UTF-8 sequence that starts with `lead`; 1 for ASCII and for a stray byte.
static inline Py_ssize_t utf8_sequence_width(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}
// Where a scan goes on after an empty match with no non-empty match at byte_offset, by
// PCRE2's own rule (that of pcre2_substitute and pcre2demo): one code unit on, then on over
// the LF of a CRLF when step_crlf (the newline convention allows CRLF: CRLF, ANY, ANYCRLF),
// else, when step_utf (a UTF pattern, or a str subject), on to the next character's lead byte.
// At most length.
size_t scan_step_offset(const char *data, size_t length, size_t byte_offset, int step_utf,
                        int step_crlf);
// A forward-moving map from byte offsets of one prepared subject to code-point indices: each
// conversion counts on from the previous one (from the start when the target lies before it),
// so converting the positions of a whole scan costs time linear in the subject. For bytes and
// ASCII str offsets are indices.
struct IndexCursor {
    const char *data;
    Py_ssize_t length;      // bytes at data
    int identity;           // bytes, buffers and ASCII str: an offset is its index
    Py_ssize_t byte;        // a lead byte (or the end) whose index is known
    Py_ssize_t index;
};
void index_cursor_init(IndexCursor *cursor, const SubjectView *view, Py_ssize_t byte,
                       Py_ssize_t index);
// The index of the character that holds byte_offset; the cursor moves to that character's lead
// byte, which *lead_byte receives (may be null): a real (offset, index) pair at or before it.
Py_ssize_t index_cursor_seek_general(IndexCursor *cursor, Py_ssize_t byte_offset,
                                     Py_ssize_t *lead_byte);
// The same; the scan's usual steps, an offset of an identity map or a forward move to a lead
// byte of a str, are taken inline.
static inline Py_ssize_t index_cursor_seek(IndexCursor *cursor, Py_ssize_t byte_offset,
                                           Py_ssize_t *lead_byte)
{
    if (cursor->identity ? byte_offset >= 0 && byte_offset <= cursor->length
                         : byte_offset >= cursor->byte && byte_offset < cursor->length &&
                               ((unsigned char)cursor->data[byte_offset] & 0xC0) != 0x80) {
        cursor->index = cursor->identity ? byte_offset
                                         : cursor->index +
                                               utf8_offset_to_index(cursor->data + cursor->byte,
                                                                    byte_offset - cursor->byte);
        cursor->byte = byte_offset;
        if (lead_byte != nullptr) {
            *lead_byte = byte_offset;
        }
        return cursor->index;
    }
    return index_cursor_seek_general(cursor, byte_offset, lead_byte);
}
// Where a Match of a forward scan counts its positions from, found by the scan's cursor.
struct ScanMatchIndices {
    Py_ssize_t anchor_byte;   // the match's start (see index_cursor_seek_match)
    Py_ssize_t anchor_index;  // its index
    Py_ssize_t end_index;     // the index of the match's end, or -1 when not counted
};
// Anchored at its start, a Match converts its span by counting only its own bytes: the gap
// before it is counted once, here. (A start before the attempt's, which only \K in a lookaround
// could give, anchors at the attempt.) The cursor then walks on across the match, so that its
// bytes too are counted once, for both the Match's end and the next attempt: an end on a
// character's lead byte has the index the Match would count. (An end before the start, from
// \K in a lookahead, stays uncounted, as does one inside a character, which only a pattern
// without UTF gives; so do the ends of identity maps, which need no count.)
static inline ScanMatchIndices index_cursor_seek_match(IndexCursor *cursor,
                                                       const PCRE2_SIZE *ovector,
                                                       size_t attempt_byte)
{
    ScanMatchIndices indices;
    const Py_ssize_t anchor =
        ovector[0] >= attempt_byte ? (Py_ssize_t)ovector[0] : (Py_ssize_t)attempt_byte;
    indices.anchor_index = index_cursor_seek(cursor, anchor, &indices.anchor_byte);
    indices.end_index = -1;
    const Py_ssize_t end = (Py_ssize_t)ovector[1];
    if (!cursor->identity && end >= indices.anchor_byte) {
        Py_ssize_t end_lead = end;
        const Py_ssize_t end_index = index_cursor_seek(cursor, end, &end_lead);
        if (end_lead == end) {
            indices.end_index = end_index;
        }
    }
    return indices;
}
// 1 when byte_offset is 0, at or past the end, or on a byte that starts a UTF-8 character.
static inline int utf8_is_boundary(const char *utf8_data, Py_ssize_t length,
                                   Py_ssize_t byte_offset)
{
    return byte_offset <= 0 || byte_offset >= length ||
           ((unsigned char)utf8_data[byte_offset] & 0xC0) != 0x80;
}
// Drops a thread's remembered pair (resource_cache.cpp calls it as the thread's state goes).
void position_memo_clear(PositionMemo *memo);

// ascii_scan.cpp also defines the module function _cpu_ascii_vector_mode.
PyObject *module_cpu_ascii_vector_mode(PyObject *self, PyObject *unused);

// ---------------------------------------------------------------------------------------------
// resource_cache.cpp: match data, match contexts and JIT stacks

int cache_initialize(int global_mode);
void cache_teardown();
int cache_set_context_cache_enabled(int enabled);
uint32_t required_ovector_pairs(PatternObject *pattern);
pcre2_match_data *match_data_cache_acquire(PatternObject *pattern);
void match_data_cache_release(pcre2_match_data *match_data);
pcre2_jit_stack *jit_stack_cache_acquire();
void jit_stack_cache_release(pcre2_jit_stack *jit_stack);
pcre2_match_data *pattern_match_data_acquire(PatternObject *pattern, int *from_pattern_cache);
void pattern_match_data_release(PatternObject *pattern, pcre2_match_data *match_data,
                                int from_pattern_cache);
pcre2_match_context *pattern_match_context_acquire(PatternObject *pattern,
                                                   int *from_pattern_cache);
void pattern_match_context_release(PatternObject *pattern, pcre2_match_context *context,
                                   int from_pattern_cache);
// Stores the effective match and heap limits in a context about to be used for pattern (may
// be null): the pattern's own when set, else the module setting, else PCRE2's default. Every
// context handed out for matching goes through it, since reused contexts keep old values.
void match_context_apply_limits(pcre2_match_context *context, PatternObject *pattern);
// 1 when pattern matches under limits other than PCRE2's defaults: a match that would pass no
// context must then acquire one, so that the limits reach PCRE2.
int match_limits_in_effect(const PatternObject *pattern);
// The match limit a context acquired for pattern carries (the pattern's, the module's, or
// PCRE2's default).
uint32_t effective_match_limit(const PatternObject *pattern);

// The calling thread's remembered position pair, or null (no exception) when the thread has
// no cache state and none can be made.
PositionMemo *position_memo_current();
PyObject *module_get_match_data_cache_size(PyObject *self, PyObject *unused);
PyObject *module_set_match_data_cache_size(PyObject *self, PyObject *args);
PyObject *module_clear_match_data_cache(PyObject *self, PyObject *unused);
PyObject *module_get_match_data_cache_count(PyObject *self, PyObject *unused);
PyObject *module_get_cache_strategy(PyObject *self, PyObject *unused);
PyObject *module_set_cache_strategy(PyObject *self, PyObject *args);
PyObject *module_get_jit_stack_cache_size(PyObject *self, PyObject *unused);
PyObject *module_set_jit_stack_cache_size(PyObject *self, PyObject *args);
PyObject *module_clear_jit_stack_cache(PyObject *self, PyObject *unused);
PyObject *module_get_jit_stack_cache_count(PyObject *self, PyObject *unused);
PyObject *module_get_jit_stack_limits(PyObject *self, PyObject *unused);
PyObject *module_set_jit_stack_limits(PyObject *self, PyObject *args);
PyObject *module_debug_thread_cache_count(PyObject *self, PyObject *unused);
PyObject *module_set_match_limits(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *module_get_match_limits(PyObject *self, PyObject *unused);

// The PCRE2 resources of one call, with one release path (the destructor): match data, a
// context when the JIT may run or limits apply, and then a JIT stack attached to it.
struct MatchResources {
    PatternObject *pattern = nullptr;
    pcre2_match_data *match_data = nullptr;
    pcre2_match_context *context = nullptr;
    pcre2_jit_stack *jit_stack = nullptr;
    int match_data_from_pattern = 0;
    int context_from_pattern = 0;
    int from_call_bundle = 0;  // context and jit_stack are the thread's call bundle

    MatchResources() = default;
    MatchResources(const MatchResources &) = delete;
    MatchResources &operator=(const MatchResources &) = delete;
    ~MatchResources();
    // 0, or -1 with an exception set. want_jit: attach a JIT stack if the pattern has JIT code;
    // want_context: acquire a context even when neither the JIT nor limits need one.
    int acquire(PatternObject *pattern, int want_jit, int want_context = 0);
};

// ---------------------------------------------------------------------------------------------
// execute.cpp: single-match execution

// The one rule for every attempt (single matches and scans alike): 1 when the JIT must not run
// an attempt with these match options, because this JIT build ignores match-time anchoring
// (PCRE2_ANCHORED / PCRE2_ENDANCHORED) and the attempt would scan past its anchor.
int jit_anchoring_unreliable(uint32_t match_options);

// The one runner of a match attempt, for every operation. It chooses the JIT (when a JIT stack
// is attached to context and the options allow it, on the compile-time anchored copy when
// match-time anchoring is unreliable) or the interpreter, takes the JIT guard, and reruns on
// the interpreter, at the same start, an attempt the JIT refuses (PCRE2_ERROR_JIT_BADOPTION)
// or cannot finish within its stack (PCRE2_ERROR_JIT_STACKLIMIT); the Pattern never changes.
// With release_gil it runs without the interpreter lock; it touches no Python object, so a
// caller that released the lock itself passes 0. Returns PCRE2's code; *error_context names
// the matcher that produced it.
// ascii_subject: the subject is a pure-ASCII str, on which the pattern's ASCII twin (see
// pattern_ascii_twin) may run instead.
int attempt_run(PatternObject *pattern, const char *data, size_t length, size_t start,
                uint32_t options, pcre2_match_data *match_data, pcre2_match_context *context,
                int jit_stack_attached, int release_gil, const char **error_context,
                int ascii_subject);

// Records that an attempt of the current call ran out of JIT stack (a caller that ran the
// JIT itself): the call's later attempts go to the interpreter.
void attempt_note_jit_stack_spent();

// The code and options a run of attempts with the same options can hand straight to
// pcre2_jit_match, decided once for the run instead of by attempt_run on every attempt.
struct DirectJit {
    const pcre2_code *code;
    uint32_t options;
};
// 1 with *direct filled when attempt_run would only make that one JIT call for these options
// (no time budget, serial JIT lock, UTF check or end anchor; the JIT applies); else 0. A direct
// call that returns PCRE2_ERROR_JIT_STACKLIMIT or PCRE2_ERROR_JIT_BADOPTION is run again
// through attempt_run, which falls back to the interpreter. Valid for the current call only.
int attempt_direct_jit(PatternObject *pattern, uint32_t options, pcre2_match_context *context,
                       int jit_stack_attached, int ascii_subject, DirectJit *direct);

// The pattern's ASCII twin, compiled (and JIT-compiled) on first need, or null when the
// pattern has none (not proven equivalent, could not be compiled, or switched off). Shared by
// every thread; Pattern_dealloc frees it. Needs no interpreter lock.
const pcre2_code *pattern_ascii_twin(PatternObject *pattern);
// 1 when the source of a UTF pattern (PCRE2 syntax, compile options) provably gives the same
// results without PCRE2_UTF and PCRE2_UCP on every subject of ASCII characters.
int pattern_ascii_twin_provable(const char *source, size_t length, uint32_t options);
// 0 when the private switch turned the twins off (the differential tests compare both ways).
int ascii_twin_enabled();
PyObject *module_set_ascii_twin(PyObject *self, PyObject *arg);
// (proven equivalent, compiled) of a native Pattern's twin, for the tests.
PyObject *module_ascii_twin_state(PyObject *self, PyObject *arg);
// Whether a pattern source holds needle anywhere (a conservative test of its syntax).
int source_contains(const char *text, Py_ssize_t length, const char *needle);
// Compiles the pattern's source with compile_options, JIT-compiles it (not when the JIT would
// mishandle it) and publishes it in slot, once for all threads; returns what the slot holds,
// or null when PCRE2 refuses those options. Needs no interpreter lock.
pcre2_code *pattern_compile_variant(PatternObject *pattern, std::atomic<pcre2_code *> &slot,
                                    uint32_t compile_options);

// What attempt_run returns when the call's time budget ran out (not a PCRE2 code).
#define QUAZEL_RC_TIME_BUDGET (-10000)

// The time budget of the calling thread's current operation: set_time_budget() gives every
// call (a match, a search, one findall, split or sub, one step of a finditer) a deadline;
// the attempt runner, the scans between batches and a substitution between matches stop
// with TimeoutError past it. A single long attempt is bounded too: under a budget it runs
// in slices of a growing match limit, and the deadline is checked between slices (the
// repeated work at most doubles the cost of an attempt that needs many steps). After an
// attempt ran out of JIT stack, the call's later attempts run on the interpreter. Scoped:
// construct at the start of an operation; a nested call never extends its caller's deadline.
struct CallBudget {
    int64_t saved_deadline;
    int saved_jit_stack_spent;  // the caller's record of an attempt out of JIT stack
    CallBudget();
    ~CallBudget();
    CallBudget(const CallBudget &) = delete;
    CallBudget &operator=(const CallBudget &) = delete;
};
// 1 when the current call has a deadline.
int call_budget_active();
// 1 when the current call's deadline has passed; needs no interpreter lock.
int call_budget_expired();
// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_clock_ns();
// With the interpreter lock, between batches of attempts: runs pending signal handlers (a
// Ctrl-C raises KeyboardInterrupt) and checks the deadline. 0, or -1 with an exception set.
int call_check_interrupts();
// Raises the error of a failed attempt: TimeoutError for QUAZEL_RC_TIME_BUDGET, else
// raise_quazel_error.
void raise_attempt_error(const char *context, int rc, size_t error_offset);
PyObject *module_set_time_budget(PyObject *self, PyObject *arg);
PyObject *module_get_time_budget(PyObject *self, PyObject *unused);

PyObject *Pattern_execute(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options, execute_mode mode,
                          PyObject *public_pattern);
// The arguments (subject, pos=0, endpos=-1, options, owner) of match, search, fullmatch and
// finditer from a METH_FASTCALL | METH_KEYWORDS call, with the errors of
// PyArg_ParseTupleAndKeywords and "O|nnOO". options and owner stay null when absent; all
// outputs are borrowed from the call's vector. Returns 0, or -1 with an exception set.
int pattern_parse_match_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                  PyObject **subject, Py_ssize_t *pos, Py_ssize_t *endpos,
                                  PyObject **options_obj, PyObject **owner);
PyObject *Pattern_match(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames);
PyObject *Pattern_search(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames);
PyObject *Pattern_fullmatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames);
PyObject *Pattern_match_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *Pattern_search_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *Pattern_fullmatch_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// ---------------------------------------------------------------------------------------------
// scan.cpp: the scan cursor that finditer, findall and split share

// One left-to-right scan for successive non-overlapping matches, with the empty-match rule of
// pcre2_substitute, so that every operation steps as a substitution does: after an empty match
// that starts where its attempt started, the next attempt asks for a non-empty match anchored
// there, and without one the scan steps on (scan_step_offset); an empty match found further on
// is first sought again from its own position where that can answer otherwise (a pattern such
// as (?<=\G.) matches there only from an earlier start), and only finding it again there asks
// for the non-empty retry.
struct ScanCursor {
    PatternObject *pattern;
    const char *data;
    size_t length;              // bytes PCRE2 sees: the subject cut at the end position
    size_t byte;                // where the next attempt starts
    uint32_t options;           // the caller's match options for every attempt
    pcre2_match_data *match_data;
    const PCRE2_SIZE *ovector;  // match_data's offsets
    pcre2_match_context *context;
    uint8_t jit_attached;       // a JIT stack is attached to context
    uint8_t ascii_subject;      // a pure-ASCII str: the pattern's ASCII twin may run
    uint8_t step_utf;           // steps go over whole characters
    uint8_t check_utf;          // a UTF pattern: a start inside a character keeps PCRE2's check
    uint8_t step_crlf;          // steps go over a whole CRLF
    uint8_t check_pending;      // the next attempt keeps PCRE2's UTF check
    uint8_t done;               // no further match
    uint8_t rescan_empty;       // an empty match found further on is sought again from it
    int8_t direct_state;        // plain attempts call the JIT directly: -1 not asked yet, 0, 1
    DirectJit direct;           // the code and options of those direct calls
    uint32_t retry;             // PCRE2_ANCHORED | PCRE2_NOTEMPTY_ATSTART, or 0
    size_t last_start, last_end;  // the previous match
    size_t last_attempt;        // where the attempt that found it started
    // Of the match scan_next last reported: where its attempt started, with which options.
    size_t attempt_byte;
    uint32_t attempt_options;
};
// 1 when the pattern's newline convention is NUL (read once per pattern).
int pattern_newline_is_nul(PatternObject *pattern);
// A cursor over data[0, length) from start, for a subject prepared whole (subject_is_bytes:
// bytes or a buffer, whose cut points PCRE2 must check once under a UTF pattern).
void scan_cursor_init(ScanCursor *scan, PatternObject *pattern, const char *data,
                      size_t subject_length, size_t start, size_t length, uint32_t options,
                      int subject_is_bytes, int ascii_subject, pcre2_match_data *match_data,
                      pcre2_match_context *context, int jit_attached);
// Forgets what the cursor decided for the current call (the direct JIT calls), for a cursor that
// lives across calls (an iterator), before each call.
static inline void scan_cursor_new_call(ScanCursor *scan)
{
    scan->direct_state = -1;
}
// The next match: 0 or more (its offsets in the match data; the cursor has moved past it),
// PCRE2_ERROR_NOMATCH once the scan is over (done is set), or another PCRE2 code (or
// QUAZEL_RC_TIME_BUDGET) with *error_context naming the matcher; the cursor then stays before
// the failing attempt. Touches no Python object; release_gil as for attempt_run.
int scan_next(ScanCursor *scan, int release_gil, const char **error_context);
// Runs the scan until `capacity` matches have their first pair_count offset pairs copied into
// batch, or for a few milliseconds at most (the caller then checks for signals and the
// deadline), with the interpreter lock kept as the caller holds it. *count receives the
// matches copied; returns 0 while the scan goes on, or what scan_next returned last (its
// end, PCRE2_ERROR_NOMATCH, or its error).
// attempt_options, when given, receives each match's attempt options (what a replay needs).
int scan_collect(ScanCursor *scan, uint32_t pair_count, PCRE2_SIZE *batch, uint32_t capacity,
                 uint32_t *count, const char **error_context,
                 uint32_t *attempt_options = nullptr);

// ---------------------------------------------------------------------------------------------
// match.cpp: the Match object

// anchor_byte/anchor_index: a known (byte offset, code-point index) pair at or before the
// match, so positions are converted by counting from there rather than from the start.
// end_index: the index of the match's end (ovector[1]) counted from that pair as the Match
// would count it, when the creator has it already (a scan moving forward), else -1.
// public_pattern: the owner reported as Match.re (borrowed, may be null), set as
// match_set_public_pattern would set it.
MatchObject *create_match_object(PatternObject *pattern, PyObject *subject_obj,
                                 PyObject *utf8_owner, const char *utf8_data,
                                 Py_ssize_t utf8_length, Py_ssize_t pos, Py_ssize_t endpos,
                                 uint32_t ovec_count, const PCRE2_SIZE *ovector,
                                 uint32_t replay_options, Py_ssize_t replay_length,
                                 Py_ssize_t anchor_byte, Py_ssize_t anchor_index,
                                 Py_ssize_t end_index, PyObject *public_pattern);
int match_set_public_pattern(MatchObject *self, PyObject *public_pattern);
// For a Match over a buffer the call only borrowed: decides lastindex while the whole subject
// is at hand, then keeps a private copy of just the bytes its groups span, so that later
// changes of the buffer never show. Returns 0, or -1 with an exception set.
int match_keep_private_bytes(MatchObject *self);
// The str values of one scan over a non-ASCII str, cut from the str's own storage by index
// rather than decoded from its UTF-8 again. It remembers the last offset it converted, so a
// scan that moves forward counts each byte about once.
struct TextSlicer {
    PyObject *subject;      // the str, borrowed
    const char *utf8_data;  // its UTF-8, borrowed
    Py_ssize_t utf8_length; // bytes at utf8_data
    Py_ssize_t byte;        // the last offset converted (a character boundary)
    Py_ssize_t index;       // its index
};
// subject[start:end] for byte offsets start <= end of a match over slicer's str.
PyObject *text_slicer_value(TextSlicer *slicer, Py_ssize_t start, Py_ssize_t end);
PyObject *extract_value_from_offsets(PyObject *subject_obj, const char *utf8_data,
                                     int subject_is_bytes, int subject_is_ascii,
                                     Py_ssize_t start, Py_ssize_t end);
// Index of byte offset `offset` in the Match's subject, counted from its anchor pair.
Py_ssize_t match_offset_to_index(MatchObject *self, Py_ssize_t offset);
// Value of group `index` (None when unset); IndexError "group index out of range" outside.
PyObject *match_get_group_value(MatchObject *self, Py_ssize_t index);
// 1 for a Match the package handed out over a buffer subject other than bytes: like re's, its
// values are read from the object at the time of the read (the native Match keeps its copy).
int match_reads_live_buffer(const MatchObject *self);
// Looks a name up in the pattern's name table: 1 with *group_out set (the first group of that
// name that took part, else the first group of that name), 0 when no group has that name, -1
// (no exception set) when the table cannot be read.
int match_find_group_name(MatchObject *self, const char *name, size_t name_length,
                          Py_ssize_t *group_out);

// lastindex.cpp
// The lastindex of a Match (0 for None), computed once and cached; never fails.
int match_compute_lastindex(MatchObject *self);
PyObject *Match_get_lastindex(PyObject *self, void *closure);
PyObject *Match_get_lastgroup(PyObject *self, void *closure);

// expand.cpp
PyObject *Match_expand(PyObject *self, PyObject *template_obj);

// ---------------------------------------------------------------------------------------------
// finditer.cpp

// Each scanning operation's file defines its Pattern methods (a table closed by a null entry)
// and the C entry point the package's Pattern calls.
PyObject *Pattern_create_finditer(PatternObject *pattern, PyObject *subject_obj, Py_ssize_t pos,
                                  Py_ssize_t endpos, uint32_t options, PyObject *public_pattern);
extern const PyMethodDef finditer_pattern_methods[];
// Readies the iterator type (module initialisation).
int finditer_type_ready();

// findall.cpp
PyObject *Pattern_findall(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options);
extern const PyMethodDef findall_pattern_methods[];

// split.cpp
// The built-in split of an exact str or bytes by a separator of its type (not empty), with
// split's maxsplit rule.
PyObject *split_literal_pieces(PyObject *subject, PyObject *separator, Py_ssize_t maxsplit);
// share_whole: a last piece that is the whole of an exact str or bytes is the subject itself.
PyObject *Pattern_split(PatternObject *self, PyObject *subject_obj, Py_ssize_t maxsplit,
                        int share_whole);
extern const PyMethodDef split_pattern_methods[];

// substitute.cpp
PyObject *Pattern_substitute(PatternObject *self, PyObject *subject_obj, PyObject *repl_obj,
                             Py_ssize_t count, int replacement_shape);
extern const PyMethodDef substitute_pattern_methods[];

// ---------------------------------------------------------------------------------------------
// escape.cpp, unicode_escapes.cpp

PyObject *module_escape(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *module_translate_unicode_escapes(PyObject *self, PyObject *arg);
