// What one call costs on each of the libraries' paths, against the C
// library alone. Start it under an affinity of one CPU below 64
// (scripts/bench.sh does): every case then pins the calling thread to that
// CPU, where it already runs, so the kernel does the same work in each case
// and the difference is the library's.
//
//   direct              no library, sched_setaffinity with a 128-byte mask of that CPU
//   pass_through        libaffinity.so, the same CPU in an 8-byte mask (forwarded as is)
//   intersection        libaffinity.so, the 128-byte mask of that CPU (rewritten to itself)
//   substitute          libaffinity.so, CPU 1000 alone, moved onto that CPU by wrap-around
//   thread_direct       no library, pthread_setaffinity_np(pthread_self(), ...) with that CPU
//   thread_intersection libaffinity-threads.so, the same call (rewritten to itself)
//   thread_substitute   libaffinity-threads.so, CPU 1000 alone, moved onto that CPU
//   attr_direct         no library, pthread_attr_setaffinity_np with that CPU (no system call)
//   attr_intersection   libaffinity-threads.so, the same call (rewritten to itself)
//   attr_substitute     libaffinity-threads.so, CPU 1000 alone, moved onto that CPU
//   spawn_direct        no library: the attribute's affinity set to that CPU, and a
//                       thread created with it and joined, as the attribute is used
//   spawn_substitute    libaffinity-threads.so, the same with CPU 1000 alone

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include "../tests/check.h"

namespace {

enum class needs { nothing, library, threads_library };

bool ready(benchmark::State &state, needs what) {
    const bool ok = what == needs::nothing   ? !preloaded()
                    : what == needs::library ? preloaded()
                                             : preloaded("pthread_setaffinity_np");
    if (!ok) {
        state.SkipWithError(what == needs::nothing   ? "run without the library"
                            : what == needs::library ? "needs LD_PRELOAD=libaffinity.so"
                                                     : "needs LD_PRELOAD=libaffinity-threads.so");
    }
    return ok;
}

cpu_set_t given() {
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    return mask;
}

cpu_set_t far() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(1000, &mask);
    return mask;
}

void sched_loop(benchmark::State &state, needs what, std::size_t size, const cpu_set_t &mask) {
    if (!ready(state, what)) {
        return;
    }
    for (auto _ : state) {
        if (sched_setaffinity(0, size, &mask) != 0) {
            state.SkipWithError("sched_setaffinity failed");
            return;
        }
    }
}

void thread_loop(benchmark::State &state, needs what, const cpu_set_t &mask) {
    if (!ready(state, what)) {
        return;
    }
    const pthread_t self = pthread_self();
    for (auto _ : state) {
        if (pthread_setaffinity_np(self, sizeof mask, &mask) != 0) {
            state.SkipWithError("pthread_setaffinity_np failed");
            return;
        }
    }
}

void attr_loop(benchmark::State &state, needs what, const cpu_set_t &mask) {
    if (!ready(state, what)) {
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    for (auto _ : state) {
        if (pthread_attr_setaffinity_np(&attr, sizeof mask, &mask) != 0) {
            state.SkipWithError("pthread_attr_setaffinity_np failed");
            break;
        }
    }
    pthread_attr_destroy(&attr);
}

void *return_at_once(void *) {
    return nullptr;
}

void spawn_loop(benchmark::State &state, needs what, const cpu_set_t &mask) {
    if (!ready(state, what)) {
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    for (auto _ : state) {
        pthread_t thread;
        if (pthread_attr_setaffinity_np(&attr, sizeof mask, &mask) != 0 ||
            pthread_create(&thread, &attr, return_at_once, nullptr) != 0) {
            state.SkipWithError("pthread_attr_setaffinity_np or pthread_create failed");
            break;
        }
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

// The cases by the names above, which scripts/bench.sh reads back, each at
// 1, 2, 4 and 8 threads.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const auto add = [](const char *name, auto loop, auto... arguments) {
        benchmark::RegisterBenchmark(name, loop, arguments...)->ThreadRange(1, 8)->UseRealTime();
    };
    const cpu_set_t own = given();
    const cpu_set_t cpu_1000 = far();
    const std::size_t full = sizeof(cpu_set_t);
    const std::size_t word = sizeof(__cpu_mask);
    add("direct", sched_loop, needs::nothing, full, own);
    add("pass_through", sched_loop, needs::library, word, own);
    add("intersection", sched_loop, needs::library, full, own);
    add("substitute", sched_loop, needs::library, full, cpu_1000);
    add("thread_direct", thread_loop, needs::nothing, own);
    add("thread_intersection", thread_loop, needs::threads_library, own);
    add("thread_substitute", thread_loop, needs::threads_library, cpu_1000);
    add("attr_direct", attr_loop, needs::nothing, own);
    add("attr_intersection", attr_loop, needs::threads_library, own);
    add("attr_substitute", attr_loop, needs::threads_library, cpu_1000);
    add("spawn_direct", spawn_loop, needs::nothing, own);
    add("spawn_substitute", spawn_loop, needs::threads_library, cpu_1000);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
