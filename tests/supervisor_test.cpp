// affinity-supervisor, run on supervised_program as users run it, one case
// per run. This process is a child subreaper, so the supervisor, which
// leaves its launcher two forks away, is adopted here: every case checks
// that it exits once the program has gone, and ends every process it
// started, whatever happened.
//
//   supervisor_test CASE SUPERVISOR PROGRAM [ARGUMENTS...]
//   supervisor_test ... --pick-two      (prints two CPUs it may use, for restricted.sh)
//
// Cases: table [vm-readv | vm-readv-query], storm THREADS PINS, random SEED SETS PINS, tree, nested,
// pipe, ignored-sigchld, program-killed, supervisor-killed, follow, compat, foreign, refused.
// Under qemu-user a filter would apply to the emulator's own system calls,
// so there every case skips (77); the booted arm64 system runs them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "arguments.h"
#include "check.h"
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

// This process's children now, by their parent in /proc.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR *const proc = opendir("/proc");
    const std::string self = std::to_string(getpid());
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

// Where the rule sends a lone CPU outside the allowed set.
std::string wrapped(std::size_t cpu) {
    const cpu_list allowed = affinity_of(0);
    return std::to_string(allowed[cpu % allowed.size()]);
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

void nested() {
    const std::string want = wrapped(1000);
    const std::vector<std::string> command{supervisor_path, supervisor_path, program_path,
                                           "expect",        "1000",          want};
    expect_success(command, "affinity-supervisor inside affinity-supervisor");
    reap_adopted(2);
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
    ignore_sigchld = false;
    std::printf("%s", output.c_str());
    expect_equal(status, 0, "started with SIGCHLD ignored: exit status");
    expect_equal(output, std::string("SIGCHLD ignored\n"),
                 "started with SIGCHLD ignored: the program's disposition");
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
    std::vector<std::string> own = in_new_pid_namespace(true);
    own.insert(own.end(), {supervisor_path, program_path, "expect", "1000", wrapped(1000)});
    expect_success(own, "in a new pid namespace with a /proc of its own");
}

// A supervisor that cannot read the memory of the process it starts from
// (an undumpable one: here, started from a copy of affinity-supervisor its
// user may run and not read) refuses to start.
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
        expect_refusal({program_path, "as-nobody", path, program_path, "expect", "1000", wrapped(1000)},
                       "cannot read the program's memory", "started from a process it may not read");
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
    const std::string started = std::to_string(a) + "," + std::to_string(given[given.size() - 2]) + "," +
                                std::to_string(given.back());
    const std::string target = std::to_string(d) + "," + std::to_string(a);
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
}

bool under_emulator() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("qemu-", 0) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // restricted.sh asks for the pair with the test's own arguments before it.
    if (argc >= 2 && std::string_view(argv[argc - 1]) == "--pick-two") {
        const std::string two = pick_two();
        std::printf("%s%s", two.c_str(), two.empty() ? "" : "\n");
        return 0;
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
    const std::optional<bool> small = small_size_requested();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::perror("PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    // A process killed here must not take this one with it through a pipe.
    signal(SIGPIPE, SIG_IGN);
    int adopted = 1;
    if (which == "table" && rest.size() <= 1) {
        table(rest);
    } else if (which == "storm" && rest.size() == 4 && small) {
        // THREADS PINS, then the small size's THREADS PINS.
        const std::size_t at = *small ? 2 : 0;
        expect_success(supervised({"storm", rest[at], rest[at + 1]}), "64 threads pinning at once");
    } else if (which == "random" && rest.size() == 5 && small) {
        // SEED SETS REQUESTS, then the small size's SETS REQUESTS.
        const std::size_t at = *small ? 3 : 1;
        random_sets(std::strtoull(rest[0].c_str(), nullptr, 10), std::atoi(rest[at].c_str()), rest[at + 1]);
        adopted = 0;
    } else if (which == "tree") {
        expect_success(supervised({"tree", program_path}), "fork, exec and a pipeline below the program");
    } else if (which == "nested") {
        nested();
        adopted = 0;
    } else if (which == "pipe") {
        pipe_case();
        adopted = 0;
    } else if (which == "ignored-sigchld") {
        ignored_sigchld();
    } else if (which == "program-killed") {
        program_killed();
        adopted = 0;
    } else if (which == "supervisor-killed") {
        supervisor_killed();
        adopted = 0;
    } else if (which == "follow") {
        expect_success(supervised({"follow"}), "the cpuset shrunk and grown");
    } else if (which == "compat") {
        expect_success(supervised({"compat"}), "32-bit and x32 calls");
    } else if (which == "credentials") {
        compared({}, {"credentials"}, "a thread of other credentials pinning another");
    } else if (which == "stand-in") {
        const std::vector<std::string> wrapper = in_new_pid_namespace(true);
        if (wrapper.empty()) {
            skip_case("a new pid namespace takes root and unshare (util-linux)");
        } else {
            compared(wrapper, {"stand-in"}, "a thread that ends while its pin's mask is read");
        }
        adopted = 0;
    } else if (which == "other-namespace") {
        compared({}, {"other-namespace"}, "a pin from another pid namespace");
    } else if (which == "undumpable") {
        compared({program_path, "as-nobody"}, {"undumpable"},
                 "an undumpable program of another user than root");
    } else if (which == "deadline") {
        compared({}, {"deadline"}, "a SCHED_DEADLINE thread pinning itself");
    } else if (which == "gone-before-received") {
        expect_success_or_skip(supervised({"gone-before-received"}),
                               "a caller gone before its call was received");
    } else if (which == "descriptors") {
        // Through /proc/PID/mem, under 32 descriptors: none kept per pin.
        expect_success({program_path, "nofile", "32", program_path, "refuse", "vm-readv", supervisor_path,
                        program_path, "many-pins", "300"},
                       "300 pins through /proc/PID/mem under RLIMIT_NOFILE 32");
    } else if (which == "foreign-proc") {
        foreign_proc();
        adopted = 0;
    } else if (which == "unreadable-launcher") {
        unreadable_launcher();
        adopted = 0;
    } else if (which == "moved" && rest.size() == 1) {
        moved(rest[0]);
        adopted = 0;
    } else if (which == "foreign") {
        foreign();
        adopted = 0;
    } else if (which == "refused") {
        refused();
        adopted = 0;
    } else {
        std::fprintf(stderr, "supervisor_test: unknown case %.*s\n", static_cast<int>(which.size()),
                     which.data());
        return 2;
    }
    reap_adopted(skipping ? 0 : adopted);
    if (skipping && failures == 0) {
        return 77;
    }
    return finish(("supervisor " + std::string(which)).c_str());
}
