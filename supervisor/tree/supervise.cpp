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

#include "kernel/filter.h"
#include "kernel/listener.h"
#include "kernel/reason.h"
#include "tree/handshake.h"
#include "tree/supervise.h"

namespace {

using supervisor::failed;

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

// What the probe pins of probe_outer_supervisor learn: whether a pin to the
// last CPU this supervisor can name (which no machine here has) was moved
// inside, where the kernel alone refuses it, and what a pin to every CPU
// became (the widest set the outer supervisor lets a pin reach).
struct outer_answer {
    bool rewritten = false;
    cpu_set_t widest{};
};

// The probe pins, made by a thread of its own: a pin of the calling
// thread would stay behind it, and since Linux 6.2 any sched_setaffinity
// also records the mask as the thread's own request, which then keeps it
// from following a cpuset that grows. The thread and its affinity end
// together.
void *probe_pins(void *answer) {
    auto *const outer = static_cast<outer_answer *>(answer);
    std::array<unsigned long, supervisor::mask_bytes / sizeof(unsigned long)> mask{};
    mask.back() = 1UL << 63;
    outer->rewritten = syscall(SYS_sched_setaffinity, 0, sizeof mask, mask.data()) == 0;
    mask.fill(~0UL);
    if (outer->rewritten && (syscall(SYS_sched_setaffinity, 0, sizeof mask, mask.data()) != 0 ||
                             sched_getaffinity(0, sizeof outer->widest, &outer->widest) != 0)) {
        outer->rewritten = false;
    }
    return nullptr;
}

// A process under a listener cannot add another (EBUSY): "" where the one
// there is a supervisor of pins that keeps them inside this process's own
// CPUs (with-affinity --supervise inside another, each with the same set),
// otherwise why this process cannot be supervised.
std::string outer_supervision() {
    std::string why;
    return supervisor::probe_outer_supervisor(why) == supervisor::outer_supervisor::keeps_inside ? "" : why;
}

// What the kernel says to a listener of its own, asked by a thread that
// installs the filter for itself alone (no_new_privs and the filter are
// each thread's own, and end with it): 0 where the process may install
// it, or the error number, with problem set where the kernel takes the
// filter but cannot serve it. So every refusal comes before this process
// is changed.
struct filter_probe {
    int error = 0;
    std::string problem;
};

constexpr auto filter_code = supervisor::call_filter(__NR_sched_setaffinity, SECCOMP_RET_USER_NOTIF);

long install_filter() {
    const sock_fprog filter{static_cast<unsigned short>(filter_code.size()),
                            const_cast<sock_filter *>(filter_code.data())};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
}

void *probe_filter(void *result) {
    auto *const probe = static_cast<filter_probe *>(result);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        probe->problem = failed("cannot set no_new_privs", errno);
        return nullptr;
    }
    const long listener = install_filter();
    if (listener < 0) {
        probe->error = errno;
        return nullptr;
    }
    probe->problem = supervisor::missing_kernel_support(static_cast<int>(listener));
    close(static_cast<int>(listener));
    return nullptr;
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
void name_supervisor(pid_t program) {
    const std::string pid = std::to_string(program);
    supervisor::name_this_process("aff-sup:" + pid, "affinity-supervisor: supervising pid " + pid);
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

outer_supervisor probe_outer_supervisor(std::string &why) {
    cpu_set_t own{};
    if (sched_getaffinity(0, sizeof own, &own) != 0) {
        why = failed("cannot read this process's affinity", errno);
        return outer_supervisor::widens;
    }
    outer_answer answer;
    pthread_t prober{};
    if (pthread_create(&prober, nullptr, probe_pins, &answer) != 0) {
        why = "cannot supervise: another seccomp listener watches this process already";
        return outer_supervisor::widens;
    }
    static_cast<void>(pthread_join(prober, nullptr));
    if (!answer.rewritten) {
        why =
            "cannot supervise: another seccomp listener watches this process already, and it does not "
            "rewrite pins";
        return outer_supervisor::none;
    }
    cpu_set_t outside{};
    CPU_XOR(&outside, &answer.widest, &own);
    CPU_AND(&outside, &outside, &answer.widest);
    if (CPU_COUNT(&outside) != 0) {
        why = "cannot supervise: another supervisor watches this process already, and it lets pins reach " +
              std::to_string(CPU_COUNT(&outside)) + " CPUs outside this process's own " +
              std::to_string(CPU_COUNT(&own));
        return outer_supervisor::widens;
    }
    why.clear();
    return outer_supervisor::keeps_inside;
}

// The command line is the memory the kernel shows as it (arg_start to
// arg_end, fields 48 and 49 of /proc/self/stat), overwritten within its
// length; written through /proc/self/mem, so that a region that is not
// there fails the write instead of the process. The name (comm) holds 15
// bytes.
void name_this_process(const std::string &name, const std::string &command_line) {
    static_cast<void>(prctl(PR_SET_NAME, name.c_str(), 0, 0, 0));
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
    std::string title = command_line;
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

std::string supervise_this_process() {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return failed("cannot make a socket pair", errno);
    }
    const int socket = ends[0];
    std::string problem = start_supervisor(socket, ends[1]);
    if (!problem.empty()) {
        close(socket);
        return problem;
    }
    // The kernel asked while the supervisor checks what it can.
    filter_probe probe;
    pthread_t prober{};
    const int started = pthread_create(&prober, nullptr, probe_filter, &probe);
    if (started != 0) {
        problem = failed("cannot start a thread", started);
    } else {
        static_cast<void>(pthread_join(prober, nullptr));
        if (probe.error == EBUSY) {
            // Supervised already (with-affinity --supervise inside
            // another): the outer supervisor handles the program's pins,
            // if it keeps them inside this process's CPUs.
            close(socket);  // the supervisor sees the socket close and exits
            return outer_supervision();
        }
        if (probe.error != 0) {
            problem = std::string("cannot install the filter: ") + refusal(probe.error);
        } else {
            problem = probe.problem;
        }
    }
    if (problem.empty()) {
        problem = supervisor_ready(socket);
    }
    if (!problem.empty()) {
        close(socket);  // the supervisor sees the socket close and exits
        return problem;
    }

    // no_new_privs: an unprivileged process may install a filter only so,
    // and a set-user-ID program then runs without its privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        const int error = errno;
        close(socket);
        return failed("cannot set no_new_privs", error);
    }
    const long listener = install_filter();
    if (listener < 0) {
        const int error = errno;
        close(socket);
        return std::string("cannot install the filter: ") + refusal(error);
    }
    const bool sent = send_listener(socket, static_cast<int>(listener));
    const int error = errno;
    close(static_cast<int>(listener));
    if (!sent) {
        close(socket);
        return failed("cannot hand the listener to the supervisor", error);
    }
    problem = supervisor_ready(socket);
    close(socket);
    return problem;
}

}  // namespace supervisor
