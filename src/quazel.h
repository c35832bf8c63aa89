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
};

// The instance record of the package's Pattern base (re_pattern.cpp): what its methods need
// without a Python attribute lookup.
struct RePatternObject {
    PyObject_HEAD
    PatternObject *native;     // the compiled pattern, owned
    PyObject *pattern;         // the source as the caller gave it, owned
    PyObject *flags;           // re's flags of the compiled pattern, owned
    PyObject *groups;          // the number of capturing groups, owned
    PyObject *template_cache;  // parsed replacement templates, owned (the package fills it)
    PyObject *native_repl;     // (type, repl) -> its native replacement, owned (likewise)
    PyObject *literal;         // the pattern's UTF-8 (bytes) when it is a plain literal, owned, may be null
    int acyclic;               // holds nothing that can lead back to a Match (see match.cpp)
};

// Offset pairs a Match keeps inside itself; more groups than this use quazel_malloc.
#define QUAZEL_INLINE_OVECTOR_PAIRS 4

// The instance record of quazel.Match (match.cpp).
struct MatchObject {
    PyObject_HEAD
    PatternObject *pattern;      // the compiled pattern that produced the match, owned
    PyObject *public_pattern;    // owner reported as Match.re instead of pattern, owned, may be null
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
    // Storage for ovector when the match has few groups, saving an allocation per match.
    Py_ssize_t inline_ovector[2 * QUAZEL_INLINE_OVECTOR_PAIRS];
};

// The instance record of quazel._FindIter (finditer.cpp).
struct FindIterObject {
    PyObject_HEAD
    PatternObject *pattern;              // the compiled pattern, owned
    PyObject *subject;                   // the subject as passed, owned
    PyObject *utf8_owner;                // owner of the bytes at utf8_data, owned
    int subject_is_bytes;                // 1 for bytes and buffer subjects
    Py_ssize_t subject_length_bytes;     // bytes at utf8_data
    Py_ssize_t logical_length;           // length in index units
    Py_ssize_t origin_pos;               // clamped start position, reported as every Match's pos
    Py_ssize_t current_pos;              // index at which the next attempt starts
    Py_ssize_t current_byte;             // byte offset of current_pos
    Py_ssize_t resolved_end;             // clamped end position, reported as every Match's endpos
    Py_ssize_t resolved_end_byte;        // byte offset of resolved_end
    int has_endpos;                      // an end position (0 or more) was given
    uint32_t base_options;               // match options for every attempt
    int exhausted;                       // iteration is over
    pcre2_match_data *match_data;        // borrowed from the match-data cache for the iterator's life
    pcre2_match_context *match_context;  // the iterator's own context, may be null
    pcre2_jit_stack *jit_stack;          // borrowed from the JIT-stack cache, may be null
    const char *utf8_data;               // the subject's bytes, valid while utf8_owner lives
    Py_ssize_t byte_to_index_cached_byte;   // byte offset of the last byte-to-index conversion
    Py_ssize_t byte_to_index_cached_index;  // its result
    Py_ssize_t index_to_byte_cached_index;  // index of the last index-to-byte conversion
    Py_ssize_t index_to_byte_cached_byte;   // its result
    int utf8_is_ascii;                   // pure-ASCII str: byte offsets equal indices
    PyObject *public_pattern;            // owner set on every Match, owned, may be null
    int retry_nonempty;                  // last match was empty: try a non-empty one here first
    int utf_check_done;                  // the first attempt ran with PCRE2's UTF check
    PyMutex lock;                        // serialises the steps of one iterator
    struct FindIterFound *pending;       // matches found ahead over a long subject, owned, may be null
    uint32_t pending_count;              // entries in pending
    uint32_t pending_next;               // the next entry of pending to yield
    uint32_t pending_generation;         // counts the batches written into pending
    uint32_t prefetch_size;              // matches the next batch may find ahead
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
    Py_buffer buffer;                // the export, when holds_buffer
};

// A known (code-point index, byte offset) pair of one non-ASCII str (subject.cpp), kept per
// thread so that the next conversion on the same str counts from there: a loop of
// match(s, pos) or search(s, m.end()) then costs the distance moved, not the position.
struct PositionMemo {
    PyObject *subject;  // the str the pair belongs to, owned (so its identity is safe), may be null
    Py_ssize_t index;
    Py_ssize_t byte;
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
    pcre2_match_context *match_context;      // cached context, preferred without an offset limit
    pcre2_match_context *offset_match_context; // cached context, preferred with an offset limit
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
extern PyTypeObject FindIterType;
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

PyObject *Pattern_compile_cached(PyObject *pattern_obj, uint32_t flags, int jit, int jit_explicit);
PyObject *Pattern_create(PyObject *pattern_obj, uint32_t options, int jit, int jit_explicit);
uint32_t apply_leading_inline_options(const char *pattern, Py_ssize_t length, uint32_t options);
PyObject *bytes_from_text(PyObject *obj);
PyObject *create_groupindex_dict(const pcre2_code *code);
int coerce_jit_argument(PyObject *value, int default_value, int *out, int *is_explicit);

// ---------------------------------------------------------------------------------------------
// subject.cpp: subject preparation and index/offset conversion

// Prepares subject into view (the view owns a reference to utf8_owner on success).
// type_error_message is the operation's TypeError text for an unsupported subject.
int subject_view_prepare(PatternObject *pattern, PyObject *subject,
                         const char *type_error_message, SubjectView *view);
void subject_view_release(SubjectView *view);
// Replaces a held buffer export by a private copy, for a view that outlives the call (an
// iterator). Returns 0, or -1 with an exception set (the view is then released).
int subject_view_make_private(SubjectView *view);
extern const char *const SUBJECT_TYPE_ERROR_SINGLE;  // "expected str, bytes, or ..."
extern const char *const SUBJECT_TYPE_ERROR_BULK;    // "subject must be str, bytes, or ..."
int ensure_valid_utf8_for_bytes_subject(PatternObject *pattern, int subject_is_bytes,
                                        const char *data, Py_ssize_t length);
int ensure_subject_type_compatible(PatternObject *pattern, int subject_is_bytes);
Py_ssize_t utf8_offset_to_index(const char *data, Py_ssize_t length);
int utf8_index_to_offset(PyObject *unicode_obj, Py_ssize_t index, Py_ssize_t *offset_out);
// Byte offsets of the code-point positions start_index <= end_index (both within the view's
// logical length) of a prepared subject; for a non-ASCII str the conversion resumes from the
// thread's remembered pair for that str. Returns 0, or -1 with an exception set.
int subject_byte_range(const SubjectView *view, Py_ssize_t start_index, Py_ssize_t end_index,
                       Py_ssize_t *byte_start, Py_ssize_t *byte_end);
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
// The offset one character (one byte when single_byte_subject) after byte_offset, at most the
// length.
Py_ssize_t advance_one_character(const char *utf8_data, Py_ssize_t subject_length_bytes,
                                 Py_ssize_t byte_offset, int single_byte_subject);
// 1 when byte_offset is 0, at or past the end, or on a byte that starts a UTF-8 character.
int utf8_is_boundary(const char *utf8_data, Py_ssize_t length, Py_ssize_t byte_offset);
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
pcre2_match_context *match_context_cache_acquire(int use_offset_limit);
void match_context_cache_release(pcre2_match_context *context, int had_offset_limit);
pcre2_jit_stack *jit_stack_cache_acquire();
void jit_stack_cache_release(pcre2_jit_stack *jit_stack);
pcre2_match_data *pattern_match_data_acquire(PatternObject *pattern, int *from_pattern_cache);
void pattern_match_data_release(PatternObject *pattern, pcre2_match_data *match_data,
                                int from_pattern_cache);
pcre2_match_context *pattern_match_context_acquire(PatternObject *pattern, int use_offset_limit,
                                                   int *from_pattern_cache);
void pattern_match_context_release(PatternObject *pattern, pcre2_match_context *context,
                                   int had_offset_limit, int from_pattern_cache);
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
    // 0, or -1 with an exception set. want_jit: attach a JIT stack if the pattern has JIT code.
    int acquire(PatternObject *pattern, int want_jit);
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
// repeated work at most doubles the cost of an attempt that needs many steps). Scoped:
// construct at the start of an operation; a nested call never extends its caller's deadline.
struct CallBudget {
    int64_t saved_deadline;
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
// match.cpp: the Match object

// anchor_byte/anchor_index: a known (byte offset, code-point index) pair at or before the
// match, so positions are converted by counting from there rather than from the start.
MatchObject *create_match_object(PatternObject *pattern, PyObject *subject_obj,
                                 PyObject *utf8_owner, const char *utf8_data,
                                 Py_ssize_t utf8_length, Py_ssize_t pos, Py_ssize_t endpos,
                                 uint32_t ovec_count, const PCRE2_SIZE *ovector,
                                 uint32_t replay_options, Py_ssize_t replay_length,
                                 Py_ssize_t anchor_byte, Py_ssize_t anchor_index);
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

PyObject *Pattern_create_finditer(PatternObject *pattern, PyObject *subject_obj, Py_ssize_t pos,
                                  Py_ssize_t endpos, uint32_t options, PyObject *public_pattern);
PyObject *Pattern_finditer(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);
PyObject *Pattern_finditer_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// findall.cpp
PyObject *Pattern_findall(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos,
                          Py_ssize_t endpos, uint32_t options);
PyObject *Pattern_findall_method(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *Pattern_findall_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// split.cpp
PyObject *Pattern_split(PatternObject *self, PyObject *subject_obj, Py_ssize_t maxsplit);
PyObject *Pattern_split_method(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *Pattern_split_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *Pattern_split_literal_capture_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *Pattern_split_literal_captures_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// substitute.cpp
PyObject *Pattern_substitute(PatternObject *self, PyObject *subject_obj, PyObject *repl_obj,
                             Py_ssize_t count, int replacement_shape);
PyObject *Pattern_substitute_method(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *Pattern_substitute_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);
PyObject *Pattern_substitute_python_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

// ---------------------------------------------------------------------------------------------
// escape.cpp, unicode_escapes.cpp

PyObject *module_escape(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *module_translate_unicode_escapes(PyObject *self, PyObject *arg);
