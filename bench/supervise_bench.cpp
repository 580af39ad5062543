// What the supervisor costs, against its physical floor, in one run under
// one affinity (scripts/bench-supervise.sh starts it under one CPU and
// under two):
//
//   supervise_bench SUPERVISOR [REPEATS [BATCHES [CALLS [STARTS]]]]
//
// Every case runs in a process of its own, started by this one: with
// SUPERVISOR in front of it where the case is supervised. The cases take
// turns, REPEATS times, each process timing BATCHES batches of CALLS calls;
// the figure of a case is the median time per call over all its batches.
//
//   bare pin          sched_setaffinity(0, 128, the set), no filter
//   pipe round trip   one byte to another process and back, no filter:
//                     the two wake-ups any supervisor needs at least
//   handled pin       the bare pin's call under the supervisor
//   another thread    sched_setaffinity(TID of another thread of the process, 128,
//                     the set), no filter and under the supervisor (handled:
//                     the credential and identity checks on top of the pin);
//                     run as root, also with the process made nobody under the
//                     root supervisor (made as the caller's own call would be)
//   other process     sched_setaffinity(PID of another process, 128, the set),
//                     no filter and under the supervisor (passed on to the kernel)
//   getppid           no filter, under a filter that allows everything, and
//                     under the supervisor's filter
//   start-up          STARTS times each: /bin/true, and SUPERVISOR /bin/true
//
// "The set" is this process's affinity, so that a pin asks for what the
// thread already has and the kernel's own work is the same in every case.
// It exits 1, saying why, if any call or process fails.
//
//   supervise_bench --case NAME BATCHES CALLS    (what each process runs)

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point start) {
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
}

bool fail(const char *what) {
    std::fprintf(stderr, "supervise_bench: %s: %s\n", what, std::strerror(errno));
    return false;
}

// Times BATCHES batches of CALLS calls of one, printing each batch's time
// per call in nanoseconds, one a line.
template <typename Call>
bool time_batches(int batches, int calls, Call one) {
    for (int b = 0; b < batches; ++b) {
        const auto start = clock_type::now();
        for (int c = 0; c < calls; ++c) {
            if (!one()) {
                return false;
            }
        }
        std::printf("%.1f\n", since(start) / calls);
    }
    return true;
}

cpu_set_t own_set() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    return set;
}

bool pin_loop(int batches, int calls) {
    const cpu_set_t set = own_set();
    return time_batches(batches, calls, [&] {
        return syscall(SYS_sched_setaffinity, 0, sizeof set, &set) == 0 || fail("sched_setaffinity");
    });
}

// Another thread of this process, waiting on a pipe until the end, pinned
// by its thread id.
bool other_thread_loop(int batches, int calls) {
    const cpu_set_t set = own_set();
    std::array<int, 2> hold{};
    std::array<int, 2> told{};
    if (pipe(hold.data()) != 0 || pipe(told.data()) != 0) {
        return fail("pipe");
    }
    std::thread other([&] {
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        static_cast<void>(write(told[1], &tid, sizeof tid));
        char byte = 0;
        static_cast<void>(read(hold[0], &byte, 1));
    });
    pid_t tid = 0;
    const bool known = read(told[0], &tid, sizeof tid) == sizeof tid;
    const bool ok = known && time_batches(batches, calls, [&] {
                        return syscall(SYS_sched_setaffinity, tid, sizeof set, &set) == 0 ||
                               fail("sched_setaffinity(another thread)");
                    });
    close(hold[1]);
    other.join();
    for (const int fd : {hold[0], told[0], told[1]}) {
        close(fd);
    }
    return ok;
}

// A child that waits on a pipe until the end, as the other process.
bool other_process_loop(int batches, int calls) {
    const cpu_set_t set = own_set();
    std::array<int, 2> hold{};
    if (pipe(hold.data()) != 0) {
        return fail("pipe");
    }
    const pid_t other = fork();
    if (other == 0) {
        close(hold[1]);
        char byte = 0;
        _exit(static_cast<int>(read(hold[0], &byte, 1)));
    }
    close(hold[0]);
    const bool ok = other > 0 && time_batches(batches, calls, [&] {
                        return syscall(SYS_sched_setaffinity, other, sizeof set, &set) == 0 ||
                               fail("sched_setaffinity(other)");
                    });
    close(hold[1]);
    if (other > 0) {
        waitpid(other, nullptr, 0);
    }
    return ok && (other > 0 || fail("fork"));
}

bool pipe_loop(int batches, int calls) {
    std::array<int, 2> there{};
    std::array<int, 2> back{};
    if (pipe(there.data()) != 0 || pipe(back.data()) != 0) {
        return fail("pipe");
    }
    const pid_t echo = fork();
    if (echo == 0) {
        close(there[1]);
        close(back[0]);
        char byte = 0;
        while (read(there[0], &byte, 1) == 1 && write(back[1], &byte, 1) == 1) {
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    const bool ok = echo > 0 && time_batches(batches, calls, [&] {
                        char byte = 'x';
                        return (write(there[1], &byte, 1) == 1 && read(back[0], &byte, 1) == 1) ||
                               fail("pipe round trip");
                    });
    close(there[1]);
    if (echo > 0) {
        waitpid(echo, nullptr, 0);
    }
    return ok && (echo > 0 || fail("fork"));
}

bool getppid_loop(int batches, int calls) {
    return time_batches(batches, calls, [] { return syscall(SYS_getppid) > 0; });
}

// A filter of one instruction that allows every system call: what any
// filter costs, answered from the kernel's action cache.
bool allow_everything() {
    std::array<sock_filter, 1> allow{{BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}};
    const sock_fprog program{static_cast<unsigned short>(allow.size()), allow.data()};
    return (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) ||
           fail("installing an allow-all filter");
}

int run_case(std::string_view name, int batches, int calls) {
    bool ok = false;
    if (name == "pin") {
        ok = pin_loop(batches, calls);
    } else if (name == "other") {
        ok = other_process_loop(batches, calls);
    } else if (name == "thread") {
        ok = other_thread_loop(batches, calls);
    } else if (name == "thread-as-nobody") {
        // Every thread of the process nobody (the C library's setxid), the
        // supervisor still root: its pins of another thread are then made
        // as the caller's own call would be.
        constexpr uid_t nobody = 65534;
        ok = (setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0) ||
             fail("becoming nobody");
        ok = ok && other_thread_loop(batches, calls);
    } else if (name == "pipe") {
        ok = pipe_loop(batches, calls);
    } else if (name == "getppid") {
        ok = getppid_loop(batches, calls);
    } else if (name == "getppid-allow-all") {
        ok = allow_everything() && getppid_loop(batches, calls);
    } else {
        std::fprintf(stderr, "supervise_bench: no case %.*s\n", static_cast<int>(name.size()), name.data());
    }
    return ok ? 0 : 1;
}

// Runs argv, returns its output and whether it exited 0.
bool run(const std::vector<std::string> &command, std::string &output) {
    std::array<int, 2> out{};
    if (pipe(out.data()) != 0) {
        return fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv;
    for (const auto &word : command) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (error != 0) {
        close(out[0]);
        errno = error;
        return fail(argv[0]);
    }
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = read(out[0], buffer.data(), buffer.size())) > 0) {
        output.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "supervise_bench: %s failed (status %d)\n", command.back().c_str(), status);
        return false;
    }
    return true;
}

// Nanoseconds from starting command to its end, once.
bool time_start(const std::vector<std::string> &command, std::vector<double> &times) {
    std::string ignored;
    const auto start = clock_type::now();
    if (!run(command, ignored)) {
        return false;
    }
    times.push_back(since(start));
    return true;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct measured_case {
    const char *label;
    const char *name;
    bool supervised;
};

constexpr std::array<measured_case, 9> cases{{
    {"bare pin", "pin", false},
    {"pipe round trip", "pipe", false},
    {"handled pin", "pin", true},
    {"another thread, no filter", "thread", false},
    {"another thread, handled", "thread", true},
    {"other process, no filter", "other", false},
    {"other process, supervised", "other", true},
    {"getppid, no filter", "getppid", false},
    {"getppid, allow-all filter", "getppid-allow-all", false},
}};
constexpr measured_case supervised_getppid{"getppid, supervisor's filter", "getppid", true};
constexpr measured_case as_nobody{"another thread, as nobody", "thread-as-nobody", true};

void print_row(const char *label, double ns, double bare, const char *note = "") {
    std::printf("%-30s %12.1f %10.2f  %s\n", label, ns, bare > 0 ? ns / bare : 0.0, note);
}

int drive(const std::string &supervisor, const std::string &self, int repeats, int batches, int calls,
          int starts) {
    std::map<std::string, std::vector<double>> batch_times;
    std::vector<measured_case> all(cases.begin(), cases.end());
    all.push_back(supervised_getppid);
    if (geteuid() == 0) {
        all.push_back(as_nobody);
    }
    std::vector<double> bare_start;
    std::vector<double> supervised_start;
    for (int r = 0; r < repeats; ++r) {
        for (const auto &one : all) {
            std::vector<std::string> command;
            if (one.supervised) {
                command.push_back(supervisor);
            }
            const int n = std::string_view(one.name).starts_with("getppid") ? calls * 20 : calls;
            command.insert(command.end(),
                           {self, "--case", one.name, std::to_string(batches), std::to_string(n)});
            std::string output;
            if (!run(command, output)) {
                return 1;
            }
            auto &times = batch_times[one.label];
            for (std::size_t at = 0; at < output.size();) {
                const std::size_t end = output.find('\n', at);
                times.push_back(std::strtod(output.c_str() + at, nullptr));
                at = end == std::string::npos ? output.size() : end + 1;
            }
        }
        for (int s = 0; s < starts; ++s) {
            if (!time_start({"/bin/true"}, bare_start) ||
                !time_start({supervisor, "/bin/true"}, supervised_start)) {
                return 1;
            }
        }
    }

    const cpu_set_t set = own_set();
    std::printf("under %d CPU(s); %d repeats x %d batches x %d calls (getppid x 20), %d starts x %d\n",
                CPU_COUNT(&set), repeats, batches, calls, starts, repeats);
    std::printf("%-30s %12s %10s\n", "case", "median ns", "/ bare");
    const double bare = median(batch_times["bare pin"]);
    const double round_trip = median(batch_times["pipe round trip"]);
    const double handled = median(batch_times["handled pin"]);
    print_row("bare pin", bare, bare);
    print_row("pipe round trip", round_trip, bare);
    const double floor = bare + (1.5 * round_trip);
    std::array<char, 96> note{};
    std::snprintf(note.data(), note.size(), "target <= bare + 1.5 x round trip = %.1f: %s", floor,
                  handled <= floor ? "met" : "NOT met");
    print_row("handled pin", handled, bare, note.data());
    print_row("another thread, no filter", median(batch_times["another thread, no filter"]), bare);
    print_row("another thread, handled", median(batch_times["another thread, handled"]), bare);
    if (geteuid() == 0) {
        print_row(as_nobody.label, median(batch_times[as_nobody.label]), bare);
    }
    print_row("other process, no filter", median(batch_times["other process, no filter"]), bare);
    print_row("other process, supervised", median(batch_times["other process, supervised"]), bare);
    const double unfiltered = median(batch_times["getppid, no filter"]);
    const double allow_all = median(batch_times["getppid, allow-all filter"]);
    const double filtered = median(batch_times[supervised_getppid.label]);
    std::printf("%-30s %12.1f %10s\n", "getppid, no filter", unfiltered, "");
    std::printf("%-30s %12.1f %10s\n", "getppid, allow-all filter", allow_all, "");
    std::snprintf(note.data(), note.size(), "%.3f x the allow-all filter's",
                  allow_all > 0 ? filtered / allow_all : 0.0);
    std::printf("%-30s %12.1f %10s  %s\n", supervised_getppid.label, filtered, "", note.data());
    const double started = median(bare_start);
    const double supervised_started = median(supervised_start);
    std::snprintf(note.data(), note.size(), "%.0f us more; target <= 2000: %s",
                  (supervised_started - started) / 1000,
                  supervised_started - started <= 2e6 ? "met" : "NOT met");
    std::printf("%-30s %12.0f\n", "start-up, true", started);
    std::printf("%-30s %12.0f %10s  %s\n", "start-up, supervisor true", supervised_started, "", note.data());
    return 0;
}

int number(const char *text, int fallback) {
    return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--case") {
        return run_case(argv[2], number(argv[3], 1), number(argv[4], 1));
    }
    if (argc < 2 || argc > 6 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s SUPERVISOR [REPEATS [BATCHES [CALLS [STARTS]]]]\n", argv[0]);
        return 2;
    }
    std::array<char, 4096> self{};
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
        return fail("/proc/self/exe") ? 0 : 1;
    }
    return drive(argv[1], std::string(self.data(), static_cast<std::size_t>(length)),
                 number(argc > 2 ? argv[2] : nullptr, 3), number(argc > 3 ? argv[3] : nullptr, 15),
                 number(argc > 4 ? argv[4] : nullptr, 2000), number(argc > 5 ? argv[5] : nullptr, 100));
}
