// A program bound to the versions of pthread_setaffinity_np and
// pthread_attr_setaffinity_np that programs linked against a C library
// older than 2.34 reference (GLIBC_2.17 on AArch64, GLIBC_2.3.4 on x86-64)
// reaches the preloaded library just as one built here does: with the
// allowed set {2, 3}, each request for CPU 5 reaches the next definition as
// CPU 3.
//
// Run as: LD_PRELOAD=libaffinity-threads.so:librecorder.so symbol_versions_test
// (the recorder is preloaded rather than linked, so that the link binds
// these references to the C library's versions, as it does for users).

#include <pthread.h>

#include "check.h"
#include "fixtures/recorder.h"

#if defined(__aarch64__)
#define BEFORE_2_34 "GLIBC_2.17"
#elif defined(__x86_64__)
#define BEFORE_2_34 "GLIBC_2.3.4"
#else
#error "which version did the C library give these functions before 2.34 here?"
#endif

extern "C" int old_pthread_setaffinity_np(pthread_t, std::size_t, const cpu_set_t *);
extern "C" int old_pthread_attr_setaffinity_np(pthread_attr_t *, std::size_t, const cpu_set_t *);
__asm__(".symver old_pthread_setaffinity_np, pthread_setaffinity_np@" BEFORE_2_34);
__asm__(".symver old_pthread_attr_setaffinity_np, pthread_attr_setaffinity_np@" BEFORE_2_34);

namespace {

// The object a function's address lies in.
std::string object_of(const void *function) {
    Dl_info info{};
    return dladdr(function, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "(none)";
}

}  // namespace

int main() {
    const auto last = reinterpret_cast<recorded_call (*)()>(dlsym(RTLD_DEFAULT, "recorder_last"));
    if (last == nullptr) {
        std::fprintf(stderr, "FAIL: librecorder.so is not preloaded\n");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const cpu_set_t request = cpus("5");
    struct binding {
        const char *what;
        const void *function;
        int (*call)(pthread_attr_t *, const cpu_set_t *);
    };
    const binding bindings[] = {
        {"pthread_setaffinity_np@" BEFORE_2_34, reinterpret_cast<const void *>(&old_pthread_setaffinity_np),
         [](pthread_attr_t *, const cpu_set_t *mask) {
             return old_pthread_setaffinity_np(pthread_self(), sizeof *mask, mask);
         }},
        {"pthread_setaffinity_np", reinterpret_cast<const void *>(&pthread_setaffinity_np),
         [](pthread_attr_t *, const cpu_set_t *mask) {
             return pthread_setaffinity_np(pthread_self(), sizeof *mask, mask);
         }},
        {"pthread_attr_setaffinity_np@" BEFORE_2_34,
         reinterpret_cast<const void *>(&old_pthread_attr_setaffinity_np),
         [](pthread_attr_t *a, const cpu_set_t *mask) {
             return old_pthread_attr_setaffinity_np(a, sizeof *mask, mask);
         }},
        {"pthread_attr_setaffinity_np", reinterpret_cast<const void *>(&pthread_attr_setaffinity_np),
         [](pthread_attr_t *a, const cpu_set_t *mask) {
             return pthread_attr_setaffinity_np(a, sizeof *mask, mask);
         }},
    };
    for (const binding &b : bindings) {
        const std::string what = std::string(b.what) + ", request {5} under {2,3}";
        std::printf("%s is %s's\n", b.what, object_of(b.function).c_str());
        expect_equal(b.call(&attr, &request), 0, what + ": result");
        expect_equal(last().copy, cpus("3"), what + ": mask passed on");
    }
    pthread_attr_destroy(&attr);
    return finish("symbol versions");
}
