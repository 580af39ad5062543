// One thread pinned by its id, again and again, while other threads of the
// process exit and start all the time: those listed before it in
// /proc/PID/task exit during the pins, which is when a listing of the
// process's tasks can skip a thread that is alive. Linked statically, so
// that it runs in a container whose root has no C++ runtime.
//
//   tid_race ROUNDS
//
// Each generation starts a batch of threads that exit after a while, then
// the pinned thread, which the main thread pins by its id (as thread pools
// do through pthread_setaffinity_np) PER_GENERATION times, each time to a
// CPU outside the set the process started with; a churning thread starts
// and joins threads throughout. A pin counts as missed if the call fails or
// leaves the thread on a CPU outside that set: a server that serves it puts
// it inside. Prints "rounds=N missed=M" (and the first misses) and exits 1
// if any pin was missed, 2 for a usage error, 77 where no CPU is outside
// the set.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int per_generation = 50;
constexpr int batch = 24;

long gettid_now() {
    return syscall(SYS_gettid);
}

bool inside(const cpu_set_t &mask, const cpu_set_t &allowed) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask) && !CPU_ISSET(cpu, &allowed)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const long rounds = argc == 2 ? std::atol(argv[1]) : 0;
    if (rounds <= 0) {
        static_cast<void>(std::fprintf(stderr, "usage: %s ROUNDS\n", argv[0]));
        return 2;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return 1;
    }
    // Requests of CPUs outside the set, among the first 64: unrewritten,
    // the kernel refuses them (a cpuset) or sets them (a taskset range).
    std::vector<std::size_t> outside;
    for (std::size_t cpu = 0; cpu < 64; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            outside.push_back(cpu);
        }
    }
    if (outside.empty()) {
        static_cast<void>(std::printf("skipped: every one of CPUs 0-63 is in the set\n"));
        return 77;
    }

    std::atomic<bool> stop{false};
    std::thread churn([&stop] {
        while (!stop) {
            std::thread([] {}).join();
        }
    });
    std::mt19937 random(12345);
    long done = 0;
    long missed = 0;
    while (done < rounds) {
        // The batch, listed before the pinned thread, each exiting at some
        // point of the generation's pins.
        std::atomic<bool> go{false};
        std::vector<std::thread> before;
        for (int i = 0; i < batch; ++i) {
            const auto wait = std::chrono::microseconds(random() % 4000);
            before.emplace_back([&go, wait] {
                while (!go) {
                    std::this_thread::yield();
                }
                std::this_thread::sleep_for(wait);
            });
        }
        std::atomic<long> tid{0};
        std::atomic<bool> finished{false};
        std::thread pinned([&tid, &finished] {
            tid = gettid_now();
            while (!finished) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        while (tid == 0) {
            std::this_thread::yield();
        }
        go = true;
        for (int i = 0; i < per_generation && done < rounds; ++i, ++done) {
            cpu_set_t request;
            CPU_ZERO(&request);
            CPU_SET(outside[static_cast<std::size_t>(done) % outside.size()], &request);
            const long result = syscall(SYS_sched_setaffinity, tid.load(), sizeof request, &request);
            const int error = errno;
            cpu_set_t now;
            CPU_ZERO(&now);
            const bool read = sched_getaffinity(static_cast<pid_t>(tid.load()), sizeof now, &now) == 0;
            if (result != 0 || !read || !inside(now, allowed)) {
                if (++missed <= 5) {
                    static_cast<void>(
                        std::printf("missed: round %ld, tid %ld: %s\n", done, tid.load(),
                                    result != 0 ? std::strerror(error) : "set outside the set"));
                }
            }
        }
        finished = true;
        pinned.join();
        for (std::thread &thread : before) {
            thread.join();
        }
    }
    stop = true;
    churn.join();
    static_cast<void>(std::printf("rounds=%ld missed=%ld\n", done, missed));
    return missed == 0 ? 0 : 1;
}
