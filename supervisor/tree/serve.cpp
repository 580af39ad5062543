// The supervisor: it receives each sched_setaffinity system call of the
// supervised processes from the kernel (seccomp user notification) and has
// each handled by the core (core/served_tree.h): made with the rewritten mask when the call
// pins a thread of the calling process, any other let continue as the
// program made it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/served_tree.h"
#include "kernel/proc_files.h"
#include "kernel/reason.h"
#include "tree/handshake.h"

namespace supervisor {
namespace {

// The listener, sent by the launching process with SCM_RIGHTS; -1 if the
// socket closed first (the launching process gave up) or sent none.
int receive_listener(int socket) {
    listener_message message;
    ssize_t got = 0;
    do {
        got = recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    const cmsghdr *const header = got > 0 ? CMSG_FIRSTHDR(&message.header) : nullptr;
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
        return -1;
    }
    int listener = -1;
    std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
    return listener;
}

// Whether /proc here is this pid namespace's: the supervisor names the
// program's tasks by the ids of its own namespace, which in another's
// /proc are other processes (a new pid namespace without a /proc of its
// own, as "unshare --pid --fork" leaves it).
bool proc_is_ours() {
    std::array<char, 32> link{};
    const ssize_t length = readlink("/proc/self", link.data(), link.size() - 1);
    return length > 0 &&
           std::string_view(link.data(), static_cast<std::size_t>(length)) == std::to_string(getpid());
}

// Why this supervisor cannot do its work, or nothing; all of it asked
// before the launching process installs the filter, so that a process told
// "cannot supervise" goes on with no filter, and no_new_privs as it was.
std::string reason_not_to_supervise(pid_t launcher) {
    if (!proc_is_ours()) {
        return "the /proc mounted here belongs to another pid namespace than this process's: run it with a "
               "/proc of its own pid namespace (unshare --pid --fork --mount-proc)";
    }
    // A launcher that has just changed its user (a batch system's task,
    // set up as root and then made the job's user) is undumpable until it
    // executes the program, and its memory is closed to a supervisor that
    // is not root: the program's, once executed, opens again. The
    // supervisor is a fork of it, so shares that state as it was.
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) {
        return "";
    }
    // Reading a pinning thread's mask takes the access a debugger needs
    // (Yama's ptrace_scope 1 or more refuses it to a process that is not an
    // ancestor, unless it is root).
    const std::string path = proc_path(launcher, "/mem");
    const int memory = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return failed("cannot read the program's memory through " + path, errno);
    }
    close(memory);
    return "";
}

// Ends the serving when no task uses the filter any more. Asking poll for
// no event at all, it sleeps until the hang-up alone: the kernel's wake-up
// for each new notification does not reach it. Started before the
// listener is there (a thread that cannot be started is a reason not to
// supervise, given while no filter is installed), it reads the listener's
// number from a pipe; the pipe's close without one ends it.
// The pipe's end it reads, set before the thread starts.
int hangup_pipe = -1;
// The thread that serves the listener, and whether the tree has gone.
pthread_t serving_thread{};
std::atomic<bool> hung_up{false};

// SIGURG's handler in the supervisor: it only interrupts the serving
// thread's receive (installed without SA_RESTART).
void wake_only(int /*unused*/) {}

void *watch_hangup(void * /*unused*/) {
    const int from = hangup_pipe;
    int listener = -1;
    ssize_t got = 0;
    do {
        got = read(from, &listener, sizeof listener);
    } while (got < 0 && errno == EINTR);
    close(from);
    if (got != static_cast<ssize_t>(sizeof listener)) {
        return nullptr;
    }
    pollfd hangup{listener, 0, 0};
    while (poll(&hangup, 1, -1) < 0 && errno == EINTR) {
    }
    // The serving thread waits in the listener's receive, which no
    // notification ends any more. It may be between its look at hung_up and
    // the receive when a signal comes, so it is woken again until the
    // process ends with its return.
    hung_up.store(true);
    const timespec pause{0, 1000000};
    for (;;) {
        static_cast<void>(pthread_kill(serving_thread, SIGURG));
        static_cast<void>(nanosleep(&pause, nullptr));
    }
}

// The thread that will wait for the hang-up, and the pipe's end that hands
// it the listener (-1 with errno set if either cannot be made).
int start_hangup_watch() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    hangup_pipe = ends[0];
    serving_thread = pthread_self();
    struct sigaction wake = {};
    wake.sa_handler = wake_only;
    static_cast<void>(sigemptyset(&wake.sa_mask));
    static_cast<void>(sigaction(SIGURG, &wake, nullptr));  // valid for this signal: cannot fail
    pthread_t watcher{};
    const int error = pthread_create(&watcher, nullptr, watch_hangup, nullptr);
    if (error != 0) {
        close(ends[0]);
        close(ends[1]);
        errno = error;
        return -1;
    }
    static_cast<void>(pthread_detach(watcher));
    return ends[1];
}

// Each notification, waited for in the kernel (a blocking
// SECCOMP_IOCTL_NOTIF_RECV, one system call per pin fewer than a poll
// first), answered in turn, until the tree has gone (the hang-up watch's
// signal ends the receive).
void serve_notifications(int listener, served_tree &tree, exchange &buffers) {
    listener_source source(listener);
    while (!hung_up.load() && receive_and_answer(tree, source, buffers) != received::failed) {
    }
}

// Leaves the supervisor only socket (moved to descriptor 3) and /dev/null
// as its standard descriptors, so that it holds none of the program's
// files or pipes open, nor the directory it started in; and no signal that
// reaches a terminal's or a shell's job stops it, nor the SIGTERM a service
// manager sends every process of a service at once: the supervisor ends
// when the program has, so that a program shutting down slowly keeps it.
int detach(int socket) {
    if (socket != 3) {
        if (dup2(socket, 3) < 0) {
            return -1;
        }
        socket = 3;
    }
    if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
        const long last = sysconf(_SC_OPEN_MAX);
        for (long fd = 4; fd < last; ++fd) {
            close(static_cast<int>(fd));
        }
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (null >= 0) {
            static_cast<void>(dup2(null, fd));
        } else {
            close(fd);
        }
    }
    if (null > 3) {
        close(null);
    }
    if (chdir("/") != 0) {
        return -1;
    }
    for (const int signal_number :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
        static_cast<void>(signal(signal_number, SIG_IGN));
    }
    sigset_t none;
    static_cast<void>(sigemptyset(&none));
    static_cast<void>(sigprocmask(SIG_SETMASK, &none, nullptr));
    return socket;
}

void reply(int socket, const std::string &text) {
    std::array<char, reply_bytes> message{};
    text.copy(message.data(), message.size() - 1);
    static_cast<void>(send(socket, message.data(), std::strlen(message.data()) + 1, MSG_NOSIGNAL));
}

}  // namespace

int serve(int socket, pid_t launcher) {
    socket = detach(socket);
    if (socket < 0) {
        return 1;
    }
    served_tree tree;
    exchange buffers;
    std::string problem = buffers.make() ? reason_not_to_supervise(launcher)
                                         : failed("cannot learn the notification sizes", errno);
    const int watch = problem.empty() ? start_hangup_watch() : -1;
    if (problem.empty() && watch < 0) {
        problem = failed("cannot start a thread", errno);
    }
    reply(socket, problem.empty() ? ready : problem);
    if (!problem.empty()) {
        close(socket);
        return 1;
    }
    const int listener = receive_listener(socket);
    if (listener < 0) {
        close(socket);
        return 1;  // the launching process gave up, and said why
    }
    ask_for_sync_wake_up(listener);
    const bool handed = write(watch, &listener, sizeof listener) == static_cast<ssize_t>(sizeof listener);
    close(watch);
    // The filter is in place by now: the answer says only that the
    // listener arrived, and the hang-up watch has it.
    reply(socket, handed ? ready : failed("cannot hand the listener to the hang-up watch", errno));
    close(socket);
    if (!handed) {
        return 1;
    }
    serve_notifications(listener, tree, buffers);
    return 0;
}

}  // namespace supervisor
