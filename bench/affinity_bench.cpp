// What one sched_setaffinity call costs on each of the library's paths,
// against the C library alone. Start it under an affinity of one CPU below 64
// (scripts/bench.sh does): every case then pins the calling thread to that
// CPU, where it already runs, so the kernel does the same work in each case
// and the difference is the library's.
//
//   direct        the library not loaded, a 128-byte mask of that CPU
//   pass_through  loaded, the same CPU in an 8-byte mask (forwarded as is)
//   intersection  loaded, the 128-byte mask of that CPU (rewritten to itself)
//   substitute    loaded, CPU 1000 alone, moved onto that CPU by wrap-around

#include <benchmark/benchmark.h>
#include <sched.h>

#include "../tests/check.h"

namespace {

void pin_loop(benchmark::State &state, bool needs_library, std::size_t size, const cpu_set_t &mask) {
    if (preloaded() != needs_library) {
        state.SkipWithError(needs_library ? "needs LD_PRELOAD=libaffinity.so" : "run without the library");
        return;
    }
    for (auto _ : state) {
        if (sched_setaffinity(0, size, &mask) != 0) {
            state.SkipWithError("sched_setaffinity failed");
            return;
        }
    }
}

cpu_set_t given() {
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    return mask;
}

void direct(benchmark::State &state) {
    pin_loop(state, false, sizeof(cpu_set_t), given());
}
void pass_through(benchmark::State &state) {
    pin_loop(state, true, sizeof(__cpu_mask), given());
}
void intersection(benchmark::State &state) {
    pin_loop(state, true, sizeof(cpu_set_t), given());
}
void substitute(benchmark::State &state) {
    cpu_set_t far;
    CPU_ZERO(&far);
    CPU_SET(1000, &far);
    pin_loop(state, true, sizeof(cpu_set_t), far);
}

}  // namespace

BENCHMARK(direct)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(pass_through)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(intersection)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(substitute)->ThreadRange(1, 8)->UseRealTime();

BENCHMARK_MAIN();
