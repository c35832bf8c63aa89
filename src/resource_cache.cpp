// Reusable PCRE2 match resources: match data blocks, match contexts and JIT stacks, kept per
// thread (default) or process-wide (global strategy), plus the one-slot caches in each Pattern,
// the match and heap limits every handed-out context carries, and the module functions that
// report and configure them.
//
// Every match goes through one acquire/release pair per resource, so the fast paths below are
// kept to a thread-storage lookup and a few loads and stores (or one atomic exchange).
#include "quazel.h"

#include <cstring>

static constexpr uint32_t DEFAULT_CAPACITY = 1;
static constexpr size_t DEFAULT_JIT_START_SIZE = 32768;
static constexpr size_t DEFAULT_JIT_MAX_SIZE = 1048576;
static const char THREAD_STATE_CAPSULE_NAME[] = "quazel.cache.thread_state";

static int cache_initialized = 0;
static CacheStrategy cache_strategy = CACHE_STRATEGY_THREAD_LOCAL;
// A PyMutex rather than a PyThread lock: uncontended it is one compare-and-swap, where
// PyThread_acquire_lock reads the monotonic clock on every call, even when waiting forever; that
// cost would be paid four times per match under the global strategy.
static PyMutex global_cache_lock = {0};
static Py_tss_t cache_tss = Py_tss_NEEDS_INIT;
static int cache_tss_ready = 0;
static PyObject *thread_cache_cleanup_key = nullptr;

// Mirror of the running thread's cache_tss value. cache_tss stays the registration the capsule
// destructor and teardown work with; the mirror turns the six lookups of every match into plain
// thread-local loads instead of library calls. Both are written together, and only by the thread
// they belong to. glibc keeps spare static TLS for modules loaded later, so there the variable
// can use the initial-exec model and skip __tls_get_addr as well.
static thread_local ThreadCacheState *thread_cache_current QUAZEL_FAST_TLS = nullptr;

// Global slots and sizes: guarded by global_cache_lock; the slots are also swapped atomically.
static std::atomic<pcre2_match_data *> global_match_cached{nullptr};
static uint32_t global_match_capacity = DEFAULT_CAPACITY;
static std::atomic<pcre2_jit_stack *> global_jit_cached{nullptr};
static uint32_t global_jit_capacity = DEFAULT_CAPACITY;
static size_t global_jit_start_size = DEFAULT_JIT_START_SIZE;
static size_t global_jit_max_size = DEFAULT_JIT_MAX_SIZE;

// Written only during module initialisation.
static int context_cache_enabled = 1;
static int debug_thread_cache_enabled = 0;
static std::atomic<int> debug_thread_cache_count{0};

// Module-wide match and heap limits (heap in KiB); 0 leaves PCRE2's built-in default.
static std::atomic<uint32_t> module_match_limit{0};
static std::atomic<uint32_t> module_heap_limit{0};
// PCRE2's built-in defaults (read from pcre2_config at initialisation): a reused context that
// carried another pattern's limits is put back to these.
static uint32_t library_match_limit = 10000000;
static uint32_t library_heap_limit = 20000000;
// Set for good once any limit other than the defaults was asked for: until then every context
// still holds the defaults it was created with, and matches skip the two stores.
static std::atomic<int> limits_ever_set{0};

// ---------------------------------------------------------------------------------------------
// Helpers

// The lock is only ever held for a few loads and stores, never while waiting on anything else,
// so taking it with the interpreter lock held cannot deadlock (a contended PyMutex also detaches
// the waiting thread from the interpreter).
static inline void global_lock()
{
    PyMutex_Lock(&global_cache_lock);
}

static inline void global_unlock()
{
    PyMutex_Unlock(&global_cache_lock);
}

static inline bool strategy_is_global()
{
    return cache_strategy == CACHE_STRATEGY_GLOBAL;
}

// The calling thread's state, or null when it has none (never creates one).
static inline ThreadCacheState *thread_cache_state_current()
{
    return cache_tss_ready ? thread_cache_current : nullptr;
}

static inline int thread_cache_slot_set(ThreadCacheState *state)
{
    if (PyThread_tss_set(&cache_tss, state) != 0) {
        return -1;
    }
    thread_cache_current = state;
    return 0;
}

// The single place where match contexts are made, so settings that every context must carry
// can be applied here once.
static pcre2_match_context *match_context_create()
{
    return pcre2_match_context_create(nullptr);
}

// Returns a context to the state a cached one must be in: no JIT stack.
static inline void match_context_scrub(pcre2_match_context *context)
{
    pcre2_jit_stack_assign(context, nullptr, nullptr);
}

static void thread_cache_state_free_resources(ThreadCacheState *state)
{
    position_memo_clear(&state->position_memo);
    if (state->match_cached != nullptr) {
        pcre2_match_data_free(state->match_cached);
        state->match_cached = nullptr;
    }
    state->match_ovec_count = 0;
    if (state->jit_cached != nullptr) {
        pcre2_jit_stack_free(state->jit_cached);
        state->jit_cached = nullptr;
    }
    if (state->match_context != nullptr) {
        pcre2_match_context_free(state->match_context);
        state->match_context = nullptr;
    }
    if (state->call_context != nullptr) {
        pcre2_match_context_free(state->call_context);
        pcre2_jit_stack_free(state->call_jit_stack);
        state->call_context = nullptr;
        state->call_jit_stack = nullptr;
    }
}

// Puts the call bundle's context and stack into the plain slots (or frees what finds its slot
// taken), so that every other user of the cache sees the state it would without the bundle.
static void call_bundle_dissolve(ThreadCacheState *state)
{
    pcre2_match_context *context = state->call_context;
    pcre2_jit_stack *stack = state->call_jit_stack;
    state->call_context = nullptr;
    state->call_jit_stack = nullptr;
    pcre2_jit_stack_assign(context, nullptr, nullptr);
    if (state->match_context == nullptr) {
        state->match_context = context;
    } else {
        pcre2_match_context_free(context);
    }
    if (state->jit_cached == nullptr) {
        state->jit_cached = stack;
    } else {
        pcre2_jit_stack_free(stack);
    }
}

// Frees a state that is no longer reachable from its thread's storage slot.
static void thread_cache_state_destroy(ThreadCacheState *state)
{
    thread_cache_state_free_resources(state);
    if (debug_thread_cache_enabled) {
        debug_thread_cache_count.fetch_sub(1, std::memory_order_relaxed);
    }
    PyMem_Free(state);
}

// Runs when the thread-state dictionary holding the capsule is cleared, normally at thread exit.
static void thread_cache_capsule_destructor(PyObject *capsule)
{
    ThreadCacheState *state =
        (ThreadCacheState *)PyCapsule_GetPointer(capsule, THREAD_STATE_CAPSULE_NAME);
    if (state == nullptr) {
        PyErr_Clear();
        return;
    }
    // A capsule released while its registration failed does not own the state.
    if (state->cleanup_token != capsule) {
        return;
    }
    state->cleanup_token = nullptr;
    if (cache_tss_ready && PyThread_tss_get(&cache_tss) == state) {
        (void)PyThread_tss_set(&cache_tss, nullptr);
    }
    if (thread_cache_current == state) {
        thread_cache_current = nullptr;
    }
    thread_cache_state_destroy(state);
}

// Undoes a state creation that failed after the state was stored in the thread's slot.
static void thread_cache_state_undo(ThreadCacheState *state)
{
    (void)thread_cache_slot_set(nullptr);
    thread_cache_state_destroy(state);
}

static ThreadCacheState *thread_cache_state_create()
{
    ThreadCacheState *state = (ThreadCacheState *)PyMem_Calloc(1, sizeof(ThreadCacheState));
    if (state == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    state->match_capacity = DEFAULT_CAPACITY;
    state->jit_capacity = DEFAULT_CAPACITY;
    state->jit_start_size = DEFAULT_JIT_START_SIZE;
    state->jit_max_size = DEFAULT_JIT_MAX_SIZE;

    if (thread_cache_slot_set(state) != 0) {
        PyMem_Free(state);
        PyErr_SetString(PyExc_RuntimeError, "failed to store thread cache state");
        return nullptr;
    }
    if (debug_thread_cache_enabled) {
        debug_thread_cache_count.fetch_add(1, std::memory_order_relaxed);
    }

    PyObject *dict = PyThreadState_GetDict();
    if (dict == nullptr) {
        thread_cache_state_undo(state);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "thread state dictionary unavailable");
        }
        return nullptr;
    }
    if (thread_cache_cleanup_key == nullptr) {
        thread_cache_state_undo(state);
        PyErr_SetString(PyExc_RuntimeError, "cache cleanup key unavailable");
        return nullptr;
    }
    PyObject *capsule = PyCapsule_New(state, THREAD_STATE_CAPSULE_NAME,
                                      thread_cache_capsule_destructor);
    if (capsule == nullptr) {
        thread_cache_state_undo(state);
        return nullptr;
    }
    if (PyDict_SetItem(dict, thread_cache_cleanup_key, capsule) < 0) {
        // cleanup_token is still null, so the destructor leaves the state alone.
        Py_DECREF(capsule);
        thread_cache_state_undo(state);
        return nullptr;
    }
    state->cleanup_token = capsule;
    Py_DECREF(capsule);  // the dictionary owns it now
    return state;
}

// The calling thread's state, created on first use; null with an exception set on failure.
static inline ThreadCacheState *thread_cache_state_get_or_create()
{
    if (!cache_tss_ready) {
        PyErr_SetString(PyExc_RuntimeError, "cache subsystem not initialized");
        return nullptr;
    }
    ThreadCacheState *state = thread_cache_current;
    if (state != nullptr) {
        return state;
    }
    return thread_cache_state_create();
}

// The same, with the call bundle dissolved: for everything but the single-match fast path.
static inline ThreadCacheState *thread_cache_state_settled()
{
    ThreadCacheState *state = thread_cache_state_get_or_create();
    if (state != nullptr && state->call_context != nullptr) {
        call_bundle_dissolve(state);
    }
    return state;
}

static void global_slots_empty()
{
    global_lock();
    pcre2_match_data *match_data = global_match_cached.exchange(nullptr, std::memory_order_acq_rel);
    pcre2_jit_stack *jit_stack = global_jit_cached.exchange(nullptr, std::memory_order_acq_rel);
    global_unlock();
    if (match_data != nullptr) {
        pcre2_match_data_free(match_data);
    }
    if (jit_stack != nullptr) {
        pcre2_jit_stack_free(jit_stack);
    }
}

static void global_settings_reset()
{
    global_lock();
    global_match_capacity = DEFAULT_CAPACITY;
    global_jit_capacity = DEFAULT_CAPACITY;
    global_jit_start_size = DEFAULT_JIT_START_SIZE;
    global_jit_max_size = DEFAULT_JIT_MAX_SIZE;
    global_unlock();
}

// ---------------------------------------------------------------------------------------------
// Initialisation and teardown

int cache_set_context_cache_enabled(int enabled)
{
    context_cache_enabled = enabled != 0;
    return context_cache_enabled;
}

int cache_initialize(int global_mode)
{
    if (cache_initialized) {
        return 0;
    }
    if (!cache_tss_ready) {
        if (PyThread_tss_create(&cache_tss) != 0) {
            PyErr_NoMemory();
            return -1;
        }
        cache_tss_ready = 1;
    }
    if (thread_cache_cleanup_key == nullptr) {
        thread_cache_cleanup_key = PyUnicode_InternFromString("_pcre2_cache_state");
        if (thread_cache_cleanup_key == nullptr) {
            return -1;
        }
    }
    debug_thread_cache_enabled = env_flag_is_true(Py_GETENV("QUAZEL_DEBUG"));
    if (!debug_thread_cache_enabled) {
        debug_thread_cache_count.store(0, std::memory_order_relaxed);
    }
    cache_strategy = global_mode ? CACHE_STRATEGY_GLOBAL : CACHE_STRATEGY_THREAD_LOCAL;
    uint32_t configured = 0;
    if (pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &configured) >= 0 && configured != 0) {
        library_match_limit = configured;
    }
    if (pcre2_config(PCRE2_CONFIG_HEAPLIMIT, &configured) >= 0 && configured != 0) {
        library_heap_limit = configured;
    }
    global_slots_empty();
    global_settings_reset();
    cache_initialized = 1;
    return 0;
}

void cache_teardown()
{
    // Runs on a failed module initialisation: keep the pending error for the caller.
    PyObject *pending = PyErr_GetRaisedException();
    cache_initialized = 0;
    if (cache_tss_ready) {
        ThreadCacheState *state = (ThreadCacheState *)PyThread_tss_get(&cache_tss);
        if (state != nullptr) {
            if (state->cleanup_token != nullptr) {
                // The capsule's destructor frees the state; should the deletion fail, the
                // capsule still owns the state and frees it with the dictionary.
                PyObject *dict = PyThreadState_GetDict();
                if (dict == nullptr || thread_cache_cleanup_key == nullptr ||
                    PyDict_DelItem(dict, thread_cache_cleanup_key) < 0) {
                    PyErr_Clear();
                }
            } else {
                thread_cache_state_destroy(state);
            }
            (void)thread_cache_slot_set(nullptr);
        }
        thread_cache_current = nullptr;
        PyThread_tss_delete(&cache_tss);
        cache_tss_ready = 0;
    }
    global_slots_empty();
    global_settings_reset();
    cache_strategy = CACHE_STRATEGY_THREAD_LOCAL;
    Py_CLEAR(thread_cache_cleanup_key);
    PyErr_SetRaisedException(pending);
}

// ---------------------------------------------------------------------------------------------
// Match data

uint32_t required_ovector_pairs(PatternObject *pattern)
{
    uint32_t pairs = pattern->capture_count + 1;
    return pairs == 0 ? 1 : pairs;
}

static pcre2_match_data *match_data_create(PatternObject *pattern, uint32_t pairs)
{
    pcre2_match_data *match_data = pcre2_match_data_create(pairs, nullptr);
    if (match_data == nullptr) {
        match_data = pcre2_match_data_create_from_pattern(pattern->code, nullptr);
    }
    return match_data;
}

pcre2_match_data *match_data_cache_acquire(PatternObject *pattern)
{
    uint32_t pairs = required_ovector_pairs(pattern);
    if (strategy_is_global()) {
        pcre2_match_data *block = nullptr;
        global_lock();
        if (global_match_capacity != 0) {
            block = global_match_cached.exchange(nullptr, std::memory_order_acq_rel);
        }
        global_unlock();
        if (block != nullptr) {
            if (pcre2_get_ovector_count(block) >= pairs) {
                return block;
            }
            pcre2_match_data_free(block);
        }
        return match_data_create(pattern, pairs);
    }

    ThreadCacheState *state = thread_cache_state_get_or_create();
    if (state == nullptr) {
        return nullptr;
    }
    pcre2_match_data *block = state->match_cached;
    if (block != nullptr && state->match_capacity != 0) {
        state->match_cached = nullptr;
        if (state->match_ovec_count >= pairs) {
            state->match_ovec_count = 0;
            return block;
        }
        state->match_ovec_count = 0;
        pcre2_match_data_free(block);
    }
    return match_data_create(pattern, pairs);
}

void match_data_cache_release(pcre2_match_data *match_data)
{
    if (match_data == nullptr) {
        return;
    }
    if (strategy_is_global()) {
        global_lock();
        if (global_match_capacity != 0 &&
            global_match_cached.load(std::memory_order_relaxed) == nullptr) {
            global_match_cached.store(match_data, std::memory_order_release);
            global_unlock();
            return;
        }
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_current();
        if (state != nullptr && state->match_capacity != 0 && state->match_cached == nullptr) {
            state->match_cached = match_data;
            state->match_ovec_count = pcre2_get_ovector_count(match_data);
            return;
        }
    }
    pcre2_match_data_free(match_data);
}

// ---------------------------------------------------------------------------------------------
// Match contexts (always per thread)

// Stores the effective limits: the pattern's own (when not 0), else the module's, else
// PCRE2's defaults.
static void match_context_store_limits(pcre2_match_context *context, uint32_t match_limit,
                                       uint32_t heap_limit)
{
    if (!limits_ever_set.load(std::memory_order_relaxed)) {
        limits_ever_set.store(1, std::memory_order_relaxed);
    }
    if (match_limit == 0) {
        match_limit = module_match_limit.load(std::memory_order_relaxed);
        if (match_limit == 0) {
            match_limit = library_match_limit;
        }
    }
    if (heap_limit == 0) {
        heap_limit = module_heap_limit.load(std::memory_order_relaxed);
        if (heap_limit == 0) {
            heap_limit = library_heap_limit;
        }
    }
    pcre2_set_match_limit(context, match_limit);
    pcre2_set_heap_limit(context, heap_limit);
}

// Runs on every acquire, since a reused context keeps whatever limits its last user had. Until
// a limit is first asked for, every context still holds PCRE2's defaults and nothing is stored.
static inline void match_context_limits_for(pcre2_match_context *context,
                                            const PatternObject *pattern)
{
    uint32_t match_limit = pattern->match_limit;
    uint32_t heap_limit = pattern->heap_limit;
    if ((match_limit | heap_limit) != 0 || limits_ever_set.load(std::memory_order_relaxed)) {
        match_context_store_limits(context, match_limit, heap_limit);
    }
}

uint32_t effective_match_limit(const PatternObject *pattern)
{
    uint32_t limit = pattern->match_limit;
    if (limit == 0) {
        limit = module_match_limit.load(std::memory_order_relaxed);
    }
    return limit != 0 ? limit : library_match_limit;
}

int match_limits_in_effect(const PatternObject *pattern)
{
    return (pattern->match_limit | pattern->heap_limit |
            module_match_limit.load(std::memory_order_relaxed) |
            module_heap_limit.load(std::memory_order_relaxed)) != 0;
}

void match_context_apply_limits(pcre2_match_context *context, PatternObject *pattern)
{
    if (pattern != nullptr) {
        match_context_limits_for(context, pattern);
    } else if (limits_ever_set.load(std::memory_order_relaxed)) {
        match_context_store_limits(context, 0, 0);
    }
}

// A context from the thread's slot or a new one, without limits applied.
static pcre2_match_context *match_context_cache_take()
{
    pcre2_match_context *context = nullptr;
    if (context_cache_enabled) {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        context = state->match_context;
        state->match_context = nullptr;
    }
    if (context == nullptr) {
        context = match_context_create();
        if (context == nullptr) {
            PyErr_NoMemory();
        }
    }
    return context;
}

static void match_context_cache_release(pcre2_match_context *context)
{
    if (context == nullptr) {
        return;
    }
    match_context_scrub(context);
    if (context_cache_enabled) {
        ThreadCacheState *state = thread_cache_state_current();
        if (state != nullptr) {
            if (state->match_context == nullptr) {
                state->match_context = context;
                return;
            }
        }
    }
    pcre2_match_context_free(context);
}

// ---------------------------------------------------------------------------------------------
// JIT stacks

pcre2_jit_stack *jit_stack_cache_acquire()
{
    if (strategy_is_global()) {
        global_lock();
        if (global_jit_capacity != 0) {
            pcre2_jit_stack *stack = global_jit_cached.exchange(nullptr, std::memory_order_acq_rel);
            if (stack != nullptr) {
                global_unlock();
                return stack;
            }
        }
        size_t start = global_jit_start_size;
        size_t max = global_jit_max_size;
        global_unlock();
        return pcre2_jit_stack_create(start, max, nullptr);
    }

    ThreadCacheState *state = thread_cache_state_settled();
    if (state == nullptr) {
        return nullptr;
    }
    pcre2_jit_stack *stack = state->jit_cached;
    if (stack != nullptr && state->jit_capacity != 0) {
        state->jit_cached = nullptr;
        return stack;
    }
    return pcre2_jit_stack_create(state->jit_start_size, state->jit_max_size, nullptr);
}

void jit_stack_cache_release(pcre2_jit_stack *jit_stack)
{
    if (jit_stack == nullptr) {
        return;
    }
    if (strategy_is_global()) {
        global_lock();
        if (global_jit_capacity != 0 &&
            global_jit_cached.load(std::memory_order_relaxed) == nullptr) {
            global_jit_cached.store(jit_stack, std::memory_order_release);
            global_unlock();
            return;
        }
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_current();
        if (state != nullptr && state->jit_capacity != 0 && state->jit_cached == nullptr) {
            state->jit_cached = jit_stack;
            return;
        }
    }
    pcre2_jit_stack_free(jit_stack);
}

// ---------------------------------------------------------------------------------------------
// Per-pattern one-slot caches. A plain load comes first so that the usual empty slot costs no
// locked instruction; the exchange alone decides who gets the item.

pcre2_match_data *pattern_match_data_acquire(PatternObject *pattern, int *from_pattern_cache)
{
    if (pattern->cached_match_data.load(std::memory_order_relaxed) != nullptr) {
        pcre2_match_data *block =
            pattern->cached_match_data.exchange(nullptr, std::memory_order_acq_rel);
        if (block != nullptr) {
            *from_pattern_cache = 1;
            return block;
        }
    }
    *from_pattern_cache = 0;
    return match_data_cache_acquire(pattern);
}

void pattern_match_data_release(PatternObject *pattern, pcre2_match_data *match_data,
                                int from_pattern_cache)
{
    if (match_data == nullptr) {
        return;
    }
    if (from_pattern_cache) {
        pcre2_match_data *expected = nullptr;
        if (pattern->cached_match_data.compare_exchange_strong(
                expected, match_data, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return;
        }
    }
    match_data_cache_release(match_data);
}

pcre2_match_context *pattern_match_context_acquire(PatternObject *pattern,
                                                   int *from_pattern_cache)
{
    if (pattern->cached_match_context.load(std::memory_order_relaxed) != nullptr) {
        pcre2_match_context *context =
            pattern->cached_match_context.exchange(nullptr, std::memory_order_acq_rel);
        if (context != nullptr) {
            *from_pattern_cache = 1;
            match_context_limits_for(context, pattern);
            return context;
        }
    }
    *from_pattern_cache = 0;
    pcre2_match_context *context = match_context_cache_take();
    if (context != nullptr) {
        match_context_limits_for(context, pattern);
    }
    return context;
}

void pattern_match_context_release(PatternObject *pattern, pcre2_match_context *context,
                                   int from_pattern_cache)
{
    if (context == nullptr) {
        return;
    }
    if (!from_pattern_cache) {
        match_context_cache_release(context);
        return;
    }
    match_context_scrub(context);
    pcre2_match_context *expected = nullptr;
    if (pattern->cached_match_context.compare_exchange_strong(
            expected, context, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return;
    }
    match_context_cache_release(context);
}

// ---------------------------------------------------------------------------------------------
// Module functions

// A size argument: any integer-like object that fits in size_t.
static int parse_size_argument(PyObject *value, size_t *out)
{
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr) {
        return -1;
    }
    size_t result = PyLong_AsSize_t(index);
    Py_DECREF(index);
    if (result == (size_t)-1 && PyErr_Occurred()) {
        return -1;
    }
    *out = result;
    return 0;
}

static int size_from_args(PyObject *args, size_t *out)
{
    PyObject *value = nullptr;
    if (!PyArg_ParseTuple(args, "O", &value)) {
        return -1;
    }
    return parse_size_argument(value, out);
}

PyObject *module_get_match_data_cache_size(PyObject *, PyObject *)
{
    uint32_t capacity;
    if (strategy_is_global()) {
        global_lock();
        capacity = global_match_capacity;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        capacity = state->match_capacity;
    }
    return PyLong_FromUnsignedLong(capacity);
}

PyObject *module_set_match_data_cache_size(PyObject *, PyObject *args)
{
    size_t size = 0;
    if (size_from_args(args, &size) < 0) {
        return nullptr;
    }
    uint32_t capacity = size != 0 ? 1 : 0;
    if (strategy_is_global()) {
        global_lock();
        global_match_capacity = capacity;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        state->match_capacity = capacity;
    }
    // No capacity: nothing may stay cached either.
    if (capacity == 0) {
        return module_clear_match_data_cache(nullptr, nullptr);
    }
    Py_RETURN_NONE;
}

PyObject *module_clear_match_data_cache(PyObject *, PyObject *)
{
    pcre2_match_data *dropped = nullptr;
    if (strategy_is_global()) {
        global_lock();
        dropped = global_match_cached.exchange(nullptr, std::memory_order_acq_rel);
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        dropped = state->match_cached;
        state->match_cached = nullptr;
        state->match_ovec_count = 0;
    }
    if (dropped != nullptr) {
        pcre2_match_data_free(dropped);
    }
    Py_RETURN_NONE;
}

PyObject *module_get_match_data_cache_count(PyObject *, PyObject *)
{
    int count;
    if (strategy_is_global()) {
        global_lock();
        count = global_match_cached.load(std::memory_order_acquire) != nullptr;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        count = state->match_cached != nullptr;
    }
    return PyLong_FromLong(count);
}

static const char *cache_strategy_name(CacheStrategy strategy)
{
    return strategy == CACHE_STRATEGY_GLOBAL ? "global" : "thread-local";
}

PyObject *module_get_cache_strategy(PyObject *, PyObject *)
{
    return PyUnicode_FromString(cache_strategy_name(cache_strategy));
}

PyObject *module_set_cache_strategy(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return nullptr;
    }
    CacheStrategy requested;
    if (strcmp(name, "thread-local") == 0) {
        requested = CACHE_STRATEGY_THREAD_LOCAL;
    } else if (strcmp(name, "global") == 0) {
        requested = CACHE_STRATEGY_GLOBAL;
    } else {
        PyErr_Format(PyExc_ValueError, "unsupported cache strategy '%s'", name);
        return nullptr;
    }
    // The strategy is fixed at import: resources already borrowed under one strategy must be
    // returned under the same one.
    if (requested != cache_strategy) {
        PyErr_Format(PyExc_RuntimeError,
                     "cache strategy already locked to '%s'; set QUAZEL_CACHE_PATTERN_GLOBAL=1 "
                     "before importing quazel to enable the global cache",
                     cache_strategy_name(cache_strategy));
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *module_get_jit_stack_cache_size(PyObject *, PyObject *)
{
    uint32_t capacity;
    if (strategy_is_global()) {
        global_lock();
        capacity = global_jit_capacity;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        capacity = state->jit_capacity;
    }
    return PyLong_FromUnsignedLong(capacity);
}

PyObject *module_set_jit_stack_cache_size(PyObject *, PyObject *args)
{
    size_t size = 0;
    if (size_from_args(args, &size) < 0) {
        return nullptr;
    }
    uint32_t capacity = size != 0 ? 1 : 0;
    if (strategy_is_global()) {
        global_lock();
        global_jit_capacity = capacity;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        state->jit_capacity = capacity;
    }
    // No capacity: nothing may stay cached either.
    if (capacity == 0) {
        return module_clear_jit_stack_cache(nullptr, nullptr);
    }
    Py_RETURN_NONE;
}

PyObject *module_clear_jit_stack_cache(PyObject *, PyObject *)
{
    pcre2_jit_stack *dropped = nullptr;
    if (strategy_is_global()) {
        global_lock();
        dropped = global_jit_cached.exchange(nullptr, std::memory_order_acq_rel);
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        dropped = state->jit_cached;
        state->jit_cached = nullptr;
    }
    if (dropped != nullptr) {
        pcre2_jit_stack_free(dropped);
    }
    Py_RETURN_NONE;
}

PyObject *module_get_jit_stack_cache_count(PyObject *, PyObject *)
{
    int count;
    if (strategy_is_global()) {
        global_lock();
        count = global_jit_cached.load(std::memory_order_acquire) != nullptr;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        count = state->jit_cached != nullptr;
    }
    return PyLong_FromLong(count);
}

PyObject *module_get_jit_stack_limits(PyObject *, PyObject *)
{
    size_t start, max;
    if (strategy_is_global()) {
        global_lock();
        start = global_jit_start_size;
        max = global_jit_max_size;
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        start = state->jit_start_size;
        max = state->jit_max_size;
    }
    return Py_BuildValue("KK", (unsigned long long)start, (unsigned long long)max);
}

PyObject *module_set_jit_stack_limits(PyObject *, PyObject *args)
{
    PyObject *start_obj = nullptr, *max_obj = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &start_obj, &max_obj)) {
        return nullptr;
    }
    size_t start = 0, max = 0;
    if (parse_size_argument(start_obj, &start) < 0 || parse_size_argument(max_obj, &max) < 0) {
        return nullptr;
    }
    if (start == 0 || max == 0) {
        PyErr_SetString(PyExc_ValueError, "start and max must be greater than zero");
        return nullptr;
    }
    if (max < start) {
        PyErr_SetString(PyExc_ValueError, "start must be <= max");
        return nullptr;
    }
    // A cached stack was made with the old sizes: drop it so new stacks use the new ones.
    pcre2_jit_stack *dropped = nullptr;
    if (strategy_is_global()) {
        global_lock();
        global_jit_start_size = start;
        global_jit_max_size = max;
        dropped = global_jit_cached.exchange(nullptr, std::memory_order_acq_rel);
        global_unlock();
    } else {
        ThreadCacheState *state = thread_cache_state_settled();
        if (state == nullptr) {
            return nullptr;
        }
        state->jit_start_size = start;
        state->jit_max_size = max;
        dropped = state->jit_cached;
        state->jit_cached = nullptr;
    }
    if (dropped != nullptr) {
        pcre2_jit_stack_free(dropped);
    }
    Py_RETURN_NONE;
}

PyObject *module_debug_thread_cache_count(PyObject *, PyObject *)
{
    if (!debug_thread_cache_enabled) {
        return PyLong_FromLong(-1);
    }
    return PyLong_FromLong(debug_thread_cache_count.load(std::memory_order_relaxed));
}

// A limit argument: absent or None leaves that limit as it is (*given = 0); 0 restores
// PCRE2's default.
static int limit_argument(PyObject *value, const char *name, int *given, uint32_t *out)
{
    *given = value != nullptr && value != Py_None;
    *out = 0;
    return *given ? coerce_uint32_argument(value, name, out) : 0;
}

PyObject *module_set_match_limits(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"match_limit", "heap_limit", nullptr};
    PyObject *match_obj = nullptr, *heap_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO", (char **)keywords, &match_obj,
                                     &heap_obj)) {
        return nullptr;
    }
    // Both are checked before either is stored, so a bad argument changes nothing.
    int match_given = 0, heap_given = 0;
    uint32_t match_limit = 0, heap_limit = 0;
    if (limit_argument(match_obj, "match_limit", &match_given, &match_limit) < 0 ||
        limit_argument(heap_obj, "heap_limit", &heap_given, &heap_limit) < 0) {
        return nullptr;
    }
    if ((match_given && match_limit != 0) || (heap_given && heap_limit != 0)) {
        limits_ever_set.store(1, std::memory_order_relaxed);
    }
    if (match_given) {
        module_match_limit.store(match_limit, std::memory_order_relaxed);
    }
    if (heap_given) {
        module_heap_limit.store(heap_limit, std::memory_order_relaxed);
    }
    Py_RETURN_NONE;
}

PyObject *module_get_match_limits(PyObject *, PyObject *)
{
    return Py_BuildValue("kk", (unsigned long)module_match_limit.load(std::memory_order_relaxed),
                         (unsigned long)module_heap_limit.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------------
// The resources of one call

int MatchResources::acquire(PatternObject *owner, int want_jit, int want_context)
{
    pattern = owner;
    const int jit = want_jit && pattern_jit_get(owner);
    // The common call on a thread that matched before: its match data block and its call
    // bundle, taken with a few loads and stores. (The Pattern's own one-slot caches are empty
    // unless something put a resource there, and then the general path below takes it.)
    ThreadCacheState *state;
    if (jit && !strategy_is_global() && (state = thread_cache_state_current()) != nullptr &&
        state->call_context != nullptr && state->match_cached != nullptr &&
        state->match_capacity != 0 && state->match_ovec_count >= required_ovector_pairs(owner) &&
        owner->cached_match_data.load(std::memory_order_relaxed) == nullptr &&
        owner->cached_match_context.load(std::memory_order_relaxed) == nullptr) {
        match_data = state->match_cached;
        state->match_cached = nullptr;
        state->match_ovec_count = 0;
        context = state->call_context;
        jit_stack = state->call_jit_stack;
        state->call_context = nullptr;
        state->call_jit_stack = nullptr;
        from_call_bundle = 1;
        match_context_limits_for(context, owner);
        return 0;
    }
    match_data = pattern_match_data_acquire(owner, &match_data_from_pattern);
    if (match_data == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return -1;
    }
    // A deadline needs a context too: a long attempt runs in slices of its match limit.
    if (jit || want_context || match_limits_in_effect(owner) || call_budget_active()) {
        context = pattern_match_context_acquire(owner, &context_from_pattern);
        if (context == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return -1;
        }
    }
    if (jit) {
        jit_stack = jit_stack_cache_acquire();
        if (jit_stack == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return -1;
        }
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    return 0;
}

MatchResources::~MatchResources()
{
    // A context and stack go back as the call bundle, still attached, when the thread keeps a
    // stack and has none cached yet; otherwise through the plain slots.
    ThreadCacheState *state;
    if (jit_stack != nullptr && (from_call_bundle || !context_from_pattern) &&
        !strategy_is_global() && context_cache_enabled &&
        (state = thread_cache_state_current()) != nullptr && state->call_context == nullptr &&
        state->jit_capacity != 0 && state->jit_cached == nullptr) {
        state->call_context = context;
        state->call_jit_stack = jit_stack;
        jit_stack = nullptr;
        context = nullptr;
    }
    if (jit_stack != nullptr) {
        pcre2_jit_stack_assign(context, nullptr, nullptr);
        jit_stack_cache_release(jit_stack);
    }
    if (context != nullptr) {
        pattern_match_context_release(pattern, context, context_from_pattern);
    }
    if (match_data != nullptr) {
        pattern_match_data_release(pattern, match_data, match_data_from_pattern);
    }
}

PositionMemo *position_memo_current()
{
    ThreadCacheState *state = thread_cache_state_get_or_create();
    if (state == nullptr) {
        PyErr_Clear();  // counting from the start is always possible
        return nullptr;
    }
    return &state->position_memo;
}
