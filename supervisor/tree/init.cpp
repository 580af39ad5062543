// The init of a pid namespace waits for every process that ends up its
// child, and the supervisor's parent exits at once, which makes the
// supervisor one of them: a program that is the init (unshare -p -f, a
// container's entry point) and reaps until ECHILD would wait for the
// supervisor, which waits for the program. So where affinity-supervisor
// would itself be the init, it stays the init and runs the program as its
// child, a child subreaper, so that orphans below the program still go to
// the program, as they would to the init.
//
// Signals: the program stays in the process group (and the terminal's
// foreground) it was started in, and this process leaves it for one of its
// own, so that a signal sent to that group, or by the terminal, reaches the
// program once, from the kernel, and never this process. A signal sent to
// this process alone (to the namespace's init: docker stop, kill from
// outside) is passed on as the kernel would deliver it to an init: where
// the program catches it, blocks it, or waits for it (sigwaitinfo), and
// SIGCONT always; the kernel drops the others at an init. A session leader
// (a container's init with a terminal) cannot leave its group: then the
// program goes to a group of its own, made the terminal's foreground.
//
// SIGSTOP sent to the init from outside the namespace stops it (the one
// signal besides SIGKILL the kernel forces on an init), but it cannot be
// caught, and a stopped process cannot pass it on; nor does the kernel
// tell a sibling or a child that a process stopped, only its parent
// (outside, here) and its tracer. So a child of this process, the stop
// watcher, traces it (PTRACE_SEIZE, which stops nothing and changes no
// disposition): this process takes every other signal with sigwaitinfo,
// which the tracer never sees, so the tracer sees SIGSTOP and the faults
// alone. A SIGSTOP that the kernel forced (from an ancestor namespace, or
// the kernel's own) stops the program, then this process; one sent from
// inside, which the kernel would drop at an init, is dropped. SIGCONT
// wakes this process as before, and it passes SIGCONT on. Where tracing is
// refused (ptrace denied by a seccomp profile or an LSM, this process not
// dumpable), the watcher ends and SIGSTOP stops this process alone.
// (SIGTSTP, SIGTTIN and SIGTTOU never stop an init: the kernel drops them
// unless the init catches or blocks them, and so does this process.)
//
// The program's status is its own; a program killed by a signal ends it
// with 128 plus the signal's number (an init cannot be killed by its own
// signal).
#include "tree/init.h"

#include "kernel/reason.h"
#include "tree/supervise.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace supervisor {
namespace {

// Signals the kernel raises for a fault of the process itself: never
// waited for here.
constexpr std::array<int, 6> synchronous{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

bool in_mask(unsigned long long mask, int signal_number) {
    return ((mask >> (signal_number - 1)) & 1U) != 0;
}

// Whether the thread whose /proc directory is task waits for signal_number
// in rt_sigtimedwait (sigwaitinfo, sigtimedwait, sigwait): its set, read
// from its memory at the call's first argument. While it waits, the kernel
// takes the set out of the thread's blocked mask, so SigBlk does not show
// it.
bool waits_for(pid_t thread, const std::string &task, int signal_number) {
    std::ifstream call(task + "/syscall");
    long number = -1;
    std::string set_address;
    if (!(call >> number >> set_address) || number != SYS_rt_sigtimedwait) {
        return false;
    }
    std::uint64_t set = 0;
    iovec local{&set, sizeof set};
    iovec remote{reinterpret_cast<void *>(std::strtoull(set_address.c_str(), nullptr, 16)),  // NOLINT
                 sizeof set};
    if (process_vm_readv(thread, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof set)) {
        return true;  // it waits for something: let the kernel decide
    }
    return in_mask(set, signal_number);
}

// Whether the kernel would deliver signal_number to child were child the
// init: it catches it (SigCgt), or a thread of it blocks it (SigBlk) or
// waits for it. True where /proc is not this namespace's (it could name
// another process) or cannot tell, so that the signal is passed on.
bool delivered_to_init(pid_t child, int signal_number) {
    std::array<char, 16> self{};
    if (readlink("/proc/self", self.data(), self.size() - 1) < 0 || std::string(self.data()) != "1") {
        return true;
    }
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    DIR *const directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return true;
    }
    bool delivered = false;
    bool read_any = false;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            const bool caught = line.rfind("SigCgt:", 0) == 0;
            if (caught || line.rfind("SigBlk:", 0) == 0) {
                read_any = true;
                delivered = delivered || in_mask(std::strtoull(line.c_str() + 7, nullptr, 16), signal_number);
            }
        }
        delivered = delivered || waits_for(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), task,
                                           signal_number);
        if (delivered) {
            break;
        }
    }
    closedir(directory);
    return delivered || !read_any;
}

// Whether the kernel forced signal_number on an init: sent from an
// ancestor pid namespace (whose sender's pid reads 0 here) or by the kernel.
bool forced_on_init(const siginfo_t &info) {
    return info.si_code == SI_KERNEL || (info.si_code <= 0 && info.si_pid == 0);
}

bool stops(int signal_number) {
    return signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN ||
           signal_number == SIGTTOU;
}

// The stop watcher (see the top of this file), in a child of init, once
// traced_by has ended (init has named its tracer); it returns when init
// has ended or cannot be traced.
void watch_for_stops(pid_t init, pid_t program, int traced_by) {
    static_cast<void>(prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
    char byte = 0;
    while (read(traced_by, &byte, 1) < 0 && errno == EINTR) {
    }
    close(traced_by);
    if (getppid() != init || ptrace(PTRACE_SEIZE, init, nullptr, nullptr) != 0) {
        return;
    }
    for (;;) {
        int status = 0;
        if (waitpid(init, &status, __WALL) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (!WIFSTOPPED(status)) {
            return;
        }
        const int signal_number = WSTOPSIG(status);
        if (status >> 16 == PTRACE_EVENT_STOP) {
            // Stopped (a group-stop): stays so, and the next SIGCONT
            // reports here. Otherwise woken by SIGCONT: runs on.
            static_cast<void>(
                ptrace(stops(signal_number) ? PTRACE_LISTEN : PTRACE_CONT, init, nullptr, nullptr));
            continue;
        }
        long delivered = signal_number;
        if (signal_number == SIGSTOP) {
            siginfo_t info{};
            if (ptrace(PTRACE_GETSIGINFO, init, nullptr, &info) == 0 && forced_on_init(info)) {
                static_cast<void>(kill(program, SIGSTOP));
            } else {
                delivered = 0;
            }
        }
        static_cast<void>(ptrace(PTRACE_CONT, init, nullptr, reinterpret_cast<void *>(delivered)));  // NOLINT
    }
}

int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int stand_in_for_init(int (*become)(char **program), char **program) {
    sigset_t waited;
    static_cast<void>(sigfillset(&waited));
    for (const int signal_number : synchronous) {
        static_cast<void>(sigdelset(&waited, signal_number));
    }
    sigset_t inherited_mask;
    static_cast<void>(sigprocmask(SIG_BLOCK, &waited, &inherited_mask));
    // Reaping needs SIGCHLD's default disposition; the program gets the one
    // it was started with.
    struct sigaction child_default = {};
    struct sigaction inherited_sigchld = {};
    child_default.sa_handler = SIG_DFL;
    static_cast<void>(sigaction(SIGCHLD, &child_default, &inherited_sigchld));

    const bool session_leader = getsid(0) == getpid();
    const pid_t child = fork();
    if (child < 0) {
        say(failed("cannot start the program", errno));
        return 1;
    }
    if (child == 0) {
        if (session_leader) {
            // With every signal still blocked, SIGTTOU does not stop it.
            const bool foreground = tcgetpgrp(STDIN_FILENO) == getpgrp();
            if (setpgid(0, 0) == 0 && foreground) {
                static_cast<void>(tcsetpgrp(STDIN_FILENO, getpgrp()));
            }
        }
        static_cast<void>(sigaction(SIGCHLD, &inherited_sigchld, nullptr));
        static_cast<void>(sigprocmask(SIG_SETMASK, &inherited_mask, nullptr));
        // Not a subreaper yet while the supervisor starts: it goes to the
        // init, this process's parent.
        return become(program);
    }
    if (!session_leader) {
        static_cast<void>(setpgid(0, 0));
    }
    const std::string pid = std::to_string(child);
    const pid_t init = getpid();
    std::array<int, 2> named{};
    pid_t watcher = -1;
    if (pipe2(named.data(), O_CLOEXEC) == 0) {
        watcher = fork();
        if (watcher == 0) {
            close(named[1]);
            name_this_process("aff-stop:" + pid, "affinity-supervisor: stops for pid " + pid);
            watch_for_stops(init, child, named[0]);
            _exit(0);
        }
        // Yama's ptrace_scope 1 lets only an ancestor trace, unless the
        // tracee names its tracer (EINVAL without Yama); the watcher
        // waits for it.
        if (watcher > 0) {
            static_cast<void>(prctl(PR_SET_PTRACER, watcher, 0, 0, 0));
        }
        close(named[0]);
        close(named[1]);
    }
    name_this_process("aff-init:" + pid, "affinity-supervisor: init for pid " + pid);
    for (;;) {
        siginfo_t info{};
        const int received = sigwaitinfo(&waited, &info);
        if (received < 0) {
            continue;  // EINTR
        }
        if (received != SIGCHLD) {
            if (received == SIGCONT || delivered_to_init(child, received)) {
                static_cast<void>(kill(child, received));
            }
            continue;
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped == watcher) {
                watcher = -1;  // its pid may name another process from now on
            }
            if (reaped == child) {
                // Untraced before it ends: a tracer left to the end would
                // see its exit, and what runs at exit (a sanitizer's leak
                // check) may need to trace this process itself. The
                // kernel detaches a tracer's tracees when it ends.
                if (watcher > 0) {
                    static_cast<void>(kill(watcher, SIGKILL));
                    static_cast<void>(waitpid(watcher, nullptr, 0));
                }
                return status_of(status);
            }
        }
    }
}

}  // namespace supervisor
