// Preloadable stand-in for the C library's sched_setaffinity.
//
// At load the library records the affinity of the loading thread (the
// allowed set). A thread that later pins itself with a full-size mask has the
// mask rewritten into that set: disallowed CPUs are dropped when the request
// also names allowed ones, and a lone disallowed CPU is moved to an allowed CPU
// by wrap-around. Every other call is passed on untouched. The C library's
// definition does the actual work and its result is returned as it is.

#include <bit>
#include <cerrno>
#include <cstddef>

#include <dlfcn.h>
#include <sched.h>

#define AFFINITY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using next_setaffinity = decltype(&::sched_setaffinity);

constexpr std::size_t word_bits = 8 * sizeof(__cpu_mask);
constexpr std::size_t mask_words = sizeof(cpu_set_t) / sizeof(__cpu_mask);

// Written once by capture_allowed and only read afterwards. The two flags are
// published with release stores because another object's constructor may run
// before ours and start a thread that calls in while ours is still running.
cpu_set_t allowed;
int initialized;
next_setaffinity next_definition;

next_setaffinity find_next() {
    return reinterpret_cast<next_setaffinity>(dlsym(RTLD_NEXT, "sched_setaffinity"));
}

// The next definition is looked up here, once, rather than on each call:
// dlsym takes the loader's lock, which dlopen holds while it runs constructors,
// so a thread started and joined by a plugin's constructor would otherwise
// block forever on its first pin.
__attribute__((constructor)) void capture_allowed() {
    __atomic_store_n(&next_definition, find_next(), __ATOMIC_RELEASE);
    const int captured = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? 1 : 0;
    __atomic_store_n(&initialized, captured, __ATOMIC_RELEASE);
}

// Number of the lowest CPU in mask, which holds at least one.
std::size_t lowest_cpu(const cpu_set_t &mask) {
    std::size_t w = 0;
    while (mask.__bits[w] == 0) {
        ++w;
    }
    return w * word_bits + static_cast<std::size_t>(std::countr_zero(mask.__bits[w]));
}

// Number of the CPU of mask that has exactly k CPUs of mask below it;
// k is less than the number of CPUs in mask.
std::size_t nth_cpu(const cpu_set_t &mask, std::size_t k) {
    std::size_t w = 0;
    for (;; ++w) {
        const auto here = static_cast<std::size_t>(std::popcount(mask.__bits[w]));
        if (k < here) {
            break;
        }
        k -= here;
    }
    __cpu_mask bits = mask.__bits[w];
    for (; k > 0; --k) {
        bits &= bits - 1;
    }
    return w * word_bits + static_cast<std::size_t>(std::countr_zero(bits));
}

// The mask to pass on for a rewritten request: the request's allowed CPUs if
// it names any, else one allowed CPU by wrap-around if it names exactly one
// CPU, else the request itself. Both scratch masks live in the caller's frame.
const cpu_set_t *remap_to_allowed(const cpu_set_t &request, cpu_set_t &intersection,
                                  cpu_set_t &substitute) {
    __cpu_mask any = 0;
    for (std::size_t w = 0; w < mask_words; ++w) {
        intersection.__bits[w] = request.__bits[w] & allowed.__bits[w];
        any |= intersection.__bits[w];
    }
    if (any != 0) {
        return &intersection;
    }
    if (CPU_COUNT(&request) != 1) {
        return &request;
    }
    const auto n = static_cast<std::size_t>(CPU_COUNT(&allowed));
    if (n == 0) {
        return &request;
    }
    CPU_ZERO(&substitute);
    CPU_SET(nth_cpu(allowed, lowest_cpu(request) % n), &substitute);
    return &substitute;
}

}  // namespace

// The last act in every path is the next definition's call, so its result
// and errno reach the caller as it left them.
AFFINITY_EXPORT int sched_setaffinity(pid_t pid, std::size_t cpusetsize,
                                      const cpu_set_t *mask) noexcept {
    next_setaffinity next = __atomic_load_n(&next_definition, __ATOMIC_ACQUIRE);
    if (next == nullptr) {
        // Called before capture_allowed ran (from an earlier constructor), or
        // there is no later definition at all.
        next = find_next();
    }
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (__atomic_load_n(&initialized, __ATOMIC_ACQUIRE) == 0 || cpusetsize != sizeof(cpu_set_t) ||
        pid != 0 || mask == nullptr) {
        return next(pid, cpusetsize, mask);
    }
    cpu_set_t intersection;
    cpu_set_t substitute;
    return next(0, sizeof(cpu_set_t), remap_to_allowed(*mask, intersection, substitute));
}
