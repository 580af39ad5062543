// Workers pinned by their thread ids, from the main thread, as thread pools
// that pin with pthread_setaffinity_np do (the C library passes the
// thread's id): in a container those ids are the container's. Linked
// statically.
//
//   tid_pins N
//
// The main thread pins worker i (0 to N - 1) to CPU i with
// syscall(SYS_sched_setaffinity, TID, 8, mask), then each worker reports as
// pin_workers does (tests/worker_report.h): "worker=I asked=I result=ok
// cpu=C mask=LIST" or "worker=I asked=I result=failed error=MESSAGE".
// Exits 1 if a pin failed.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../worker_report.h"

namespace {

struct worker {
    std::atomic<long> tid{0};
    std::atomic<bool> pinned{false};
    int error = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const int count = argc == 2 ? std::atoi(argv[1]) : 0;
    if (count <= 0 || count > 64) {
        static_cast<void>(std::fprintf(stderr, "usage: %s N (1-64)\n", argv[0]));
        return 2;
    }
    std::vector<worker> workers(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    std::vector<std::string> lines(workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i) {
        threads.emplace_back([&workers, &lines, i] {
            worker &self = workers[i];
            self.tid = syscall(SYS_gettid);
            while (!self.pinned) {
                std::this_thread::yield();
            }
            const auto number = static_cast<long>(i);
            if (self.error != 0) {
                const worker_report report{
                    number, number, WORKER_REPORT_UNKNOWN, self.error, WORKER_REPORT_UNKNOWN, nullptr};
                lines[i] = worker_report_text(report);
                return;
            }
            const std::string mask = worker_report_mask();
            const worker_report report{number, number,         WORKER_REPORT_UNKNOWN,
                                       0,      sched_getcpu(), mask.c_str()};
            lines[i] = worker_report_text(report);
        });
    }
    bool failed = false;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        while (workers[i].tid == 0) {
            std::this_thread::yield();
        }
        const std::uint64_t mask = std::uint64_t{1} << i;
        if (syscall(SYS_sched_setaffinity, workers[i].tid.load(), sizeof mask, &mask) != 0) {
            workers[i].error = errno;
            failed = true;
        }
        workers[i].pinned = true;
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const std::string &line : lines) {
        static_cast<void>(std::fputs(line.c_str(), stdout));
    }
    return failed ? 1 : 0;
}
