// Module definition, the execution slot, environment settings and the module functions that
// are thin front ends over other files (compile, configure, versions, probes, one-shot matching).
#include "quazel.h"

#include <cstdio>
#include <cstring>

// Null until the first claim_interpreter call, then fixed: nothing here resets it, not even a
// module_exec that fails later on. The module keeps its settings and caches in process-wide
// statics, so one interpreter owns them all.
static std::atomic<PyInterpreterState *> primary_interpreter{nullptr};
// Set as the last act of a successful first module_exec. It decides whether the next execution
// takes the full setup path or the shorter module_exec_again.
static std::atomic<int> module_fully_initialized{0};
// Holds "unknown" until initialize_pcre2_version fills it. The size matches the local buffer
// there, and the last byte is kept for the terminator.
char pcre2_library_version[64] = "unknown";
static std::atomic<int> pcre2_version_initialized{0};
// Last value read for the global-cache setting. Both execution paths refresh it before handing it
// to the cache initializers, so the initializers within one execution get the same answer.
static int pattern_cache_global = 0;


// ---------------------------------------------------------------------------------------------
// Settings

int env_flag_is_true(const char *value)
{
    if (value == nullptr || value[0] == '\0') {
        return 0;
    }
    switch (value[0]) {
    case '0': case 'f': case 'F': case 'n': case 'N':
        return 0;
    default:
        return 1;
    }
}

// Reads a setting under its QUAZEL_ name, or under its PCRE2_ name when the first is absent.
// A present but empty QUAZEL_ variable counts (as false) and hides the PCRE2_ one.
static int read_setting(const char *quazel_name, const char *pcre2_name)
{
    // Py_GETENV yields null when the interpreter was told to ignore the environment (-E or -I), so
    // both names then look absent and the setting is false. The allocator choice differs here, as
    // it reads getenv directly.
    const char *value = Py_GETENV(quazel_name);
    if (value == nullptr) {
        value = Py_GETENV(pcre2_name);
    }
    return env_flag_is_true(value);
}

// Fills pcre2_library_version once; later calls return at the flag. check_loaded_library calls it
// at the start of each module execution, so the text is ready before the constants are added or a
// version is reported.
void initialize_pcre2_version()
{
    if (pcre2_version_initialized.load()) {
        return;
    }
    char buffer[64];
    // Zeroing the whole buffer means the fixed-length copy below reads only initialized bytes,
    // however short the version text is, and the terminator is present after it.
    memset(buffer, 0, sizeof(buffer));
    // On success PCRE2 returns the length written, counting the terminating zero, and on failure a
    // negative code. A positive result with a non-empty text is therefore what counts as an
    // answer.
    int rc = pcre2_config(PCRE2_CONFIG_VERSION, buffer);
    if (rc > 0 && buffer[0] != '\0') {
        memcpy(pcre2_library_version, buffer, sizeof(pcre2_library_version) - 1);
        pcre2_library_version[sizeof(pcre2_library_version) - 1] = '\0';
    } else {
        // Without an answer from the library, the version from the headers stands in.
        // check_loaded_library then compares the build's version with itself and lets the import
        // go on.
        snprintf(pcre2_library_version, sizeof(pcre2_library_version), "%d.%d",
                 PCRE2_MAJOR, PCRE2_MINOR);
    }
    pcre2_version_initialized.store(1);
}

// A module built against one PCRE2 and loaded with an older one would run with option bits,
// error codes and limits the loaded library does not have, and without the fixes the build
// relied on: refuse it. A newer library is compatible.
static int check_loaded_library()
{
    initialize_pcre2_version();
    int major = 0, minor = 0;
    // The library's text carries more after the number, which sscanf leaves unread: "10.42 ..."
    // gives major 10 and minor 42. If two numbers can't be read there is nothing to compare, and
    // the import is not refused.
    if (sscanf(pcre2_library_version, "%d.%d", &major, &minor) != 2) {
        return 0;
    }
    // The minor number matters only when the majors are equal. Built against 10.42, a loaded 10.40
    // is refused and 10.43 accepted, and 11.0 is accepted although its minor is lower.
    if (major > PCRE2_MAJOR || (major == PCRE2_MAJOR && minor >= PCRE2_MINOR)) {
        return 0;
    }
    PyErr_Format(PyExc_ImportError,
                 "quazel_ext_c was built against PCRE2 %d.%d but the loaded libpcre2-8 is %d.%d; "
                 "install PCRE2 %d.%d or later, or rebuild quazel against this library",
                 PCRE2_MAJOR, PCRE2_MINOR, major, minor, PCRE2_MAJOR, PCRE2_MINOR);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Argument rules

int vectorcall_as_tuple_and_dict(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                 PyObject **tuple, PyObject **dict)
{
    *dict = nullptr;
    // nargs must be the plain positional count, with any vectorcall offset flag already stripped,
    // because it is used both as the tuple size and as the index of the first keyword value. On
    // success the caller owns the tuple and the dict.
    if ((*tuple = PyTuple_New(nargs)) == nullptr) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        // PyTuple_SET_ITEM takes over a reference while args only lends its objects, hence the new
        // reference for each item.
        PyTuple_SET_ITEM(*tuple, i, Py_NewRef(args[i]));
    }
    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // With no keywords the dict stays null instead of being empty, which the callee must accept as
    // "no keyword arguments".
    if (keyword_count > 0 && (*dict = PyDict_New()) == nullptr) {
        Py_CLEAR(*tuple);
        return -1;
    }
    for (Py_ssize_t i = 0; i < keyword_count; i++) {
        // Keyword values follow the positional ones in args. For a call f(a, b, flags=1), nargs is
        // 2, kwnames is ("flags",) and the value sits at args[2]. PyDict_SetItem takes its own
        // references, so nothing is added here.
        if (PyDict_SetItem(*dict, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
            // After a failure both outputs are null again, so the caller has nothing to release.
            Py_CLEAR(*dict);
            Py_CLEAR(*tuple);
            return -1;
        }
    }
    return 0;
}

// Converts an optional integer argument to 32 bits, returning 0, or -1 with an exception set. A
// null value, meaning the argument was left out, gives 0; None is not treated that way and raises
// TypeError from PyNumber_Index.
int coerce_uint32_argument(PyObject *value, const char *name, uint32_t *out)
{
    if (value == nullptr) {
        *out = 0;
        return 0;
    }
    // Accepts int and anything with __index__, but not float. The result is a new reference,
    // released as soon as the number has been read.
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr) {
        return -1;
    }
    unsigned long long raw = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The all-ones value is both the error return and a legitimate conversion of 2**64-1, so
    // PyErr_Occurred tells them apart. An input of -1 arrives with Python's own OverflowError set;
    // 2**64-1 arrives without one and gets the message below.
    if (raw == (unsigned long long)-1) {
        if (PyErr_Occurred()) {
            return -1;
        }
        PyErr_Format(PyExc_OverflowError, "%s must fit in uint32_t", name);
        return -1;
    }
    // Catches values that fit 64 bits but not 32: 4294967295 passes and 4294967296 is refused,
    // where the cast alone would turn it into 0.
    if (raw > 0xFFFFFFFFull) {
        PyErr_Format(PyExc_OverflowError, "%s must fit in uint32_t", name);
        return -1;
    }
    *out = (uint32_t)raw;
    return 0;
}

// Flags and jit of compile and the one-shot functions.
static int coerce_flags_and_jit(PyObject *flags_obj, PyObject *jit_obj, uint32_t *flags,
                                int *jit, int *jit_explicit)
{
    if (coerce_uint32_argument(flags_obj, "flags", flags) < 0) {
        return -1;
    }
    // The module default is read at each call, so a change made through configure affects later
    // compilations that leave jit out. jit_explicit is passed on to the pattern code along with
    // the resulting jit value.
    return coerce_jit_argument(jit_obj, default_jit_get(), jit, jit_explicit);
}

// ---------------------------------------------------------------------------------------------
// Module functions

PyObject *module_compile(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"pattern", "flags", "jit", nullptr};
    PyObject *pattern = nullptr, *flags_obj = nullptr, *jit_obj = nullptr;
    // In the format, '|' starts the optional arguments and '$' the keyword-only ones, so jit can't
    // be given by position. The parsed objects are borrowed from args and kwargs, and those left
    // out stay null.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O", (char **)keywords, &pattern,
                                     &flags_obj, &jit_obj)) {
        return nullptr;
    }
    uint32_t flags = 0;
    int jit = 0, jit_explicit = 0;
    if (coerce_flags_and_jit(flags_obj, jit_obj, &flags, &jit, &jit_explicit) < 0) {
        return nullptr;
    }
    // The returned Pattern may be shared with other callers, so its fields must not be adjusted
    // here the way module_compile_with_limits adjusts a fresh one.
    return Pattern_compile_cached(pattern, flags, jit, jit_explicit);
}

// A limit of _compile_with_limits: None counts as 0, which defers to the module setting.
static int coerce_limit_argument(PyObject *value, const char *name, uint32_t *out)
{
    // The shared converter would raise TypeError for None, so None is caught first. For example,
    // limits of (None, 500) become 0 and 500.
    if (value == Py_None) {
        *out = 0;
        return 0;
    }
    return coerce_uint32_argument(value, name, out);
}

// Never goes through the compiled-pattern cache: the limits belong to this one Pattern, and a
// cached Pattern is shared by every caller that compiles the same source.
PyObject *module_compile_with_limits(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"pattern", "flags", "match_limit", "heap_limit", "jit",
                                     "group_names", "hidden_groups", "surrogates", nullptr};
    PyObject *pattern = nullptr, *flags_obj = nullptr, *jit_obj = nullptr;
    PyObject *match_limit_obj = nullptr, *heap_limit_obj = nullptr, *group_names = nullptr;
    PyObject *hidden_obj = nullptr, *surrogates = nullptr;
    // The first four arguments are required, so both limits must be passed, even as None. The last
    // four are keyword-only and stay null when left out.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OOOO", (char **)keywords, &pattern,
                                     &flags_obj, &match_limit_obj, &heap_limit_obj, &jit_obj,
                                     &group_names, &hidden_obj, &surrogates)) {
        return nullptr;
    }
    int surrogate_mode = 0;
    // The Pattern test comes before the truth test, so a given Pattern means mode 1 without asking
    // for its truth value. It is also kept as the twin once the new pattern exists.
    if (surrogates != nullptr && PyObject_TypeCheck(surrogates, &PatternType)) {
        surrogate_mode = 1;
    } else if (surrogates != nullptr && surrogates != Py_None) {
        // Truth testing can run Python code and raise; -1 then ends the call before anything has
        // been allocated.
        if ((surrogate_mode = PyObject_IsTrue(surrogates)) < 0) {
            return nullptr;
        }
    }
    // None is folded into null, so the code below needs one test for "no names given". Only the
    // container type is checked here, not the names or numbers in it.
    if (group_names == Py_None) {
        group_names = nullptr;
    } else if (group_names != nullptr && !PyDict_Check(group_names)) {
        PyErr_Format(PyExc_TypeError, "group_names must be a dict or None, not %.100s",
                     Py_TYPE(group_names)->tp_name);
        return nullptr;
    }
    uint32_t flags = 0, match_limit = 0, heap_limit = 0, hidden_groups = 0;
    int jit = 0, jit_explicit = 0;
    // The conversions run in this order and stop at the first failure, which fixes the exception
    // reported when several arguments are bad. They all come before compilation, so a bad number
    // costs no compile and leaves no Pattern to release.
    if (coerce_flags_and_jit(flags_obj, jit_obj, &flags, &jit, &jit_explicit) < 0 ||
        coerce_limit_argument(match_limit_obj, "match_limit", &match_limit) < 0 ||
        coerce_limit_argument(heap_limit_obj, "heap_limit", &heap_limit) < 0 ||
        (hidden_obj != nullptr &&
         coerce_uint32_argument(hidden_obj, "hidden_groups", &hidden_groups) < 0)) {
        return nullptr;
    }
    PyObject *result = Pattern_create(pattern, flags, jit, jit_explicit);
    if (result != nullptr && hidden_groups > 0) {
        // The highest-numbered groups are helpers of the pattern's own (bodies its calls
        // share, defined after every other group): never set when a match ends, and left out
        // of every count, so that Match and Pattern read as if they were not there.
        PatternObject *self = (PatternObject *)result;
        // With 5 capturing groups, hiding 2 leaves a count of 3 and hiding 5 leaves 0, but hiding
        // 6 raises ValueError. Without this test the subtraction would go below zero. Clearing
        // result also makes the block below skip itself.
        if (hidden_groups > self->capture_count) {
            PyErr_Format(PyExc_ValueError,
                         "hidden_groups (%u) is more than the pattern's %u capturing groups",
                         (unsigned)hidden_groups, (unsigned)self->capture_count);
            Py_CLEAR(result);
        } else {
            self->capture_count -= hidden_groups;
        }
    }
    if (result != nullptr) {
        // Not yet shared with anyone: plain stores suffice.
        ((PatternObject *)result)->match_limit = match_limit;
        ((PatternObject *)result)->heap_limit = heap_limit;
        ((PatternObject *)result)->surrogate_mode = surrogate_mode;
        // The argument is only borrowed, so the new pattern takes a reference of its own to keep
        // the twin alive after this call.
        if (surrogates != nullptr && PyObject_TypeCheck(surrogates, &PatternType)) {
            ((PatternObject *)result)->surrogate_twin =
                (PatternObject *)Py_NewRef(surrogates);
        }
        // Every group name in the caller's order, with names of groups compiled without one
        // (str name -> group number), which the Match looks up when PCRE2's name table does
        // not have them; PCRE2's own numbers win.
        PatternObject *self = (PatternObject *)result;
        // Working on a copy leaves the caller's dict unchanged, and later changes the caller makes
        // to it don't reach the Pattern.
        PyObject *merged = group_names != nullptr ? PyDict_Copy(group_names) : nullptr;
        // The update overwrites equal keys but keeps their place. Given {"b": 7, "a": 2} and a
        // groupindex of {"a": 1}, the result is {"b": 7, "a": 1}, in the caller's order.
        if (merged != nullptr && PyDict_Update(merged, self->groupindex) == 0) {
            Py_SETREF(self->groupindex, merged);
        } else if (group_names != nullptr) {
            // Reached when either the copy or the update failed, so merged may be null. The
            // exception is already set; dropping the half-built Pattern makes the function return
            // null with it.
            Py_XDECREF(merged);
            Py_CLEAR(result);
        }
    }
    return result;
}

// Parses the arguments shared by match, search, fullmatch and findall and compiles the pattern.
static PatternObject *one_shot_pattern(PyObject *args, PyObject *kwargs, PyObject **subject)
{
    static const char *keywords[] = {"pattern", "string", "flags", "jit", nullptr};
    PyObject *pattern = nullptr, *flags_obj = nullptr, *jit_obj = nullptr;
    // The subject handed back is borrowed: args or kwargs keeps it alive while the caller runs,
    // and the caller must not release it. The Pattern returned is an owned reference, which the
    // caller must release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$O", (char **)keywords, &pattern,
                                     subject, &flags_obj, &jit_obj)) {
        return nullptr;
    }
    uint32_t flags = 0;
    int jit = 0, jit_explicit = 0;
    if (coerce_flags_and_jit(flags_obj, jit_obj, &flags, &jit, &jit_explicit) < 0) {
        return nullptr;
    }
    return (PatternObject *)Pattern_compile_cached(pattern, flags, jit, jit_explicit);
}

// Compiles through the shared cache, runs one match in the given mode and returns what
// Pattern_execute returned, null included. The three functions below differ only in that mode.
static PyObject *one_shot_execute(PyObject *args, PyObject *kwargs, execute_mode mode)
{
    PyObject *subject = nullptr;
    PatternObject *pattern = one_shot_pattern(args, kwargs, &subject);
    if (pattern == nullptr) {
        return nullptr;
    }
    PyObject *result = Pattern_execute(pattern, subject, 0, -1, 0, mode, nullptr);
    // Released on success and failure alike. Anything in the result that needs the Pattern must
    // hold its own reference by now.
    Py_DECREF(pattern);
    return result;
}

PyObject *module_match(PyObject *, PyObject *args, PyObject *kwargs)
{
    return one_shot_execute(args, kwargs, EXEC_MODE_MATCH);
}

PyObject *module_search(PyObject *, PyObject *args, PyObject *kwargs)
{
    return one_shot_execute(args, kwargs, EXEC_MODE_SEARCH);
}

PyObject *module_fullmatch(PyObject *, PyObject *args, PyObject *kwargs)
{
    return one_shot_execute(args, kwargs, EXEC_MODE_FULLMATCH);
}

// Takes the same arguments as the other one-shot functions but calls Pattern_findall, which has no
// mode, and so can't go through one_shot_execute.
PyObject *module_findall(PyObject *, PyObject *args, PyObject *kwargs)
{
    PyObject *subject = nullptr;
    PatternObject *pattern = one_shot_pattern(args, kwargs, &subject);
    if (pattern == nullptr) {
        return nullptr;
    }
    PyObject *result = Pattern_findall(pattern, subject, 0, -1, 0);
    Py_DECREF(pattern);
    return result;
}

PyObject *module_configure(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"jit", nullptr};
    PyObject *jit_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", (char **)keywords, &jit_obj)) {
        return nullptr;
    }
    // Leaving jit out and passing None both mean a plain query: the default is untouched and the
    // return below reports it.
    if (jit_obj != nullptr && jit_obj != Py_None) {
        int jit = 0;
        // The converter writes to a local first, so a bad value raises and leaves the module
        // default as it was. The null says that this caller has no use for the explicit flag.
        if (coerce_jit_argument(jit_obj, default_jit_get(), &jit, nullptr) < 0) {
            return nullptr;
        }
        default_jit_set(jit);
    }
    // Reads the setting back after any change, so the caller gets the default now in force and not
    // the previous one.
    return PyBool_FromLong(default_jit_get());
}

PyObject *module_attach_match(PyObject *, PyObject *args)
{
    PyObject *match = nullptr, *owner = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &match, &owner)) {
        return nullptr;
    }
    // The cast below relies on this check, since Python code can pass any object as match. The
    // owner is passed on without a check here.
    if (!PyObject_TypeCheck(match, &MatchType)) {
        PyErr_SetString(PyExc_TypeError, "expected quazel.Match instance");
        return nullptr;
    }
    if (match_set_public_pattern((MatchObject *)match, owner) < 0) {
        return nullptr;
    }
    // Returns the same Match that was passed in, changed in place, with a new reference for the
    // caller.
    return Py_NewRef(match);
}

PyObject *module_get_library_version(PyObject *, PyObject *)
{
    initialize_pcre2_version();
    return PyUnicode_FromString(pcre2_library_version);
}

PyObject *module_jit_anchor_fixup_needed(PyObject *, PyObject *)
{
    return PyLong_FromLong(jit_anchor_fixup_needed());
}

PyObject *module_jit_start_optimize_broken(PyObject *, PyObject *)
{
    return PyLong_FromLong(jit_start_optimize_broken());
}

PyObject *module_get_allocator(PyObject *, PyObject *)
{
    // Asking for the name makes the allocator choice if it is still open. When a requested library
    // couldn't be loaded the answer is "pymem", not the name that was asked for.
    return PyUnicode_FromString(quazel_memory_allocator_name());
}

// ---------------------------------------------------------------------------------------------
// Execution slot

static int ready_types()
{
    // Both execution paths call this. PyType_Ready returns at once for a type that is already
    // ready, so repeating it for a second module object does no harm.
    if (pattern_type_ready() < 0 || PyType_Ready(&MatchType) < 0 || finditer_type_ready() < 0) {
        return -1;
    }
    return 0;
}

static int add_type(PyObject *module, const char *name, PyTypeObject *type)
{
    // PyModule_AddObject takes over a reference only when it succeeds. The static type is
    // therefore given one first, and the failure path has to give it back.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, (PyObject *)type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

// Runs the probes for their effects alone and discards the results. Both execution paths get here
// through populate_module, after jit_support_initialize has succeeded in this process.
static void run_probes()
{
    detect_offset_limit_support();
    (void)jit_anchor_fixup_needed();
    (void)jit_start_optimize_broken();
    (void)lookahead_first_unit_broken();
    (void)lookahead_caseless_unit_broken();
    (void)skipped_group_first_unit_broken();
    (void)jit_early_fail_broken();
    (void)jit_invalid_utf_types_broken();
}

// The steps shared by first and later executions once the subsystems are up.
static int populate_module(PyObject *module)
{
    run_probes();
    // From here on names are added to the module object. A failure returns -1 with names already
    // added left in place, and the caller decides what shared state to undo.
    if (add_type(module, "Pattern", &PatternType) < 0 || add_type(module, "Match", &MatchType) < 0) {
        return -1;
    }
    if (re_pattern_register(module) < 0 || quazel_flag_add_constants(module) < 0) {
        return -1;
    }
    initialize_pcre2_version();
    if (PyModule_AddStringConstant(module, "PCRE2_VERSION", pcre2_library_version) < 0 ||
        PyModule_AddStringConstant(module, "__version__", QUAZEL_VERSION) < 0 ||
        PyModule_AddIntConstant(module, "PCRE2_CODE_UNIT_WIDTH", 8) < 0) {
        return -1;
    }
    return 0;
}

// Lets the first interpreter in and then only that one. It runs before any subsystem is set up, so
// a refused interpreter has changed none of the shared state.
static int claim_interpreter()
{
    PyInterpreterState *current = PyInterpreterState_Get();
    PyInterpreterState *expected = nullptr;
    // A failed exchange writes the stored owner into expected. If that equals current, the same
    // interpreter is executing the module again and may go on; a different pointer is another
    // interpreter and raises ImportError.
    if (!primary_interpreter.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "quazel_ext_c does not support loading in multiple interpreters");
        return -1;
    }
    return 0;
}

// Handles a further module object in the same process, for instance after the module was removed
// from sys.modules and imported again. The JIT lock and context-cache settings keep their first
// values, while the global-cache setting is read afresh.
static int module_exec_again(PyObject *module)
{
    pattern_cache_global = read_setting("QUAZEL_CACHE_PATTERN_GLOBAL", "PCRE2_CACHE_PATTERN_GLOBAL");
    if (ready_types() < 0) {
        return -1;
    }
    quazel_memory_initialize();
    if (quazel_error_init(module) < 0 || cache_initialize(pattern_cache_global) < 0) {
        // Nothing is torn down on failure, unlike in module_exec: an earlier module object may
        // still be using the same caches, errors and JIT support.
        return -1;
    }
    return populate_module(module);
}

// First execution brings the subsystems up in a fixed order: JIT support, pattern cache, types,
// allocator, errors, caches, then the module's contents. Each failure branch tears down in reverse
// order what was started, including the step that failed, so those teardown functions must cope
// with a partly finished start.
static int module_exec(PyObject *module)
{
    // The version check comes first so that an older library is refused before the interpreter is
    // claimed and before any probe or pattern runs on it.
    if (check_loaded_library() < 0 || claim_interpreter() < 0) {
        return -1;
    }
    if (module_fully_initialized.load()) {
        return module_exec_again(module);
    }

    int force_lock = read_setting("QUAZEL_FORCE_JIT_LOCK", "PCRE2_FORCE_JIT_LOCK");
    if (jit_support_initialize(force_lock) < 0) {
        jit_support_teardown();
        return -1;
    }
    int disable_context_cache =
        read_setting("QUAZEL_DISABLE_CONTEXT_CACHE", "PCRE2_DISABLE_CONTEXT_CACHE");
    // The variable disables while the function enables, hence the negation: unset or "0" keeps the
    // context cache on, and "1" turns it off.
    cache_set_context_cache_enabled(!disable_context_cache);

    pattern_cache_global = read_setting("QUAZEL_CACHE_PATTERN_GLOBAL", "PCRE2_CACHE_PATTERN_GLOBAL");
    if (pattern_cache_initialize(pattern_cache_global) < 0 || ready_types() < 0) {
        pattern_cache_teardown();
        jit_support_teardown();
        return -1;
    }
    // The result can be ignored, because an allocator that won't load is replaced by pymem and the
    // function returns 0 on each path. Calling it here fixes the choice during import; changing
    // QUAZEL_ALLOCATOR later has no effect.
    quazel_memory_initialize();
    if (quazel_error_init(module) < 0) {
        quazel_error_teardown();
        pattern_cache_teardown();
        jit_support_teardown();
        return -1;
    }
    if (cache_initialize(pattern_cache_global) < 0 || populate_module(module) < 0) {
        cache_teardown();
        quazel_error_teardown();
        pattern_cache_teardown();
        jit_support_teardown();
        return -1;
    }
    // Set only after everything has succeeded. After a failed import the flag is still 0, so the
    // next attempt runs the full sequence again instead of module_exec_again.
    module_fully_initialized.store(1);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Tables

static PyMethodDef module_methods[] = {
    {"compile", (PyCFunction)(void (*)(void))module_compile, METH_VARARGS | METH_KEYWORDS,
     "Compile a pattern into a PCRE2 Pattern object."},
    {"match", (PyCFunction)(void (*)(void))module_match, METH_VARARGS | METH_KEYWORDS,
     "Match a pattern against the beginning of a string."},
    {"search", (PyCFunction)(void (*)(void))module_search, METH_VARARGS | METH_KEYWORDS,
     "Search a string for a pattern."},
    {"fullmatch", (PyCFunction)(void (*)(void))module_fullmatch, METH_VARARGS | METH_KEYWORDS,
     "Match a pattern against the entire string."},
    {"findall", (PyCFunction)(void (*)(void))module_findall, METH_VARARGS | METH_KEYWORDS,
     "Return a list of all non-overlapping matches."},
    {"configure", (PyCFunction)(void (*)(void))module_configure, METH_VARARGS | METH_KEYWORDS,
     "Get or set module-wide defaults (currently only 'jit')."},
    {"_attach_match", module_attach_match, METH_VARARGS,
     "Attach a public pattern owner to a low-level match object."},
    {"get_match_data_cache_size", module_get_match_data_cache_size, METH_NOARGS,
     "Return the capacity of the reusable match-data cache."},
    {"set_match_data_cache_size", module_set_match_data_cache_size, METH_VARARGS,
     "Set the capacity of the reusable match-data cache."},
    {"clear_match_data_cache", module_clear_match_data_cache, METH_NOARGS,
     "Release all cached PCRE2 match-data buffers."},
    {"get_match_data_cache_count", module_get_match_data_cache_count, METH_NOARGS,
     "Return the number of cached match-data buffers currently stored."},
    {"get_cache_strategy", module_get_cache_strategy, METH_NOARGS,
     "Return the active caching strategy ('thread-local' or 'global')."},
    {"set_cache_strategy", module_set_cache_strategy, METH_VARARGS,
     "Set the caching strategy to 'thread-local' (default) or 'global'."},
    {"clear_pattern_cache", module_clear_pattern_cache, METH_NOARGS,
     "Release cached compiled pattern objects."},
    {"get_jit_stack_cache_size", module_get_jit_stack_cache_size, METH_NOARGS,
     "Return the capacity of the reusable JIT stack cache."},
    {"set_jit_stack_cache_size", module_set_jit_stack_cache_size, METH_VARARGS,
     "Set the capacity of the reusable JIT stack cache."},
    {"clear_jit_stack_cache", module_clear_jit_stack_cache, METH_NOARGS,
     "Release all cached PCRE2 JIT stacks."},
    {"get_jit_stack_cache_count", module_get_jit_stack_cache_count, METH_NOARGS,
     "Return the number of cached JIT stacks currently stored."},
    {"get_jit_stack_limits", module_get_jit_stack_limits, METH_NOARGS,
     "Return the configured (start, max) JIT stack sizes."},
    {"set_jit_stack_limits", module_set_jit_stack_limits, METH_VARARGS,
     "Set the (start, max) sizes for newly created JIT stacks."},
    {"get_library_version", module_get_library_version, METH_NOARGS,
     "Return the PCRE2 library version string."},
    {"_set_ascii_twin", module_set_ascii_twin, METH_O,
     "Allow (True) or forbid (False) ASCII twins of UTF patterns; returns the previous setting."},
    {"_ascii_twin_state", module_ascii_twin_state, METH_O,
     "Return (eligible, compiled) for a Pattern's ASCII twin."},
    {"_jit_anchor_fixup_needed", module_jit_anchor_fixup_needed, METH_NOARGS,
     "Return 1 if the JIT anchoring workaround is active for this PCRE2 build."},
    {"_jit_start_optimize_broken", module_jit_start_optimize_broken, METH_NOARGS,
     "Return 1 if JIT patterns are compiled with start optimizations disabled to work around a "
     "broken PCRE2 JIT."},
    {"get_allocator", module_get_allocator, METH_NOARGS,
     "Return the name of the active heap allocator (tcmalloc/jemalloc/malloc)."},
    {"_cpu_ascii_vector_mode", module_cpu_ascii_vector_mode, METH_NOARGS,
     "Return the active ASCII vector width (0=scalar,1=SSE2,2=AVX2,3=AVX512)."},
    {"_debug_thread_cache_count", module_debug_thread_cache_count, METH_NOARGS,
     "Return the number of live thread cache states (requires QUAZEL_DEBUG=1)."},
    {"translate_unicode_escapes", module_translate_unicode_escapes, METH_O,
     "Translate literal \\uXXXX/\\UXXXXXXXX escapes to PCRE2-compatible \\x{...} sequences."},
    {"escape", (PyCFunction)(void (*)(void))module_escape, METH_FASTCALL | METH_KEYWORDS,
     "escape($module, pattern)\n--\n\nEscape special characters using re.escape semantics."},
    {"set_match_limits", (PyCFunction)(void (*)(void))module_set_match_limits,
     METH_VARARGS | METH_KEYWORDS,
     "set_match_limits($module, /, match_limit=None, heap_limit=None)\n--\n\n"
     "Set the module-wide PCRE2 match limit and heap limit (in KiB) for every match.\n\n"
     "None leaves a limit unchanged; 0 restores PCRE2's built-in default. A match that\n"
     "exceeds a limit raises QuazelErrorMatchlimit or QuazelErrorHeaplimit (the heap limit\n"
     "does not bind JIT matching, whose stack is bounded by set_jit_stack_limits and\n"
     "raises QuazelErrorJitStacklimit). A Pattern's own limits take precedence.\n"
     "Iterators from finditer keep the limits in force when they were created."},
    {"get_match_limits", module_get_match_limits, METH_NOARGS,
     "get_match_limits($module, /)\n--\n\n"
     "Return the module-wide (match_limit, heap_limit); 0 means PCRE2's built-in default."},
    {"set_time_budget", module_set_time_budget, METH_O,
     "set_time_budget($module, seconds, /)\n--\n\n"
     "Give every call (a match, findall, split, sub or finditer step) at most this many\n"
     "seconds of matching; past it the call raises TimeoutError. 0 (the default) means no\n"
     "budget. The deadline is checked between attempts and, within one long attempt,\n"
     "between slices of its match limit."},
    {"get_time_budget", module_get_time_budget, METH_NOARGS,
     "get_time_budget($module, /)\n--\n\n"
     "Return the time budget of every call in seconds (0.0: none)."},
    {"_compile_with_limits", (PyCFunction)(void (*)(void))module_compile_with_limits,
     METH_VARARGS | METH_KEYWORDS,
     "_compile_with_limits($module, /, pattern, flags, match_limit, heap_limit, *, jit=None, "
     "group_names=None, hidden_groups=0, surrogates=None)\n"
     "--\n\n"
     "Compile a new, uncached Pattern with its own match limit and heap limit (in KiB).\n\n"
     "0 or None defers that limit to the module setting (see set_match_limits).\n"
     "group_names (a dict of str name -> group number) adds names to groupindex for groups\n"
     "compiled without one; Match objects accept them like PCRE2's own names.\n"
     "hidden_groups leaves that many highest-numbered groups out of capture_count and every\n"
     "Match: groups defined only to be called (in a trailing (?(DEFINE)...)), which are\n"
     "never set when a match ends.\n"
     "surrogates: a true value matches a str holding lone surrogates with each surrogate\n"
     "U+D800+k read as U+10F800+k (by this pattern, or by the Pattern given, compiled to\n"
     "read them so); otherwise such a str raises UnicodeEncodeError."},
    {nullptr, nullptr, 0, nullptr},
};

// The slots tell the interpreter to run module_exec on each new module object, to refuse
// subinterpreters that need isolation, and not to turn the GIL back on in a free-threaded build.
// That last promise means shared state must be guarded by atomics or locks, not by the GIL.
static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)module_exec},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state size of 0 means no per-module storage: what the module keeps lives in statics shared
// by all its module objects. The method table and slots must outlive the module, which static
// storage ensures.
static PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "quazel_ext_c",
    "Low-level bindings to the PCRE2 regular expression engine.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

// The name after PyInit_ must match the extension's file name for the import to find it. Returning
// the definition instead of a finished module selects multi-phase initialization, so the real
// setup happens later in module_exec.
PyMODINIT_FUNC PyInit_quazel_ext_c(void)
{
    return PyModuleDef_Init(&moduledef);
}
