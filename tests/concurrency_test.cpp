// Many threads pinning themselves at once, with the allowed set in
// RECORDER_ALLOWED: each thread's every request reaches the next definition
// as the rule says, whatever the others are doing.
//
// Run as: concurrency_test [threads] [requests per thread]

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "check.h"
#include "model.h"
#include "recorder.h"

namespace {

std::uint64_t next_random(std::uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// One, two or a handful of CPUs, anywhere in the mask, or none.
cpu_set_t random_request(std::uint64_t &state) {
    cpu_set_t request;
    CPU_ZERO(&request);
    const std::uint64_t count = next_random(state) % 5;
    for (std::uint64_t i = 0; i < count; ++i) {
        CPU_SET(next_random(state) % CPU_SETSIZE, &request);
    }
    return request;
}

}  // namespace

int main(int argc, char **argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
    const char *const list = std::getenv("RECORDER_ALLOWED");
    const cpu_set_t allowed = cpus(list != nullptr ? list : "");

    std::latch start(threads);
    std::atomic<long> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::uint64_t state = UINT64_C(0x9e3779b97f4a7c15) * static_cast<std::uint64_t>(t + 1);
            start.arrive_and_wait();
            for (int i = 0; i < requests; ++i) {
                const cpu_set_t request = random_request(state);
                const int result = sched_setaffinity(0, sizeof request, &request);
                const recorded_call call = recorder_last();
                const cpu_set_t want = model_rewrite(allowed, request);
                if (result != 0 || call.calls != i + 1 || !CPU_EQUAL(&call.copy, &want)) {
                    if (mismatches.fetch_add(1) < 5) {
                        std::fprintf(stderr, "FAIL: thread %d, request %s: result %d, got %s, want %s\n", t,
                                     format_cpulist(request).c_str(), result,
                                     format_cpulist(call.copy).c_str(), format_cpulist(want).c_str());
                    }
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    expect(mismatches.load() == 0, std::to_string(mismatches.load()) + " requests passed on wrongly");
    expect(library_preloaded(), "libaffinity.so is not this process's sched_setaffinity");
    return finish("concurrency");
}
