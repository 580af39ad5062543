// Supervision of the calling process: a supervisor started two forks away
// and outside the filter, in its own session (no child of the program, no
// terminal's signals, its own calls not filtered), then the filter that
// hands every sched_setaffinity system call of this process and of every
// process it starts to that supervisor.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "filter.h"
#include "reason.h"
#include "supervise.h"
#include "supervisor.h"

namespace {

using supervisor::failed;

// The native ABI's sched_setaffinity goes to the listener.
constexpr auto filter_code = supervisor::call_filter(__NR_sched_setaffinity, SECCOMP_RET_USER_NOTIF);

// Why seccomp refused the filter, in the user's terms.
const char *refusal(int error) {
    switch (error) {
    case ENOSYS:
        return "this kernel has no seccomp filters";
    case EINVAL:
        return "this kernel has no seccomp user notification (Linux 5.0)";
    case EPERM:
    case EACCES:
        return "seccomp is refused here (a container's seccomp profile?)";
    default:
        return std::strerror(error);
    }
}

// The probe pin of pins_rewritten, made by a thread of its own: a pin of
// the calling thread would stay behind it, and since Linux 6.2 any
// sched_setaffinity also records the mask as the thread's own request,
// which then keeps it from following a cpuset that grows. The thread and
// its affinity end together.
void *probe_pin(void *rewritten) {
    std::array<unsigned long, supervisor::mask_bytes / sizeof(unsigned long)> last{};
    last.back() = 1UL << 63;
    *static_cast<bool *>(rewritten) = syscall(SYS_sched_setaffinity, 0, sizeof last, last.data()) == 0;
    return nullptr;
}

// Whether a supervisor already rewrites this process's pins: a process
// under a listener cannot add another, and under this supervisor a pin to
// the last CPU it can name (which no machine here has) is moved inside,
// where the kernel alone refuses it.
bool pins_rewritten() {
    bool rewritten = false;
    pthread_t prober{};
    if (pthread_create(&prober, nullptr, probe_pin, &rewritten) != 0) {
        return false;
    }
    static_cast<void>(pthread_join(prober, nullptr));
    return rewritten;
}

bool send_listener(int socket, int listener) {
    supervisor::listener_message message;
    cmsghdr *const header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    return sendmsg(socket, &message.header, MSG_NOSIGNAL) == 1;
}

// The supervisor's own command line and name, in place of the program's
// that it inherited: what it is and which process it serves, by pid, so
// that looking the program up by its command line finds the program alone.
// The command line is the memory the kernel shows as it (arg_start to
// arg_end, fields 48 and 49 of /proc/self/stat), overwritten within its
// length; written through /proc/self/mem, so that a region that is not
// there fails the write instead of the process. The name (comm) holds 15
// bytes.
void name_supervisor(pid_t program) {
    const std::string pid = std::to_string(program);
    static_cast<void>(prctl(PR_SET_NAME, ("aff-sup:" + pid).c_str(), 0, 0, 0));
    std::array<char, 1024> stat{};
    const int stat_file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t got = stat_file < 0 ? -1 : read(stat_file, stat.data(), stat.size() - 1);
    if (stat_file >= 0) {
        close(stat_file);
    }
    // Past the name, which may hold spaces and parentheses: the space
    // before field 3, then the one before field 48.
    const char *field = got > 0 ? std::strrchr(stat.data(), ')') : nullptr;
    for (int number = 2; number < 48 && field != nullptr; ++number) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) {
        return;
    }
    char *after_start = nullptr;
    const unsigned long long start = std::strtoull(field + 1, &after_start, 10);
    const unsigned long long end = std::strtoull(after_start, nullptr, 10);
    if (end <= start || end - start > 1U << 20) {
        return;
    }
    const std::size_t length = end - start;
    std::string title = "affinity-supervisor: supervising pid " + pid;
    if (title.size() >= length) {
        title = "affinity-supervisor";
    }
    if (title.size() >= length) {
        title.clear();
    }
    title.resize(length, '\0');
    const int memory = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (memory >= 0) {
        static_cast<void>(pwrite(memory, title.data(), title.size(), static_cast<off_t>(start)));
        close(memory);
    }
}

// The supervisor, two forks away: the middle process exits at once and is
// reaped here, and the supervisor goes to the nearest subreaper above this
// process, or to the pid namespace's init. Never to this process, which
// becomes the program: a program that waits for all its children would
// wait for the supervisor, which waits for the program. So a subreaper
// (the attribute outlives exec) stops being one until the middle process
// has gone. A process that is its pid namespace's init gets the supervisor
// all the same: its caller must stay the init and start the program below
// it (affinity-supervisor does, init.cpp). "" once started, otherwise why
// not.
std::string start_supervisor(int socket, int supervisor_end) {
    const pid_t launcher = getpid();
    // With SIGCHLD ignored (a disposition the program may have inherited,
    // and keeps) the middle process would be reaped by the kernel, and
    // waitpid could not see it.
    struct sigaction child_default = {};
    struct sigaction inherited = {};
    child_default.sa_handler = SIG_DFL;
    static_cast<void>(sigaction(SIGCHLD, &child_default, &inherited));
    int subreaper = 0;
    static_cast<void>(prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0));
    if (subreaper != 0) {
        static_cast<void>(prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0));
    }
    const auto restore = [&] {
        if (subreaper != 0) {
            static_cast<void>(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
        }
        static_cast<void>(sigaction(SIGCHLD, &inherited, nullptr));
    };
    const pid_t middle = fork();
    if (middle < 0) {
        const int error = errno;
        restore();
        return failed("cannot start the supervisor", error);
    }
    if (middle == 0) {
        close(socket);
        static_cast<void>(setsid());
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            name_supervisor(launcher);
            _exit(supervisor::serve(supervisor_end, launcher));
        }
        // The reason, as the exit status: error numbers fit in its 8 bits.
        _exit(grandchild < 0 ? errno : 0);
    }
    close(supervisor_end);
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(middle, &status, 0);
    } while (waited < 0 && errno == EINTR);
    const int error = errno;
    restore();
    if (waited != middle) {
        return failed("cannot start the supervisor: waiting for its parent", error);
    }
    if (!WIFEXITED(status)) {
        return std::string("cannot start the supervisor: its parent was killed by signal ") +
               std::to_string(WTERMSIG(status));
    }
    if (WEXITSTATUS(status) != 0) {
        return failed("cannot start the supervisor", WEXITSTATUS(status));
    }
    return "";
}

// The supervisor's answer once it holds the listener: "" for "ok", or the
// reason it cannot supervise.
std::string supervisor_ready(int socket) {
    std::array<char, supervisor::reply_bytes> message{};
    ssize_t got = 0;
    do {
        got = recv(socket, message.data(), message.size() - 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return "the supervisor stopped before it was ready";
    }
    if (std::string_view(message.data()) != supervisor::ready) {
        return std::string("cannot supervise: ") + message.data();
    }
    return "";
}

}  // namespace

namespace supervisor {

std::string supervise_this_process() {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return failed("cannot make a socket pair", errno);
    }
    const int socket = ends[0];
    std::string not_started = start_supervisor(socket, ends[1]);
    if (!not_started.empty()) {
        close(socket);
        return not_started;
    }

    // no_new_privs: an unprivileged process may install a filter only so,
    // and a set-user-ID program then runs without its privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        const int error = errno;
        close(socket);
        return failed("cannot set no_new_privs", error);
    }
    const sock_fprog filter{static_cast<unsigned short>(filter_code.size()),
                            const_cast<sock_filter *>(filter_code.data())};
    const long listener =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    if (listener < 0) {
        const int error = errno;
        close(socket);  // the supervisor sees the socket close and exits
        if (error != EBUSY) {
            return std::string("cannot install the filter: ") + refusal(error);
        }
        if (!pins_rewritten()) {
            return "cannot supervise: another seccomp listener watches this process already, and it does not "
                   "rewrite pins";
        }
        // Supervised already (with-affinity --supervise inside another):
        // the outer supervisor handles the program's pins.
        return "";
    }
    const bool sent = send_listener(socket, static_cast<int>(listener));
    const int error = errno;
    close(static_cast<int>(listener));
    if (!sent) {
        close(socket);
        return failed("cannot hand the listener to the supervisor", error);
    }
    std::string problem = supervisor_ready(socket);
    close(socket);
    return problem;
}

}  // namespace supervisor
