// affinity-supervisor, run on supervised_program as users run it, one case
// per run. This process is a child subreaper, so the supervisor, which
// leaves its launcher two forks away, is adopted here: every case checks
// that it exits once the program has gone, and ends every process it
// started, whatever happened.
//
//   supervisor_test CASE SUPERVISOR PROGRAM [ARGUMENTS...]
//   supervisor_test ... --pick-two      (prints two CPUs it may use, for restricted.sh)
//
//   supervisor_test --registered CASE...  (the build's registered cases against the table)
//
// The cases, with the arguments each takes, are the table at the end.
// Under qemu-user a filter would apply to the emulator's own system calls,
// so there every case skips (77); the booted arm64 system runs them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "arguments.h"
#include "check.h"
#include "model.h"
#include "random.h"
#include "supervision.h"

namespace {

using namespace std::chrono_literals;

// How long a process that should end by itself may take before it counts
// as stuck: far more than it needs, on any machine.
constexpr auto patience = 60s;

std::string supervisor_path;
std::string program_path;

struct started {
    pid_t pid = -1;
    int in = -1;   // its standard input, if asked for
    int out = -1;  // its standard output (and error, with both), if asked for
};

enum class capture { none, output, both };

// Whether a child ignores SIGCHLD from the start, as a program may be
// started by a daemon.
bool ignore_sigchld = false;

started start(const std::vector<std::string> &command, bool pipe_in = false,
              capture pipe_out = capture::none) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    if ((pipe_in && pipe2(in.data(), O_CLOEXEC) != 0) ||
        (pipe_out != capture::none && pipe2(out.data(), O_CLOEXEC) != 0)) {
        std::perror("pipe2");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (pipe_in) {
            dup2(in[0], 0);
        }
        if (pipe_out != capture::none) {
            dup2(out[1], 1);
            if (pipe_out == capture::both) {
                dup2(out[1], 2);
            }
        }
        if (ignore_sigchld) {
            signal(SIGCHLD, SIG_IGN);
        }
        std::vector<char *> argv;
        for (const std::string &word : command) {
            argv.push_back(const_cast<char *>(word.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::perror(argv[0]);
        _exit(127);
    }
    started child{pid, -1, -1};
    if (pipe_in) {
        close(in[0]);
        child.in = in[1];
    }
    if (pipe_out != capture::none) {
        close(out[1]);
        child.out = out[0];
    }
    return child;
}

int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status_of(status);
}

// A line from fd, waiting at most patience; "" at the end or on time out.
std::string read_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char byte = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        if (read(fd, &byte, 1) != 1) {
            return line;
        }
        if (byte == '\n') {
            return line;
        }
        line += byte;
    }
    return line;
}

// Everything fd gives until its end; false if the end does not come
// within patience (someone holds the pipe open).
bool read_to_end(int fd, std::string &out) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::array<char, 4096> chunk{};
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got <= 0) {
            return true;
        }
        out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return false;
}

// The run's output, and its status.
std::pair<std::string, int> run_capturing(const std::vector<std::string> &command) {
    const started child = start(command, false, capture::both);
    std::string output;
    read_to_end(child.out, output);
    close(child.out);
    return {output, wait_for(child.pid)};
}

// The children of parent_pid (this process) now, by their parent in /proc.
std::vector<pid_t> children(pid_t parent_pid = getpid()) {
    std::vector<pid_t> out;
    DIR *const proc = opendir("/proc");
    const std::string self = std::to_string(parent_pid);
    while (const dirent *const entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        std::string state;
        std::string parent;
        std::istringstream fields(line.substr(end + 2));
        fields >> state >> parent;
        if (parent == self) {
            out.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        }
    }
    closedir(proc);
    return out;
}

// Waits for every process adopted here (the supervisor, and whatever else
// was left) to exit; after patience, kills what is left and fails. At
// least expected of them must have exited (the supervisor, in all).
void reap_adopted(int expected) {
    int reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            ++reaped;
            continue;
        }
        if (pid < 0) {
            break;  // ECHILD: none left
        }
        if (std::chrono::steady_clock::now() > deadline) {
            for (const pid_t left : children()) {
                report_failure({}, "process " + std::to_string(left) + " is still running " +
                                       std::to_string(patience.count()) + " s after the program ended");
                kill(left, SIGKILL);
            }
            while (waitpid(-1, nullptr, 0) > 0) {
            }
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    expect(reaped >= expected, "the supervisor exited: " + std::to_string(reaped) +
                                   " adopted process(es) exited, want at least " + std::to_string(expected));
}

std::vector<std::string> supervised(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {supervisor_path, program_path});
    return arguments;
}

void expect_success(const std::vector<std::string> &command, const std::string &what) {
    expect_equal(wait_for(start(command).pid), 0, what + ": exit status");
}

// Where the supervisor sends a pin to cpu alone, as a list.
std::string wrapped(std::size_t cpu) {
    return text(model_remap_or_spread(affinity_of(0), {cpu}));
}

// The table; with without, where that fails for the supervisor too (see
// supervised_program refuse), so that it reads masks another way.
void table(const std::vector<std::string> &without) {
    auto [reference, status] = run_capturing({program_path, "reference"});
    expect_equal(status, 0, "the kernel's own answers, unsupervised");
    reference.erase(reference.find_last_not_of('\n') + 1);
    std::vector<std::string> command = supervised({"table", reference});
    if (!without.empty()) {
        command.insert(command.begin(), {program_path, "refuse", without[0]});
    }
    expect_success(command, "the table");
}

// Every set of the allowed CPUs chosen at random from those this process
// was given, one supervisor each.
void random_sets(std::uint64_t seed, int sets, const std::string &pins) {
    const cpu_list given = affinity_of(0);
    random_source random{seed};
    for (int i = 0; i < sets && failures == 0; ++i) {
        cpu_list allowed;
        for (const std::size_t cpu : given) {
            if (random.below(3) != 0) {
                allowed.push_back(cpu);
            }
        }
        if (allowed.empty()) {
            allowed.push_back(given[random.below(given.size())]);
        }
        pin(0, allowed);
        const std::string set_seed = std::to_string(seed + static_cast<std::uint64_t>(i));
        std::printf("set %d: %s, seed %s\n", i, text(allowed).c_str(), set_seed.c_str());
        expect_success(supervised({"random", set_seed, pins}), "random pins under " + text(allowed));
        reap_adopted(1);
    }
    pin(0, given);
}

// With-affinity cannot supervise: it says why, exits 1, and the program
// does not run.
void expect_refusal(const std::vector<std::string> &command, const std::string &reason,
                    const std::string &what) {
    const auto [output, status] = run_capturing(command);
    std::printf("%s: %s", what.c_str(), output.c_str());
    expect_equal(status, 1, what + ": exit status");
    expect(output.find(reason) != std::string::npos,
           what + ": the message names the reason '" + reason + "'");
    expect(output.find("expect ") == std::string::npos, what + ": the program ran");
}

// The inner supervisor finds the outer one by a pin of its own, which
// leaves the program's affinity as it was.
void nested() {
    const std::string want = wrapped(1000);
    const auto [output, status] =
        run_capturing({supervisor_path, supervisor_path, program_path, "expect", "1000", want});
    std::printf("%s", output.c_str());
    expect_equal(status, 0, "affinity-supervisor inside affinity-supervisor: exit status");
    expect(output.find(" from " + text(affinity_of(0)) + ":") != std::string::npos,
           "the program started on the affinity it was given, " + text(affinity_of(0)) + ": " + output);
    reap_adopted(2);
    // Narrowed by taskset between the two: the outer one would let pins out
    // of the narrower set, and the inner one refuses, saying why.
    const cpu_list given = affinity_of(0);
    if (given.size() >= 2) {
        expect_refusal({supervisor_path, "/usr/bin/taskset", "-c", std::to_string(given.front()),
                        supervisor_path, program_path, "expect", "1000", wrapped(1000)},
                       "lets pins reach", "inside another, narrowed by taskset between them");
        reap_adopted(2);
    }
}

// The supervisor holds none of the program's descriptors: the program's
// output pipe ends when the program does, though the daemon it left goes
// on, and the supervisor with it.
void pipe_case() {
    const started child = start(supervised({"linger"}), false, capture::output);
    std::string output;
    const bool ended = read_to_end(child.out, output);
    close(child.out);
    expect_equal(wait_for(child.pid), 0, "the lingering program's status");
    expect(ended, "the program's output ended while its daemon lives on");
    const pid_t daemon = static_cast<pid_t>(std::atol(output.c_str() + output.find(' ') + 1));
    expect(output.rfind("daemon ", 0) == 0 && daemon > 0 && kill(daemon, 0) == 0,
           "the daemon was running when the output ended: " + output);
    if (daemon > 0) {
        kill(daemon, SIGKILL);
    }
    reap_adopted(2);
}

// Started with SIGCHLD ignored, the supervisor starts all the same, and
// the program keeps the disposition.
void ignored_sigchld() {
    ignore_sigchld = true;
    const auto [output, status] = run_capturing(supervised({"sigchld"}));
    std::printf("%s", output.c_str());
    expect_equal(status, 0, "started with SIGCHLD ignored: exit status");
    expect_equal(output, std::string("SIGCHLD ignored\n"),
                 "started with SIGCHLD ignored: the program's disposition");
    // The same below the stand-in init (root: a pid namespace of its own).
    if (getuid() == 0) {
        const auto [below_init, below_status] =
            run_capturing({program_path, "own-pid-namespace", supervisor_path, program_path, "sigchld"});
        std::printf("below the stand-in init: %s", below_init.c_str());
        expect_equal(below_status, 0, "below the stand-in init, started with SIGCHLD ignored: exit status");
        expect_equal(below_init, std::string("SIGCHLD ignored\n"),
                     "below the stand-in init, started with SIGCHLD ignored: the program's disposition");
    }
    ignore_sigchld = false;
}

void program_killed() {
    const started child = start(supervised({"pin-forever", "16"}), false, capture::output);
    const std::string line = read_line(child.out);
    expect_equal(line, std::string("pinning"), "the program's threads are pinning");
    kill(child.pid, SIGKILL);
    expect_equal(wait_for(child.pid), 128 + SIGKILL, "the killed program's status");
    close(child.out);
    reap_adopted(1);
}

void supervisor_killed() {
    const started child = start(supervised({"pin-wait"}), true, capture::output);
    const std::string line = read_line(child.out);
    std::printf("%s\n", line.c_str());
    expect(line.rfind("pinned: ok", 0) == 0, "the first pin: " + line);
    std::vector<pid_t> others;
    for (const pid_t pid : children()) {
        if (pid != child.pid) {
            others.push_back(pid);
        }
    }
    expect_equal(static_cast<int>(others.size()), 1,
                 "processes adopted here besides the program (the supervisor)");
    for (const pid_t pid : others) {
        kill(pid, SIGKILL);
        expect_equal(wait_for(pid), 128 + SIGKILL, "the supervisor's status");
    }
    expect_equal(write(child.in, "\n", 1), ssize_t{1}, "the line to the program");
    close(child.in);
    std::printf("%s\n", read_line(child.out).c_str());
    close(child.out);
    expect_equal(wait_for(child.pid), 0,
                 "the program's status (a pin after the supervisor was killed is ENOSYS)");
    reap_adopted(0);
}

void foreign() {
    expect_refusal({program_path, "foreign", supervisor_path, program_path, "expect", "1000", wrapped(1000)},
                   "another seccomp listener", "under a listener that does not rewrite pins");
    reap_adopted(1);
}

void refused() {
    const std::array<std::array<const char *, 2>, 4> cases{{
        {"enosys", "this kernel has no seccomp filters"},
        {"eperm", "seccomp is refused here"},
        {"einval", "no seccomp user notification"},
        {"continue", "cannot let a call continue"},
    }};
    for (const auto &[how, reason] : cases) {
        expect_refusal(
            {program_path, "refuse", how, supervisor_path, program_path, "expect", "1000", wrapped(1000)},
            reason, std::string("seccomp failing with ") + how);
        reap_adopted(1);
        expect_success({program_path, "refuse", how, program_path, "refused-cleanly"},
                       std::string("refused with seccomp failing with ") + how + ": nothing left behind");
    }
}

// Set by a case that cannot run here (it said why).
bool skipping = false;

// The program under PATH's name, or "".
std::string on_path(const std::string &name) {
    const char *const path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

void skip_case(const std::string &why) {
    std::printf("skipped: %s\n", why.c_str());
    skipping = true;
}

// The program's role run by the kernel alone and under the supervisor,
// each behind wrapper: the same output and the same status. A role that
// cannot run here says so and exits 77, and the case is skipped.
void compared(const std::vector<std::string> &wrapper, const std::vector<std::string> &role,
              const std::string &what) {
    std::vector<std::string> alone = wrapper;
    alone.push_back(program_path);
    alone.insert(alone.end(), role.begin(), role.end());
    std::vector<std::string> watched = wrapper;
    watched.push_back(supervisor_path);
    watched.push_back(program_path);
    watched.insert(watched.end(), role.begin(), role.end());
    const auto [kernel_output, kernel_status] = run_capturing(alone);
    std::printf("the kernel alone:\n%s", kernel_output.c_str());
    if (kernel_status == 77) {
        skipping = true;
        return;
    }
    expect_equal(kernel_status, 0, what + ": the run without the supervisor");
    const auto [output, status] = run_capturing(watched);
    std::printf("supervised:\n%s", output.c_str());
    expect_equal(status, kernel_status, what + ": the exit status, against the kernel alone");
    expect_equal(output, kernel_output, what + ": what the program saw, against the kernel alone");
}

// A command that exits 0, or 77 to skip.
void expect_success_or_skip(const std::vector<std::string> &command, const std::string &what) {
    const auto [output, status] = run_capturing(command);
    std::printf("%s", output.c_str());
    if (status == 77) {
        skipping = true;
        return;
    }
    expect_equal(status, 0, what + ": exit status");
}

std::vector<std::string> in_new_pid_namespace(bool mount_proc) {
    const std::string unshare = on_path("unshare");
    if (geteuid() != 0 || unshare.empty()) {
        return {};
    }
    std::vector<std::string> out{unshare, "--pid", "--fork"};
    if (mount_proc) {
        out.emplace_back("--mount-proc");
    }
    return out;
}

// Under a /proc of another pid namespace the supervisor refuses to start,
// and says how to run it; with a /proc of its own it works.
void foreign_proc() {
    const std::vector<std::string> bare = in_new_pid_namespace(false);
    if (bare.empty()) {
        skip_case("a new pid namespace takes root and unshare (util-linux)");
        return;
    }
    std::vector<std::string> command = bare;
    command.insert(command.end(), {supervisor_path, program_path, "expect", "1000", wrapped(1000)});
    expect_refusal(command, "belongs to another pid namespace than this process's",
                   "in a new pid namespace without a /proc of its own");
    expect_refusal(command, "--mount-proc", "in a new pid namespace without a /proc of its own");
    std::vector<std::string> cleanly = bare;
    cleanly.insert(cleanly.end(), {program_path, "refused-cleanly"});
    expect_success(cleanly, "refused in a new pid namespace without a /proc of its own: nothing left behind");
    std::vector<std::string> own = in_new_pid_namespace(true);
    own.insert(own.end(), {supervisor_path, program_path, "expect", "1000", wrapped(1000)});
    expect_success(own, "in a new pid namespace with a /proc of its own");
}

// A launcher whose memory is closed to the supervisor (an undumpable one:
// here, a copy of affinity-supervisor its user may run and not read; in a
// batch system, a task just made the job's user) is one the supervisor
// never reads: the program it executes is readable again, and its pins are
// rewritten.
void unreadable_launcher() {
    const auto [probe, probe_status] = run_capturing({program_path, "as-nobody", program_path, "sigchld"});
    if (probe_status == 77) {
        skip_case(probe);
        return;
    }
    const std::string directory = "unreadable-launcher." + std::to_string(getpid());
    const std::string copy = directory + "/affinity-supervisor";
    const std::string path = std::filesystem::absolute(copy).string();
    std::error_code error;
    std::filesystem::create_directory(directory, error);
    std::filesystem::copy_file(supervisor_path, copy, error);
    chmod(directory.c_str(), 0755);
    if (error || chmod(copy.c_str(), 0111) != 0) {
        std::printf("cannot make %s: %s\n", copy.c_str(), error.message().c_str());
        ++failures;
    } else {
        const auto [output, status] =
            run_capturing({program_path, "as-nobody", path, program_path, "expect", "1000", wrapped(1000)});
        std::printf("started from a process it may not read: %s", output.c_str());
        expect_equal(status, 0, "started from a process it may not read: exit status");
        expect(output.find("(want ") != std::string::npos, "the program ran and pinned");
    }
    std::filesystem::remove_all(directory, error);
}

// Started in a cpuset {a,b,c}, the program moves itself to {d,a}: there
// its pins land as the rule puts them in {d,a} (a pin to d as without the
// supervisor). The supervisor stays where it started.
void moved(const std::string &in_cpuset) {
    const cpu_list given = affinity_of(0);
    if (given.size() < 4) {
        skip_case("this needs four CPUs to choose from, has " + text(given));
        return;
    }
    const std::size_t d = given[given.size() - 4];
    const std::size_t a = given[given.size() - 3];
    const std::string started = plain_list({a, given[given.size() - 2], given.back()});
    const std::string target = plain_list({d, a});
    const auto [output, status] =
        run_capturing({"/bin/sh", in_cpuset, started, supervisor_path, program_path, "moved", target});
    std::printf("%s", output.c_str());
    // The group the program made, should it not have removed it.
    const std::size_t named = output.find("group ");
    if (named != std::string::npos) {
        const std::string group = output.substr(named + 6, output.find('\n', named) - named - 6);
        if (std::filesystem::exists(group)) {
            std::ifstream members(group + "/cgroup.procs");
            for (pid_t pid = 0; members >> pid;) {
                kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(100ms);
            expect(rmdir(group.c_str()) == 0, "the program removed its cgroup " + group);
        }
    }
    if (status == 77) {
        skipping = true;
        return;
    }
    expect_equal(status, 0, "moved from {" + started + "} to {" + target + "}: exit status");
    // Started under taskset -c a as well, and moved to {d,b}, which leaves
    // nothing of that narrowing: the cpuset alone is the set there.
    const std::size_t b = given[given.size() - 2];
    const std::string off_narrowing = plain_list({d, b});
    const auto [narrowed_output, narrowed_status] =
        run_capturing({"/bin/sh", in_cpuset, started, "/usr/bin/taskset", "-c", std::to_string(a),
                       supervisor_path, program_path, "moved", off_narrowing});
    std::printf("%s", narrowed_output.c_str());
    const std::size_t made = narrowed_output.find("group ");
    if (made != std::string::npos) {
        const std::string group =
            narrowed_output.substr(made + 6, narrowed_output.find('\n', made) - made - 6);
        if (std::filesystem::exists(group)) {
            expect(rmdir(group.c_str()) == 0, "the program removed its cgroup " + group);
        }
    }
    expect_equal(narrowed_status, 0,
                 "narrowed to {" + std::to_string(a) + "}, moved to {" + off_narrowing + "}: exit status");
}

// The run's output and status, the run killed if it has not ended within
// patience (its status then -1).
std::pair<std::string, int> run_bounded(const std::vector<std::string> &command) {
    const started child = start(command, false, capture::both);
    std::string output;
    const bool ended = read_to_end(child.out, output);
    close(child.out);
    if (!ended) {
        report_failure({}, "still running " + std::to_string(patience.count()) + " s on: " + command.back());
        kill(child.pid, SIGKILL);
        wait_for(child.pid);
        return {output, -1};
    }
    return {output, wait_for(child.pid)};
}

// A program that waits for every child until ECHILD, run supervised and
// not by prefix: it ends as it does without the supervisor, with its own
// status, having reaped as many.
void against_the_kernel(const std::vector<std::string> &prefix, const std::string &what) {
    std::vector<std::string> alone = prefix;
    alone.insert(alone.end(), {program_path, "reaper"});
    std::vector<std::string> watched = prefix;
    watched.insert(watched.end(), {supervisor_path, program_path, "reaper"});
    const auto [alone_output, alone_status] = run_bounded(alone);
    const auto [output, status] = run_bounded(watched);
    std::printf("%s, alone: %s%s, supervised: %s", what.c_str(), alone_output.c_str(), what.c_str(),
                output.c_str());
    expect_equal(alone_status, 7, what + ", alone: exit status");
    expect_equal(status, 7, what + ", supervised: exit status");
    expect_equal(alone_output.substr(0, 10), std::string("seccomp 0,"), what + ", alone: unsupervised");
    expect_equal(output, "seccomp 2," + alone_output.substr(10), what + ", supervised: as alone");
}

// util-linux's unshare, by its path (busybox's, which a shell or env of
// busybox would run for the name, lacks --kill-child).
constexpr const char *unshare = "/usr/bin/unshare";

// The init of a pid namespace.
bool reaper() {
    if (getuid() != 0) {
        std::printf("skipped: a pid namespace of its own (unshare -p) needs root\n");
        return false;
    }
    against_the_kernel({unshare, "--kill-child", "-p", "-f", "--mount-proc"}, "the init of a pid namespace");
    return true;
}

// As a pid namespace's init, SIGTERM then a real-time signal (which the
// kernel delivers after it) sent from outside: the program's SIGTERM
// handler runs where it has one, and where it has none SIGTERM is dropped,
// as the kernel drops it for an init; either way as without the supervisor.
bool init_signals() {
    if (getuid() != 0) {
        std::printf("skipped: a pid namespace of its own (unshare -p) needs root\n");
        return false;
    }
    const std::vector<std::string> prefix{unshare, "--kill-child", "-p", "-f", "--mount-proc"};
    for (const std::string mode : {"catch", "default"}) {
        std::string alone_output;
        for (const bool watched : {false, true}) {
            std::vector<std::string> command = prefix;
            if (watched) {
                command.push_back(supervisor_path);
            }
            command.insert(command.end(), {program_path, "init-signals", mode});
            const std::string what =
                std::string(watched ? "supervised" : "alone") + ", SIGTERM handler: " + mode;
            const started child = start(command, false, capture::both);
            std::string output = read_line(child.out) + "\n";
            const std::vector<pid_t> init = children(child.pid);
            expect(output == "ready\n" && init.size() == 1, what + ": the init is ready: " + output);
            if (init.size() == 1) {
                kill(init[0], SIGTERM);
                kill(init[0], SIGRTMIN);
            }
            const bool ended = read_to_end(child.out, output);
            close(child.out);
            if (!ended) {
                kill(child.pid, SIGKILL);
            }
            const int status = wait_for(child.pid);
            std::printf("%s: %sstatus %d\n", what.c_str(), output.c_str(), status);
            expect_equal(status, mode == "catch" ? 3 : 4, what + ": exit status");
            if (watched) {
                expect_equal(output, alone_output, what + ": as alone");
            }
            alone_output = output;
        }
    }
    return true;
}

// Whether pid is stopped: 'T' in its stat, or 't' where it is traced.
bool is_stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && text.size() > name_end + 2 &&
           std::toupper(text[name_end + 2]) == 'T';
}

// Whether pid is stopped, once it is as stopped says or patience has
// passed.
bool becomes_stopped(pid_t pid, bool stopped) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const bool is = is_stopped(pid);
        if (is == stopped || std::chrono::steady_clock::now() > deadline) {
            return is;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// pid's command line, its words joined by spaces.
std::string command_line(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string words((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

// The signal table for the stand-in init, against the kernel with the
// program as the real init: in a pid namespace of its own, alone and
// supervised, on a terminal the test makes (a pty, the session's
// controlling terminal). The program catches, blocks, or waits with
// sigwaitinfo for SIGTERM and SIGHUP sent to the namespace's init from
// outside, SIGURG sent to its process group, and SIGINT (^C) and SIGWINCH
// (a new window size) from the terminal; each arrives as often as with
// the program as the init (once, or pending). SIGSTOP sent to the init
// from inside the namespace stops nothing; from outside it stops the
// program (and the init), SIGCONT continues both, and arrives once. pgrep -f finds the program alone. Then,
// the program killed: the same status. Root, or skipped.
bool init_signal_table() {
    if (getuid() != 0) {
        std::printf("skipped: a pid namespace of its own (unshare -p) needs root\n");
        return false;
    }
    const auto settle = [] { std::this_thread::sleep_for(100ms); };
    for (const std::string mode : {"catch", "block", "wait", "killed"}) {
        std::string alone_output;
        int alone_status = -1;
        for (const bool watched : {false, true}) {
            const std::string what = std::string(watched ? "supervised" : "alone") + ", " + mode;
            const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
                expect(false, what + ": a pty");
                return true;
            }
            const std::string side = ptsname(terminal);
            std::vector<std::string> command{program_path, "own-pid-namespace"};
            if (watched) {
                command.push_back(supervisor_path);
            }
            command.insert(command.end(), {program_path, "signal-count", mode == "killed" ? "catch" : mode});
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                setsid();
                const int tty = open(side.c_str(), O_RDWR);  // the session's controlling terminal
                if (tty < 0) {
                    _exit(126);
                }
                dup2(tty, 0);
                dup2(tty, 1);
                dup2(tty, 2);
                std::vector<char *> argv;
                for (const std::string &word : command) {
                    argv.push_back(const_cast<char *>(word.c_str()));
                }
                argv.push_back(nullptr);
                execv(argv[0], argv.data());
                _exit(127);
            }
            std::string output = read_line(terminal);
            std::printf("  | %s\n", output.c_str());
            const std::vector<pid_t> init = children(child);
            expect(output.rfind("ready", 0) == 0 && init.size() == 1,
                   what + ": the program is ready: " + output);
            pid_t program = init.empty() ? -1 : init[0];
            if (watched && !init.empty()) {
                program = -1;
                for (const pid_t below : children(init[0])) {
                    if (command_line(below).rfind(program_path + " signal-count", 0) == 0) {
                        program = below;
                    }
                }
            }
            // In the namespace: its init and the init's children.
            std::vector<pid_t> named;
            if (!init.empty()) {
                std::vector<pid_t> in_namespace = children(init[0]);
                in_namespace.push_back(init[0]);
                for (const pid_t pid : in_namespace) {
                    if (command_line(pid).find("signal-count") != std::string::npos) {
                        named.push_back(pid);
                    }
                }
            }
            expect(named.size() == 1 && named[0] == program,
                   what + ": pgrep -f finds the program alone (" + std::to_string(named.size()) + " found)");
            if (program > 0 && mode == "killed") {
                kill(program, SIGKILL);
            } else if (program > 0) {
                kill(init[0], SIGTERM);
                settle();
                kill(init[0], SIGHUP);
                settle();
                kill(-getpgid(program), SIGURG);
                settle();
                static_cast<void>(write(terminal, "\x03", 1));
                settle();
                winsize size{};
                ioctl(terminal, TIOCGWINSZ, &size);
                size.ws_col = static_cast<unsigned short>(size.ws_col + 1);
                ioctl(terminal, TIOCSWINSZ, &size);
                settle();
                const auto [inside_output, inside_status] =
                    run_capturing({"/usr/bin/nsenter", "-t", std::to_string(init[0]), "-p", "--", "/bin/sh",
                                   "-c", "kill -STOP 1"});
                expect_equal(inside_status, 0,
                             what + ": SIGSTOP sent to the init from inside: " + inside_output);
                settle();
                const bool stopped_from_inside = is_stopped(program) || is_stopped(init[0]);
                std::printf("%s: SIGSTOP from inside: %s\n", what.c_str(),
                            stopped_from_inside ? "stopped" : "dropped");
                expect(!stopped_from_inside, what + ": SIGSTOP to the init from inside stops nothing");
                kill(init[0], SIGSTOP);
                const bool program_stopped = becomes_stopped(program, true);
                const bool init_stopped = becomes_stopped(init[0], true);
                kill(init[0], SIGCONT);
                const bool program_continued = !becomes_stopped(program, false);
                const bool init_continued = !becomes_stopped(init[0], false);
                std::printf("%s: SIGSTOP from outside: program %s, init %s; SIGCONT: program %s, init %s\n",
                            what.c_str(), program_stopped ? "stopped" : "running",
                            init_stopped ? "stopped" : "running", program_continued ? "continued" : "stopped",
                            init_continued ? "continued" : "stopped");
                expect(program_stopped && init_stopped,
                       what + ": SIGSTOP to the init from outside stops the program");
                expect(program_continued && init_continued,
                       what + ": SIGCONT to the init continues the program");
                settle();
                kill(program, SIGRTMIN);
                // The terminal's own echo of ^C comes first.
                do {
                    output = read_line(terminal);
                    std::printf("  | %s\n", output.c_str());
                } while (!output.empty() && output.find("TERM=") == std::string::npos);
                output = output.empty() ? output : output.substr(output.find("TERM="));
            }
            if (!output.empty() && output.back() == '\r') {
                output.pop_back();
            }
            const int status = wait_for(child);
            close(terminal);
            std::printf("%s: %s, status %d\n", what.c_str(), output.c_str(), status);
            expect_equal(status, mode == "killed" ? 128 + SIGKILL : 0, what + ": exit status");
            if (watched) {
                expect_equal(output, alone_output, what + ": what the program counted, as alone");
                expect_equal(status, alone_status, what + ": the exit status, as alone");
            }
            alone_output = output;
            alone_status = status;
        }
    }
    return true;
}

// Started as a child subreaper (the attribute outlives exec).
void subreaper() {
    against_the_kernel({program_path, "subreaper"}, "a child subreaper");
}

// The program holding (supervised_program hold), and its supervisor: the
// one process adopted here besides it.
struct held {
    started program;
    pid_t supervisor = -1;
};

held start_holding(const std::vector<std::string> &arguments = {}) {
    std::vector<std::string> command = supervised({"hold"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    held out{start(command, true, capture::output)};
    const std::string line = read_line(out.program.out);
    expect_equal(line, "ready " + std::to_string(out.program.pid), "the program's first pin");
    for (const pid_t pid : children()) {
        if (pid != out.program.pid) {
            expect_equal(out.supervisor, pid_t{-1}, "a second process adopted besides the program");
            out.supervisor = pid;
        }
    }
    expect(out.supervisor > 0, "the supervisor was adopted here");
    return out;
}

void end_holding(held &run) {
    expect_equal(write(run.program.in, "\n", 1), ssize_t{1}, "the line to the program");
    close(run.program.in);
    std::printf("%s\n", read_line(run.program.out).c_str());
    close(run.program.out);
    expect_equal(wait_for(run.program.pid), 0, "the program's status (both pins where the rule puts them)");
}

std::string read_link(const std::string &path) {
    std::array<char, 4096> target{};
    const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
    return length < 0 ? std::string() : std::string(target.data(), static_cast<std::size_t>(length));
}

std::string file_text(const std::string &path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The supervisor names itself and the program it serves, by pid: a lookup
// by the program's command line finds the program alone.
void name() {
    const std::string marker = "marker-" + std::to_string(getpid());
    held run = start_holding({marker});
    const std::string pid = std::to_string(run.program.pid);
    // As pgrep -f looks (where procps is installed, pgrep itself too).
    std::string found;
    DIR *const proc = opendir("/proc");
    while (const dirent *const entry = proc != nullptr ? readdir(proc) : nullptr) {
        std::string line = file_text(std::string("/proc/") + entry->d_name + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && line.find(marker) != std::string::npos) {
            found += std::string(entry->d_name) + "\n";
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    expect_equal(found, pid + "\n",
                 "the processes whose command line holds " + marker + ": the program alone");
    if (access("/usr/bin/pgrep", X_OK) == 0) {
        const auto [listed, status] = run_capturing({"/usr/bin/pgrep", "-f", marker});
        expect_equal(listed, pid + "\n", "pgrep -f " + marker + ": the program alone");
    }
    std::string command_line = file_text("/proc/" + std::to_string(run.supervisor) + "/cmdline");
    command_line.erase(command_line.find_last_not_of('\0') + 1);
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    expect_equal(command_line, "affinity-supervisor: supervising pid " + pid,
                 "the supervisor's command line");
    expect_equal(file_text("/proc/" + std::to_string(run.supervisor) + "/comm"), "aff-sup:" + pid + "\n",
                 "the supervisor's name");
    end_holding(run);
}

// The supervisor holds none of the program's descriptors (an inherited
// file, its output pipe), not the directory it started in, nor its session.
void detached() {
    const int inherited = open(program_path.c_str(), O_RDONLY);  // not close-on-exec: inherited
    held run = start_holding();
    close(inherited);
    const std::string fds = "/proc/" + std::to_string(run.supervisor) + "/fd";
    DIR *const directory = opendir(fds.c_str());
    expect(directory != nullptr, "the supervisor's descriptors can be listed: " + fds);
    while (const dirent *const entry = directory != nullptr ? readdir(directory) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string target = read_link(fds + "/" + entry->d_name);
        // Its own: the standard descriptors on /dev/null, the listener, and
        // the cpuset file it reads the allowed set from.
        const bool own =
            target == "/dev/null" || target.rfind("anon_inode:", 0) == 0 ||
            (target.rfind("/sys/fs/cgroup/", 0) == 0 &&
             (target.ends_with("/cpuset.effective_cpus") || target.ends_with("/cpuset.cpus.effective")));
        expect(own, std::string("the supervisor's descriptor ") + entry->d_name + ": " + target);
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    expect_equal(read_link("/proc/" + std::to_string(run.supervisor) + "/cwd"), std::string("/"),
                 "the supervisor's directory");
    expect(getsid(run.supervisor) != getsid(run.program.pid),
           "the supervisor's session " + std::to_string(getsid(run.supervisor)) + " is not the program's");
    end_holding(run);
}

// A terminal's, a shell's or a service manager's signals to the supervisor
// do not end it: the program's next pin is still served. (A signal whose
// default action ends the process dooms it as it is sent.)
void signals() {
    held run = start_holding();
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        expect_equal(kill(run.supervisor, signal_number), 0, std::string("kill ") + strsignal(signal_number));
    }
    end_holding(run);
}

// A cpuset {b,c,d} grown to {a,b,c,d} under two supervisors, one inside the
// other: the program follows to the whole set, as under one.
bool nested_grow(const std::string &in_cpuset) {
    const cpu_list given = affinity_of(0);
    if (given.size() < 4) {
        std::printf("skipped: this needs four CPUs, it has %s\n", text(given).c_str());
        return false;
    }
    const std::size_t a = given[given.size() - 4];
    const std::string three = plain_list({given.end() - 3, given.end()});
    for (const std::size_t levels : {std::size_t{1}, std::size_t{2}}) {
        std::vector<std::string> command{"/bin/sh", in_cpuset, three};
        command.insert(command.end(), levels, supervisor_path);
        command.insert(command.end(), {program_path, "grow", std::to_string(a)});
        const auto [output, status] = run_bounded(command);
        std::printf("%zu level(s): %s", levels, output.c_str());
        if (status == 77) {
            std::printf("skipped: %s", output.c_str());
            return false;
        }
        expect_equal(status, 0, std::to_string(levels) + " supervisor(s): the program followed the cpuset");
    }
    return true;
}

// Where the supervisor's own process cannot be made (the limit on a
// user's processes: supervised_program limited), the message gives the
// kernel's reason, and the program does not run.
bool unstartable() {
    if (getuid() == 0) {
        std::printf("skipped: the limit on processes binds only a user who is not root\n");
        return false;
    }
    const auto [why, status] = run_capturing({program_path, "limited", "/bin/true"});
    if (status == 77) {
        std::printf("%s", why.c_str());
        return false;
    }
    expect_refusal({program_path, "limited", supervisor_path, program_path, "expect", "1000", wrapped(1000)},
                   "cannot start the supervisor: " + std::string(std::strerror(EAGAIN)),
                   "at the limit on processes");
    return true;
}

bool under_emulator() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("qemu-", 0) == 0;
}

// How a case ended: its checks made (failures counts them), skipped where
// what it needs is not there, or called with arguments it does not take.
enum class ran : unsigned char { checked, skipped, misused };

// A case: its name, the arguments it takes after SUPERVISOR PROGRAM, and
// whether it leaves the supervisor it adopted for main to reap (the others
// reap their own, or adopt none).
struct test_case {
    std::string_view name;
    std::size_t least;
    std::size_t most;
    ran (*run)(const std::vector<std::string> &rest);
    bool leaves_adopted;
};

ran checked_if(bool made) {
    return made ? ran::checked : ran::skipped;
}

// A case of its own function that takes no arguments: its checks, and
// whether it could make them.
template <void (*check)()>
ran checks(const std::vector<std::string> & /*rest*/) {
    check();
    return ran::checked;
}
template <bool (*check)()>
ran checks_if(const std::vector<std::string> & /*rest*/) {
    return checked_if(check());
}

// [vm-readv | vm-readv-query]: with that refused, so that masks are read
// another way.
ran table_case(const std::vector<std::string> &rest) {
    table(rest);
    return ran::checked;
}

// Where this run's size begins among a case's arguments: the full size's
// at full, the small one's (AFFINITY_TEST_SIZE=small) at small; nothing for
// a misspelt size.
std::optional<std::size_t> size_at(std::size_t full, std::size_t small) {
    const std::optional<bool> small_size = small_size_requested();
    if (!small_size) {
        return std::nullopt;
    }
    return *small_size ? small : full;
}

// THREADS PINS, then the small size's THREADS PINS.
ran storm_case(const std::vector<std::string> &rest) {
    const std::optional<std::size_t> at = size_at(0, 2);
    if (!at) {
        return ran::misused;
    }
    expect_success(supervised({"storm", rest[*at], rest[*at + 1]}), "64 threads pinning at once");
    return ran::checked;
}

// SEED SETS REQUESTS, then the small size's SETS REQUESTS.
ran random_case(const std::vector<std::string> &rest) {
    const std::optional<std::size_t> at = size_at(1, 3);
    if (!at) {
        return ran::misused;
    }
    random_sets(std::strtoull(rest[0].c_str(), nullptr, 10), std::atoi(rest[*at].c_str()), rest[*at + 1]);
    return ran::checked;
}

void tree() {
    expect_success(supervised({"tree", program_path}), "fork, exec and a pipeline below the program");
}

void follow() {
    expect_success(supervised({"follow"}), "the cpuset shrunk and grown");
}

#if defined(__x86_64__)
void compat() {
    auto [reference, status] = run_capturing({program_path, "compat-reference"});
    expect_equal(status, 0, "the kernel's own answer to the i386 call 203, unsupervised");
    reference.erase(reference.find_last_not_of('\n') + 1);
    expect_success(supervised({"compat", reference}), "32-bit and x32 calls");
}
#endif

void credentials() {
    compared({}, {"credentials"}, "a thread of other credentials pinning another");
}

void stand_in() {
    const std::vector<std::string> wrapper = in_new_pid_namespace(true);
    if (wrapper.empty()) {
        skip_case("a new pid namespace takes root and unshare (util-linux)");
    } else {
        compared(wrapper, {"stand-in"}, "a thread that ends while its pin's mask is read");
    }
}

void other_namespace() {
    compared({}, {"other-namespace"}, "a pin from another pid namespace");
}

void undumpable() {
    compared({program_path, "as-nobody"}, {"undumpable"}, "an undumpable program of another user than root");
}

void deadline() {
    compared({}, {"deadline"}, "a SCHED_DEADLINE thread pinning itself");
}

void gone_before_received() {
    expect_success_or_skip(supervised({"gone-before-received"}),
                           "a caller gone before its call was received");
}

// Through /proc/PID/mem, under 32 descriptors: none kept per pin.
void descriptors() {
    expect_success({program_path, "nofile", "32", program_path, "refuse", "vm-readv", supervisor_path,
                    program_path, "many-pins", "300"},
                   "300 pins through /proc/PID/mem under RLIMIT_NOFILE 32");
}

// IN_CPUSET: scripts/in-cpuset.sh.
ran moved_case(const std::vector<std::string> &rest) {
    moved(rest[0]);
    return ran::checked;
}
ran nested_grow_case(const std::vector<std::string> &rest) {
    return checked_if(nested_grow(rest[0]));
}

// One row a line (clang-format would pack them around the #if).
// clang-format off
const auto cases = std::to_array<test_case>({
    {"table", 0, 1, table_case, true},
    {"storm", 4, 4, storm_case, true},
    {"random", 5, 5, random_case, false},
    {"tree", 0, 0, checks<tree>, true},
    {"nested", 0, 0, checks<nested>, false},
    {"pipe", 0, 0, checks<pipe_case>, false},
    {"ignored-sigchld", 0, 0, checks<ignored_sigchld>, true},
    {"program-killed", 0, 0, checks<program_killed>, false},
    {"supervisor-killed", 0, 0, checks<supervisor_killed>, false},
    {"follow", 0, 0, checks<follow>, true},
#if defined(__x86_64__)
    {"compat", 0, 0, checks<compat>, true},
#endif
    {"credentials", 0, 0, checks<credentials>, true},
    {"stand-in", 0, 0, checks<stand_in>, false},
    {"other-namespace", 0, 0, checks<other_namespace>, true},
    {"undumpable", 0, 0, checks<undumpable>, true},
    {"deadline", 0, 0, checks<deadline>, true},
    {"gone-before-received", 0, 0, checks<gone_before_received>, true},
    {"descriptors", 0, 0, checks<descriptors>, true},
    {"foreign-proc", 0, 0, checks<foreign_proc>, false},
    {"unreadable-launcher", 0, 0, checks<unreadable_launcher>, false},
    {"moved", 1, 1, moved_case, false},
    {"foreign", 0, 0, checks<foreign>, false},
    {"refused", 0, 0, checks<refused>, false},
    {"reaper", 0, 0, checks_if<reaper>, false},
    {"init-signals", 0, 0, checks_if<init_signals>, false},
    {"init-signal-table", 0, 0, checks_if<init_signal_table>, false},
    {"subreaper", 0, 0, checks<subreaper>, true},
    {"unstartable", 0, 0, checks_if<unstartable>, false},
    {"name", 0, 0, checks<name>, true},
    {"detached", 0, 0, checks<detached>, true},
    {"signals", 0, 0, checks<signals>, true},
    {"nested-grow", 1, 1, nested_grow_case, false},
});
// clang-format on

const test_case *find_case(std::string_view name) {
    const auto *const found =
        std::find_if(cases.begin(), cases.end(), [name](const test_case &c) { return c.name == name; });
    return found != cases.end() ? found : nullptr;
}

// The build's registered cases (the names it passes) against the table:
// each case of the table registered, and no name registered that is not a
// case. 0 if they agree.
int check_registered(char **names, int count) {
    const std::vector<std::string_view> registered(names, names + count);
    int problems = 0;
    for (const test_case &c : cases) {
        if (std::find(registered.begin(), registered.end(), c.name) == registered.end()) {
            std::fprintf(
                stderr,
                "FAIL: case %.*s is not registered (supervisor_case in tests/cmake/supervisor.cmake)\n",
                static_cast<int>(c.name.size()), c.name.data());
            ++problems;
        }
    }
    for (const std::string_view name : registered) {
        if (find_case(name) == nullptr) {
            std::fprintf(stderr, "FAIL: %.*s is registered but is no case of supervisor_test\n",
                         static_cast<int>(name.size()), name.data());
            ++problems;
        }
    }
    if (problems == 0) {
        std::printf("supervisor_test: the %zu cases, each registered\n", cases.size());
    }
    return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // restricted.sh asks for the pair with the test's own arguments before it.
    if (argc >= 2 && std::string_view(argv[argc - 1]) == "--pick-two") {
        const std::string two = pick_two();
        std::printf("%s%s", two.c_str(), two.empty() ? "" : "\n");
        return 0;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--registered") {
        return check_registered(argv + 2, argc - 2);
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: supervisor_test CASE SUPERVISOR PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    if (under_emulator()) {
        std::printf(
            "skipped: under qemu-user a seccomp filter would apply to the emulator's own system calls; "
            "the booted arm64 system runs this test\n");
        return 77;
    }
    const std::string_view which = argv[1];
    supervisor_path = argv[2];
    program_path = argv[3];
    const std::vector<std::string> rest(argv + 4, argv + argc);
    const test_case *const found = find_case(which);
    if (found == nullptr || rest.size() < found->least || rest.size() > found->most) {
        std::fprintf(stderr, "supervisor_test: %s case %.*s%s\n", found == nullptr ? "unknown" : "misused",
                     static_cast<int>(which.size()), which.data(),
                     found == nullptr ? "" : (" with " + std::to_string(rest.size()) + " arguments").c_str());
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::perror("PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    // A process killed here must not take this one with it through a pipe.
    signal(SIGPIPE, SIG_IGN);
    const ran result = found->run(rest);
    if (result == ran::misused) {
        return 2;
    }
    if (result == ran::skipped) {
        return 77;
    }
    reap_adopted(skipping || !found->leaves_adopted ? 0 : 1);
    if (skipping && failures == 0) {
        return 77;
    }
    return finish(("supervisor " + std::string(which)).c_str());
}
