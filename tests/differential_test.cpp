// Randomized differential test of the rewrite rule against the independent
// model in model.h, over many allowed sets and many requests for each. With
// --threads, each request goes through one of the entry points at random.
//
// The allowed set is captured once, at load, so each set needs a process of
// its own. Run as a driver, the program makes the sets and starts one worker
// per set with RECORDER_ALLOWED naming it:
//
//   differential_test [--threads] SEED SETS REQUESTS SMALL_SETS SMALL_REQUESTS -- WORKER_COMMAND...
//
// (SMALL_SETS and SMALL_REQUESTS with AFFINITY_TEST_SIZE=small),
// where WORKER_COMMAND runs this same program with the library preloaded
// (for instance "env LD_PRELOAD=.../libaffinity.so .../differential_test");
// the driver appends "--worker SEED SET REQUESTS" (and --threads). Everything
// follows from SEED: a failure prints it with the set and the request, and
// the same command reproduces it.

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "entry_points.h"
#include "model.h"
#include "random.h"

extern char **environ;

namespace {

cpu_set_t none() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    return mask;
}

cpu_set_t all() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        CPU_SET(cpu, &mask);
    }
    return mask;
}

// Each CPU with probability per_mille / 1000.
cpu_set_t scattered(random_source &random, std::size_t per_mille) {
    cpu_set_t mask = none();
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (random.below(1000) < per_mille) {
            CPU_SET(cpu, &mask);
        }
    }
    return mask;
}

// The allowed set for one worker; "fail" sets make the capture fail.
std::string make_allowed(random_source &random, std::size_t index) {
    cpu_set_t mask = none();
    switch (index % 11) {
    case 0:  // one CPU
        CPU_SET(random.cpu(), &mask);
        break;
    case 1:  // two or three
        for (std::size_t i = 2 + random.below(2); i > 0; --i) {
            CPU_SET(random.cpu(), &mask);
        }
        break;
    case 2:  // sparse
        mask = scattered(random, 1 + random.below(30));
        break;
    case 3:  // dense
        mask = scattered(random, 500 + random.below(490));
        break;
    case 4: {  // straddling a word boundary
        const std::size_t boundary = 64 * (1 + random.below(15));
        CPU_SET(boundary - 1, &mask);
        CPU_SET(boundary, &mask);
        if (random.below(2) == 0) {
            CPU_SET(boundary + random.below(64), &mask);
        }
        break;
    }
    case 5:  // the ends
        CPU_SET(0, &mask);
        CPU_SET(1023, &mask);
        break;
    case 6:  // a contiguous range, as a cpuset gives
    {
        const std::size_t first = random.cpu();
        const std::size_t last = std::min<std::size_t>(CPU_SETSIZE - 1, first + random.below(96));
        for (std::size_t cpu = first; cpu <= last; ++cpu) {
            CPU_SET(cpu, &mask);
        }
        break;
    }
    case 7:
        mask = all();
        break;
    case 8:  // empty
        break;
    case 9:
        return "fail";
    default:  // anything
        mask = scattered(random, random.below(1000));
        break;
    }
    return cpulist_of(mask);
}

cpu_set_t make_request(random_source &random, const std::vector<std::size_t> &allowed) {
    cpu_set_t mask = none();
    const auto allowed_cpu = [&] {
        return allowed.empty() ? random.cpu() : allowed[random.below(allowed.size())];
    };
    const auto other_cpu = [&] {
        std::size_t cpu = random.cpu();
        for (std::size_t tries = 0; tries < 64 && std::binary_search(allowed.begin(), allowed.end(), cpu);
             ++tries) {
            cpu = random.cpu();
        }
        return cpu;
    };
    switch (random.below(9)) {
    case 0:  // empty
        break;
    case 1:
        CPU_SET(allowed_cpu(), &mask);
        break;
    case 2:
    case 3:
        CPU_SET(other_cpu(), &mask);
        break;
    case 4:
        for (std::size_t i = 2 + random.below(6); i > 0; --i) {
            CPU_SET(allowed_cpu(), &mask);
        }
        break;
    case 5:
        for (std::size_t i = 2 + random.below(6); i > 0; --i) {
            CPU_SET(other_cpu(), &mask);
        }
        break;
    case 6:
        CPU_SET(allowed_cpu(), &mask);
        for (std::size_t i = 1 + random.below(6); i > 0; --i) {
            CPU_SET(other_cpu(), &mask);
        }
        break;
    case 7:
        mask = random.below(8) == 0 ? all() : scattered(random, random.below(1000));
        break;
    default:
        mask = scattered(random, 1 + random.below(20));
        break;
    }
    return mask;
}

int work(bool threads, std::uint64_t seed, std::size_t set, std::size_t requests) {
    const char *const env = std::getenv("RECORDER_ALLOWED");
    const std::string list = env != nullptr ? env : "fail";
    const bool captured = list != "fail";
    const cpu_set_t allowed = captured ? cpus(list) : none();
    const std::vector<std::size_t> permitted = cpus_of(allowed);
    const std::span<const entry> entries = entries_for(threads);
    random_source random{seed ^ (UINT64_C(0xa0761d6478bd642f) * (set + 1))};
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (std::size_t i = 0; i < requests; ++i) {
        const entry e = entries[random.below(entries.size())];
        // Room for the largest size tried; the request fills the first 128
        // bytes, and what follows it stays zero.
        struct {
            cpu_set_t request;
            cpu_set_t beyond;
        } buffer{make_request(random, permitted), none()};
        // One call in eight is one that must pass through: a mask of another
        // size, or, for sched_setaffinity, another pid.
        pid_t pid = 0;
        std::size_t size = sizeof(cpu_set_t);
        if (random.below(8) == 0) {
            const pid_t pids[] = {tid, 1, -1};
            const std::size_t sizes[] = {8, 64, 127, 129, 256};
            if (e == entry::sched_setaffinity && random.below(2) == 0) {
                pid = pids[random.below(3)];
            } else {
                size = sizes[random.below(5)];
            }
        }
        // What must arrive, worked out before the call, from a copy.
        const auto sent = buffer;
        const bool rewritten = captured && pid == 0 && size == sizeof(cpu_set_t);
        cpu_set_t want = none();
        if (rewritten) {
            want = model_rewrite(allowed, sent.request);
        } else {
            std::memcpy(&want, &sent.request, std::min(size, sizeof want));
        }
        const recorded_call before = recorder_last();
        outcome result{};
        if (pid != 0) {
            errno = EDOM;
            result = {sched_setaffinity(pid, size, &buffer.request), errno};
        } else {
            result = pin(e, size, &buffer.request);
        }
        const recorded_call call = recorder_last();
        const bool target_ok =
            pid != 0 ? call.function == called_sched_setaffinity && call.pid == pid : made_by(call, e);
        const bool arguments_ok =
            target_ok && call.calls == before.calls + 1 &&
            (rewritten ? call.size == sizeof(cpu_set_t) : call.size == size && call.mask == &buffer.request);
        const bool untouched = std::memcmp(&buffer, &sent, sizeof buffer) == 0;
        if (result != outcome_of(e, 0) || !arguments_ok || !CPU_EQUAL(&call.copy, &want) || !untouched) {
            std::fprintf(
                stderr,
                "FAIL: seed %llu, set %zu, request %zu: allowed {%s}, %s, pid %d, size %zu, request %s: "
                "%s, passed on %s with %s; want %s; the caller's mask %s\n",
                static_cast<unsigned long long>(seed), set, i, list.c_str(), std::string(name_of(e)).c_str(),
                pid, size, format_cpulist(sent.request).c_str(), describe(result).c_str(),
                describe(call).c_str(), format_cpulist(call.copy).c_str(), format_cpulist(want).c_str(),
                untouched ? "unchanged" : ("changed to " + format_cpulist(buffer.request)).c_str());
            return 1;
        }
    }
    return preloaded() && (!threads || preloaded("pthread_setaffinity_np")) ? 0 : 3;
}

int drive(bool threads, std::uint64_t seed, std::size_t sets, std::size_t requests,
          const std::vector<std::string> &command) {
    random_source random{seed};
    std::size_t failed = 0;
    for (std::size_t set = 0; set < sets; ++set) {
        const std::string allowed = "RECORDER_ALLOWED=" + make_allowed(random, set);
        std::vector<std::string> args = command;
        args.insert(args.end(),
                    {"--worker", std::to_string(seed), std::to_string(set), std::to_string(requests)});
        if (threads) {
            args.emplace_back("--threads");
        }
        std::vector<char *> argv;
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (char **var = environ; *var != nullptr; ++var) {
            if (!std::string_view(*var).starts_with("RECORDER_ALLOWED=")) {
                envp.push_back(*var);
            }
        }
        envp.push_back(const_cast<char *>(allowed.c_str()));
        envp.push_back(nullptr);
        pid_t child = 0;
        int status = 0;
        if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0 ||
            waitpid(child, &status, 0) != child) {
            std::fprintf(stderr, "FAIL: could not run %s\n", argv[0]);
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                std::fprintf(stderr, "FAIL: the worker did not have libaffinity.so preloaded\n");
                return 1;
            }
        }
    }
    std::printf(
        "differential: seed %llu, %zu allowed sets x %zu requests: %zu sets disagreed with the model\n",
        static_cast<unsigned long long>(seed), sets, requests, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const test_arguments arguments = parse_arguments(argc, argv);
    const std::vector<std::string_view> &rest = arguments.rest;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view arg : rest) {
        const std::optional<std::uint64_t> number = count_of(arg);
        if (!number) {
            break;
        }
        numbers.push_back(*number);
    }
    if (rest.size() == 4 && rest[0] == "--worker") {
        const auto worker_number = [&](std::size_t i) { return count_of(rest[i]).value_or(0); };
        return work(arguments.threads, worker_number(1), worker_number(2), worker_number(3));
    }
    const std::optional<bool> small = small_size_requested();
    if (numbers.size() != 5 || rest.size() < 7 || rest[5] != "--" || !small) {
        std::fprintf(
            stderr,
            "usage: %s [--threads] SEED SETS REQUESTS SMALL_SETS SMALL_REQUESTS -- WORKER_COMMAND...\n",
            argv[0]);
        return 2;
    }
    const std::uint64_t sets = *small ? numbers[3] : numbers[1];
    const std::uint64_t requests = *small ? numbers[4] : numbers[2];
    std::printf("differential: %s size, %llu allowed sets x %llu requests\n", *small ? "small" : "full",
                static_cast<unsigned long long>(sets), static_cast<unsigned long long>(requests));
    std::fflush(stdout);
    std::vector<std::string> command(rest.begin() + 6, rest.end());
    return drive(arguments.threads, numbers[0], sets, requests, command);
}
