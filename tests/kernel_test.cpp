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

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "check.h"
#include "model.h"

extern "C" void early_unreadable_pins(int *result, int *error, int *thread);

namespace {

cpu_set_t only(std::size_t cpu) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(cpu, &mask);
    return mask;
}

// After a pin that failed with error (0: succeeded), the thread's affinity is
// now and it runs on running_on; it should be pinned to expected_cpu alone.
void check_pinned(const std::string &what, const char *function, int error, const cpu_set_t &now,
                  int running_on, std::size_t expected_cpu) {
    expect(error == 0, what + ": " + function + " failed: " + std::strerror(error));
    expect_equal(now, only(expected_cpu), what + ": affinity afterwards");
    expect_equal(running_on, static_cast<int>(expected_cpu), what + ": the CPU it runs on");
    std::printf("%s: %s, running on CPU %d\n", what.c_str(), error == 0 ? "pinned" : "failed", running_on);
}

// A pin to request, and where the kernel then says the thread may run.
void check_pin(const std::string &what, const cpu_set_t &request, std::size_t expected_cpu) {
    const int error = sched_setaffinity(0, sizeof request, &request) == 0 ? 0 : errno;
    cpu_set_t now;
    sched_getaffinity(0, sizeof now, &now);
    check_pinned(what, "sched_setaffinity", error, now, sched_getcpu(), expected_cpu);
}

// The same through pthread_setaffinity_np, for the calling thread.
void check_thread_pin(const std::string &what, const cpu_set_t &request, std::size_t expected_cpu) {
    const int error = pthread_setaffinity_np(pthread_self(), sizeof request, &request);
    cpu_set_t now;
    pthread_getaffinity_np(pthread_self(), sizeof now, &now);
    check_pinned(what, "pthread_setaffinity_np", error, now, sched_getcpu(), expected_cpu);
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

void check_started(const std::string &what, const cpu_set_t &request, std::size_t expected_cpu,
                   const cpu_set_t &other, std::size_t other_cpu) {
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
                     error, report.affinity, report.cpu, expected_cpu);

        const std::string by_handle = "pthread_setaffinity_np(another thread) " + format_cpulist(other);
        const int moved = pthread_setaffinity_np(thread, sizeof other, &other);
        cpu_set_t now;
        pthread_getaffinity_np(thread, sizeof now, &now);
        expect(moved == 0, by_handle + ": failed: " + std::strerror(moved));
        expect_equal(now, only(other_cpu), by_handle + ": its affinity afterwards");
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
    const std::size_t a = cpus_given[0];
    const std::size_t b = cpus_given[1];
    const std::string in = " under " + format_cpulist(given);

    const auto list = [](std::initializer_list<std::size_t> numbers) {
        std::string out;
        for (const std::size_t cpu : numbers) {
            out += (out.empty() ? "" : ",") + std::to_string(cpu);
        }
        return out;
    };
    const auto outside = [&](std::size_t cpu) { return cpu != a && cpu != b; };
    // The one CPU the model puts a request on, under {a, b}; every request
    // below names one CPU, or a and others, so the model gives one CPU.
    const auto ruled = [&](const std::string &request) {
        const std::vector<std::size_t> out = cpus_of(model_rewrite(given, cpus(request)));
        if (out.size() != 1) {
            std::abort();
        }
        return out.front();
    };

    check_pin("{1000}" + in, cpus("1000"), ruled("1000"));
    check_pin("{1001}" + in, cpus("1001"), ruled("1001"));
    for (const std::size_t cpu : {std::size_t{0}, std::size_t{5}}) {
        if (outside(cpu)) {
            check_pin("{" + list({cpu}) + "}" + in, cpus(list({cpu})), ruled(list({cpu})));
        }
    }
    if (outside(9)) {
        check_pin("{" + list({a, 9}) + "}" + in, cpus(list({a, 9})), ruled(list({a, 9})));
    }
    check_pin("{" + list({a, 1000}) + "}" + in, cpus(list({a, 1000})), ruled(list({a, 1000})));
    check_pin("{" + list({b}) + "}" + in, cpus(list({b})), ruled(list({b})));
    const auto online = static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
    for (std::size_t cpu = 1; cpu < online; ++cpu) {
        if (outside(cpu) && cpu != 5) {
            // A CPU that exists but that this process was not given.
            check_pin("{" + list({cpu}) + "}" + in, cpus(list({cpu})), ruled(list({cpu})));
            break;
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
    std::string head_cpus = list({a});
    for (std::size_t cpu = 0; cpu < online && cpu < 64; ++cpu) {
        if (outside(cpu)) {
            head_cpus = list({a, cpu});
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
        check_thread_pin("pthread_setaffinity_np(self) {1000}" + in, cpus("1000"), ruled("1000"));
        check_thread_pin("pthread_setaffinity_np(self) {" + list({b, 1000}) + "}" + in, cpus(list({b, 1000})),
                         ruled(list({b, 1000})));
        // Threads start with their creator's affinity unless the attribute
        // says otherwise: give the creator the whole set again.
        sched_setaffinity(0, sizeof given, &given);
        check_started("pthread_attr_setaffinity_np {1000}" + in, cpus("1000"), ruled("1000"), cpus("1001"),
                      ruled("1001"));
        if (outside(5)) {
            check_started("pthread_attr_setaffinity_np {5}" + in, cpus("5"), ruled("5"), cpus("1000"),
                          ruled("1000"));
        }
        const int refused = pthread_setaffinity_np(pthread_self(), sizeof nowhere, &nowhere);
        expect_equal(refused, EINVAL, "pthread_setaffinity_np(self) {1000,1001}" + in + ": error number");
        std::printf("pthread_setaffinity_np(self) {1000,1001}%s: %s\n", in.c_str(), std::strerror(refused));
    }
    return finish("kernel");
}
