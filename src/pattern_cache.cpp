// The compiled-pattern cache: a bounded first-in-first-out map from (pattern type, pattern,
// flags, jit, jit given explicitly) to Pattern objects, one per thread by default or one for
// the process.
#include "quazel.h"

namespace {

// The dict answers lookups and the list supplies age, so eviction counts and removes by the list.
// A map entry whose key is not in the list does not count towards the limit.
struct PatternCacheState {
    PyObject *map;            // cache key -> Pattern, owned, may be null
    PyObject *order;          // list of cache keys, oldest first, owned, may be null
    PyObject *cleanup_token;  // the capsule owning this state (thread mode), borrowed, may be null
    Py_ssize_t limit;         // maximum number of entries
};

}  // namespace

// With 128, storing a 129th distinct key makes the queue 129 long and the oldest key is dropped,
// which brings it back to 128.
static const Py_ssize_t PATTERN_CACHE_LIMIT = 128;
// PyCapsule_GetPointer compares this name with the one given to PyCapsule_New, so both calls must
// use the same constant.
static const char PATTERN_CACHE_CAPSULE_NAME[] = "quazel.pattern_cache.thread_state";

// Static storage with no capsule behind it: teardown drops its two containers but must not pass
// the struct itself to PyMem_Free.
static PatternCacheState global_pattern_cache = {nullptr, nullptr, nullptr, PATTERN_CACHE_LIMIT};
static std::atomic<int> pattern_cache_global_mode{0};
static Py_tss_t pattern_cache_tss = Py_tss_NEEDS_INIT;
// Set only after the storage key exists and reset when it is deleted; code that may run outside
// that span tests it before touching pattern_cache_tss.
static std::atomic<int> pattern_cache_tss_ready{0};
// Key of a thread's capsule in its thread-state dictionary; the dictionary is cleared when the
// thread ends, which runs the capsule's destructor and frees that thread's cache.
static PyObject *pattern_cache_cleanup_key = nullptr;

static int pattern_cache_is_global()
{
    return pattern_cache_global_mode.load();
}

// Safe to repeat: once the flag is set, further calls return 0 without creating the key again.
// Returns -1 with MemoryError set on failure.
static int pattern_cache_tss_initialize()
{
    if (pattern_cache_tss_ready.load()) {
        return 0;
    }
    if (PyThread_tss_create(&pattern_cache_tss) != 0) {
        PyErr_NoMemory();
        return -1;
    }
    pattern_cache_tss_ready.store(1);
    return 0;
}

// Returns null without an exception both before initialisation and for a thread that has cached
// nothing yet, so clearing and teardown can call it without creating a state.
static PatternCacheState *thread_pattern_cache_state_get()
{
    if (!pattern_cache_tss_ready.load()) {
        return nullptr;
    }
    return (PatternCacheState *)PyThread_tss_get(&pattern_cache_tss);
}

// Makes both containers exist, on first use and again after pattern_cache_state_clear has dropped
// them. On failure it returns -1 and the state stays usable for a later attempt.
static int pattern_cache_state_ensure(PatternCacheState *state)
{
    if (state->map == nullptr) {
        PyObject *map = PyDict_New();
        if (map == nullptr) {
            return -1;
        }
        PyObject *order = PyList_New(0);
        if (order == nullptr) {
            Py_DECREF(map);
            return -1;
        }
        // Both allocations have succeeded here, so map is never set without a matching queue. A
        // queue left without its map describes no entries and is replaced.
        Py_XSETREF(state->order, order);
        state->map = map;
    } else if (state->order == nullptr) {
        // Entries already in the map are not put in this new queue, so eviction cannot reach them.
        state->order = PyList_New(0);
        if (state->order == nullptr) {
            return -1;
        }
    }
    return 0;
}

static void pattern_cache_state_clear(PatternCacheState *state)
{
    Py_CLEAR(state->map);
    Py_CLEAR(state->order);
}

// Only for states from PyMem_Calloc. The caller or the capsule's destructor must also reset the
// thread's storage slot, or it would keep a dangling pointer.
static void pattern_cache_thread_state_free(PatternCacheState *state)
{
    pattern_cache_state_clear(state);
    PyMem_Free(state);
}

static void pattern_cache_capsule_destructor(PyObject *capsule)
{
    PatternCacheState *state =
        (PatternCacheState *)PyCapsule_GetPointer(capsule, PATTERN_CACHE_CAPSULE_NAME);
    if (state == nullptr) {
        // A destructor has no caller to report to, so the exception set by PyCapsule_GetPointer is
        // dropped.
        PyErr_Clear();
        return;
    }
    // A capsule owns the state only once the token names it. Before that, the creating function
    // still holds the state and frees it itself.
    if (state->cleanup_token != capsule) {
        return;
    }
    state->cleanup_token = nullptr;
    // Storage is per thread, and a destructor runs on whichever thread drops the last reference,
    // so the slot is reset only if it holds this very state.
    if (pattern_cache_tss_ready.load() && PyThread_tss_get(&pattern_cache_tss) == state) {
        (void)PyThread_tss_set(&pattern_cache_tss, nullptr);
    }
    pattern_cache_thread_state_free(state);
}

// Builds the state in steps: allocate, store in the thread's slot, wrap in a capsule, hand the
// capsule to the thread's dictionary. Each failure undoes the earlier steps, so the slot never
// keeps a freed pointer, and returns null with an exception set.
static PatternCacheState *thread_pattern_cache_state_get_or_create()
{
    PatternCacheState *state = thread_pattern_cache_state_get();
    if (state != nullptr) {
        return state;
    }
    state = (PatternCacheState *)PyMem_Calloc(1, sizeof(PatternCacheState));
    if (state == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    state->limit = PATTERN_CACHE_LIMIT;
    if (PyThread_tss_set(&pattern_cache_tss, state) != 0) {
        PyMem_Free(state);
        PyErr_SetString(PyExc_RuntimeError, "failed to store pattern cache state");
        return nullptr;
    }
    PyObject *dict = PyThreadState_GetDict();
    if (dict == nullptr || pattern_cache_cleanup_key == nullptr) {
        (void)PyThread_tss_set(&pattern_cache_tss, nullptr);
        PyMem_Free(state);
        // PyThreadState_GetDict returns null without setting an exception, so one is supplied
        // here.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "thread state dictionary unavailable");
        }
        return nullptr;
    }
    PyObject *capsule =
        PyCapsule_New(state, PATTERN_CACHE_CAPSULE_NAME, pattern_cache_capsule_destructor);
    if (capsule == nullptr) {
        (void)PyThread_tss_set(&pattern_cache_tss, nullptr);
        PyMem_Free(state);
        return nullptr;
    }
    if (PyDict_SetItem(dict, pattern_cache_cleanup_key, capsule) < 0) {
        // The token is not set yet, so the destructor leaves the state alone.
        Py_DECREF(capsule);
        (void)PyThread_tss_set(&pattern_cache_tss, nullptr);
        PyMem_Free(state);
        return nullptr;
    }
    // Ownership passes to the capsule only now that the dictionary holds it. After the following
    // decref the dictionary's reference is the one that keeps the capsule, and so the state,
    // alive; the token is borrowed.
    state->cleanup_token = capsule;
    Py_DECREF(capsule);
    return state;
}

// The entry point for lookup and store in thread mode: the state it returns has both containers
// and a positive limit. Null means an exception is set.
static PatternCacheState *pattern_cache_thread_state_acquire()
{
    if (!pattern_cache_tss_ready.load()) {
        PyErr_SetString(PyExc_RuntimeError, "pattern cache subsystem not initialized");
        return nullptr;
    }
    PatternCacheState *state = thread_pattern_cache_state_get_or_create();
    if (state == nullptr) {
        return nullptr;
    }
    if (pattern_cache_state_ensure(state) < 0) {
        return nullptr;
    }
    if (state->limit <= 0) {
        state->limit = PATTERN_CACHE_LIMIT;
    }
    return state;
}

// Removes at most one key per call, which is enough because a store appends at most one. A
// negative limit turns eviction off. Errors are swallowed, since the new pattern has already been
// stored.
static void pattern_cache_evict_if_needed(PatternCacheState *state)
{
    if (state->limit < 0 || PyList_Size(state->order) <= state->limit) {
        return;
    }
    // An owned reference keeps the key alive while the map and the queue drop theirs.
    PyObject *oldest = PyList_GetItemRef(state->order, 0);
    if (oldest == nullptr) {
        PyErr_Clear();
        return;
    }
    // Two threads storing the same new key in the process-wide cache may have queued it
    // twice; the second eviction then finds it gone.
    if (PyDict_DelItem(state->map, oldest) < 0) {
        PyErr_Clear();
    }
    if (PySequence_DelItem(state->order, 0) < 0) {
        PyErr_Clear();
    }
    Py_DECREF(oldest);
}

// Returns 0 when the pattern was stored, and also when there is no map to store in; -1 means a
// dict operation failed with an exception set, for example on an unhashable key.
static int pattern_cache_store_locked(PatternCacheState *state, PyObject *cache_key,
                                      PatternObject *pattern)
{
    if (state->map == nullptr) {
        return 0;
    }
    // Asked before the insertion, because afterwards a new key and a replaced one look the same.
    int already_present = PyDict_Contains(state->map, cache_key);
    if (already_present < 0) {
        return -1;
    }
    if (PyDict_SetItem(state->map, cache_key, (PyObject *)pattern) < 0) {
        return -1;
    }
    // A replaced entry keeps its old place in the queue: storing A, B, then A again still evicts A
    // first. Appending again would queue the key twice.
    if (already_present) {
        return 0;
    }
    if (state->order == nullptr || PyList_Append(state->order, cache_key) < 0) {
        // The entry stays without a queue position: it is never evicted, only cleared.
        PyErr_Clear();
        return 0;
    }
    pattern_cache_evict_if_needed(state);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Functions other files call

int pattern_cache_initialize(int global_mode)
{
    if (global_mode) {
        global_pattern_cache.limit = PATTERN_CACHE_LIMIT;
        if (global_pattern_cache.map == nullptr) {
            PyObject *map = PyDict_New();
            if (map == nullptr) {
                return -1;
            }
            PyObject *order = PyList_New(0);
            if (order == nullptr) {
                Py_DECREF(map);
                return -1;
            }
            global_pattern_cache.map = map;
            Py_XSETREF(global_pattern_cache.order, order);
        } else if (global_pattern_cache.order == nullptr) {
            global_pattern_cache.order = PyList_New(0);
            if (global_pattern_cache.order == nullptr) {
                return -1;
            }
        }
        // Published last, so a caller that sees global mode finds the map and queue in place.
        pattern_cache_global_mode.store(1);
        return 0;
    }
    pattern_cache_global_mode.store(0);
    if (pattern_cache_tss_initialize() < 0) {
        return -1;
    }
    // Needed before any thread can create its state, which fails without this key. Repeated
    // initialisation keeps the existing string.
    if (pattern_cache_cleanup_key == nullptr) {
        pattern_cache_cleanup_key = PyUnicode_InternFromString("_pcre2_pattern_cache_state");
        if (pattern_cache_cleanup_key == nullptr) {
            return -1;
        }
    }
    return 0;
}

// Works on the mode in force. In thread mode it frees the calling thread's state only; other
// threads' states remain with their capsules, whose destructor skips the storage once the ready
// flag is 0.
void pattern_cache_teardown()
{
    if (pattern_cache_is_global()) {
        pattern_cache_global_mode.store(0);
        pattern_cache_state_clear(&global_pattern_cache);
    } else if (pattern_cache_tss_ready.load()) {
        PatternCacheState *state = thread_pattern_cache_state_get();
        if (state != nullptr) {
            PyObject *dict = state->cleanup_token != nullptr ? PyThreadState_GetDict() : nullptr;
            if (dict != nullptr && pattern_cache_cleanup_key != nullptr) {
                // The capsule's destructor frees the state and unsets the storage.
                if (PyDict_DelItem(dict, pattern_cache_cleanup_key) < 0) {
                    PyErr_Clear();
                }
            } else if (state->cleanup_token == nullptr) {
                pattern_cache_thread_state_free(state);
                (void)PyThread_tss_set(&pattern_cache_tss, nullptr);
            }
        }
        // Comes after the state is released, because the capsule's destructor still reads and
        // resets the slot through this key.
        PyThread_tss_delete(&pattern_cache_tss);
        pattern_cache_tss_ready.store(0);
        pattern_cache_global_mode.store(0);
    }
    Py_CLEAR(pattern_cache_cleanup_key);
}

// Returns 0 for a hit and a miss alike; the caller tells them apart by *out_pattern, which is null
// on a miss and a new reference to release on a hit. -1 means an exception is set.
int pattern_cache_lookup(PyObject *cache_key, PatternObject **out_pattern)
{
    if (out_pattern == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "pattern cache lookup output required");
        return -1;
    }
    *out_pattern = nullptr;
    if (pattern_cache_is_global()) {
        if (global_pattern_cache.map == nullptr) {
            return 0;
        }
        // The process-wide map can be changed by other threads, so the dict hands out an owned
        // reference directly instead of a borrowed one that is increfed afterwards.
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(global_pattern_cache.map, cache_key, &found) < 0) {
            return -1;
        }
        *out_pattern = (PatternObject *)found;
        return 0;
    }
    PatternCacheState *state = pattern_cache_thread_state_acquire();
    if (state == nullptr) {
        return -1;
    }
    PyObject *found = PyDict_GetItemWithError(state->map, cache_key);
    if (found == nullptr) {
        // Null means either a missing key or a failed hash or comparison; only the pending
        // exception distinguishes them.
        return PyErr_Occurred() ? -1 : 0;
    }
    *out_pattern = (PatternObject *)Py_NewRef(found);
    return 0;
}

// The map takes its own reference to pattern, so the caller keeps the one it has.
int pattern_cache_store(PyObject *cache_key, PatternObject *pattern)
{
    PatternCacheState *state = nullptr;
    if (pattern_cache_is_global()) {
        state = &global_pattern_cache;
    } else {
        state = pattern_cache_thread_state_acquire();
        if (state == nullptr) {
            return -1;
        }
    }
    return pattern_cache_store_locked(state, cache_key, pattern);
}

// In thread mode this affects the calling thread alone, and its containers are rebuilt at the next
// lookup or store.
void pattern_cache_clear_current()
{
    if (pattern_cache_is_global()) {
        if (global_pattern_cache.map != nullptr) {
            // The process-wide containers are emptied, not dropped: lookup and store do not
            // recreate them, and with a null map they would cache nothing.
            PyDict_Clear(global_pattern_cache.map);
            // Assigning null to the full slice deletes every queued key, keeping the queue in step
            // with the emptied map.
            if (global_pattern_cache.order != nullptr &&
                PyList_SetSlice(global_pattern_cache.order, 0,
                                PyList_GET_SIZE(global_pattern_cache.order), nullptr) < 0) {
                PyErr_Clear();
            }
        }
        return;
    }
    PatternCacheState *state = thread_pattern_cache_state_get();
    if (state != nullptr) {
        pattern_cache_state_clear(state);
    }
}

PyObject *module_clear_pattern_cache(PyObject *, PyObject *)
{
    pattern_cache_clear_current();
    Py_RETURN_NONE;
}
