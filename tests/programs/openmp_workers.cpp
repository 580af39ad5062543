// An OpenMP worker team, for libgomp's own pins: under
// GOMP_CPU_AFFINITY="0 1 2 3" the runtime pins the initial thread and every
// thread it creates (through pthread_create with an affinity attribute,
// whose C library call targets the new thread's id with a mask of
// CPU_ALLOC's size). A pin the kernel refuses makes libgomp's thread
// creation fail, and the program ends there.
//
//   openmp_workers N HOLD
//
// In a team of N, thread i prints "worker=I asked=I tid=TID result=ok" (the
// worker report, tests/worker_report.h: libgomp pinned it before, and a
// failed pin stops the team's creation); the program waits for
// the file HOLD to exist (so that a test can read where each thread runs),
// the same team then does the work, and it prints "done N workers" and
// exits 0 if the result is right.

#include <omp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../worker_report.h"

int main(int argc, char **argv) {
    const int workers = argc == 3 ? std::atoi(argv[1]) : 0;
    if (workers <= 0 || workers > 64) {
        std::fprintf(stderr, "usage: %s WORKERS(1-64) HOLD\n", argv[0]);
        return 2;
    }
    omp_set_dynamic(0);
#pragma omp parallel num_threads(workers)
    {
#pragma omp critical
        {
            const worker_report report{omp_get_thread_num(),  omp_get_thread_num(),
                                       syscall(SYS_gettid),   0,
                                       WORKER_REPORT_UNKNOWN, nullptr};
            worker_report_print(&report);
        }
    }
    struct stat status = {};
    while (stat(argv[2], &status) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The team is kept between regions: the threads reported above do this.
    const std::uint64_t limit = 1000000;
    std::uint64_t sum = 0;
#pragma omp parallel for num_threads(workers) reduction(+ : sum)
    for (std::uint64_t k = 0; k < limit; ++k) {
        sum += k * k;
    }
    if (sum != (limit - 1) * limit * (2 * limit - 1) / 6) {
        std::printf("the team computed a wrong sum\n");
        return 1;
    }
    std::printf("done %d workers\n", workers);
    return 0;
}
