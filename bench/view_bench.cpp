// Times what the CPU view costs the calls it stands in front of, for
// scripts/bench-view.sh, which runs it without the view, with
// libaffinity-view.so preloaded and under affinity-view-fs, in turn.
//
//   view_bench ITERATIONS
//
// Prints one line per case, "CASE NS_PER_ITERATION", the best of five runs
// of ITERATIONS each:
//   open_regular   open, read, close of a small regular file (outside the view)
//   open_possible  the same for /sys/devices/system/cpu/possible (outside it,
//                  beside its files)
//   open_self_stat the same for /proc/self/stat, which shares its last name
//                  with /proc/stat (the view checks it by device and inode)
//   open_online    the same for /sys/devices/system/cpu/online (in the view)
//   sysconf        sysconf(_SC_NPROCESSORS_ONLN)
//   setaffinity    sched_setaffinity(0, 128, the process's own set), which
//                  the view does not touch

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

volatile long sink;

void read_file(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    char buffer[4096];
    sink = read(fd, buffer, sizeof buffer);
    (void)close(fd);
}

double best_ns(long iterations, const std::function<void()> &body) {
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations; ++i) {
            body();
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(iterations));
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: view_bench ITERATIONS\n");
        return 2;
    }
    const long iterations = std::strtol(argv[1], nullptr, 10);
    char regular[] = "/tmp/view-bench.XXXXXX";
    const int fd = mkstemp(regular);
    if (fd < 0 || write(fd, "view bench\n", 11) != 11) {
        std::perror("mkstemp");
        return 1;
    }
    (void)close(fd);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_getaffinity");
        return 1;
    }
    const std::string file = regular;
    std::printf("open_regular %.1f\n", best_ns(iterations, [&] { read_file(file.c_str()); }));
    std::printf("open_possible %.1f\n",
                best_ns(iterations, [] { read_file("/sys/devices/system/cpu/possible"); }));
    std::printf("open_self_stat %.1f\n", best_ns(iterations, [] { read_file("/proc/self/stat"); }));
    std::printf("open_online %.1f\n",
                best_ns(iterations, [] { read_file("/sys/devices/system/cpu/online"); }));
    std::printf("sysconf %.1f\n", best_ns(iterations, [] { sink = sysconf(_SC_NPROCESSORS_ONLN); }));
    std::printf("setaffinity %.1f\n",
                best_ns(iterations, [&] { sink = sched_setaffinity(0, sizeof set, &set); }));
    (void)unlink(regular);
    return 0;
}
