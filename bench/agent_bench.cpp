// One case of what the container runtimes' agent costs, timed inside a
// container (scripts/bench-agent.sh starts the containers, with and without
// the agent's profile). Linked statically, so that a container needs
// nothing else.
//
//   agent_bench CASE BATCHES CALLS
//
//   pin       sched_setaffinity(0, 128, the thread's own affinity)
//   thread    sched_setaffinity(TID of another thread, 128, its affinity),
//             the id as the container knows it
//   getppid   getppid(), a call the profile does not hand to the agent
//   pipe      one byte to another process and back over two pipes: the two
//             wake-ups any agent needs at least
//   longest   pin's call, each timed: prints the longest one's nanoseconds
//             instead of the median (a pin across the agent's restart, or
//             beside a crowd)
//   crowd     starts BATCHES threads that wait, prints "ready" and then pins
//             the last of them by its thread id, CALLS times a round, until
//             it is killed, printing each round's nanoseconds per pin: the
//             container that makes the agent translate an id among
//             thousands of threads, whose work must not slow another's pins
//
// Prints "CASE NS" (the median nanoseconds per call over the batches) and
// exits 1, saying why, if a call fails.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000000000U) + static_cast<std::uint64_t>(now.tv_nsec);
}

int fail(const char *what) {
    static_cast<void>(std::fprintf(stderr, "agent_bench: %s: %s\n", what, std::strerror(errno)));
    return 1;
}

// A crowd thread: tells its id, then waits until the process ends.
void *wait_forever(void *id) {
    *static_cast<pid_t *>(id) = static_cast<pid_t>(syscall(SYS_gettid));
    for (;;) {
        pause();
    }
    return nullptr;
}

int crowd(long threads, long calls, const std::array<unsigned long, 16> &mask) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    std::vector<pid_t> ids(static_cast<std::size_t>(threads), 0);
    for (auto &id : ids) {
        pthread_t thread{};
        const int error = pthread_create(&thread, &attributes, wait_forever, &id);
        if (error != 0) {
            errno = error;
            return fail("pthread_create");
        }
    }
    while (__atomic_load_n(&ids.back(), __ATOMIC_ACQUIRE) == 0) {
        sched_yield();
    }
    static_cast<void>(std::printf("ready\n"));
    static_cast<void>(std::fflush(stdout));
    for (;;) {
        const std::uint64_t start = now_ns();
        for (long call = 0; call < calls; ++call) {
            if (syscall(SYS_sched_setaffinity, ids.back(), sizeof mask, mask.data()) != 0) {
                return fail("sched_setaffinity of a crowd thread");
            }
        }
        static_cast<void>(
            std::printf("crowd %.1f\n", static_cast<double>(now_ns() - start) / static_cast<double>(calls)));
        static_cast<void>(std::fflush(stdout));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        static_cast<void>(
            std::fprintf(stderr, "usage: %s pin|thread|getppid|pipe|longest|crowd BATCHES CALLS\n", argv[0]));
        return 2;
    }
    const std::string_view name(argv[1]);
    const long batches = std::strtol(argv[2], nullptr, 10);
    const long calls = std::strtol(argv[3], nullptr, 10);
    if (batches <= 0 || calls <= 0) {
        return 2;
    }
    std::array<unsigned long, 16> mask{};
    if (syscall(SYS_sched_getaffinity, 0, sizeof mask, mask.data()) < 0) {
        return fail("sched_getaffinity");
    }
    if (name == "crowd") {
        return crowd(batches, calls, mask);
    }
    int to_child[2] = {-1, -1};
    int to_parent[2] = {-1, -1};
    pid_t child = -1;
    if (name == "pipe") {
        if (pipe(to_child) != 0 || pipe(to_parent) != 0) {
            return fail("pipe");
        }
        child = fork();
        if (child == 0) {
            close(to_child[1]);
            close(to_parent[0]);
            char byte = 0;
            while (read(to_child[0], &byte, 1) == 1 && write(to_parent[1], &byte, 1) == 1) {
            }
            _exit(0);
        }
        close(to_child[0]);
        close(to_parent[1]);
    }
    // The other thread of "thread", which waits on a pipe until the end.
    long other = 0;
    std::thread waiting;
    if (name == "thread") {
        if (pipe(to_child) != 0 || pipe(to_parent) != 0) {
            return fail("pipe");
        }
        waiting = std::thread([&] {
            const long tid = syscall(SYS_gettid);
            char byte = 0;
            static_cast<void>(write(to_parent[1], &tid, sizeof tid));
            static_cast<void>(read(to_child[0], &byte, 1));
        });
        if (read(to_parent[0], &other, sizeof other) != sizeof other) {
            return fail("the other thread's id");
        }
    }
    if (name == "longest") {
        std::uint64_t longest = 0;
        for (long call = 0; call < batches * calls; ++call) {
            const std::uint64_t start = now_ns();
            if (syscall(SYS_sched_setaffinity, 0, sizeof mask, mask.data()) != 0) {
                return fail("sched_setaffinity");
            }
            longest = std::max(longest, now_ns() - start);
        }
        static_cast<void>(std::printf("longest %llu\n", static_cast<unsigned long long>(longest)));
        return 0;
    }
    std::vector<double> figures;
    for (long batch = 0; batch < batches; ++batch) {
        const std::uint64_t start = now_ns();
        for (long call = 0; call < calls; ++call) {
            if (name == "pin") {
                if (syscall(SYS_sched_setaffinity, 0, sizeof mask, mask.data()) != 0) {
                    return fail("sched_setaffinity");
                }
            } else if (name == "thread") {
                if (syscall(SYS_sched_setaffinity, other, sizeof mask, mask.data()) != 0) {
                    return fail("sched_setaffinity(another thread)");
                }
            } else if (name == "getppid") {
                syscall(SYS_getppid);
            } else if (name == "pipe") {
                char byte = 1;
                if (write(to_child[1], &byte, 1) != 1 || read(to_parent[0], &byte, 1) != 1) {
                    return fail("the pipe round trip");
                }
            } else {
                return 2;
            }
        }
        figures.push_back(static_cast<double>(now_ns() - start) / static_cast<double>(calls));
    }
    if (child > 0) {
        close(to_child[1]);
        waitpid(child, nullptr, 0);
    }
    if (waiting.joinable()) {
        close(to_child[1]);
        waiting.join();
    }
    std::sort(figures.begin(), figures.end());
    static_cast<void>(std::printf("%s %.1f\n", argv[1], figures[figures.size() / 2]));
    return 0;
}
