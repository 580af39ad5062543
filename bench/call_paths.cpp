// Makes N calls down one of the libraries' paths, for counting instructions
// (under callgrind, or qemu's execution log): run it with N and with 0 calls
// and divide the difference by N. At the end it prints its peak resident
// size and where the preloaded libaffinity object is mapped, if one is.
//
// Run as: call_paths PATH N   in a process started under an affinity of one
// CPU, below 64. PATH: pass_through, intersection, substitute
// (sched_setaffinity), thread_intersection, thread_substitute
// (pthread_setaffinity_np), attr_intersection, attr_substitute
// (pthread_attr_setaffinity_np); "substitute" asks for CPU 1000 alone.

#include <pthread.h>
#include <sched.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The lowest and highest address of libaffinity.so's mappings.
void print_library_range() {
    std::FILE *const maps = std::fopen("/proc/self/maps", "r");
    unsigned long first = 0;
    unsigned long last = 0;
    char line[512];
    while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        if (std::strstr(line, "/libaffinity") != nullptr && std::sscanf(line, "%lx-%lx", &start, &end) == 2) {
            first = first == 0 ? start : first;
            last = end;
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    std::printf("library=%lx-%lx\n", first, last);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s pass_through|[thread_|attr_]intersection|[thread_|attr_]substitute N\n",
                     argv[0]);
        return 2;
    }
    const std::string_view path = argv[1];
    const long calls = std::atol(argv[2]);
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    std::size_t size = sizeof mask;
    if (path == "pass_through") {
        size = sizeof(__cpu_mask);
    } else if (path.ends_with("substitute")) {
        CPU_ZERO(&mask);
        CPU_SET(1000, &mask);
    } else if (!path.ends_with("intersection")) {
        std::fprintf(stderr, "unknown path %s\n", argv[1]);
        return 2;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const pthread_t self = pthread_self();
    for (long i = 0; i < calls; ++i) {
        const int error = path.starts_with("thread_") ? pthread_setaffinity_np(self, size, &mask)
                          : path.starts_with("attr_") ? pthread_attr_setaffinity_np(&attr, size, &mask)
                          : sched_setaffinity(0, size, &mask) == 0 ? 0
                                                                   : errno;
        if (error != 0) {
            std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(error));
            return 1;
        }
    }
    pthread_attr_destroy(&attr);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb=%ld\n", usage.ru_maxrss);
    print_library_range();
    return 0;
}
