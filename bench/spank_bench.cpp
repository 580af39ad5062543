// What the Slurm plugin adds to a task's start, against a task started
// without it, as slurmstepd starts one: fork, the plugin's task hook in the
// child, then exec of the task's program (/bin/true), timed until the
// parent has reaped it.
//
//   spank_bench PLUGIN [STARTS]
//
// This program stands in for slurmstepd: it loads PLUGIN with dlopen and
// provides the few SPANK functions the plugin calls (the task's
// environment is this process's, as in the task before exec). The cases
// take turns, STARTS times each (default 200), each round starting with
// another; the figure of a case is its median start.
//
//   no plugin    fork, exec /bin/true
//   off          the plugin's hook with default=off
//   preload      default=preload: libaffinity.so in front of LD_PRELOAD,
//                which the loader of /bin/true then loads
//   threads      default=threads: libaffinity-threads.so the same way
//   supervise    default=supervise: the supervisor started from the task,
//                the filter installed, then the exec
//
// It exits 1, saying why, if a start fails.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spank_host.h"

extern char **environ;

// The rest of the SPANK functions the plugin calls (spank_host.h).
extern "C" {

spank_context_t spank_context() {
    return S_CTX_REMOTE;
}

spank_err_t spank_option_register(spank_t /*spank*/, struct spank_option * /*option*/) {
    return spank_answer(ESPANK_SUCCESS);
}

}  // extern "C"

namespace {

using clock_type = std::chrono::steady_clock;
using hook = int (*)(spank_t, int, char **);

struct plugin {
    hook init = nullptr;
    hook task_init = nullptr;
};

// One task start: the hook (if any) in the child, then /bin/true. The
// time in microseconds, or a negative number if the task failed.
double start_task(hook task_init) {
    const clock_type::time_point start = clock_type::now();
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (task_init != nullptr && task_init(nullptr, 0, nullptr) != 0) {
            _exit(126);
        }
        std::array<char *, 2> argv{const_cast<char *>("/bin/true"), nullptr};
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s PLUGIN [STARTS]\n", argv[0]);
        return 2;
    }
    const int starts = argc > 2 ? std::atoi(argv[2]) : 200;
    if (starts < 1) {
        std::fprintf(stderr, "%s: STARTS must be a positive number\n", argv[0]);
        return 2;
    }
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[0], dlerror());
        return 1;
    }
    plugin loaded;
    loaded.init = reinterpret_cast<hook>(dlsym(handle, "slurm_spank_init"));
    loaded.task_init = reinterpret_cast<hook>(dlsym(handle, "slurm_spank_task_init"));
    if (loaded.init == nullptr || loaded.task_init == nullptr) {
        std::fprintf(stderr, "%s: %s has no slurm_spank_init or slurm_spank_task_init\n", argv[0], argv[1]);
        return 1;
    }

    const std::array<const char *, 5> cases{"no plugin", "off", "preload", "threads", "supervise"};
    std::array<std::vector<double>, cases.size()> times;
    const std::string preload = getenv("LD_PRELOAD") != nullptr ? getenv("LD_PRELOAD") : "";
    for (int round = 0; round < starts; ++round) {
        // Each round starts with another case, so that none is always the
        // first after the parent's own work.
        for (std::size_t turn = 0; turn < cases.size(); ++turn) {
            const std::size_t i = (turn + static_cast<std::size_t>(round)) % cases.size();
            hook task_init = nullptr;
            if (i > 0) {
                std::string argument = std::string("default=") + cases[i];
                char *arguments[] = {argument.data()};
                if (loaded.init(nullptr, 1, arguments) != 0) {
                    return 1;
                }
                task_init = loaded.task_init;
            }
            const double time = start_task(task_init);
            if (time < 0) {
                std::fprintf(stderr, "%s: a task start failed (%s)\n", argv[0], cases[i]);
                return 1;
            }
            times[i].push_back(time);
            // The hook changes the task's environment only, in the child.
            if (preload.empty()) {
                unsetenv("LD_PRELOAD");
            } else {
                setenv("LD_PRELOAD", preload.c_str(), 1);
            }
        }
    }
    const double floor = median(times[0]);
    std::printf("task start, median of %d (fork, the plugin's task hook, exec /bin/true, reaped):\n", starts);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const double value = median(times[i]);
        std::printf("  %-10s %9.1f us  (%+.1f us)\n", cases[i], value, value - floor);
    }
    return 0;
}
