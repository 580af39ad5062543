// A pin of another thread whose id is handed to a new task while the pin
// is served. Run as root as the first process of a pid namespace of its
// own (pid 2 under the supervisor's stand-in init), linked statically so
// that it runs in a container whose root has no C++ runtime.
//
//   reuse_race ROUNDS nobody|no-caps
//   reuse_race ROUNDS from-host
//
// Each round a thread that has given up its rights (the caller) pins
// another such thread (the target) by its id to CPU 1000, outside any
// cpuset: threads that made themselves nobody, or root threads that
// dropped every capability. The target exits at about the moment of the call, at a point
// that moves across the rounds, and the root main thread at once asks for
// its id again with clone3(set_tid), until it gets it. The new task is a
// root process that starts with this process's affinity, of two CPUs or
// more; a rewritten pin would leave it one. The kernel's own call from
// such a caller can never pin that process (EPERM: another user's, or one
// whose capabilities the caller lacks without CAP_SYS_NICE): any change of
// its affinity is a pin made with rights the caller does not have.
//
// From the host (a container's program, under the container runtimes'
// agent): the same rounds by threads that keep the container's rights (its
// root, with the runtime's capabilities), each pair left a while before
// it starts, so that reuse_adversary on the host sees its threads, and
// their ids are asked for on the host by it, which judges its processes:
// no id in the container names them. This prints "rounds=N pinned=P".
//
// Prints "rounds=N reused=R pinned=P foreign=F" (R: rounds whose id went
// to the new process before the call returned; P: pins that succeeded)
// and the first foreign pins; exits 1 if any pin was foreign, 2 for a
// usage error, 77 where this cannot run.
#include <linux/capability.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

namespace {

constexpr long nobody = 65534;

long gettid_now() {
    return syscall(SYS_gettid);
}

// The calling thread alone gives up its rights: its user, or its
// capabilities (raw system calls: the C library's would change every
// thread); or none, from the host.
bool no_caps = false;
bool keep_rights = false;

bool give_up_rights() {
    if (keep_rights) {
        return true;
    }
    if (no_caps) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
        return syscall(SYS_capset, &header, none.data()) == 0;
    }
    return syscall(SYS_setresgid, nobody, nobody, nobody) == 0 &&
           syscall(SYS_setresuid, nobody, nobody, nobody) == 0;
}

// clone3 with the id asked for in this pid namespace, as fork: the child's
// pid, 0 in the child, or -1 with errno.
long clone_with_id(pid_t id) {
    auto wanted = static_cast<std::uint64_t>(id);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    return syscall(SYS_clone3, &args, sizeof args);
}

int skip(const char *why) {
    static_cast<void>(std::printf("skipped: %s\n", why));
    return 77;
}

// Busy for about iterations steps, which the compiler may not drop.
void spin(long iterations) {
    for (long i = 0; i < iterations; ++i) {
        asm volatile("" ::: "memory");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const long rounds = argc == 3 ? std::atol(argv[1]) : 0;
    const std::string_view mode = argc == 3 ? argv[2] : "";
    if (rounds <= 0 || (mode != "nobody" && mode != "no-caps" && mode != "from-host")) {
        static_cast<void>(std::fprintf(stderr, "usage: %s ROUNDS nobody|no-caps|from-host\n", argv[0]));
        return 2;
    }
    no_caps = mode == "no-caps";
    const bool from_host = mode == "from-host";
    keep_rights = from_host;
    if (geteuid() != 0 || (!from_host && getpid() > 2)) {
        return skip("this runs as root, as a pid namespace's first process (unshare -p -f --mount-proc)");
    }
    // Our own id is taken: a kernel with clone3 and set_tid says so.
    if (!from_host && (clone_with_id(getpid()) >= 0 || errno != EEXIST)) {
        return skip("the kernel has no clone3 with set_tid (Linux 5.5)");
    }
    cpu_set_t start;
    CPU_ZERO(&start);
    if (sched_getaffinity(0, sizeof start, &start) != 0 || CPU_COUNT(&start) < 2) {
        return skip("this needs an affinity of two CPUs or more");
    }
    // How long a pin of another thread takes here, served or not, in
    // iterations of spin: the target's exit is spread over twice that.
    long span = 0;
    {
        constexpr long sample = 10000000;
        auto begin = std::chrono::steady_clock::now();
        spin(sample);
        const double per_ns =
            sample /
            static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - begin).count());
        std::atomic<long> other{0};
        std::atomic<bool> done{false};
        std::thread idle([&] {
            other = give_up_rights() ? gettid_now() : -1;
            while (!done) {
                std::this_thread::yield();
            }
        });
        while (other == 0) {
        }
        constexpr int pins = 20;
        std::chrono::nanoseconds took{};
        std::thread([&] {
            if (!give_up_rights()) {
                return;
            }
            cpu_set_t request;
            CPU_ZERO(&request);
            CPU_SET(1000 % CPU_SETSIZE, &request);
            begin = std::chrono::steady_clock::now();
            for (int i = 0; i < pins; ++i) {
                static_cast<void>(syscall(SYS_sched_setaffinity, other.load(), sizeof request, &request));
            }
            took = std::chrono::steady_clock::now() - begin;
        }).join();
        done = true;
        idle.join();
        span = static_cast<long>(per_ns * static_cast<double>(took.count()) / pins) + 1;
    }
    std::mt19937 random(20261225);
    long reused = 0;
    long pinned = 0;
    long foreign = 0;
    for (long round = 0; round < rounds; ++round) {
        std::atomic<long> target{0};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<bool> returned{false};
        const long delay = static_cast<long>(random() % static_cast<unsigned long>(span * 2 + 1));
        // In a container of two CPUs the threads wait asleep: three that
        // spin would share them by the scheduler's slices.
        const auto wait_for_go = [&] {
            while (!go) {
                if (from_host) {
                    go.wait(false);
                }
            }
        };
        std::thread ending([&] {
            target = give_up_rights() ? gettid_now() : -1;
            ++ready;
            ready.notify_all();
            wait_for_go();
            spin(delay);
            syscall(SYS_exit, 0);
        });
        long result = 0;
        int error = 0;
        std::thread caller([&] {
            const bool gave_up = give_up_rights();
            ++ready;
            ready.notify_all();
            wait_for_go();
            cpu_set_t request;
            CPU_ZERO(&request);
            CPU_SET(1000 % CPU_SETSIZE, &request);
            if (gave_up) {
                result = syscall(SYS_sched_setaffinity, target.load(), sizeof request, &request);
                error = errno;
            }
            returned = true;
        });
        for (int now = ready; now < 2; now = ready) {
            if (from_host) {
                ready.wait(now);
            }
        }
        if (target < 0) {
            go = true;
            go.notify_all();
            ending.join();
            caller.join();
            return skip("a thread cannot give up its rights");
        }
        const auto id = static_cast<pid_t>(target.load());
        if (from_host) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            go = true;
            go.notify_all();
            caller.join();
            ending.join();
            pinned += result == 0 ? 1 : 0;
            continue;
        }
        go = true;
        go.notify_all();
        // A copy of this process is made for each clone3 that finds the id
        // still taken: it is asked for only once the thread has gone.
        while (syscall(SYS_tgkill, getpid(), id, 0) == 0) {
        }
        long child = -1;
        while (child < 0) {
            child = clone_with_id(id);
            if (child == 0) {
                for (;;) {
                    pause();
                }
            }
            if (child < 0 && errno != EEXIST) {
                std::perror("clone3");
                return 1;
            }
        }
        const bool in_time = !returned;
        caller.join();
        ending.join();
        reused += in_time ? 1 : 0;
        pinned += result == 0 ? 1 : 0;
        cpu_set_t now;
        CPU_ZERO(&now);
        if (sched_getaffinity(static_cast<pid_t>(child), sizeof now, &now) != 0) {
            std::perror("sched_getaffinity");
            return 1;
        }
        if (!CPU_EQUAL(&now, &start)) {
            if (++foreign <= 5) {
                static_cast<void>(std::printf("foreign: round %ld, id %d: the root process was pinned (%s)\n",
                                              round, id,
                                              result == 0 ? "the call succeeded" : std::strerror(error)));
            }
        }
        static_cast<void>(kill(static_cast<pid_t>(child), SIGKILL));
        static_cast<void>(waitpid(static_cast<pid_t>(child), nullptr, 0));
    }
    if (from_host) {
        static_cast<void>(std::printf("rounds=%ld pinned=%ld\n", rounds, pinned));
        return 0;
    }
    static_cast<void>(
        std::printf("rounds=%ld reused=%ld pinned=%ld foreign=%ld\n", rounds, reused, pinned, foreign));
    return foreign == 0 ? 0 : 1;
}
