// A worker pool that pins each worker with the system call itself, as a
// statically linked program does: no C library function stands in front of
// it for a preloaded object to replace. Built with -static.
//
//   raw_workers N HOLD
//
// Worker i (0 to N - 1) pins its own thread to CPU i with
// syscall(SYS_sched_setaffinity, 0, 8, mask) and prints
// "worker=I asked=I tid=TID result=ok" or "... result=failed error=REASON"
// (the worker report, tests/worker_report.h); each then waits for
// the file HOLD to exist (so that a test can read where it runs), does its
// share of the work, and the program prints "done N workers" and exits 0 if
// every share came out right. A failed pin is reported, not fatal: the
// worker works where it is.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../worker_report.h"

namespace {

std::mutex output;

void wait_for(const char *path) {
    struct stat status = {};
    while (stat(path, &status) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The sum of k * k for k below limit, the slow way: the worker's work.
std::uint64_t share(std::uint64_t limit) {
    std::uint64_t sum = 0;
    for (std::uint64_t k = 0; k < limit; ++k) {
        sum += k * k;
    }
    return sum;
}

bool work(unsigned i, const char *hold) {
    const std::uint64_t mask = std::uint64_t{1} << i;
    const long result = syscall(SYS_sched_setaffinity, 0, sizeof mask, &mask);
    const int error = errno;
    {
        const std::lock_guard<std::mutex> lock(output);
        const worker_report report{
            i, i, syscall(SYS_gettid), result == 0 ? 0 : error, WORKER_REPORT_UNKNOWN, nullptr};
        worker_report_print(&report);
    }
    wait_for(hold);
    const std::uint64_t limit = 1000000 + i;
    return share(limit) == (limit - 1) * limit * (2 * limit - 1) / 6;
}

}  // namespace

int main(int argc, char **argv) {
    const unsigned workers = argc == 3 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
    if (workers == 0 || workers > 64) {
        std::fprintf(stderr, "usage: %s WORKERS(1-64) HOLD\n", argv[0]);
        return 2;
    }
    std::vector<char> right(workers, 0);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) {
        pool.emplace_back([i, &right, hold = argv[2]] { right[i] = static_cast<char>(work(i, hold)); });
    }
    for (auto &worker : pool) {
        worker.join();
    }
    for (unsigned i = 0; i < workers; ++i) {
        if (right[i] == 0) {
            std::printf("worker %u computed a wrong sum\n", i);
            return 1;
        }
    }
    std::printf("done %u workers\n", workers);
    return 0;
}
