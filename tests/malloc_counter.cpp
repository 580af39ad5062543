// Counts the heap allocations made in the process, passing each on to the C
// library's allocator. Linked into a test program, its definitions come
// before the C library's in the lookup order.

#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *memory, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

#define COUNTER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
unsigned long allocations = 0;

void count() {
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
}
}  // namespace

COUNTER_EXPORT void *malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}

COUNTER_EXPORT void *calloc(std::size_t items, std::size_t size) {
    count();
    return __libc_calloc(items, size);
}

COUNTER_EXPORT void *realloc(void *memory, std::size_t size) {
    count();
    return __libc_realloc(memory, size);
}

COUNTER_EXPORT void *memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

COUNTER_EXPORT void *aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

COUNTER_EXPORT int posix_memalign(void **memory, std::size_t alignment, std::size_t size) {
    count();
    *memory = __libc_memalign(alignment, size);
    return *memory != nullptr ? 0 : 12;
}

COUNTER_EXPORT unsigned long allocations_so_far() {
    return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}
