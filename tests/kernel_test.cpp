// Started under an affinity of two CPUs {a, b} (see restricted.sh: taskset,
// or a cpuset cgroup), with the library preloaded, a thread's pins end up
// where the model (model.h) puts them, as the kernel itself reports: CPUs
// 1000 and 1001, a lone CPU outside {a, b} (0, 5, or one that exists),
// {a, 9} and {a, 1000}. Requests the rule leaves alone get the kernel's own
// answer: {1000, 1001} fails with EINVAL, and {5, 6} fares as it does
// without the library (EINVAL inside a cpuset without those CPUs).
//
// With --threads (libaffinity-threads.so) the same holds for a thread pinned
// with pthread_setaffinity_np, by itself or by another thread through its
// handle, and for a thread started with an attribute that
// pthread_attr_setaffinity_np set: it starts where the rule puts it.
//
// A mask whose tail lies in a page that cannot be read is passed on and gets
// the kernel's own answer (check_straddling), and so does a mask that cannot
// be read at all, in a pin made before the library's constructor ran.
//
// Run as: restricted.sh [--cpuset] kernel_test [--threads]   (the test)
//         kernel_test --pick-two                             (prints the two CPUs to run under,
//                                                             as probe --pick-two does)

#include <pthread.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "check.h"
#include "model.h"

extern "C" void early_unreadable_pins(int *result, int *error, int *thread);

namespace {

// After a pin that failed with error (0: succeeded), the thread's affinity is
// now and it runs on running_on; it should have the affinity expected and
// run on one of its CPUs.
void check_pinned(const std::string &what, const char *function, int error, const cpu_set_t &now,
                  int running_on, const cpu_set_t &expected) {
    expect(error == 0, what + ": " + function + " failed: " + std::strerror(error));
    expect_equal(now, expected, what + ": affinity afterwards");
    expect(running_on >= 0 && CPU_ISSET(static_cast<std::size_t>(running_on), &expected),
           what + ": runs on CPU " + std::to_string(running_on) + ", outside " + format_cpulist(expected));
    std::printf("%s: %s, running on CPU %d\n", what.c_str(), error == 0 ? "pinned" : "failed", running_on);
}

// A pin to request, and where the kernel then says the thread may run.
void check_pin(const std::string &what, const cpu_set_t &request, const cpu_set_t &expected) {
    const int error = sched_setaffinity(0, sizeof request, &request) == 0 ? 0 : errno;
    cpu_set_t now;
    sched_getaffinity(0, sizeof now, &now);
    check_pinned(what, "sched_setaffinity", error, now, sched_getcpu(), expected);
}

// The same through pthread_setaffinity_np, for the calling thread.
void check_thread_pin(const std::string &what, const cpu_set_t &request, const cpu_set_t &expected) {
    const int error = pthread_setaffinity_np(pthread_self(), sizeof request, &request);
    cpu_set_t now;
    pthread_getaffinity_np(pthread_self(), sizeof now, &now);
    check_pinned(what, "pthread_setaffinity_np", error, now, sched_getcpu(), expected);
}

// A thread that reports where it starts, then waits to be released.
struct started_thread {
    cpu_set_t affinity{};
    int cpu = -1;
    std::atomic<bool> reported{false};
    std::atomic<bool> released{false};
};

void *report_start(void *argument) {
    auto *const report = static_cast<started_thread *>(argument);
    sched_getaffinity(0, sizeof report->affinity, &report->affinity);
    report->cpu = sched_getcpu();
    report->reported = true;
    report->reported.notify_one();
    report->released.wait(false);
    return nullptr;
}

void check_started(const std::string &what, const cpu_set_t &request, const cpu_set_t &expected,
                   const cpu_set_t &other, const cpu_set_t &other_expected) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const int error = pthread_attr_setaffinity_np(&attr, sizeof request, &request);
    started_thread report;
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, report_start, &report);
    pthread_attr_destroy(&attr);
    expect_equal(created, 0, what + ": pthread_create's result");
    if (created == 0) {
        report.reported.wait(false);
        check_pinned(what + ", at the start of a thread created with it", "pthread_attr_setaffinity_np",
                     error, report.affinity, report.cpu, expected);

        const std::string by_handle = "pthread_setaffinity_np(another thread) " + format_cpulist(other);
        const int moved = pthread_setaffinity_np(thread, sizeof other, &other);
        cpu_set_t now;
        pthread_getaffinity_np(thread, sizeof now, &now);
        expect(moved == 0, by_handle + ": failed: " + std::strerror(moved));
        expect_equal(now, other_expected, by_handle + ": its affinity afterwards");
        std::printf("%s: %s, its affinity %s\n", by_handle.c_str(), moved == 0 ? "pinned" : "failed",
                    format_cpulist(now).c_str());
        report.released = true;
        report.released.notify_one();
        pthread_join(thread, nullptr);
    }
}

// A request the rule passes on unchanged gets the kernel's own answer: the
// same result, errno and affinity as the system call made directly.
void check_unchanged(const std::string &what, const cpu_set_t &request, const cpu_set_t &given) {
    sched_setaffinity(0, sizeof given, &given);
    const long direct = syscall(SYS_sched_setaffinity, 0, sizeof request, &request);
    const int direct_error = direct == 0 ? 0 : errno;
    cpu_set_t direct_affinity;
    sched_getaffinity(0, sizeof direct_affinity, &direct_affinity);

    sched_setaffinity(0, sizeof given, &given);
    const int result = sched_setaffinity(0, sizeof request, &request);
    const int error = result == 0 ? 0 : errno;
    cpu_set_t affinity;
    sched_getaffinity(0, sizeof affinity, &affinity);
    expect(result == direct && error == direct_error,
           what + ": got " + std::to_string(result) + " (" + std::strerror(error) +
               "), the kernel itself gives " + std::to_string(direct) + " (" + std::strerror(direct_error) +
               ")");
    expect_equal(affinity, direct_affinity, what + ": affinity afterwards");
    std::printf("%s: %s, as without the library\n", what.c_str(),
                result == 0 ? "pinned" : std::strerror(error));
}

// A mask whose last bytes lie past a page boundary, in a page that cannot
// be read, gets the kernel's own answer, through sched_setaffinity and (with
// threads) pthread_setaffinity_np: the kernel reads only as many bytes as it
// has CPUs for, so on a machine of up to 512 possible CPUs it accepts the
// request where the library alone would fault on reading all 128 bytes.
void check_straddling(const std::string &what, const cpu_set_t &content, const cpu_set_t &given,
                      bool threads) {
    for (const std::size_t head : {std::size_t{8}, std::size_t{64}}) {
        for (const beyond next : {beyond::unreadable, beyond::unmapped}) {
            const cpu_set_t *const mask = straddling_mask(content, head, next);
            const std::string how =
                what + ", " + std::to_string(head) + " bytes before " + std::string(describe_beyond(next));
            check_unchanged(how, *mask, given);
            if (!threads) {
                continue;
            }
            sched_setaffinity(0, sizeof given, &given);
            const long direct = syscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), mask);
            const int direct_error = direct == 0 ? 0 : errno;
            sched_setaffinity(0, sizeof given, &given);
            const int error = pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), mask);
            expect_equal(error, direct_error, "pthread_setaffinity_np(self) " + how + ": error number");
            std::printf("pthread_setaffinity_np(self) %s: %s, as without the library\n", how.c_str(),
                        error == 0 ? "pinned" : std::strerror(error));
        }
    }
}

// The pins made under {a, b}, in the order they are made: each a CPU list
// in which "a" and "b" stand for the two CPUs given and "x" for a CPU that
// exists but was not given (other than 5). A case runs only where each CPU
// it names below 1000 is outside {a, b} and x, if it names it, exists.
constexpr const char *pins[] = {"1000", "1001", "0", "5", "a,9", "a,1000", "b", "x"};
// With --threads: pthread_setaffinity_np on the calling thread.
constexpr const char *thread_pins[] = {"1000", "b,1000"};
// With --threads: a thread started with the first request in its attribute,
// then moved by its handle to the second.
constexpr const char *started_pins[][2] = {{"1000", "1001"}, {"5", "1000"}};

// The CPUs under {a, b} that a case may name.
struct given_cpus {
    std::size_t a;
    std::size_t b;
    std::optional<std::size_t> x;

    bool outside(std::size_t cpu) const { return cpu != a && cpu != b; }

    // The case's CPU list with a, b and x put in, or nothing where it does
    // not run here.
    std::optional<std::string> expand(std::string_view pattern) const {
        std::string out;
        for (std::size_t start = 0; start <= pattern.size();) {
            const std::size_t end = std::min(pattern.find(',', start), pattern.size());
            const std::string_view item = pattern.substr(start, end - start);
            std::size_t cpu = 0;
            if (item == "a" || item == "b") {
                cpu = item == "a" ? a : b;
            } else if (item == "x") {
                if (!x) {
                    return std::nullopt;
                }
                cpu = *x;
            } else {
                cpu = std::stoul(std::string(item));
                if (cpu < 1000 && !outside(cpu)) {
                    return std::nullopt;
                }
            }
            out += (out.empty() ? "" : ",") + std::to_string(cpu);
            start = end + 1;
        }
        return out;
    }
};

}  // namespace

int main(int argc, char **argv) {
    cpu_set_t given;
    sched_getaffinity(0, sizeof given, &given);
    const std::vector<std::size_t> cpus_given = cpus_of(given);
    const test_arguments arguments = parse_arguments(argc, argv);
    const bool threads = arguments.threads;
    if (arguments.rest.size() == 1 && arguments.rest[0] == "--pick-two") {
        const std::string two = pick_two();
        std::printf("%s%s", two.c_str(), two.empty() ? "" : "\n");
        return 0;
    }
    if (!arguments.rest.empty()) {
        std::fprintf(stderr, "usage: %s [--threads] | --pick-two\n", argv[0]);
        return 2;
    }
    // Made by a constructor that ran before the library's (the
    // early_unreadable_pin fixture): the kernel's answer, not a fault.
    int early_result = 0;
    int early_error = 0;
    int early_thread_error = 0;
    early_unreadable_pins(&early_result, &early_error, &early_thread_error);
    expect(early_result == -1 && early_error == EFAULT,
           "an early sched_setaffinity with an unreadable mask: got " + std::to_string(early_result) + " (" +
               std::strerror(early_error) + "), want -1 with EFAULT");
    expect_equal(early_thread_error, EFAULT,
                 "an early pthread_setaffinity_np with an unreadable mask: error number");
    if (cpus_given.size() != 2) {
        std::fprintf(stderr, "FAIL: started with %s; run under restricted.sh\n",
                     format_cpulist(given).c_str());
        return 1;
    }
    const std::string in = " under " + format_cpulist(given);
    const auto online = static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
    given_cpus named{cpus_given[0], cpus_given[1], std::nullopt};
    for (std::size_t cpu = 1; cpu < online; ++cpu) {
        if (named.outside(cpu) && cpu != 5) {
            named.x = cpu;
            break;
        }
    }
    const std::size_t a = named.a;
    const auto outside = [&](std::size_t cpu) { return named.outside(cpu); };
    // Where the model puts a request under {a, b}.
    const auto ruled = [&](const std::string &request) { return model_rewrite(given, cpus(request)); };

    for (const char *pattern : pins) {
        if (const std::optional<std::string> request = named.expand(pattern)) {
            check_pin("{" + *request + "}" + in, cpus(*request), ruled(*request));
        }
    }

    const cpu_set_t nowhere = cpus("1000,1001");
    errno = 0;
    const int result = sched_setaffinity(0, sizeof nowhere, &nowhere);
    const int error = errno;
    expect(result == -1 && error == EINVAL, "{1000,1001}" + in + ": got " + std::to_string(result) + " (" +
                                                std::strerror(error) + "), want -1 with EINVAL");
    std::printf("{1000,1001}%s: %s\n", in.c_str(), result == 0 ? "pinned" : std::strerror(error));
    if (outside(5) && outside(6)) {
        check_unchanged("{5,6}" + in, cpus("5,6"), given);
    }

    // {a, x}, x another CPU that exists but that this process was not
    // given, if there is one: passed on unchanged, the kernel puts the thread
    // on both under taskset; the rule would have kept {a}.
    std::string head_cpus = std::to_string(a);
    for (std::size_t cpu = 0; cpu < online && cpu < 64; ++cpu) {
        if (outside(cpu)) {
            head_cpus += "," + std::to_string(cpu);
            break;
        }
    }
    check_straddling("{" + head_cpus + "}" + in + " across a page boundary", cpus(head_cpus), given, threads);
    sched_setaffinity(0, sizeof given, &given);
    check_pin("{1000}" + in + " across a page boundary into a readable page",
              *straddling_mask(cpus("1000"), 64, beyond::readable), ruled("1000"));
    check_pin("{1000}" + in + " ending at a page boundary, an unmapped page after it",
              *straddling_mask(cpus("1000"), sizeof(cpu_set_t), beyond::unmapped), ruled("1000"));

    if (threads) {
        sched_setaffinity(0, sizeof given, &given);
        for (const char *pattern : thread_pins) {
            if (const std::optional<std::string> request = named.expand(pattern)) {
                check_thread_pin("pthread_setaffinity_np(self) {" + *request + "}" + in, cpus(*request),
                                 ruled(*request));
            }
        }
        for (const auto &[pattern, moved_pattern] : started_pins) {
            const std::optional<std::string> request = named.expand(pattern);
            const std::optional<std::string> moved = named.expand(moved_pattern);
            if (request && moved) {
                // Threads start with their creator's affinity unless the
                // attribute says otherwise: give the creator the whole set
                // again.
                sched_setaffinity(0, sizeof given, &given);
                check_started("pthread_attr_setaffinity_np {" + *request + "}" + in, cpus(*request),
                              ruled(*request), cpus(*moved), ruled(*moved));
            }
        }
        const int refused = pthread_setaffinity_np(pthread_self(), sizeof nowhere, &nowhere);
        expect_equal(refused, EINVAL, "pthread_setaffinity_np(self) {1000,1001}" + in + ": error number");
        std::printf("pthread_setaffinity_np(self) {1000,1001}%s: %s\n", in.c_str(), std::strerror(refused));
    }
    return finish("kernel");
}
