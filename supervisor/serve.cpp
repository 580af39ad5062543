// The supervisor: it receives each sched_setaffinity system call of the
// supervised processes from the kernel (seccomp user notification), makes
// the call itself with the rewritten mask when the call pins a thread of the
// calling process, and answers with the result; any other call it lets the
// kernel carry out as the program made it.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "maps.h"
#include "rule.h"
#include "supervisor.h"

namespace supervisor {
namespace {

using affinity_rule::mask_word;
constexpr std::size_t mask_words = mask_bytes / sizeof(mask_word);
using cpu_mask = std::array<mask_word, mask_words>;

// One notification and its response, in buffers of the sizes the running
// kernel uses (it may know longer structures than these headers).
struct exchange {
    std::vector<unsigned char> notification_buffer;
    std::vector<unsigned char> response_buffer;
    seccomp_notif *notification() { return reinterpret_cast<seccomp_notif *>(notification_buffer.data()); }
    seccomp_notif_resp *response() { return reinterpret_cast<seccomp_notif_resp *>(response_buffer.data()); }
};

bool make_exchange(exchange &buffers) {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return false;
    }
    buffers.notification_buffer.assign(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
    buffers.response_buffer.assign(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
    return true;
}

// Linux 6.6 lets the kernel hand the CPU from a pinning thread straight to
// the supervisor and back (SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP), where it
// would otherwise wake another, idle CPU for each: on a virtual machine that
// wake-up dominates a handled pin (about 40 us under two CPUs, 7 us with the
// flag). Older kernels refuse it, and the supervisor works as well without.
#ifdef SECCOMP_IOCTL_NOTIF_SET_FLAGS
constexpr unsigned long set_flags_request = SECCOMP_IOCTL_NOTIF_SET_FLAGS;
#else
constexpr unsigned long set_flags_request = SECCOMP_IOW(4, __u64);
#endif
constexpr unsigned long sync_wake_up = 1;  // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP

void ask_for_sync_wake_up(int listener) {
    static_cast<void>(ioctl(listener, set_flags_request, sync_wake_up));
}

bool still_valid(int listener, std::uint64_t id) {
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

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

// Why this supervisor cannot do its work, or nothing.
std::string cannot_work(int listener, pid_t launcher) {
    // SECCOMP_USER_NOTIF_FLAG_CONTINUE came with Linux 5.5: a kernel that
    // knows it answers a response for no pending notification with ENOENT,
    // an older one refuses the flag with EINVAL first.
    seccomp_notif_resp probe{};
    probe.id = 0;
    probe.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &probe) == 0 || errno != ENOENT) {
        return std::string(
                   "this kernel cannot let a call continue (SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5): ") +
               std::strerror(errno);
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

// Where a call is aimed.
enum class aim : unsigned char { own_thread, other_process };

// pid as the kernel takes it from the call's first argument, a pid_t.
pid_t pid_argument(std::uint64_t argument) {
    return static_cast<pid_t>(static_cast<std::uint32_t>(argument));
}

// Whether the pid namespace of caller is the supervisor's own: the ids a
// program passes are in its namespace, the notification's in ours. The
// link's text names the namespace ("pid:[4026531836]"); reading it is
// cheaper than following it.
bool same_pid_namespace(pid_t caller) {
    static std::array<char, 64> ours{};
    static const ssize_t our_length = readlink("/proc/self/ns/pid", ours.data(), ours.size());
    std::array<char, 64> theirs{};
    const ssize_t length = readlink(proc_path(caller, "/ns/pid").c_str(), theirs.data(), theirs.size());
    return our_length > 0 && length == our_length &&
           std::equal(ours.begin(), ours.begin() + length, theirs.begin());
}

// A thread of the caller's own process: 0, the caller's thread id, or an id
// that /proc lists among the caller's process's threads; an id from another
// pid namespace than ours cannot be checked so, and goes on to the kernel.
// The caller stays the task it was only while its notification is pending:
// the caller checks the notification's id after this.
aim aim_of(pid_t caller, pid_t asked) {
    if (asked == 0) {
        return aim::own_thread;
    }
    if (asked < 0) {
        return aim::other_process;
    }
    const bool listed =
        asked == caller || access((proc_path(caller, "/task/") + std::to_string(asked)).c_str(), F_OK) == 0;
    return listed && same_pid_namespace(caller) ? aim::own_thread : aim::other_process;
}

enum class read_result : unsigned char { read, unreadable, no_access };

// Through /proc/PID/mem, which reads pages the program cannot read itself
// (PROT_NONE), where the kernel would answer EFAULT: the pages must be
// readable in the caller's maps first.
read_result read_through_proc(pid_t caller, std::uint64_t address, std::size_t size, void *out) {
    if (!readable_range(caller, address, size)) {
        return read_result::unreadable;
    }
    const int memory = open(proc_path(caller, "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return errno == EACCES || errno == EPERM ? read_result::no_access : read_result::unreadable;
    }
    const ssize_t got = pread(memory, out, size, static_cast<off_t>(address));
    close(memory);
    return got == static_cast<ssize_t>(size) ? read_result::read : read_result::unreadable;
}

// Reads size bytes at address in caller's memory into out, as the kernel
// would read them for the call. process_vm_readv honours the pages'
// protection as the kernel's own read does, in one system call, but
// container profiles (Docker's default) refuse it: then /proc/PID/mem.
read_result read_mask(pid_t caller, std::uint64_t address, std::size_t size, void *out) {
    static bool direct = true;
    if (address + size < address) {
        return read_result::unreadable;
    }
    if (direct) {
        iovec local{out, size};
        // An address in the caller's memory, never used as one here.
        iovec remote{reinterpret_cast<void *>(address), size};  // NOLINT(performance-no-int-to-ptr)
        const ssize_t got = process_vm_readv(caller, &local, 1, &remote, 1, 0);
        if (got == static_cast<ssize_t>(size)) {
            return read_result::read;
        }
        if (got >= 0 || errno == EFAULT) {
            return read_result::unreadable;
        }
        if (errno != EPERM && errno != ENOSYS) {
            return read_result::unreadable;  // ESRCH: the caller has gone
        }
        // EPERM is a seccomp profile's refusal, or the caller's memory
        // closed to us, which /proc/PID/mem refuses too.
        const read_result through = read_through_proc(caller, address, size, out);
        direct = through == read_result::no_access;
        return through;
    }
    return read_through_proc(caller, address, size, out);
}

// The mask to set for request, given the supervisor's affinity now: the
// objects' rule, and a request of several CPUs none of which is allowed
// spread by the same wrap-around, so that every pin lands inside. Both
// masks are zero beyond their first words words.
void rewrite(const cpu_mask &request, const cpu_mask &allowed, std::size_t words, cpu_mask &out) {
    affinity_rule::supervise(request.data(), allowed.data(), words, out.data());
}

void let_continue(seccomp_notif_resp &response) {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
}

void answer(seccomp_notif_resp &response, int error) {
    response.error = -error;
}

// Fills response for notification; false if the notification is no longer
// valid (the caller has gone), when there is no one to answer.
bool handle(int listener, const seccomp_notif &notification, seccomp_notif_resp &response) {
    const std::uint64_t id = notification.id;
    response.id = id;
    const pid_t caller = static_cast<pid_t>(notification.pid);
    const pid_t asked = pid_argument(notification.data.args[0]);
    if (notification.data.nr != __NR_sched_setaffinity || aim_of(caller, asked) == aim::other_process) {
        // The kernel carries it out as the program's own call, with the
        // program's own rights and result.
        let_continue(response);
        return true;
    }
    const pid_t target = asked == 0 ? caller : asked;

    // As the kernel reads it: the first bytes up to the bound, a shorter
    // mask zero-extended; a length of 0 reads nothing, and is empty.
    cpu_mask request{};
    const std::size_t size =
        std::min<std::size_t>(static_cast<unsigned int>(notification.data.args[1]), mask_bytes);
    const read_result read =
        size > 0 ? read_mask(caller, notification.data.args[2], size, request.data()) : read_result::read;
    // While its notification is pending the caller waits in the call, so
    // its id has named it all along: for the lookups in /proc and for the
    // read. Afterwards, it may have been killed and its id reused.
    if (!still_valid(listener, id)) {
        return false;
    }
    if (read == read_result::no_access) {
        // A process that became undumpable (or changed its user) after it
        // started: its memory is closed to us, so its call goes on as the
        // program made it.
        let_continue(response);
        return true;
    }
    if (read == read_result::unreadable) {
        answer(response, EFAULT);
        return true;
    }

    // The allowed set is read now, so that it follows a cpuset that changes
    // while the program runs; the supervisor never pins itself.
    cpu_mask allowed{};
    const long allowed_bytes = syscall(SYS_sched_getaffinity, 0, sizeof allowed, allowed.data());
    if (allowed_bytes < 0) {
        let_continue(response);
        return true;
    }
    // The rule need not look past the longer of the two masks: most
    // requests are a word or two, the kernel's masks as long as its CPUs
    // need.
    const std::size_t word = sizeof(mask_word);
    const std::size_t longest = std::max(size, static_cast<std::size_t>(allowed_bytes));
    const std::size_t words = (longest + word - 1) / word;
    cpu_mask out{};
    rewrite(request, allowed, words, out);
    // The system call itself, not the C library's function, which a
    // preloaded object could stand in front of. Should target have ended
    // since the checks above, its id comes back only once the kernel has
    // handed out every other one (pid_max of them: it counts on
    // cyclically), not within these few microseconds.
    if (syscall(SYS_sched_setaffinity, target, sizeof out, out.data()) != 0) {
        answer(response, errno);
    }
    return true;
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
void serve_notifications(int listener, exchange &buffers) {
    for (;;) {
        std::fill(buffers.notification_buffer.begin(), buffers.notification_buffer.end(), 0);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, buffers.notification()) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;  // ENOENT: the caller went before its call was received
            }
            return;
        }
        std::fill(buffers.response_buffer.begin(), buffers.response_buffer.end(), 0);
        if (handle(listener, *buffers.notification(), *buffers.response())) {
            // ENOENT here: the caller has gone meanwhile (killed).
            ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, buffers.response());
        }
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
    exchange buffers;
    std::string problem = make_exchange(buffers)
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
    serve_notifications(listener, buffers);
    return 0;
}

}  // namespace supervisor
