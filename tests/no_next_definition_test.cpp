// With the C library ahead of the library in the lookup order there is no
// later definition for the library to pass calls to: every call of the
// library's own exports fails with ENOSYS, each in its own convention, and
// none of them reaches the kernel. With --threads, the pthread entry points
// too.
//
// Run as: LD_PRELOAD=libc.so.6:LIBRARY no_next_definition_test LIBRARY [--threads]

#include <sys/syscall.h>

#include "entry_points.h"
#include "model.h"

int main(int argc, char **argv) {
    const test_arguments arguments = parse_arguments(argc, argv);
    const bool threads = arguments.threads;
    if (arguments.rest.size() != 1) {
        std::fprintf(stderr, "usage: %s LIBRARY [--threads]\n", argv[0]);
        return 2;
    }
    const std::string library(arguments.rest[0]);
    if (!use_exports_of(library.c_str(), threads)) {
        std::fprintf(stderr, "FAIL: %s is not loaded, or lacks an export: %s\n", library.c_str(), dlerror());
        return 1;
    }
    expect(pin_targets.sched != &sched_setaffinity,
           "the library's export is not distinct from the process's sched_setaffinity");

    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    // Were it passed on, a request for the lowest CPU alone would narrow the
    // thread's affinity.
    cpu_set_t lowest;
    CPU_ZERO(&lowest);
    CPU_SET(cpus_of(before).front(), &lowest);

    for (const entry e : entries_for(threads)) {
        for (const std::size_t size : {sizeof(cpu_set_t), sizeof(__cpu_mask)}) {
            expect_equal(pin(e, size, &lowest), outcome_of(e, ENOSYS),
                         std::string(name_of(e)) + ", size " + std::to_string(size));
        }
    }
    errno = 0;
    const int result = pin_targets.sched(static_cast<pid_t>(syscall(SYS_gettid)), sizeof lowest, &lowest);
    expect_equal(outcome{result, errno}, outcome{-1, ENOSYS}, "sched_setaffinity, the thread's own id");

    cpu_set_t after;
    sched_getaffinity(0, sizeof after, &after);
    expect_equal(after, before, "the thread's affinity after the calls");
    return finish("no next definition");
}
