// With the C library ahead of libaffinity.so in the lookup order there is no
// later definition of sched_setaffinity for the library to pass calls to:
// every call of the library's own export fails with ENOSYS, and none of them
// reaches the kernel.
//
// Run as: LD_PRELOAD=libc.so.6:/path/libaffinity.so no_next_test /path/libaffinity.so

#include <sys/syscall.h>

#include <cerrno>

#include "check.h"
#include "model.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s /path/to/libaffinity.so\n", argv[0]);
        return 2;
    }
    void *const library = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        std::fprintf(stderr, "FAIL: libaffinity.so is not loaded: %s\n", dlerror());
        return 1;
    }
    const auto export_of_library =
        reinterpret_cast<decltype(&sched_setaffinity)>(dlsym(library, "sched_setaffinity"));
    expect(export_of_library != nullptr && export_of_library != &sched_setaffinity,
           "the library's export is not distinct from the process's sched_setaffinity");

    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    // Were it passed on, a request for the lowest CPU alone would narrow the
    // thread's affinity.
    cpu_set_t lowest;
    CPU_ZERO(&lowest);
    CPU_SET(cpus_of(before).front(), &lowest);

    struct call {
        const char *what;
        pid_t pid;
        std::size_t size;
    };
    const call calls[] = {
        {"a request that would be rewritten", 0, sizeof(cpu_set_t)},
        {"size 8", 0, 8},
        {"the thread's own id", static_cast<pid_t>(syscall(SYS_gettid)), sizeof(cpu_set_t)},
    };
    for (const call &c : calls) {
        errno = 0;
        const int result = export_of_library(c.pid, c.size, &lowest);
        const int error = errno;
        expect(result == -1 && error == ENOSYS, std::string(c.what) + ": got " + std::to_string(result) +
                                                    " with errno " + std::to_string(error) +
                                                    ", want -1 with ENOSYS");
    }

    cpu_set_t after;
    sched_getaffinity(0, sizeof after, &after);
    expect_mask(after, before, "the thread's affinity after the calls");
    return finish("no next definition");
}
