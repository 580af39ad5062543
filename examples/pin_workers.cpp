// A host like the programs this library is for: it starts N worker threads
// and worker i pins itself to CPU i, as thread pools, packet engines and
// benchmarks do, then reports where it runs. By default N is 8, or two more
// than the machine has CPUs if that is more, so that some pins name CPUs that
// do not exist. It exits with status 1 if any pin failed, as such a program
// would.
//
//   pin_workers [N]
//
// One line per worker, of named fields, the error message last:
//   worker=I asked=I result=ok cpu=C mask=C,...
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

namespace {

std::string cpu_list(const cpu_set_t &mask) {
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &mask)) {
            out += (out.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return out;
}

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
        if (r.error != 0) {
            ++failed;
            std::printf("worker=%d asked=%d result=failed error=%s\n", i, i, std::strerror(r.error));
        } else {
            std::printf("worker=%d asked=%d result=ok cpu=%d mask=%s\n", i, i, r.cpu,
                        cpu_list(r.mask).c_str());
        }
    }
    if (failed != 0) {
        std::fprintf(stderr, "%d of %d workers could not pin themselves\n", failed, workers);
        return 1;
    }
    return 0;
}
