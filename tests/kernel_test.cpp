// Started under an affinity of two CPUs {a, b} (see restricted.sh: taskset,
// or a cpuset cgroup), with the library preloaded, a thread's pins end up
// where the rule says, as the kernel itself reports: CPU 1000 on a and 1001
// on b, a lone CPU outside {a, b} (0, 5, or one that exists) by wrap-around,
// {a, 9} and {a, 1000} on a. Requests the rule leaves alone get the kernel's
// own answer: {1000, 1001} fails with EINVAL, and {5, 6} fares as it does
// without the library (EINVAL inside a cpuset without those CPUs).
//
// Run as: restricted.sh [--cpuset] kernel_test   (the test)
//         kernel_test --pick-two                 (prints two CPUs it may use)

#include <sys/syscall.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "check.h"
#include "model.h"

namespace {

// A pin to request, and where the kernel then says the thread may run.
void check_pin(const std::string &what, const cpu_set_t &request, std::size_t expected_cpu) {
    const int result = sched_setaffinity(0, sizeof request, &request);
    const int error = errno;
    cpu_set_t now;
    sched_getaffinity(0, sizeof now, &now);
    cpu_set_t want;
    CPU_ZERO(&want);
    CPU_SET(expected_cpu, &want);
    expect(result == 0, what + ": sched_setaffinity failed: " + std::strerror(error));
    expect_mask(now, want, what + ": affinity afterwards");
    const int running_on = sched_getcpu();
    expect(
        running_on == static_cast<int>(expected_cpu),
        what + ": running on CPU " + std::to_string(running_on) + ", want " + std::to_string(expected_cpu));
    std::printf("%s: %s, running on CPU %d\n", what.c_str(), result == 0 ? "pinned" : "failed", running_on);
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
    expect_mask(affinity, direct_affinity, what + ": affinity afterwards");
    std::printf("%s: %s, as without the library\n", what.c_str(),
                result == 0 ? "pinned" : std::strerror(error));
}

}  // namespace

int main(int argc, char **argv) {
    cpu_set_t given;
    sched_getaffinity(0, sizeof given, &given);
    const std::vector<std::size_t> cpus_given = cpus_of(given);
    if (argc > 1 && std::string_view(argv[1]) == "--pick-two") {
        if (cpus_given.size() >= 2) {
            std::printf("%zu,%zu\n", cpus_given[cpus_given.size() - 2], cpus_given.back());
        }
        return 0;
    }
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
    // Where the rule sends a lone CPU c outside {a, b}: c mod 2 picks a or b.
    const auto wrapped = [&](std::size_t cpu) { return cpu % 2 == 0 ? a : b; };

    check_pin("{1000}" + in, cpus("1000"), a);
    check_pin("{1001}" + in, cpus("1001"), b);
    for (const std::size_t cpu : {std::size_t{0}, std::size_t{5}}) {
        if (outside(cpu)) {
            check_pin("{" + list({cpu}) + "}" + in, cpus(list({cpu})), wrapped(cpu));
        }
    }
    if (outside(9)) {
        check_pin("{" + list({a, 9}) + "}" + in, cpus(list({a, 9})), a);
    }
    check_pin("{" + list({a, 1000}) + "}" + in, cpus(list({a, 1000})), a);
    check_pin("{" + list({b}) + "}" + in, cpus(list({b})), b);
    const auto online = static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
    for (std::size_t cpu = 1; cpu < online; ++cpu) {
        if (outside(cpu) && cpu != 5) {
            // A CPU that exists but that this process was not given.
            check_pin("{" + list({cpu}) + "}" + in, cpus(list({cpu})), wrapped(cpu));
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
    return finish("kernel");
}
