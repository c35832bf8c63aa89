// The module's own heap: quazel_malloc/quazel_free, served by the interpreter's allocator, the C
// library's malloc, or tcmalloc or jemalloc loaded at run time, as QUAZEL_ALLOCATOR selects.
// The choice is made once per process and never changes, so every block is freed by the
// allocator that gave it. PCRE2's own allocations do not come through here.
#include "quazel.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

typedef void *(*alloc_function)(size_t);
typedef void (*free_function)(void *);

struct allocator_candidate {
    const char *name;            // reported while this candidate is in use
    const char *libraries[4];    // shared library file names, tried in order, null-terminated
    const char *alloc_symbol;    // allocation function looked up in the library
    const char *free_symbol;     // matching release function
};

static const allocator_candidate tcmalloc_candidate = {
    "tcmalloc",
    {"libtcmalloc_minimal.so", "libtcmalloc_minimal.so.4", "libtcmalloc.so", nullptr},
    "tc_malloc",
    "tc_free",
};

static const allocator_candidate jemalloc_candidate = {
    "jemalloc",
    {"libjemalloc.so", "libjemalloc.so.2", nullptr},
    "malloc",
    "free",
};

// Written only by the chooser, before allocator_initialized is published with release order.
static alloc_function current_alloc = PyMem_Malloc;
static free_function current_free = PyMem_Free;
static const char *current_name = "pymem";
static std::atomic<int> allocator_initialized{0};
static std::atomic<unsigned char> allocator_init_lock{0};

// Whole-value comparison ignoring ASCII case.
static int equals_ignore_case(const char *value, const char *expected)
{
    size_t length = strlen(expected);
    if (strlen(value) != length) {
        return 0;
    }
    for (size_t i = 0; i < length; i++) {
        if (tolower((unsigned char)value[i]) != tolower((unsigned char)expected[i])) {
            return 0;
        }
    }
    return 1;
}

// Looks up one symbol; dlerror distinguishes a missing symbol from one whose address is null.
static void *lookup_symbol(void *handle, const char *symbol)
{
    (void)dlerror();
    void *address = dlsym(handle, symbol);
    if (dlerror() != nullptr) {
        return nullptr;
    }
    return address;
}

// Loads a candidate and installs its functions: 0, or -1 when no library opens or the first
// library that opens lacks a symbol (later file names are not tried then). A failed dlopen,
// for instance a library that needs more static TLS than the running process has left, leaves
// nothing behind.
static int load_allocator(const allocator_candidate *candidate)
{
    void *handle = nullptr;
    for (const char *const *library = candidate->libraries; *library != nullptr; library++) {
        handle = dlopen(*library, RTLD_LAZY);
        if (handle != nullptr) {
            break;
        }
    }
    if (handle == nullptr) {
        (void)dlerror();
        return -1;
    }
    void *alloc_address = lookup_symbol(handle, candidate->alloc_symbol);
    if (alloc_address == nullptr) {
        dlclose(handle);
        return -1;
    }
    void *free_address = lookup_symbol(handle, candidate->free_symbol);
    if (free_address == nullptr) {
        dlclose(handle);
        return -1;
    }
    // The handle stays open for the life of the process: blocks may be freed at any time.
    current_alloc = (alloc_function)alloc_address;
    current_free = (free_function)free_address;
    current_name = candidate->name;
    return 0;
}

static void install_pymem()
{
    current_alloc = PyMem_Malloc;
    current_free = PyMem_Free;
    current_name = "pymem";
}

int quazel_memory_initialize()
{
    if (allocator_initialized.load(std::memory_order_acquire)) {
        return 0;
    }
    while (allocator_init_lock.exchange(1, std::memory_order_acquire) != 0) {
        // Another thread is choosing; the choice is quick (at most a few dlopen calls).
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    if (allocator_initialized.load(std::memory_order_acquire)) {
        allocator_init_lock.store(0, std::memory_order_release);
        return 0;
    }
    // The C library's getenv on purpose: the choice holds even under -E / -I.
    const char *value = getenv("QUAZEL_ALLOCATOR");
    if (value != nullptr && equals_ignore_case(value, "malloc")) {
        current_alloc = malloc;
        current_free = free;
        current_name = "malloc";
    } else if (value != nullptr && equals_ignore_case(value, "jemalloc")) {
        if (load_allocator(&jemalloc_candidate) < 0) {
            install_pymem();
        }
    } else if (value != nullptr && equals_ignore_case(value, "tcmalloc")) {
        if (load_allocator(&tcmalloc_candidate) < 0) {
            install_pymem();
        }
    } else {
        install_pymem();
    }
    allocator_initialized.store(1, std::memory_order_release);
    allocator_init_lock.store(0, std::memory_order_release);
    return 0;
}

void *quazel_malloc(size_t size)
{
    if (!allocator_initialized.load(std::memory_order_acquire)) {
        quazel_memory_initialize();
    }
    return current_alloc(size);
}

void quazel_free(void *ptr)
{
    if (ptr != nullptr) {
        current_free(ptr);
    }
}

const char *quazel_memory_allocator_name()
{
    if (!allocator_initialized.load(std::memory_order_acquire)) {
        quazel_memory_initialize();
    }
    return current_name;
}

void quazel_memory_teardown()
{
    // A loaded allocator library stays loaded: blocks it gave out may still be live.
}
