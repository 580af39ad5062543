// The init of a pid namespace waits for every process that ends up its
// child, and the supervisor's parent exits at once, which makes the
// supervisor one of them: a program that is the init (unshare -p -f, a
// container's entry point) and reaps until ECHILD would wait for the
// supervisor, which waits for the program. So where affinity-supervisor
// would itself be the init, it stays the init and runs the program as its
// child, a child subreaper, so that orphans below the program still go to
// the program, as they would to the init. It passes on the signals sent to
// it, as the kernel would deliver them to an init: only those the program
// catches (the kernel drops the others at an init). The program's status is
// its own; a program killed by a signal ends it with 128 plus the signal's
// number (an init cannot be killed by its own signal).
#include "init.h"

#include "reason.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace supervisor {
namespace {

// Signals the kernel raises for a fault of the process itself: never
// waited for here.
constexpr std::array<int, 6> synchronous{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Whether child catches signal_number, by its SigCgt mask; true where
// /proc is not this namespace's (it could name another process) or cannot
// tell, so that the signal is passed on.
bool catches(pid_t child, int signal_number) {
    std::array<char, 16> self{};
    if (readlink("/proc/self", self.data(), self.size() - 1) < 0 || std::string(self.data()) != "1") {
        return true;
    }
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
            return ((caught >> (signal_number - 1)) & 1U) != 0;
        }
    }
    return true;
}

int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int stand_in_for_init(int (*become)(char **program), char **program) {
    sigset_t waited;
    sigfillset(&waited);
    for (const int signal_number : synchronous) {
        sigdelset(&waited, signal_number);
    }
    sigset_t inherited_mask;
    static_cast<void>(sigprocmask(SIG_BLOCK, &waited, &inherited_mask));
    // Reaping needs SIGCHLD's default disposition; the program gets the one
    // it was started with.
    struct sigaction child_default = {};
    struct sigaction inherited_sigchld = {};
    child_default.sa_handler = SIG_DFL;
    static_cast<void>(sigaction(SIGCHLD, &child_default, &inherited_sigchld));

    const pid_t child = fork();
    if (child < 0) {
        say(failed("cannot start the program", errno));
        return 1;
    }
    if (child == 0) {
        static_cast<void>(sigaction(SIGCHLD, &inherited_sigchld, nullptr));
        static_cast<void>(sigprocmask(SIG_SETMASK, &inherited_mask, nullptr));
        // Not a subreaper yet while the supervisor starts: it goes to the
        // init, this process's parent.
        return become(program);
    }
    for (;;) {
        siginfo_t info{};
        const int received = sigwaitinfo(&waited, &info);
        if (received < 0) {
            continue;  // EINTR
        }
        if (received != SIGCHLD) {
            if (catches(child, received)) {
                static_cast<void>(kill(child, received));
            }
            continue;
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped == child) {
                return status_of(status);
            }
        }
    }
}

}  // namespace supervisor
