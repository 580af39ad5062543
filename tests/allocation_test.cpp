// With the allowed set {2, 3}: no call of the library, on any path, makes a
// heap allocation.

#include <sys/syscall.h>

#include "check.h"

extern "C" unsigned long allocations_so_far();

int main() {
    struct call {
        const char *what;
        pid_t pid;
        std::size_t size;
        const char *request;
    };
    const call calls[] = {
        {"intersection {2,9}", 0, sizeof(cpu_set_t), "2,9"},
        {"substitute for {1000}", 0, sizeof(cpu_set_t), "1000"},
        {"several disallowed CPUs {5,6}", 0, sizeof(cpu_set_t), "5,6"},
        {"size 8", 0, 8, "5"},
        {"the thread's own id", static_cast<pid_t>(syscall(SYS_gettid)), sizeof(cpu_set_t), "5"},
    };
    for (const call &c : calls) {
        const cpu_set_t request = cpus(c.request);
        const unsigned long before = allocations_so_far();
        const int result = sched_setaffinity(c.pid, c.size, &request);
        const unsigned long made = allocations_so_far() - before;
        expect(result == 0 && made == 0, std::string(c.what) + ": result " + std::to_string(result) + ", " +
                                             std::to_string(made) + " allocations");
    }

    // The counter does count: an allocation made here shows.
    const unsigned long before = allocations_so_far();
    void *volatile memory = std::malloc(16);
    std::free(memory);
    const unsigned long counted = allocations_so_far() - before;
    expect(counted == 1, "the allocation counter saw " + std::to_string(counted) + " allocations, not 1");
    expect(library_preloaded(), "libaffinity.so is not this process's sched_setaffinity");
    return finish("allocation");
}
