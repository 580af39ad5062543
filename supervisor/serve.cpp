// The supervisor: it receives each sched_setaffinity system call of the
// supervised processes from the kernel (seccomp user notification) and has
// each handled (notification.h): made with the rewritten mask when the call
// pins a thread of the calling process, any other let continue as the
// program made it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "notification.h"
#include "supervisor.h"

namespace supervisor {
namespace {

std::string proc_path(pid_t pid, const char *rest) {
    return "/proc/" + std::to_string(pid) + rest;
}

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

// Why this supervisor cannot do its work, or nothing.
std::string cannot_work(int listener, pid_t launcher) {
    if (!proc_is_ours()) {
        return "the /proc mounted here belongs to another pid namespace than this process's: run it with a "
               "/proc of its own pid namespace (unshare --pid --fork --mount-proc)";
    }
    std::string problem = cannot_serve(listener);
    if (!problem.empty()) {
        return problem;
    }
    // Reading a pinning thread's mask takes the access a debugger needs
    // (Yama's ptrace_scope 1 or more refuses it to a process that is not an
    // ancestor, unless it is root).
    const int memory = open(proc_path(launcher, "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return "cannot read the program's memory through /proc/" + std::to_string(launcher) +
               "/mem: " + std::strerror(errno);
    }
    close(memory);
    return "";
}

// Ends the supervisor when no task uses the filter any more. Asking poll
// for no event at all, it sleeps until the hang-up alone: the kernel's
// wake-up for each new notification does not reach it.
void *exit_on_hangup(void *listener) {
    pollfd hangup{*static_cast<const int *>(listener), 0, 0};
    while (poll(&hangup, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// The thread that waits for the hang-up; 0 or an error number.
int watch_hangup(int listener) {
    static int watched = -1;
    watched = listener;
    pthread_t watcher{};
    const int error = pthread_create(&watcher, nullptr, exit_on_hangup, &watched);
    if (error == 0) {
        pthread_detach(watcher);
    }
    return error;
}

// Each notification, waited for in the kernel (a blocking
// SECCOMP_IOCTL_NOTIF_RECV, one system call per pin fewer than a poll
// first), answered in turn.
void serve_notifications(int listener, served_tree &tree, exchange &buffers) {
    while (receive_and_answer(tree, listener, buffers) != received::failed) {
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
            dup2(null, fd);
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
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return socket;
}

void reply(int socket, const std::string &text) {
    std::array<char, reply_bytes> message{};
    text.copy(message.data(), message.size() - 1);
    send(socket, message.data(), std::strlen(message.data()) + 1, MSG_NOSIGNAL);
}

}  // namespace

int serve(int socket, pid_t launcher) {
    socket = detach(socket);
    if (socket < 0) {
        return 1;
    }
    const int listener = receive_listener(socket);
    if (listener < 0) {
        return 1;  // the launching process gave up, and said why
    }
    ask_for_sync_wake_up(listener);
    served_tree tree;
    exchange buffers;
    std::string problem = buffers.make()
                              ? cannot_work(listener, launcher)
                              : std::string("cannot learn the notification sizes: ") + std::strerror(errno);
    const int watching = problem.empty() ? watch_hangup(listener) : 0;
    if (watching != 0) {
        problem = std::string("cannot start a thread: ") + std::strerror(watching);
    }
    reply(socket, problem.empty() ? ready : problem);
    close(socket);
    if (!problem.empty()) {
        return 1;
    }
    serve_notifications(listener, tree, buffers);
    return 0;
}

}  // namespace supervisor
