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

void direct(benchmark::State &state) {
    sched_loop(state, needs::nothing, sizeof(cpu_set_t), given());
}
void pass_through(benchmark::State &state) {
    sched_loop(state, needs::library, sizeof(__cpu_mask), given());
}
void intersection(benchmark::State &state) {
    sched_loop(state, needs::library, sizeof(cpu_set_t), given());
}
void substitute(benchmark::State &state) {
    sched_loop(state, needs::library, sizeof(cpu_set_t), far());
}
void thread_direct(benchmark::State &state) {
    thread_loop(state, needs::nothing, given());
}
void thread_intersection(benchmark::State &state) {
    thread_loop(state, needs::threads_library, given());
}
void thread_substitute(benchmark::State &state) {
    thread_loop(state, needs::threads_library, far());
}
void attr_direct(benchmark::State &state) {
    attr_loop(state, needs::nothing, given());
}
void attr_intersection(benchmark::State &state) {
    attr_loop(state, needs::threads_library, given());
}
void attr_substitute(benchmark::State &state) {
    attr_loop(state, needs::threads_library, far());
}

void spawn_direct(benchmark::State &state) {
    spawn_loop(state, needs::nothing, given());
}
void spawn_substitute(benchmark::State &state) {
    spawn_loop(state, needs::threads_library, far());
}

}  // namespace

BENCHMARK(direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(pass_through)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(intersection)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(substitute)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(thread_direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(thread_intersection)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(thread_substitute)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(attr_direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(attr_intersection)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(attr_substitute)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(spawn_direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(spawn_substitute)->ThreadRange(1, 8)->UseRealTime();

BENCHMARK_MAIN();
