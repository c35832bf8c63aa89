// Temporary weak definitions so the module links while parts are written.
#include "quazel.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Supplies weak fallback definitions for the extension's functions and globals, so the link
// succeeds even where nothing else defines them. The linker decides symbol by symbol: a strong
// definition in another object file replaces the weak one here without a duplicate-symbol error.
// The fallbacks come in two main kinds: those that raise NotImplementedError with their own name
// and return NULL or -1, and those that quietly return 0, null or nothing and leave the Python
// error state alone. Only the allocation pair and the ASCII scan do real work. Raising touches the
// interpreter's error state, so the raising kind must be called with the GIL held.
__attribute__((weak)) int env_flag_is_true(const char *value) { PyErr_SetString(PyExc_NotImplementedError, "env_flag_is_true"); return -1; }
// An empty body is enough for the link: nothing is computed or stored, and with a void return a
// caller gets no status to test.
__attribute__((weak)) void initialize_pcre2_version() {  }
// Follows the CPython status convention: -1 comes with an exception set. *out is not written on
// this path, so a caller has to test the result before reading the number.
__attribute__((weak)) int coerce_uint32_argument(PyObject *value, const char *name, uint32_t *out) { PyErr_SetString(PyExc_NotImplementedError, "coerce_uint32_argument"); return -1; }
// NULL plus a pending exception is how a C function tells the interpreter that it raised. The
// message is the bare function name, so calling this one surfaces as NotImplementedError:
// module_compile, which shows exactly which symbol still resolves to its fallback.
__attribute__((weak)) PyObject * module_compile(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_compile"); return NULL; }
__attribute__((weak)) PyObject * module_match(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_match"); return NULL; }
__attribute__((weak)) PyObject * module_search(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_search"); return NULL; }
__attribute__((weak)) PyObject * module_fullmatch(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_fullmatch"); return NULL; }
__attribute__((weak)) PyObject * module_findall(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_findall"); return NULL; }
__attribute__((weak)) PyObject * module_configure(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_configure"); return NULL; }
__attribute__((weak)) PyObject * module_attach_match(PyObject *self, PyObject *args) { PyErr_SetString(PyExc_NotImplementedError, "module_attach_match"); return NULL; }
// The second parameter is there because CPython calls a no-argument method with two pointers, the
// second being NULL. It has to stay in the signature even though no body reads it.
__attribute__((weak)) PyObject * module_get_library_version(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_library_version"); return NULL; }
__attribute__((weak)) PyObject * module_jit_anchor_fixup_needed(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_jit_anchor_fixup_needed"); return NULL; }
__attribute__((weak)) PyObject * module_jit_start_optimize_broken(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_jit_start_optimize_broken"); return NULL; }
__attribute__((weak)) PyObject * module_get_allocator(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_allocator"); return NULL; }
__attribute__((weak)) PyObject * module_compile_with_limits(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_compile_with_limits"); return NULL; }
// Returns 0, the usual success status, because the pair below needs no setup of its own:
// PyMem_Malloc and PyMem_Free are ready once the interpreter is running.
__attribute__((weak)) int quazel_memory_initialize() { return 0; }
// Forwards to Python's memory domain, so the GIL must be held. A request for 0 bytes still yields
// a distinct non-null pointer, as PyMem_Malloc treats it like 1 byte. On failure the result is
// null with no exception set, so raising MemoryError is left to the caller.
__attribute__((weak)) void * quazel_malloc(size_t size) { return PyMem_Malloc(size); }
// Must stay matched with quazel_malloc: a PyMem_Malloc block may only go back through PyMem_Free,
// not through free(). Since the linker picks each symbol separately, a strong version of one needs
// a strong version of the other, or blocks would cross allocators. Null is accepted and ignored.
__attribute__((weak)) void quazel_free(void *ptr) { PyMem_Free(ptr); }
// The result is a null pointer, not an empty string, so it has to be tested before it is used as
// text.
__attribute__((weak)) const char * quazel_memory_allocator_name() { return nullptr; }
__attribute__((weak)) void quazel_memory_teardown() {  }
// Reports success without adding a name to the module, so module setup can carry on past this
// step.
__attribute__((weak)) int quazel_flag_add_constants(PyObject *module) { return 0; }
// Returns 0 without creating exception types: QuazelError and QuazelErrorByCode, defined further
// down, keep their null start values after this call.
__attribute__((weak)) int quazel_error_init(PyObject *module) { return 0; }
__attribute__((weak)) void quazel_error_teardown() {  }
// Leaves the Python error indicator as it was. The three arguments are ignored, so the code and
// offset passed in are not recorded anywhere.
__attribute__((weak)) void raise_quazel_error(const char *context, int error_code, size_t error_offset) {  }
__attribute__((weak)) int jit_support_initialize(int force_serial_lock) { return 0; }
__attribute__((weak)) void jit_support_teardown() {  }
// Takes no lock and so gives no mutual exclusion. It forms a pair with jit_guard_release: a strong
// definition of one needs the other as well, otherwise a lock would be taken and never given back,
// or released without having been taken.
__attribute__((weak)) void jit_guard_acquire() {  }
__attribute__((weak)) void jit_guard_release() {  }
// Getter and setter share no variable here. After default_jit_set(1) this still returns 0, and the
// per-pattern pair below behaves the same way.
__attribute__((weak)) int default_jit_get() { return 0; }
__attribute__((weak)) void default_jit_set(int value) {  }
__attribute__((weak)) int pattern_jit_get(PatternObject *pattern) { return 0; }
__attribute__((weak)) void pattern_jit_set(PatternObject *pattern, int value) {  }
__attribute__((weak)) void detect_offset_limit_support() {  }
// A plain yes/no answer with no error channel: 0 reads as no. The module_ function of the same
// name above raises instead, so the two fallbacks do not agree with each other and neither calls
// the other.
__attribute__((weak)) int jit_anchor_fixup_needed() { return 0; }
__attribute__((weak)) int jit_start_optimize_broken() { return 0; }
__attribute__((weak)) int offset_limit_option_enabled() { return 0; }
// global_mode is ignored and no storage is set up, which is why the matching teardown has nothing
// to release.
__attribute__((weak)) int pattern_cache_initialize(int global_mode) { return 0; }
__attribute__((weak)) void pattern_cache_teardown() {  }
// Fails with -1 rather than reporting a miss, and leaves *out_pattern unwritten. The status must
// be checked before the pointer is looked at, since it may still be uninitialised in the caller.
__attribute__((weak)) int pattern_cache_lookup(PyObject *cache_key, PatternObject **out_pattern) { PyErr_SetString(PyExc_NotImplementedError, "pattern_cache_lookup"); return -1; }
__attribute__((weak)) int pattern_cache_store(PyObject *cache_key, PatternObject *pattern) { PyErr_SetString(PyExc_NotImplementedError, "pattern_cache_store"); return -1; }
__attribute__((weak)) void pattern_cache_clear_current() {  }
__attribute__((weak)) PyObject * module_clear_pattern_cache(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_clear_pattern_cache"); return NULL; }
__attribute__((weak)) PyObject * Pattern_compile_cached(PyObject *pattern_obj, uint32_t flags, int jit, int jit_explicit) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_compile_cached"); return NULL; }
__attribute__((weak)) PyObject * Pattern_create(PyObject *pattern_obj, uint32_t options, int jit, int jit_explicit) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_create"); return NULL; }
__attribute__((weak)) uint32_t apply_leading_inline_options(const char *pattern, Py_ssize_t length, uint32_t options) { return 0; }
__attribute__((weak)) PyObject * bytes_from_text(PyObject *obj) { PyErr_SetString(PyExc_NotImplementedError, "bytes_from_text"); return NULL; }
__attribute__((weak)) PyObject * create_groupindex_dict(const pcre2_code *code) { PyErr_SetString(PyExc_NotImplementedError, "create_groupindex_dict"); return NULL; }
// Has two outputs, the value and the explicit marker, and fills neither when it returns -1.
// default_value is not applied on this path either.
__attribute__((weak)) int coerce_jit_argument(PyObject *value, int default_value, int *out, int *is_explicit) { PyErr_SetString(PyExc_NotImplementedError, "coerce_jit_argument"); return -1; }
// Returns -1 with *view untouched, so no field of the view may be relied on after the failure.
__attribute__((weak)) int subject_view_prepare(PatternObject *pattern, PyObject *subject, const char *type_error_message, SubjectView *view) { PyErr_SetString(PyExc_NotImplementedError, "subject_view_prepare"); return -1; }
// Reads no field of the view, so calling it on a view that was never filled in does nothing. A
// strong version should arrive together with subject_view_prepare, as the two must agree on what
// the view owns.
__attribute__((weak)) void subject_view_release(SubjectView *view) {  }
// Three results travel together: the returned object, the data pointer and the length. On NULL the
// last two are left unwritten.
__attribute__((weak)) PyObject * buffer_bytes_from_object(PyObject *obj, const char **data_out, Py_ssize_t *length_out) { PyErr_SetString(PyExc_NotImplementedError, "buffer_bytes_from_object"); return NULL; }
__attribute__((weak)) int ensure_valid_utf8_for_bytes_subject(PatternObject *pattern, int subject_is_bytes, const char *data, Py_ssize_t length) { PyErr_SetString(PyExc_NotImplementedError, "ensure_valid_utf8_for_bytes_subject"); return -1; }
__attribute__((weak)) int ensure_subject_type_compatible(PatternObject *pattern, int subject_is_bytes) { PyErr_SetString(PyExc_NotImplementedError, "ensure_subject_type_compatible"); return -1; }
__attribute__((weak)) Py_ssize_t utf8_offset_to_index(const char *data, Py_ssize_t length) { return 0; }
// The offset comes back through offset_out and the return value is only a status, so -1 here means
// an exception is pending and *offset_out has no new value. The _fast variant below returns its
// number directly and so has no separate way to signal an error.
__attribute__((weak)) int utf8_index_to_offset(PyObject *unicode_obj, Py_ssize_t index, Py_ssize_t *offset_out) { PyErr_SetString(PyExc_NotImplementedError, "utf8_index_to_offset"); return -1; }
__attribute__((weak)) Py_ssize_t utf8_index_to_offset_fast(const char *data, Py_ssize_t data_len, Py_ssize_t index) { return 0; }
__attribute__((weak)) PyObject * module_cpu_ascii_vector_mode(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_cpu_ascii_vector_mode"); return NULL; }
__attribute__((weak)) int cache_initialize(int global_mode) { return 0; }
__attribute__((weak)) void cache_teardown() {  }
__attribute__((weak)) int cache_set_context_cache_enabled(int enabled) { return 0; }
__attribute__((weak)) uint32_t required_ovector_pairs(PatternObject *pattern) { return 0; }
// Null is returned without an exception, unlike the NULL of the PyObject functions above. A caller
// that wants a Python error for this case must set one itself.
__attribute__((weak)) pcre2_match_data * match_data_cache_acquire(PatternObject *pattern) { return nullptr; }
// Frees nothing, which fits the acquire above, as that never hands out an object. Once acquire has
// a strong version that returns real match data, this needs one too, or each released block would
// stay allocated.
__attribute__((weak)) void match_data_cache_release(pcre2_match_data *match_data) {  }
__attribute__((weak)) pcre2_match_context * match_context_cache_acquire(int use_offset_limit) { return nullptr; }
__attribute__((weak)) void match_context_cache_release(pcre2_match_context *context, int had_offset_limit) {  }
__attribute__((weak)) pcre2_jit_stack * jit_stack_cache_acquire() { return nullptr; }
__attribute__((weak)) void jit_stack_cache_release(pcre2_jit_stack *jit_stack) {  }
// from_pattern_cache is an output here and an input of pattern_match_data_release, which is how
// the origin of the block travels from one call to the other. This body returns null and leaves
// the flag unwritten, so the pointer has to be tested first.
__attribute__((weak)) pcre2_match_data * pattern_match_data_acquire(PatternObject *pattern, int *from_pattern_cache) { return nullptr; }
__attribute__((weak)) void pattern_match_data_release(PatternObject *pattern, pcre2_match_data *match_data, int from_pattern_cache) {  }
__attribute__((weak)) pcre2_match_context * pattern_match_context_acquire(PatternObject *pattern, int use_offset_limit, int *from_pattern_cache) { return nullptr; }
__attribute__((weak)) void pattern_match_context_release(PatternObject *pattern, pcre2_match_context *context, int had_offset_limit, int from_pattern_cache) {  }
__attribute__((weak)) void match_context_apply_limits(pcre2_match_context *context, PatternObject *pattern) {  }
// Has three possible kinds of answer by convention: no, yes, and -1 with an exception. As -1 is
// non-zero, a bare truth test would read the failure as yes, so the negative case has to be
// checked first.
__attribute__((weak)) int match_limits_in_effect(const PatternObject *pattern) { PyErr_SetString(PyExc_NotImplementedError, "match_limits_in_effect"); return -1; }
__attribute__((weak)) PyObject * module_get_match_data_cache_size(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_match_data_cache_size"); return NULL; }
__attribute__((weak)) PyObject * module_set_match_data_cache_size(PyObject *self, PyObject *args) { PyErr_SetString(PyExc_NotImplementedError, "module_set_match_data_cache_size"); return NULL; }
__attribute__((weak)) PyObject * module_clear_match_data_cache(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_clear_match_data_cache"); return NULL; }
__attribute__((weak)) PyObject * module_get_match_data_cache_count(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_match_data_cache_count"); return NULL; }
__attribute__((weak)) PyObject * module_get_cache_strategy(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_cache_strategy"); return NULL; }
__attribute__((weak)) PyObject * module_set_cache_strategy(PyObject *self, PyObject *args) { PyErr_SetString(PyExc_NotImplementedError, "module_set_cache_strategy"); return NULL; }
__attribute__((weak)) PyObject * module_get_jit_stack_cache_size(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_jit_stack_cache_size"); return NULL; }
__attribute__((weak)) PyObject * module_set_jit_stack_cache_size(PyObject *self, PyObject *args) { PyErr_SetString(PyExc_NotImplementedError, "module_set_jit_stack_cache_size"); return NULL; }
__attribute__((weak)) PyObject * module_clear_jit_stack_cache(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_clear_jit_stack_cache"); return NULL; }
__attribute__((weak)) PyObject * module_get_jit_stack_cache_count(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_jit_stack_cache_count"); return NULL; }
__attribute__((weak)) PyObject * module_get_jit_stack_limits(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_jit_stack_limits"); return NULL; }
__attribute__((weak)) PyObject * module_set_jit_stack_limits(PyObject *self, PyObject *args) { PyErr_SetString(PyExc_NotImplementedError, "module_set_jit_stack_limits"); return NULL; }
__attribute__((weak)) PyObject * module_debug_thread_cache_count(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_debug_thread_cache_count"); return NULL; }
__attribute__((weak)) PyObject * module_set_match_limits(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "module_set_match_limits"); return NULL; }
__attribute__((weak)) PyObject * module_get_match_limits(PyObject *self, PyObject *unused) { PyErr_SetString(PyExc_NotImplementedError, "module_get_match_limits"); return NULL; }
__attribute__((weak)) int jit_anchoring_unreliable(uint32_t match_options) { return 0; }
__attribute__((weak)) PyObject * Pattern_execute(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos, Py_ssize_t endpos, uint32_t options, execute_mode mode, PyObject *public_pattern) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_execute"); return NULL; }
// Has five outputs: subject, pos, endpos, options_obj and owner. None is written when -1 is
// returned, so a caller must neither read nor release them after a failure.
__attribute__((weak)) int pattern_parse_match_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **subject, Py_ssize_t *pos, Py_ssize_t *endpos, PyObject **options_obj, PyObject **owner) { PyErr_SetString(PyExc_NotImplementedError, "pattern_parse_match_arguments"); return -1; }
// Uses CPython's fastcall layout with keywords: nargs counts only the positional arguments, the
// keyword values follow them in the same args array, and kwnames is a tuple of their names or
// NULL. With one positional and two keyword arguments, nargs is 1 while args holds three pointers.
__attribute__((weak)) PyObject * Pattern_match(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_match"); return NULL; }
__attribute__((weak)) PyObject * Pattern_search(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_search"); return NULL; }
__attribute__((weak)) PyObject * Pattern_fullmatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_fullmatch"); return NULL; }
// The _fast form lacks kwnames, so it matches the positional-only fastcall layout. The two
// signatures are not interchangeable in a method table: the flags given there must match the
// parameters.
__attribute__((weak)) PyObject * Pattern_match_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_match_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_search_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_search_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_fullmatch_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_fullmatch_fast"); return NULL; }
// Returns null without raising, while match_set_public_pattern just below raises and returns -1.
// The two failures therefore look different to code that calls both.
__attribute__((weak)) MatchObject * create_match_object(PatternObject *pattern, PyObject *subject_obj, PyObject *utf8_owner, const char *utf8_data, Py_ssize_t utf8_length, Py_ssize_t pos, Py_ssize_t endpos, uint32_t ovec_count, const PCRE2_SIZE *ovector, uint32_t replay_options, Py_ssize_t replay_length, Py_ssize_t anchor_byte, Py_ssize_t anchor_index) { return nullptr; }
__attribute__((weak)) int match_set_public_pattern(MatchObject *self, PyObject *public_pattern) { PyErr_SetString(PyExc_NotImplementedError, "match_set_public_pattern"); return -1; }
__attribute__((weak)) PyObject * extract_value_from_offsets(PyObject *subject_obj, const char *utf8_data, int subject_is_bytes, int subject_is_ascii, Py_ssize_t start, Py_ssize_t end) { PyErr_SetString(PyExc_NotImplementedError, "extract_value_from_offsets"); return NULL; }
__attribute__((weak)) Py_ssize_t match_offset_to_index(MatchObject *self, Py_ssize_t offset) { return 0; }
__attribute__((weak)) PyObject * match_get_group_value(MatchObject *self, Py_ssize_t index) { PyErr_SetString(PyExc_NotImplementedError, "match_get_group_value"); return NULL; }
// The name comes with an explicit length. *group_out stays unwritten on -1, so it must not be used
// as a group number then.
__attribute__((weak)) int match_find_group_name(MatchObject *self, const char *name, size_t name_length, Py_ssize_t *group_out) { PyErr_SetString(PyExc_NotImplementedError, "match_find_group_name"); return -1; }
// Has the shape of a CPython attribute getter, with closure being the pointer registered beside
// it. NULL with an exception makes the attribute read raise.
__attribute__((weak)) PyObject * Match_get_lastindex(PyObject *self, void *closure) { PyErr_SetString(PyExc_NotImplementedError, "Match_get_lastindex"); return NULL; }
__attribute__((weak)) PyObject * Match_get_lastgroup(PyObject *self, void *closure) { PyErr_SetString(PyExc_NotImplementedError, "Match_get_lastgroup"); return NULL; }
__attribute__((weak)) PyObject * Match_expand(PyObject *self, PyObject *template_obj) { PyErr_SetString(PyExc_NotImplementedError, "Match_expand"); return NULL; }
__attribute__((weak)) PyObject * Pattern_create_finditer(PatternObject *pattern, PyObject *subject_obj, Py_ssize_t pos, Py_ssize_t endpos, uint32_t options, PyObject *public_pattern) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_create_finditer"); return NULL; }
__attribute__((weak)) PyObject * Pattern_finditer(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_finditer"); return NULL; }
__attribute__((weak)) PyObject * Pattern_finditer_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_finditer_fast"); return NULL; }
__attribute__((weak)) Py_ssize_t advance_one_character(const char *utf8_data, Py_ssize_t subject_length_bytes, Py_ssize_t byte_offset, int single_byte_subject) { return 0; }
// Returns -1 with an exception rather than 0, so a test written as a plain condition would take
// the failure for a valid boundary.
__attribute__((weak)) int utf8_is_boundary(const char *utf8_data, Py_ssize_t length, Py_ssize_t byte_offset) { PyErr_SetString(PyExc_NotImplementedError, "utf8_is_boundary"); return -1; }
__attribute__((weak)) PyObject * Pattern_findall(PatternObject *self, PyObject *subject_obj, Py_ssize_t pos, Py_ssize_t endpos, uint32_t options) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_findall"); return NULL; }
__attribute__((weak)) PyObject * Pattern_findall_method(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_findall_method"); return NULL; }
__attribute__((weak)) PyObject * Pattern_findall_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_findall_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_split(PatternObject *self, PyObject *subject_obj, Py_ssize_t maxsplit) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_split"); return NULL; }
__attribute__((weak)) PyObject * Pattern_split_method(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_split_method"); return NULL; }
__attribute__((weak)) PyObject * Pattern_split_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_split_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_split_literal_capture_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_split_literal_capture_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_split_literal_captures_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_split_literal_captures_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_substitute(PatternObject *self, PyObject *subject_obj, PyObject *repl_obj, Py_ssize_t count, int replacement_shape) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_substitute"); return NULL; }
__attribute__((weak)) PyObject * Pattern_substitute_method(PyObject *self, PyObject *args, PyObject *kwargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_substitute_method"); return NULL; }
__attribute__((weak)) PyObject * Pattern_substitute_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_substitute_fast"); return NULL; }
__attribute__((weak)) PyObject * Pattern_substitute_python_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { PyErr_SetString(PyExc_NotImplementedError, "Pattern_substitute_python_fast"); return NULL; }
__attribute__((weak)) PyObject * module_escape(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { PyErr_SetString(PyExc_NotImplementedError, "module_escape"); return NULL; }
// src/unicode_escapes.cpp defines this same function without the weak attribute, so with both
// objects linked that version is used and this body is dropped. The parameter types must stay
// identical: in C++ they are normally part of the symbol name, and a mismatch would make two
// unrelated functions instead of a replacement.
__attribute__((weak)) PyObject * module_translate_unicode_escapes(PyObject *self, PyObject *arg) { PyErr_SetString(PyExc_NotImplementedError, "module_translate_unicode_escapes"); return NULL; }

// Null means the error types have not been created, and users must test for it. The escape
// translator does: for \U00110000 the value 0x110000 is above 0x10FFFF, and with this pointer
// still null it raises RuntimeError about uninitialised error types instead of passing null to
// PyErr_Format.
__attribute__((weak)) PyObject *QuazelError = nullptr;
__attribute__((weak)) PyObject *QuazelErrorByCode = nullptr;
// The pointer itself is const, and a const at namespace scope has internal linkage in C++ by
// default. The extern gives it external linkage, which a weak symbol requires; the initialiser
// keeps it a definition rather than a mere declaration.
extern __attribute__((weak)) const char *const SUBJECT_TYPE_ERROR_SINGLE = "expected str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)";
extern __attribute__((weak)) const char *const SUBJECT_TYPE_ERROR_BULK = "subject must be str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)";
// PyVarObject_HEAD_INIT expands with its own trailing comma, so the string lands in tp_name and
// the sizeof in tp_basicsize. The remaining slots are zero. The type pointer is NULL and is filled
// in by PyType_Ready, which must run before the type is used. A strong definition replaces the
// whole object; slots are not merged.
__attribute__((weak)) PyTypeObject PatternType = {PyVarObject_HEAD_INIT(NULL, 0) "quazel.Pattern", sizeof(PatternObject)};
__attribute__((weak)) PyTypeObject MatchType = {PyVarObject_HEAD_INIT(NULL, 0) "quazel.Match", sizeof(MatchObject)};
// The size is fixed when this is compiled, so it has to see the same FindIterObject layout as the
// code that accesses the instances.
__attribute__((weak)) PyTypeObject FindIterType = {PyVarObject_HEAD_INIT(NULL, 0) "quazel._FindIter", sizeof(FindIterObject)};
// Counts the leading bytes below 0x80 one at a time. For the four bytes 61 62 C3 A9 it stops at C3
// and returns 2. The cast matters where char is signed: C3 would be -61 and pass the comparison.
// The bound is tested before the read, so a max_len of 0 or less returns 0 without touching data,
// and an all-ASCII input returns max_len.
__attribute__((weak)) std::ptrdiff_t ascii_prefix_length(const char *data, std::ptrdiff_t max_len) { std::ptrdiff_t i = 0; while (i < max_len && (unsigned char)data[i] < 0x80) i++; return i; }
// Answers 0 on every machine, without probing the CPU, in keeping with the bytewise loop above,
// which uses no vector instructions explicitly.
__attribute__((weak)) int ascii_vector_mode() { return 0; }

