// Makes N calls of sched_setaffinity down one of the library's paths, for
// counting instructions under callgrind: run it with N and with 0 calls and
// divide the difference by N.
//
// Run as: call_paths PATH N   (PATH: pass_through, intersection, substitute)
// in a process started under an affinity of one CPU, below 64.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s pass_through|intersection|substitute N\n", argv[0]);
        return 2;
    }
    const std::string_view path = argv[1];
    const long calls = std::atol(argv[2]);
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    std::size_t size = sizeof mask;
    if (path == "pass_through") {
        size = sizeof(__cpu_mask);
    } else if (path == "substitute") {
        CPU_ZERO(&mask);
        CPU_SET(1000, &mask);
    } else if (path != "intersection") {
        std::fprintf(stderr, "unknown path %s\n", argv[1]);
        return 2;
    }
    for (long i = 0; i < calls; ++i) {
        if (sched_setaffinity(0, size, &mask) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    return 0;
}
