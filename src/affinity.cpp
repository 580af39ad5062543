// Preloadable stand-in for the C library's sched_setaffinity.
//
// At load the library records the affinity of the loading thread (the
// allowed set). A thread that later pins itself with a full-size mask has the
// mask rewritten into that set: disallowed CPUs are dropped when the request
// also names allowed ones, and a lone disallowed CPU is moved to an allowed CPU
// by wrap-around. Every other call is passed on untouched. The C library's
// definition does the actual work and its result is returned as it is.
//
// Built with AFFINITY_THREADS, the same rule also stands in front of
// pthread_setaffinity_np and pthread_attr_setaffinity_np
// (libaffinity-threads.so).

#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include <dlfcn.h>

#include "rule.h"

// <pthread.h> declares the pthread entry points' masks nonnull, which lets
// the compiler drop the null checks below; pthread_t and pthread_attr_t come
// from <sys/types.h> instead.
#ifdef _PTHREAD_H
#error "<pthread.h> must not be included here"
#endif

#define AFFINITY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sched_setaffinity_function = int (*)(pid_t, std::size_t, const cpu_set_t *);

constexpr std::size_t mask_words = sizeof(cpu_set_t) / sizeof(__cpu_mask);

// Written once by capture_allowed and only read afterwards. looked_up and
// initialized are published with release stores because another object's
// constructor may run before ours and start a thread that calls in while ours
// is still running.
cpu_set_t allowed;
std::size_t allowed_count;  // CPUs in allowed, counted once since it never changes
int initialized;
int looked_up;  // 1 once the next definitions below are set; null then means there is none
sched_setaffinity_function next_sched_setaffinity;

#if AFFINITY_THREADS
using pthread_setaffinity_function = int (*)(pthread_t, std::size_t, const cpu_set_t *);
using pthread_attr_setaffinity_function = int (*)(pthread_attr_t *, std::size_t, const cpu_set_t *);
pthread_setaffinity_function next_pthread_setaffinity;
pthread_attr_setaffinity_function next_pthread_attr_setaffinity;
#endif

template <typename Function>
Function find_next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The next definitions are looked up here, once, rather than on each call:
// dlsym takes the loader's lock, which dlopen holds while it runs
// constructors, so a thread started and joined by a plugin's constructor
// would otherwise block forever on its first pin. A lookup that finds
// nothing is kept too, since a failed dlsym also allocates its error message.
__attribute__((constructor)) void capture_allowed() {
    next_sched_setaffinity = find_next<sched_setaffinity_function>("sched_setaffinity");
#if AFFINITY_THREADS
    next_pthread_setaffinity = find_next<pthread_setaffinity_function>("pthread_setaffinity_np");
    next_pthread_attr_setaffinity =
        find_next<pthread_attr_setaffinity_function>("pthread_attr_setaffinity_np");
#endif
    __atomic_store_n(&looked_up, 1, __ATOMIC_RELEASE);
    const bool captured = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (captured) {
        allowed_count = static_cast<std::size_t>(CPU_COUNT(&allowed));
    }
    __atomic_store_n(&initialized, captured ? 1 : 0, __ATOMIC_RELEASE);
}

// The definition capture_allowed found, or, for a call made before it ran
// (from an earlier object's constructor), the one a lookup finds now.
template <typename Function>
Function next_definition(const Function &found, const char *name) {
    return __atomic_load_n(&looked_up, __ATOMIC_ACQUIRE) != 0 ? found : find_next<Function>(name);
}

// Whether a request's mask is one to rewrite: the allowed set was captured
// and the mask is a full cpu_set_t. A null mask goes on for the C library to
// refuse.
bool rewritable(std::size_t cpusetsize, const cpu_set_t *mask) {
    return __atomic_load_n(&initialized, __ATOMIC_ACQUIRE) != 0 && cpusetsize == sizeof(cpu_set_t) &&
           mask != nullptr;
}

// The mask to pass on for a rewritten request: the request's allowed CPUs if
// it names any, else one allowed CPU by wrap-around if it names exactly one
// CPU, else the request itself. The scratch mask lives in the caller's frame.
const cpu_set_t *remap_to_allowed(const cpu_set_t &request, cpu_set_t &intersection) {
    return affinity_rule::remap(request.__bits, allowed.__bits, allowed_count, mask_words,
                                intersection.__bits) == affinity_rule::remapped::unchanged
               ? &request
               : &intersection;
}

#if AFFINITY_THREADS
// A pthread_t or attribute always belongs to this process, so the mask is
// rewritten whichever thread it is for. The pthread convention: the result
// is an error number and errno is left alone.
template <typename Target>
int set_for_thread(int (*next)(Target, std::size_t, const cpu_set_t *), Target target, std::size_t cpusetsize,
                   const cpu_set_t *cpuset) {
    if (next == nullptr) {
        return ENOSYS;
    }
    cpu_set_t intersection;
    return next(target, cpusetsize,
                rewritable(cpusetsize, cpuset) ? remap_to_allowed(*cpuset, intersection) : cpuset);
}
#endif

}  // namespace

// The last act in every path is the next definition's call, so its result
// and errno reach the caller as it left them.
AFFINITY_EXPORT int sched_setaffinity(pid_t pid, std::size_t cpusetsize, const cpu_set_t *mask) noexcept {
    const sched_setaffinity_function next = next_definition(next_sched_setaffinity, "sched_setaffinity");
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (pid != 0 || !rewritable(cpusetsize, mask)) {
        return next(pid, cpusetsize, mask);
    }
    cpu_set_t intersection;
    return next(0, sizeof(cpu_set_t), remap_to_allowed(*mask, intersection));
}

#if AFFINITY_THREADS
AFFINITY_EXPORT int pthread_setaffinity_np(pthread_t thread, std::size_t cpusetsize,
                                           const cpu_set_t *cpuset) noexcept {
    return set_for_thread(next_definition(next_pthread_setaffinity, "pthread_setaffinity_np"), thread,
                          cpusetsize, cpuset);
}

AFFINITY_EXPORT int pthread_attr_setaffinity_np(pthread_attr_t *attr, std::size_t cpusetsize,
                                                const cpu_set_t *cpuset) noexcept {
    return set_for_thread(next_definition(next_pthread_attr_setaffinity, "pthread_attr_setaffinity_np"), attr,
                          cpusetsize, cpuset);
}
#endif
