// A Slurm SPANK plugin that keeps every task's CPU pins inside the CPUs the
// task was given, with nothing in the job script. plugstack.conf:
//
//   required /usr/lib/<multiarch>/affinity/spank_affinity.so default=MODE [fallback=run] [view=yes]
//
// MODE is off, preload, threads or supervise; a job or step picks another
// with --cpu-remap=MODE (srun, sbatch, salloc), and MODE,view or
// MODE,noview turns the CPU view (libaffinity-view.so, preloaded) on or off
// for it, against view= of plugstack.conf. slurm_spank_task_init runs
// in each task's own process, as the job's user, after Slurm has set the
// task's cgroup and affinity and just before it executes the task's
// program: preload and threads put the preload object in front of the
// task's LD_PRELOAD, supervise puts the process under a supervisor of its
// sched_setaffinity system calls, as affinity-supervisor does.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/reason.h"
#include "tree/supervise.h"

// The header declares Slurm's C functions without saying so to C++.
extern "C" {
#include <slurm/spank.h>
}

// The symbols Slurm's plugin loader looks up. plugin_version must be the
// Slurm release the plugin was built for: the loader refuses any other,
// as the SPANK interface changes between releases.
extern "C" {
[[gnu::visibility("default")]] extern const char plugin_name[];
[[gnu::visibility("default")]] extern const char plugin_type[];
[[gnu::visibility("default")]] extern const unsigned int plugin_version;
[[gnu::visibility("default")]] extern const unsigned int spank_plugin_version;
const char plugin_name[] = "affinity";
const char plugin_type[] = "spank";
const unsigned int plugin_version = SLURM_VERSION_NUMBER;
const unsigned int spank_plugin_version = 1;
}

namespace {

// The plugin's messages follow the supervisor's error convention
// (reason.h): a helper that fails returns why, in a user's terms ("" for
// no failure), a call's error number made a reason by failed(). A reason
// for Slurm's log is printed here alone, through Slurm's logging (srun's
// standard error, slurmstepd's log), as "affinity: REASON"; one for the
// task's own output through tell_task.
void log_reason(const std::string &reason) {
    slurm_error("affinity: %s", reason.c_str());
}

enum class mode : unsigned char { unset, off, preload, threads, supervise };

constexpr std::array<std::pair<std::string_view, mode>, 4> mode_names{{
    {"off", mode::off},
    {"preload", mode::preload},
    {"threads", mode::threads},
    {"supervise", mode::supervise},
}};

mode parse_mode(std::string_view name) {
    for (const auto &[text, value] : mode_names) {
        if (name == text) {
            return value;
        }
    }
    return mode::unset;
}

std::string_view mode_name(mode value) {
    for (const auto &[text, named] : mode_names) {
        if (named == value) {
            return text;
        }
    }
    return "unset";
}

// The plugin's state, per process: srun, sbatch and slurmstepd load the
// plugin afresh for each job or step.
mode default_mode = mode::unset;
mode chosen_mode = mode::unset;
bool fallback_run = false;
bool default_view = false;
int chosen_view = -1;  // -1 unless the option said view (1) or noview (0)

int take_cpu_remap(int /*val*/, const char *optarg, int /*remote*/) {
    const std::string_view argument(optarg != nullptr ? optarg : "");
    const std::size_t comma = argument.find(',');
    const std::string_view view = comma == std::string_view::npos ? "" : argument.substr(comma + 1);
    const mode value = parse_mode(argument.substr(0, comma));
    if (value == mode::unset || (comma != std::string_view::npos && view != "view" && view != "noview")) {
        log_reason(
            "--cpu-remap=" + std::string(argument) +
            ": the mode is off, preload, threads or supervise, optionally followed by ,view or ,noview");
        return -1;
    }
    chosen_mode = value;
    if (comma != std::string_view::npos) {
        chosen_view = view == "view" ? 1 : 0;
    }
    return 0;
}

struct spank_option cpu_remap_option = {
    const_cast<char *>("cpu-remap"),
    const_cast<char *>("MODE"),
    const_cast<char *>(
        "how the tasks' CPU pins are kept inside their CPUs: off, preload, threads or supervise, "
        "and with ,view (or ,noview) whether they count only their own CPUs (libaffinity)"),
    1,
    0,
    take_cpu_remap,
};

// The plugin's arguments in plugstack.conf: default=MODE (required) and
// fallback=fail|run. Anything else is refused, so that a typing error does
// not quietly leave a cluster without the rewriting.
bool take_arguments(int argc, char **argv) {
    // Each call reads the line afresh (a host that loads the plugin once
    // may start it more than once).
    default_mode = mode::unset;
    fallback_run = false;
    default_view = false;
    bool fallback_given = false;
    bool view_given = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        const std::size_t equals = argument.find('=');
        const std::string_view key = argument.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? "" : argument.substr(equals + 1);
        if ((key == "default" && default_mode != mode::unset) || (key == "fallback" && fallback_given) ||
            (key == "view" && view_given)) {
            log_reason("plugstack.conf: \"" + std::string(argument) + "\": " + std::string(key) +
                       "= is given twice");
            return false;
        }
        if (key == "default" && equals != std::string_view::npos) {
            default_mode = parse_mode(value);
            if (default_mode == mode::unset) {
                log_reason("plugstack.conf: default=" + std::string(value) +
                           ": the mode is off, preload, threads or supervise");
                return false;
            }
        } else if (key == "fallback" && (value == "fail" || value == "run")) {
            fallback_run = value == "run";
            fallback_given = true;
        } else if (key == "view" && (value == "yes" || value == "no")) {
            default_view = value == "yes";
            view_given = true;
        } else {
            log_reason("plugstack.conf: unknown argument \"" + std::string(argument) +
                       "\" (default=off|preload|threads|supervise, fallback=fail|run, view=yes|no)");
            return false;
        }
    }
    if (default_mode == mode::unset) {
        log_reason("plugstack.conf: no default=off|preload|threads|supervise");
        return false;
    }
    return true;
}

// The directory this plugin was loaded from, where the preload objects are
// installed beside it.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&take_arguments), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    const std::string path(info.dli_fname);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The task's LD_PRELOAD, "" where it has none; false if it cannot be read.
bool task_preload(spank_t spank, std::string &value) {
    std::string buffer(4096, '\0');
    for (;;) {
        const spank_err_t error =
            spank_getenv(spank, "LD_PRELOAD", buffer.data(), static_cast<int>(buffer.size()));
        if (error == ESPANK_ENV_NOEXIST) {
            value.clear();
            return true;
        }
        if (error == ESPANK_NOSPACE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != ESPANK_SUCCESS) {
            return false;
        }
        value = buffer.substr(0, buffer.find('\0'));
        return true;
    }
}

// The functions each preload object stands in front of, its exports.
constexpr std::array<std::string_view, 1> preload_exports{"sched_setaffinity"};
constexpr std::array<std::string_view, 3> threads_exports{"pthread_attr_setaffinity_np",
                                                          "pthread_setaffinity_np", "sched_setaffinity"};
// The CPU view's: the counts it answers, which the C library defines too.
constexpr std::array<std::string_view, 3> view_exports{"get_nprocs", "get_nprocs_conf", "sysconf"};

// Whether path is an ELF file for another machine than this build's: the
// loader says only that it cannot open such a file.
bool other_architecture(const std::string &path) {
#if defined(__x86_64__)
    constexpr unsigned machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned machine = EM_AARCH64;
#endif
    Elf64_Ehdr header{};
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const bool whole = read(file, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
    close(file);
    return whole && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != machine);
}

// Whether library is a preload object of this build's architecture that
// defines every one of exports itself: loaded here, as the loader will
// load it into the task (an empty file, another architecture's object or
// another library fails here, and not in the task with at most a warning
// of the loader's). "" if so, otherwise why not. Its constructor runs in
// this process, which executes the task's program next; the object it
// should be stays loaded until then (local: no lookup of another object
// finds it), since unloading it would only add to the task's start what
// the exec does anyway.
template <std::size_t count>
std::string not_preloadable(const std::string &library, const std::array<std::string_view, count> &exports) {
    void *const handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *const why = dlerror();
        // The file's own error where it cannot be read (missing, no
        // permission), rather than the loader's wording of it.
        if (access(library.c_str(), R_OK) != 0) {
            return supervisor::failed(library, errno);
        }
        if (other_architecture(library)) {
            return library + " is an object of another architecture than this node's";
        }
        return why != nullptr ? std::string(why) : library + ": cannot be loaded";
    }
    std::string problem;
    for (const std::string_view name : exports) {
        void *const symbol = dlsym(handle, std::string(name).c_str());
        Dl_info info{};
        // A lookup through the handle also searches the object's
        // dependencies (the C library defines these functions too): the
        // object that holds the definition is the one asked about.
        if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr ||
            std::string_view(info.dli_fname) != library) {
            problem = library + " is not the object it should be: it does not define " + std::string(name);
            break;
        }
    }
    if (!problem.empty()) {
        static_cast<void>(dlclose(handle));
    }
    return problem;
}

// Puts OBJECT first in the task's LD_PRELOAD, keeping every other entry in
// order (the loader separates them by colons or spaces). "" on success,
// otherwise why not.
template <std::size_t count>
std::string preload_first(spank_t spank, const char *object,
                          const std::array<std::string_view, count> &exports) {
    const std::string directory = own_directory();
    if (directory.empty()) {
        return "cannot find the directory the plugin was loaded from";
    }
    const std::string library = directory + "/" + object;
    if (library.find_first_of(": ") != std::string::npos) {
        return library + " cannot be preloaded: the loader splits LD_PRELOAD at colons and spaces";
    }
    std::string problem = not_preloadable(library, exports);
    if (!problem.empty()) {
        return problem;
    }
    std::string old;
    if (!task_preload(spank, old)) {
        return "cannot read the task's LD_PRELOAD";
    }
    std::string preload = library;
    std::size_t start = 0;
    while (start < old.size()) {
        const std::size_t end = std::min(old.find_first_of(": ", start), old.size());
        const std::string entry = old.substr(start, end - start);
        if (!entry.empty() && entry != library) {
            preload += ":" + entry;
        }
        start = end + 1;
    }
    if (spank_setenv(spank, "LD_PRELOAD", preload.c_str(), 1) != ESPANK_SUCCESS) {
        return "cannot set the task's LD_PRELOAD";
    }
    return "";
}

std::string set_up(spank_t spank, mode value) {
    switch (value) {
    case mode::preload:
        return preload_first(spank, "libaffinity.so", preload_exports);
    case mode::threads:
        return preload_first(spank, "libaffinity-threads.so", threads_exports);
    case mode::supervise:
        return supervisor::supervise_this_process();
    case mode::off:
    case mode::unset:
        break;
    }
    return "";
}

// Whether a supervisor that already watches this task (slurmd under
// affinity-supervisor, a container served by the agent) would let the
// task's pins reach CPUs outside the task's own binding: then a task that
// runs as it is loses its binding (--cpu-bind), which fallback=run does
// not buy. Also where this cannot be told.
bool outer_supervisor_widens() {
    std::string why;
    return supervisor::probe_outer_supervisor(why) == supervisor::outer_supervisor::widens;
}

// A reason for the job's own output: the task's standard error is its
// output's by now, while Slurm's logging goes to slurmstepd's log, where
// it goes if the task's cannot be written.
void tell_task(const std::string &reason) {
    const std::string line = "affinity: " + reason + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        log_reason(reason);
    }
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int slurm_spank_init(spank_t spank, int argc, char **argv) {
    if (!take_arguments(argc, argv)) {
        return -1;
    }
    // srun and slurmstepd take the option from the command line or from
    // what sbatch and salloc pass on; sbatch and salloc register it too, so
    // that #SBATCH --cpu-remap and salloc --cpu-remap are theirs.
    const spank_context_t context = spank_context();
    if (context == S_CTX_LOCAL || context == S_CTX_REMOTE || context == S_CTX_ALLOCATOR) {
        if (spank_option_register(spank, &cpu_remap_option) != ESPANK_SUCCESS) {
            log_reason("cannot register --cpu-remap");
            return -1;
        }
    }
    return 0;
}

[[gnu::visibility("default")]] int slurm_spank_task_init(spank_t spank, int /*argc*/, char ** /*argv*/) {
    const mode value = chosen_mode != mode::unset ? chosen_mode : default_mode;
    const bool view = chosen_view >= 0 ? chosen_view == 1 : default_view;
    // The view's object goes in first, so that the mode's comes first in
    // LD_PRELOAD, as with-affinity orders them.
    std::string failure = view ? preload_first(spank, "libaffinity-view.so", view_exports) : "";
    if (failure.empty()) {
        failure = set_up(spank, value);
    }
    if (failure.empty()) {
        return 0;
    }
    const std::string what = "--cpu-remap=" + std::string(mode_name(value)) + (view ? ",view" : "") +
                             " cannot be set up for this task: " + failure;
    if (fallback_run && value != mode::off && outer_supervisor_widens()) {
        tell_task(
            what +
            "; the task does not run even with fallback=run: the supervisor that already watches it would "
            "let its pins out of its own CPUs");
        return -1;
    }
    if (fallback_run) {
        tell_task(what + "; the task runs as it is (fallback=run)");
        return 0;
    }
    tell_task(what);
    return -1;
}

}  // extern "C"
