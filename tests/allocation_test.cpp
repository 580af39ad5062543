// With the allowed set {2, 3}: no call of the library, on any path, makes a
// heap allocation. With --no-next LIBRARY, run with the C library ahead of
// the library in the lookup order, the same holds for the library's own
// exports, which then find no next definition. With --threads, through the
// pthread entry points too.
//
// Run as: LD_PRELOAD=LIBRARY:librecorder.so allocation_test [--threads]
//         LD_PRELOAD=libmalloc_counter.so:libc.so.6:LIBRARY allocation_test --no-next LIBRARY [--threads]

#include <sys/syscall.h>

#include "entry_points.h"

extern "C" unsigned long allocations_so_far();

int main(int argc, char **argv) {
    const test_arguments arguments = parse_arguments(argc, argv);
    const bool threads = arguments.threads;
    const bool no_next = arguments.rest.size() == 2 && arguments.rest[0] == "--no-next";
    if (no_next) {
        const std::string library(arguments.rest[1]);
        if (!use_exports_of(library.c_str(), threads)) {
            std::fprintf(stderr, "FAIL: %s is not loaded, or lacks an export\n", library.c_str());
            return 1;
        }
    } else if (!arguments.rest.empty()) {
        std::fprintf(stderr, "usage: %s [--threads] [--no-next LIBRARY]\n", argv[0]);
        return 2;
    }
    // Made now: starting the other thread and setting up the attribute
    // allocate.
    other_thread();
    attribute();
    struct call {
        const char *what;
        std::size_t size;
        const char *request;
    };
    const call calls[] = {
        {"intersection {2,9}", sizeof(cpu_set_t), "2,9"},
        {"substitute for {1000}", sizeof(cpu_set_t), "1000"},
        {"several disallowed CPUs {5,6}", sizeof(cpu_set_t), "5,6"},
        {"size 8", 8, "5"},
    };
    for (const entry e : entries_for(threads)) {
        for (const call &c : calls) {
            const std::string what =
                std::string(name_of(e)) + ", " + c.what + (no_next ? ", no next definition" : "");
            const cpu_set_t mask = cpus(c.request);
            const unsigned long before = allocations_so_far();
            const outcome result = pin(e, c.size, &mask);
            const unsigned long made = allocations_so_far() - before;
            expect_equal(made, 0UL, what + ": allocations");
            expect_equal(result, outcome_of(e, no_next ? ENOSYS : 0), what + ": outcome");
        }
    }
    if (!no_next) {
        const cpu_set_t request = cpus("5");
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        const unsigned long before = allocations_so_far();
        const int result = sched_setaffinity(tid, sizeof request, &request);
        const unsigned long made = allocations_so_far() - before;
        expect_equal(made, 0UL, "the thread's own id: allocations");
        expect_equal(result, 0, "the thread's own id: result");
        expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    }

    // The counter does count: an allocation made here shows.
    const unsigned long before = allocations_so_far();
    void *volatile memory = std::malloc(16);
    std::free(memory);
    const unsigned long counted = allocations_so_far() - before;
    expect_equal(counted, 1UL, "allocations the counter saw for one malloc");
    return finish("allocation");
}
