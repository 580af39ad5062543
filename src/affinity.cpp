// Preloadable stand-in for the C library's sched_setaffinity.
//
// At load the library records the affinity of the loading thread (the
// allowed set). A thread that later pins itself with a full-size mask has the
// mask rewritten into that set by the rule (src/rule.h's remap; for users,
// with-affinity(1)). Every other call is passed on untouched. The C
// library's definition does the actual work and its result is returned as it
// is.
//
// Built with AFFINITY_THREADS, the same rule also stands in front of
// pthread_setaffinity_np and pthread_attr_setaffinity_np
// (libaffinity-threads.so).

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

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

// The smallest page size of the architectures the objects are built for. A
// mask that stays within one 4 KiB-aligned block stays within one page of
// any larger size too, so checking at this granularity is sound everywhere.
constexpr std::uintptr_t smallest_page = 4096;

// Whether the word at boundary (the start of the page a mask runs into) can
// be read. The kernel reads only as many bytes of a mask as it has CPUs for,
// so a mask whose tail lies in an unmapped or PROT_NONE page is one it
// accepts, and reading all 128 bytes here would turn that working call into
// a fault. FUTEX_CMP_REQUEUE reads the word and compares it with val3; with
// nothing to wake and nothing to requeue it changes no futex whatever the
// word holds, never sleeps (FUTEX_WAIT would queue the thread whenever the
// word matched), needs no file descriptor or memory, and reports an
// unreadable word as EFAULT instead of a fault. Container seccomp profiles
// allow futex, which every threaded program needs; process_vm_readv, the
// obvious alternative, is refused by Docker's default profile. Any answer but
// "read" (0, or EAGAIN for a word that differs) counts as unreadable, since
// the request then goes on unchanged and the kernel decides. errno is put
// back: the caller sees only the next definition's.
__attribute__((noinline)) bool page_readable(const void *boundary) {
    const int saved_errno = errno;
    const long result = syscall(SYS_futex, boundary, FUTEX_CMP_REQUEUE_PRIVATE, 0, nullptr, boundary, 0);
    const bool readable = result >= 0 || errno == EAGAIN;
    errno = saved_errno;
    return readable;
}

// Whether all 128 bytes of the mask can be read, as far as this library can
// tell: a mask within one page is taken as readable (a mask that cannot be
// read at all faults, as it always has); one that runs into the next page is
// readable if that page is. One compare decides the common case.
bool mask_readable(const cpu_set_t *mask) {
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(mask) & (smallest_page - 1);
    if (offset <= smallest_page - sizeof(cpu_set_t)) {
        return true;
    }
    return page_readable(reinterpret_cast<const unsigned char *>(mask) + (smallest_page - offset));
}

// Whether a request's mask is one to rewrite: the allowed set was captured
// and the mask is a full cpu_set_t that can be read. A null mask goes on for
// the C library to refuse, and a mask whose tail cannot be read goes on
// unchanged for the kernel to answer as it would without the library.
bool rewritable(std::size_t cpusetsize, const cpu_set_t *mask) {
    return __atomic_load_n(&initialized, __ATOMIC_ACQUIRE) != 0 && cpusetsize == sizeof(cpu_set_t) &&
           mask != nullptr && mask_readable(mask);
}

// The mask to pass on for a rewritten request: remap's, or the request itself
// where remap leaves it unchanged. The scratch mask lives in the caller's
// frame.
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
