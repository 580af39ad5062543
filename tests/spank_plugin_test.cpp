// The Slurm plugin without a cluster (where none can be started: a chroot,
// a user's build): this program stands in for Slurm's plugin host, as
// bench/spank_bench does, providing the SPANK functions the plugin calls
// (the task's environment is this process's), and loads the plugin afresh
// in a child process for each case, as srun, sbatch, salloc and slurmstepd
// each do. A table of plugstack.conf arguments, contexts, --cpu-remap
// values and the task's own LD_PRELOAD, against what Slurm would see: the
// hooks' results, the option registered, and the task's LD_PRELOAD.
//
//   spank_plugin_test PLUGIN
//
// The preload objects are beside PLUGIN, as installed; a copy of PLUGIN in
// a directory of its own below the current one has none.
#include <dlfcn.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "spank_host.h"

namespace {

spank_context_t context = S_CTX_REMOTE;
spank_option *registered = nullptr;

}  // namespace

// The rest of the SPANK functions the plugin calls (spank_host.h).
extern "C" {

spank_context_t spank_context() {
    return context;
}

spank_err_t spank_option_register(spank_t /*spank*/, struct spank_option *option) {
    registered = option;
    return spank_answer(ESPANK_SUCCESS);
}

}  // extern "C"

namespace {

using hook = int (*)(spank_t, int, char **);

constexpr const char *none = nullptr;
constexpr int not_run = 99;

struct test_case {
    const char *what;
    std::vector<std::string> arguments;  // the plugstack.conf line's
    spank_context_t context;
    const char *remap;    // the --cpu-remap value, or none
    bool lonely;          // the plugin's copy with no object beside it
    int init;             // slurm_spank_init's result
    int option;           // the option's callback's result, or not_run
    int task_init;        // slurm_spank_task_init's result, or not_run
    const char *preload;  // the task's LD_PRELOAD then: {dir} for the plugin's
};

const std::array<test_case, 17> cases{{
    {"default=preload",
     {"default=preload"},
     S_CTX_REMOTE,
     none,
     false,
     0,
     not_run,
     0,
     "{dir}/libaffinity.so:/own.so"},
    {"default=threads",
     {"default=threads"},
     S_CTX_REMOTE,
     none,
     false,
     0,
     not_run,
     0,
     "{dir}/libaffinity-threads.so:/own.so"},
    {"default=off", {"default=off"}, S_CTX_REMOTE, none, false, 0, not_run, 0, "/own.so"},
    {"--cpu-remap=off over default=preload",
     {"default=preload"},
     S_CTX_REMOTE,
     "off",
     false,
     0,
     0,
     0,
     "/own.so"},
    {"--cpu-remap=threads over default=off",
     {"default=off"},
     S_CTX_REMOTE,
     "threads",
     false,
     0,
     0,
     0,
     "{dir}/libaffinity-threads.so:/own.so"},
    {"--cpu-remap=bogus", {"default=preload"}, S_CTX_LOCAL, "bogus", false, 0, -1, not_run, "/own.so"},
    {"srun registers --cpu-remap", {"default=off"}, S_CTX_LOCAL, "preload", false, 0, 0, not_run, "/own.so"},
    {"sbatch and salloc register --cpu-remap",
     {"default=off"},
     S_CTX_ALLOCATOR,
     "preload",
     false,
     0,
     0,
     not_run,
     "/own.so"},
    {"default=bogus", {"default=bogus"}, S_CTX_LOCAL, none, false, -1, not_run, not_run, "/own.so"},
    {"no default=", {"fallback=run"}, S_CTX_LOCAL, none, false, -1, not_run, not_run, "/own.so"},
    {"an unknown argument",
     {"default=preload", "mode=supervise"},
     S_CTX_LOCAL,
     none,
     false,
     -1,
     not_run,
     not_run,
     "/own.so"},
    {"fallback=maybe",
     {"default=preload", "fallback=maybe"},
     S_CTX_LOCAL,
     none,
     false,
     -1,
     not_run,
     not_run,
     "/own.so"},
    {"default= twice",
     {"default=preload", "default=off"},
     S_CTX_LOCAL,
     none,
     false,
     -1,
     not_run,
     not_run,
     "/own.so"},
    {"fallback= twice",
     {"default=preload", "fallback=run", "fallback=fail"},
     S_CTX_LOCAL,
     none,
     false,
     -1,
     not_run,
     not_run,
     "/own.so"},
    {"the object missing", {"default=preload"}, S_CTX_REMOTE, none, true, 0, not_run, -1, "/own.so"},
    {"the object missing, fallback=fail",
     {"default=threads", "fallback=fail"},
     S_CTX_REMOTE,
     none,
     true,
     0,
     not_run,
     -1,
     "/own.so"},
    {"the object missing, fallback=run",
     {"default=preload", "fallback=run"},
     S_CTX_REMOTE,
     none,
     true,
     0,
     not_run,
     0,
     "/own.so"},
}};

// Nesting: the task under a supervisor already (slurmd under
// affinity-supervisor, a container served by the agent). The outer one is
// the plugin's own supervise mode, set up in the case's process with its
// whole affinity; then the task is bound to one CPU of that set, as
// slurmstepd binds it (--cpu-bind=cores), or keeps the whole set, and the
// plugin's hooks run again for the task. A task whose pins the outer
// supervisor would let out of its own CPUs never runs, whatever the
// fallback.
struct nested_case {
    const char *what;
    std::vector<std::string> arguments;  // the plugstack.conf line's
    bool bound;                          // to one CPU of the outer supervisor's set
    int task_init;                       // slurm_spank_task_init's result for the task
};

const std::array<nested_case, 3> nested_cases{{
    {"nested, bound to one CPU, fallback=fail", {"default=supervise", "fallback=fail"}, true, -1},
    {"nested, bound to one CPU, fallback=run", {"default=supervise", "fallback=run"}, true, -1},
    {"nested, the outer supervisor's whole set, fallback=run",
     {"default=supervise", "fallback=run"},
     false,
     0},
}};

// One nested case in a child of its own: 0 if Slurm would have seen what
// the case says, 77 where it cannot be made here.
int run_nested(const nested_case &c, const std::string &plugin) {
    context = S_CTX_REMOTE;
    void *const handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto init = handle == nullptr ? nullptr : reinterpret_cast<hook>(dlsym(handle, "slurm_spank_init"));
    const auto task_init =
        handle == nullptr ? nullptr : reinterpret_cast<hook>(dlsym(handle, "slurm_spank_task_init"));
    if (init == nullptr || task_init == nullptr) {
        std::printf("FAIL: %s: cannot load the plugin's hooks\n", c.what);
        return 1;
    }
    cpu_set_t own{};
    if (sched_getaffinity(0, sizeof own, &own) != 0 || CPU_COUNT(&own) < 2) {
        std::printf("skipped: %s: this needs two CPUs to bind a task to fewer\n", c.what);
        return 77;
    }
    std::string outer_line = "default=supervise";
    char *outer_argv[] = {outer_line.data()};
    if (init(nullptr, 1, outer_argv) != 0 || task_init(nullptr, 0, nullptr) != 0) {
        std::printf("skipped: %s: the outer supervisor cannot be set up here\n", c.what);
        return 77;
    }
    if (c.bound) {
        cpu_set_t one{};
        std::size_t first = 0;
        while (!CPU_ISSET(first, &own)) {
            ++first;
        }
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::printf("FAIL: %s: cannot bind the task to CPU %zu\n", c.what, first);
            return 1;
        }
    }
    std::vector<std::string> words = c.arguments;
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    int failures = 0;
    if (init(nullptr, static_cast<int>(argv.size()), argv.data()) != 0) {
        std::printf("FAIL: %s: slurm_spank_init refused the line\n", c.what);
        ++failures;
    }
    const int got = task_init(nullptr, 0, nullptr);
    if (got != c.task_init) {
        std::printf("FAIL: %s: slurm_spank_task_init returned %d, want %d\n", c.what, got, c.task_init);
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

std::string expand(std::string text, const std::string &directory) {
    const std::size_t at = text.find("{dir}");
    if (at != std::string::npos) {
        text.replace(at, 5, directory);
    }
    return text;
}

// One case in a child of its own; 0 if Slurm would have seen what the
// case says.
int run_case(const test_case &c, const std::string &plugin) {
    context = c.context;
    void *const handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::printf("FAIL: %s: %s\n", c.what, dlerror());
        return 1;
    }
    const auto init = reinterpret_cast<hook>(dlsym(handle, "slurm_spank_init"));
    const auto task_init = reinterpret_cast<hook>(dlsym(handle, "slurm_spank_task_init"));
    if (init == nullptr || task_init == nullptr) {
        std::printf("FAIL: %s: no slurm_spank_init or slurm_spank_task_init\n", c.what);
        return 1;
    }
    int failures = 0;
    const auto expect = [&](int got, int want, const char *what) {
        if (got != want) {
            std::printf("FAIL: %s: %s returned %d, want %d\n", c.what, what, got, want);
            ++failures;
        }
    };
    std::vector<std::string> words = c.arguments;
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    registered = nullptr;
    expect(init(nullptr, static_cast<int>(argv.size()), argv.data()), c.init, "slurm_spank_init");
    if (c.option != not_run) {
        if (registered == nullptr || std::strcmp(registered->name, "cpu-remap") != 0) {
            std::printf("FAIL: %s: --cpu-remap is not registered\n", c.what);
            return 1;
        }
        expect(registered->cb(registered->val, c.remap, 1), c.option, "--cpu-remap's callback");
    }
    // The task's own LD_PRELOAD, set only now: the plugin's own loading
    // above is not the task's.
    setenv("LD_PRELOAD", "/own.so", 1);
    if (c.task_init != not_run) {
        expect(task_init(nullptr, 0, nullptr), c.task_init, "slurm_spank_task_init");
    }
    const char *const preload = getenv("LD_PRELOAD");
    const std::string want = expand(c.preload, plugin.substr(0, plugin.rfind('/')));
    if (preload == nullptr || want != preload) {
        std::printf("FAIL: %s: the task's LD_PRELOAD is %s, want %s\n", c.what,
                    preload != nullptr ? preload : "(unset)", want.c_str());
        ++failures;
    }
    unsetenv("LD_PRELOAD");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
        return 2;
    }
    const std::string plugin = std::filesystem::absolute(argv[1]).string();
    const std::string lonely_directory =
        std::filesystem::absolute("spank-lonely." + std::to_string(getpid())).string();
    std::error_code error;
    std::filesystem::create_directory(lonely_directory, error);
    const std::string lonely = lonely_directory + "/spank_affinity.so";
    std::filesystem::copy_file(plugin, lonely, error);
    if (error) {
        std::printf("FAIL: cannot copy %s to %s: %s\n", plugin.c_str(), lonely.c_str(),
                    error.message().c_str());
        return 1;
    }
    int failed = 0;
    for (const test_case &c : cases) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            _exit(run_case(c, c.lonely ? lonely : plugin));
        }
        int status = 0;
        const bool passed =
            child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::printf("%s: %s\n", c.what, passed ? "as Slurm should see it" : "FAILED");
        failed += passed ? 0 : 1;
    }
    for (const nested_case &c : nested_cases) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            _exit(run_nested(c, plugin));
        }
        int status = 0;
        const bool ended = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
        const bool passed = ended && WEXITSTATUS(status) == 0;
        std::printf("%s: %s\n", c.what,
                    passed                               ? "as Slurm should see it"
                    : ended && WEXITSTATUS(status) == 77 ? "skipped"
                                                         : "FAILED");
        failed += passed || (ended && WEXITSTATUS(status) == 77) ? 0 : 1;
    }
    std::filesystem::remove_all(lonely_directory, error);
    std::printf("spank plugin: %d of %zu cases failed\n", failed, cases.size() + nested_cases.size());
    return failed == 0 ? 0 : 1;
}
