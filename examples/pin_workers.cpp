// A host like the programs this library is for: it starts N worker threads
// and worker i pins itself to CPU i, as thread pools, packet engines and
// benchmarks do, then reports where it runs. By default N is 8, or two more
// than the machine has CPUs if that is more, so that some pins name CPUs that
// do not exist. It exits with status 1 if any pin failed, as such a program
// would.
//
//   pin_workers [N]
//
// One line per worker, of named fields, the error message last (the
// worker report, whose form tests/worker_report.h writes down):
//   worker=I asked=I result=ok cpu=C mask=LIST
//   worker=I asked=I result=failed error=MESSAGE

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/worker_report.h"

namespace {

struct report {
    int error = 0;
    int cpu = -1;
    cpu_set_t mask{};
};

report pin_to(int cpu) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(static_cast<std::size_t>(cpu), &mask);
    report out;
    if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
        out.error = errno;
        return out;
    }
    out.cpu = sched_getcpu();
    sched_getaffinity(0, sizeof out.mask, &out.mask);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    int workers = static_cast<int>(std::max(8L, cpus + 2));
    if (argc > 1) {
        workers = std::atoi(argv[1]);
    }
    if (workers < 1 || workers > CPU_SETSIZE) {
        std::fprintf(stderr, "usage: %s [workers, 1 to %d]\n", argv[0], CPU_SETSIZE);
        return 2;
    }
    std::vector<report> reports(static_cast<std::size_t>(workers));
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&reports, i] { reports[static_cast<std::size_t>(i)] = pin_to(i); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    int failed = 0;
    for (int i = 0; i < workers; ++i) {
        const report &r = reports[static_cast<std::size_t>(i)];
        const std::string mask = r.error == 0 ? cpulist_of(r.mask) : "";
        const worker_report line{i,       i,     WORKER_REPORT_UNKNOWN,
                                 r.error, r.cpu, r.error == 0 ? mask.c_str() : nullptr};
        worker_report_print(&line);
        failed += r.error != 0 ? 1 : 0;
    }
    if (failed != 0) {
        std::fprintf(stderr, "%d of %d workers could not pin themselves\n", failed, workers);
        return 1;
    }
    return 0;
}
