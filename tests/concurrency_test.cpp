// Many threads pinning at once, with the allowed set in RECORDER_ALLOWED:
// each thread's every request reaches the next definition as the rule says,
// whatever the others are doing, and the caller's mask is left as it was.
// With --threads, each request goes through one of the entry points at
// random.
//
// Run as: concurrency_test [--threads] THREADS REQUESTS SMALL_THREADS SMALL_REQUESTS
// (REQUESTS per thread; the small pair with AFFINITY_TEST_SIZE=small).

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "entry_points.h"
#include "model.h"
#include "random.h"

namespace {

// One, two or a handful of CPUs, anywhere in the mask, or none.
cpu_set_t random_request(random_source &random) {
    cpu_set_t request;
    CPU_ZERO(&request);
    for (std::size_t i = random.below(5); i > 0; --i) {
        CPU_SET(random.cpu(), &request);
    }
    return request;
}

}  // namespace

int main(int argc, char **argv) {
    const test_arguments arguments = parse_arguments(argc, argv);
    const bool threads = arguments.threads;
    std::vector<int> numbers;
    for (const std::string_view arg : arguments.rest) {
        const std::optional<std::uint64_t> number = count_of(arg);
        if (!number || *number == 0) {
            break;
        }
        numbers.push_back(static_cast<int>(*number));
    }
    const std::optional<bool> small = small_size_requested();
    if (numbers.size() != 4 || numbers.size() != arguments.rest.size() || !small) {
        std::fprintf(stderr, "usage: %s [--threads] THREADS REQUESTS SMALL_THREADS SMALL_REQUESTS\n",
                     argv[0]);
        return 2;
    }
    const int workers_count = *small ? numbers[2] : numbers[0];
    const int requests = *small ? numbers[3] : numbers[1];
    std::printf("concurrency: %s size, %d threads x %d requests\n", *small ? "small" : "full", workers_count,
                requests);
    const char *const list = std::getenv("RECORDER_ALLOWED");
    const cpu_set_t allowed = cpus(list != nullptr ? list : "");
    const std::span<const entry> entries = entries_for(threads);

    std::latch start(workers_count);
    std::atomic<long> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < workers_count; ++t) {
        workers.emplace_back([&, t] {
            random_source random{UINT64_C(0x9e3779b97f4a7c15) * static_cast<std::uint64_t>(t + 1)};
            start.arrive_and_wait();
            for (int i = 0; i < requests; ++i) {
                const entry e = entries[random.below(entries.size())];
                const cpu_set_t asked = random_request(random);
                const cpu_set_t want = model_rewrite(allowed, asked);
                cpu_set_t request = asked;
                const recorded_call before = recorder_last();
                const outcome result = pin(e, sizeof request, &request);
                const recorded_call call = recorder_last();
                if (result != outcome_of(e, 0) || call.calls != before.calls + 1 || !made_by(call, e) ||
                    !CPU_EQUAL(&call.copy, &want) || !CPU_EQUAL(&request, &asked)) {
                    if (mismatches.fetch_add(1) < 5) {
                        std::fprintf(stderr,
                                     "FAIL: thread %d, %s, request %s: %s, received %s with %s, want %s; "
                                     "the caller's mask afterwards %s\n",
                                     t, std::string(name_of(e)).c_str(), format_cpulist(asked).c_str(),
                                     describe(result).c_str(), describe(call).c_str(),
                                     format_cpulist(call.copy).c_str(), format_cpulist(want).c_str(),
                                     format_cpulist(request).c_str());
                    }
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    expect_equal(mismatches.load(), 0L, "requests passed on wrongly");
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    return finish("concurrency");
}
