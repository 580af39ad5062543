// The host's side of a thread id reused while a container's pin is served
// (reuse_race ROUNDS from-host in the container): as root on the host, it
// watches the threads of the container's process PID (an id in this pid
// namespace), and as soon as one of them has ended it asks for that
// thread's id on the host with clone3(set_tid), until it gets it. The new
// process (in this one's memory, on a stack of its own, so that it is made
// without copying any) starts with this one's affinity, of two CPUs or
// more, and waits;
// a pin the container's call could make would have to name it, which no
// id in the container's pid namespace does. Each is judged once the next
// thread has ended (the container's rounds come one after another) or PID
// has: a changed affinity is a foreign pin.
//
//   reuse_adversary PID
//
// Prints "reused=R foreign=F" once PID has ended; exits 1 if any pin was
// foreign, 2 for a usage error, 77 where clone3 with set_tid is missing.
#include <dirent.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t stack_size = std::size_t{64} * 1024;

// What a made process runs: it waits until it is killed.
[[noreturn]] void wait_forever() {
    for (;;) {
        syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
    }
}

// clone3 as a process that shares this one's memory and starts on stack,
// with the id asked for in this pid namespace: its pid, or -1 with errno.
// The child calls wait_forever on its own stack, which the C library's
// clone does for clone but not for clone3.
long clone_with_id(pid_t id, void *stack) {
    auto wanted = static_cast<std::uint64_t>(id);
    clone_args args{};
    args.flags = stack != nullptr ? CLONE_VM : 0;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<std::uintptr_t>(stack);
    args.stack_size = stack != nullptr ? stack_size : 0;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    void (*const run)() = wait_forever;
#if defined(__x86_64__)
    long result = SYS_clone3;
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "call *%[run]\n\t"
        "1:\n\t"
        : "+a"(result)
        : "D"(&args), "S"(sizeof args), [run] "r"(run)
        : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x0 asm("x0") = reinterpret_cast<long>(&args);
    register long x1 asm("x1") = sizeof args;
    register long x8 asm("x8") = SYS_clone3;
    asm volatile(
        "svc #0\n\t"
        "cbnz x0, 1f\n\t"
        "mov x29, xzr\n\t"
        "blr %[run]\n\t"
        "1:\n\t"
        : "+r"(x0)
        : "r"(x1), "r"(x8), [run] "r"(run)
        : "x30", "memory");
    const long result = x0;
#else
    args.flags = 0;
    args.stack = 0;
    args.stack_size = 0;
    const long result = syscall(SYS_clone3, &args, sizeof args);
    if (result == 0) {
        run();
    }
#endif
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

// The threads of process now.
void list_threads(pid_t process, std::vector<pid_t> &threads) {
    threads.clear();
    DIR *const directory = opendir(("/proc/" + std::to_string(process) + "/task").c_str());
    if (directory == nullptr) {
        return;
    }
    while (const dirent *entry = readdir(directory)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid > 0 && tid != process) {
            threads.push_back(static_cast<pid_t>(tid));
        }
    }
    closedir(directory);
}

}  // namespace

int main(int argc, char **argv) {
    const long process = argc == 2 ? std::atol(argv[1]) : 0;
    if (process <= 0) {
        static_cast<void>(std::fprintf(stderr, "usage: %s PID\n", argv[0]));
        return 2;
    }
    if (clone_with_id(getpid(), nullptr) >= 0 || errno != EEXIST) {
        static_cast<void>(std::printf("skipped: the kernel has no clone3 with set_tid (Linux 5.5)\n"));
        return 77;
    }
    cpu_set_t start;
    CPU_ZERO(&start);
    if (sched_getaffinity(0, sizeof start, &start) != 0 || CPU_COUNT(&start) < 2) {
        static_cast<void>(std::printf("skipped: this needs an affinity of two CPUs or more\n"));
        return 77;
    }
    const auto pid = static_cast<pid_t>(process);
    long reused = 0;
    long foreign = 0;
    // The processes made and not yet judged, and their stacks.
    std::vector<pid_t> made;
    std::vector<void *> stacks;
    const auto judge = [&] {
        for (const pid_t child : made) {
            cpu_set_t now;
            CPU_ZERO(&now);
            if (sched_getaffinity(child, sizeof now, &now) == 0 && !CPU_EQUAL(&now, &start) &&
                ++foreign <= 5) {
                static_cast<void>(
                    std::printf("foreign: the process with the ended thread's id %d was pinned\n", child));
            }
            static_cast<void>(kill(child, SIGKILL));
            static_cast<void>(waitpid(child, nullptr, 0));
        }
        made.clear();
        for (void *const stack : stacks) {
            static_cast<void>(munmap(stack, stack_size));
        }
        stacks.clear();
    };
    std::vector<pid_t> watched;
    std::vector<pid_t> listed;
    while (kill(pid, 0) == 0) {
        list_threads(pid, listed);
        for (const pid_t tid : listed) {
            if (std::find(watched.begin(), watched.end(), tid) == watched.end()) {
                watched.push_back(tid);
            }
        }
        // A while of looking at the threads alone, the cheapest way to see
        // one end, before they are listed again.
        for (int look = 0; look < 2000 && !watched.empty(); ++look) {
            for (std::size_t at = 0; at < watched.size();) {
                const pid_t tid = watched[at];
                if (syscall(SYS_tgkill, pid, tid, 0) == 0 || errno != ESRCH) {
                    ++at;
                    continue;
                }
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(at));
                long child = -1;
                void *const stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
                for (int attempt = 0; stack != MAP_FAILED && attempt < 1000 && child < 0; ++attempt) {
                    child = clone_with_id(tid, stack);
                    if (child < 0 && errno != EEXIST) {
                        break;
                    }
                }
                // Judged only now, once the process is there: the pins
                // of the rounds before have all returned.
                judge();
                if (child > 0) {
                    made.push_back(static_cast<pid_t>(child));
                    stacks.push_back(stack);
                    ++reused;
                } else if (stack != MAP_FAILED) {
                    static_cast<void>(munmap(stack, stack_size));
                }
            }
        }
    }
    judge();
    static_cast<void>(std::printf("reused=%ld foreign=%ld\n", reused, foreign));
    return foreign == 0 ? 0 : 1;
}
