// Started under an affinity of two CPUs {a, b} (see restricted.sh), with the
// library preloaded, a thread's pins end up where the rule says, as the
// kernel itself reports: CPU 1000 on a and CPU 1001 on b, {a, 1000} on a, a
// CPU outside {a, b} by wrap-around, while {1000, 1001} still fails with the
// C library's EINVAL.
//
// Run as: restricted.sh kernel_test            (the test)
//         kernel_test --pick-two               (prints two CPUs it may use)

#include <cerrno>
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

    check_pin("{1000}" + in, cpus("1000"), a);
    check_pin("{1001}" + in, cpus("1001"), b);
    check_pin("{" + std::to_string(a) + ",1000}" + in, cpus(std::to_string(a) + ",1000"), a);
    check_pin("{" + std::to_string(b) + "}" + in, cpus(std::to_string(b)), b);
    const auto online = static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
    for (std::size_t cpu = 0; cpu < online; ++cpu) {
        if (cpu != a && cpu != b) {
            // A CPU that exists but that this process was not given.
            check_pin("{" + std::to_string(cpu) + "}" + in, cpus(std::to_string(cpu)), cpu % 2 == 0 ? a : b);
            break;
        }
    }

    const cpu_set_t nowhere = cpus("1000,1001");
    errno = 0;
    const int result = sched_setaffinity(0, sizeof nowhere, &nowhere);
    const int error = errno;
    expect(result == -1 && error == EINVAL, "{1000,1001}" + in + ": got " + std::to_string(result) + " (" +
                                                std::strerror(error) + "), want -1 with EINVAL");
    return finish("kernel");
}
