// LXC's seccomp notification proxy protocol, as LXC 5.0 speaks it.
//
// LXC's monitor connects once per container, at its start, with
// SOCK_SEQPACKET (a container whose proxy does not answer then does not
// start). For each notification of the container's listener it receives, it
// opens /proc/PID and /proc/PID/mem of the caller, checks with
// SECCOMP_IOCTL_NOTIF_ID_VALID that the id is still pending (so that both
// name the caller), and sends one message:
//
//   a header (below), the seccomp_notif, a seccomp_notif_resp, the cookie
//   (lxc.seccomp.notify.cookie, without its NUL), with three descriptors:
//   /proc/PID, /proc/PID/mem (opened read-write) and the listener itself.
//
// It waits (30 seconds at most) for one message back: the header, the
// notification and the response, exactly as long as its own without the
// cookie. It then sends that response on the listener as it is, flags and
// all, with the id set to the notification's: SECCOMP_USER_NOTIF_FLAG_CONTINUE
// lets the call go on as the program made it. Whatever goes wrong (no proxy,
// a reply of another length, a connection closed) it answers the caller
// with ENOSYS, and connects again for the next notification.
//
// Each message is hostile input: its sizes are checked against the
// kernel's, the cookie's length bounded, the descriptors counted and the
// listener checked to be one; anything malformed drops that connection
// alone (LXC then answers that one call with ENOSYS and connects again).
//
// The caller is read and pinned as the OCI front end does it, with the
// listener LXC sent: the kernel says after each read of the caller whether
// the notification is still pending on it, so that its pid still names the
// caller. What the kernel cannot say is that the pid and arguments in the
// message are those of that notification: they are what LXC's monitor
// received, and the peer is root or the agent's own user, who could make
// the pin itself. The memory descriptor LXC sends, opened read-write, is
// never used: the core reads the caller as the kernel would, not through
// a descriptor that reads pages the kernel's copy would refuse.
#include "agent/lxc_proxy.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/describe.h"
#include "agent/descriptors.h"
#include "core/served_tree.h"
#include "core/source.h"
#include "kernel/caller_memory.h"
#include "kernel/listener.h"
#include "kernel/reason.h"

namespace supervisor {
namespace {

// LXC's header, as its seccomp.h lays it out (natural alignment).
struct proxy_header {
    std::uint64_t reserved;  // 0 both ways: LXC refuses a reply that sets it
    std::int32_t monitor_pid;
    std::int32_t init_pid;
    seccomp_notif_sizes sizes;  // the monitor's kernel's: its notification's and response's lengths
    std::uint64_t cookie_length;
};
static_assert(sizeof(proxy_header) == 32 && offsetof(proxy_header, cookie_length) == 24,
              "LXC's proxy header is 32 bytes, its cookie's length at 24");

// The descriptors LXC sends with each message, in its order.
enum : std::uint8_t { directory_descriptor, memory_descriptor, listener_descriptor, sent_descriptors };
// The longest cookie taken: a container's name or a token, not a payload.
constexpr std::size_t max_cookie_bytes = 1024;
// Containers served at once; beyond them a connection is refused (each
// holds a thread).
constexpr std::size_t max_lxc_connections = 1024;
// A connection's thread's stack: its buffers are small.
constexpr std::size_t connection_stack_bytes = std::size_t{256} * 1024;

std::atomic<std::size_t> connections{0};
// The agent's log, given by the first caller (the same for every one).
std::atomic<lxc_log> log_function{nullptr};
// Whether each pin made is logged (--verbose), given with the log.
std::atomic<bool> log_pins{false};

void log_to(const std::string &line) {
    const lxc_log log = log_function.load();
    if (log != nullptr) {
        log(line);
    }
}

// Whether pid's pid namespace is this process's: the ids in the
// notifications a monitor receives are in its own.
bool in_our_pid_namespace(pid_t pid) {
    std::array<char, 64> ours{};
    std::array<char, 64> theirs{};
    const ssize_t own = readlink("/proc/self/ns/pid", ours.data(), ours.size());
    const ssize_t other =
        pid > 0 ? readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), theirs.data(), theirs.size())
                : -1;
    return own > 0 && own == other &&
           std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(own)) == 0;
}

// The cookie as a log shows it: a name's characters, others as '?', at most
// 64 of them.
std::string printable(std::string_view cookie) {
    constexpr std::size_t shown = 64;
    std::string out;
    for (const char c : cookie.substr(0, shown)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("._-:@/+=").find(c) != std::string_view::npos;
        out += plain ? c : '?';
    }
    return cookie.size() > shown ? out + "..." : out;
}

// One received message's descriptors, closed with it.
struct descriptors {
    std::vector<int> fds;
    descriptors() = default;
    descriptors(const descriptors &) = delete;
    descriptors &operator=(const descriptors &) = delete;
    descriptors(descriptors &&) = delete;
    descriptors &operator=(descriptors &&) = delete;
    ~descriptors() {
        for (const int fd : fds) {
            close(fd);
        }
    }
};

// Where one notification of an LXC connection came from and where its
// answer goes, for the core: the listener LXC sent says whether the kernel
// still waits on the notification, the caller is read as the kernel reads
// it (by its pid in the monitor's pid namespace, which is ours), and the
// response goes back over the connection for LXC to send.
class lxc_source final : public notification_source {
public:
    lxc_source(int connection, int listener, caller_memory &memory, const proxy_header &header,
               unsigned char *notification, std::size_t notification_bytes, std::size_t response_bytes)
        : connection_(connection),
          listener_(listener),
          memory_(memory),
          header_(header),
          notification_(notification),
          notification_bytes_(notification_bytes),
          response_bytes_(response_bytes) {}
    lxc_source(const lxc_source &) = delete;
    lxc_source &operator=(const lxc_source &) = delete;
    lxc_source(lxc_source &&) = delete;
    lxc_source &operator=(lxc_source &&) = delete;
    ~lxc_source() override = default;

    bool still_valid(std::uint64_t id) override { return supervisor::still_valid(listener_, id); }

    ssize_t read_caller(pid_t tid, std::uint64_t address, void *buffer, std::size_t size) override {
        return memory_.read(tid, address, buffer, size);
    }

    // The reply LXC waits for: its header (reserved 0), the notification as
    // it came, the response (as long as the kernel's); 0 or the error
    // number.
    int respond(seccomp_notif_resp &response) override {
        header_.reserved = 0;
        std::array<iovec, 3> parts{{
            {&header_, sizeof header_},
            {notification_, notification_bytes_},
            {&response, response_bytes_},
        }};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        ssize_t sent = 0;
        do {
            sent = sendmsg(connection_, &message, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            return errno;
        }
        const std::size_t whole = sizeof header_ + notification_bytes_ + response_bytes_;
        return static_cast<std::size_t>(sent) == whole ? 0 : EMSGSIZE;
    }

private:
    int connection_;
    int listener_;
    caller_memory &memory_;
    proxy_header header_;
    unsigned char *notification_;
    std::size_t notification_bytes_;
    std::size_t response_bytes_;
};

struct connection {
    int fd = -1;
    pid_t peer = 0;
    // The monitor's pid namespace is not ours: the pids it sends name
    // other tasks here, and every call goes on as the program made it.
    bool foreign_namespace = false;
};

// Reads one message into buffer and its descriptors; "" or why the
// connection is dropped ("closed" when LXC closed it).
std::string receive(int fd, std::vector<unsigned char> &buffer, descriptors &sent, std::size_t &length) {
    // Room for more than LXC sends, so that more can be seen (and closed).
    runtime_agent::received_message message;
    do {
        message = runtime_agent::receive_message(fd, buffer.data(), buffer.size(), 0, sent_descriptors + 5,
                                                 sent.fds);
    } while (message.bytes < 0 && errno == EINTR);
    const ssize_t got = message.bytes;
    if (got < 0) {
        return failed("cannot receive", errno);
    }
    if (got == 0 && sent.fds.empty()) {
        return "closed";
    }
    // The kernel closes the descriptors that did not fit.
    if ((message.flags & MSG_CTRUNC) != 0) {
        return "more descriptors than LXC sends";
    }
    if (message.foreign) {
        return "a control message other than descriptors";
    }
    if ((message.flags & MSG_TRUNC) != 0) {
        return "a message longer than " + std::to_string(buffer.size() - 1) + " bytes";
    }
    length = static_cast<std::size_t>(got);
    return "";
}

// Checks one message as LXC 5.0 makes it; "" or what is wrong with it.
std::string check(const std::vector<unsigned char> &buffer, std::size_t length, const descriptors &sent,
                  const seccomp_notif_sizes &kernel_sizes, proxy_header &header) {
    if (length < sizeof header) {
        return std::to_string(length) + " bytes, shorter than the proxy's header";
    }
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.reserved != 0) {
        return "the header's reserved field is set";
    }
    if (header.sizes.seccomp_notif != kernel_sizes.seccomp_notif ||
        header.sizes.seccomp_notif_resp != kernel_sizes.seccomp_notif_resp ||
        header.sizes.seccomp_data != kernel_sizes.seccomp_data) {
        return "notification sizes " + std::to_string(header.sizes.seccomp_notif) + "/" +
               std::to_string(header.sizes.seccomp_notif_resp) + "/" +
               std::to_string(header.sizes.seccomp_data) + ", not this kernel's " +
               std::to_string(kernel_sizes.seccomp_notif) + "/" +
               std::to_string(kernel_sizes.seccomp_notif_resp) + "/" +
               std::to_string(kernel_sizes.seccomp_data);
    }
    if (header.cookie_length > max_cookie_bytes) {
        return "a cookie longer than " + std::to_string(max_cookie_bytes) + " bytes";
    }
    const std::size_t expected =
        sizeof header + kernel_sizes.seccomp_notif + kernel_sizes.seccomp_notif_resp + header.cookie_length;
    if (length != expected) {
        return std::to_string(length) + " bytes where its header makes " + std::to_string(expected);
    }
    if (sent.fds.size() != sent_descriptors) {
        return std::to_string(sent.fds.size()) + " descriptors, not the " + std::to_string(sent_descriptors) +
               " LXC sends";
    }
    if (!runtime_agent::is_listener(sent.fds[listener_descriptor])) {
        return "its third descriptor is not a seccomp listener";
    }
    return "";
}

// Serves one connection until LXC closes it or it sends what LXC does not.
void serve(const connection &from) {
    const std::string name = "LXC connection of pid " + std::to_string(from.peer);
    seccomp_notif_sizes kernel_sizes{};
    exchange buffers;
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &kernel_sizes) != 0 || !buffers.make()) {
        log_to(name + ": " + failed("dropped: cannot learn the notification sizes", errno));
        return;
    }
    const std::size_t notification_bytes = kernel_sizes.seccomp_notif;
    const std::size_t response_bytes = kernel_sizes.seccomp_notif_resp;
    // One byte more than the longest message, so that a longer one is seen.
    std::vector<unsigned char> buffer(sizeof(proxy_header) + notification_bytes + response_bytes +
                                      max_cookie_bytes + 1);
    // Each container's own, as for the OCI front end: its callers are in
    // its pid namespace, its allowed set its cpuset's alone.
    tree_options options;
    options.callers_in_other_namespaces = true;
    options.narrow_to_start_affinity = false;
    served_tree tree(options);
    // How this container's memory is read (its profile may refuse
    // process_vm_readv), learnt once for all its notifications.
    caller_memory memory;
    bool named = false;
    for (;;) {
        descriptors sent;
        std::size_t length = 0;
        proxy_header header{};
        std::string problem = receive(from.fd, buffer, sent, length);
        if (problem.empty()) {
            problem = check(buffer, length, sent, kernel_sizes, header);
        }
        if (problem == "closed") {
            log_to(name + ": closed");
            return;
        }
        if (!problem.empty()) {
            log_to(name + ": dropped: " + std::move(problem));
            return;
        }
        if (!named) {
            const std::string_view cookie(
                reinterpret_cast<const char *>(buffer.data()) + length - header.cookie_length,  // NOLINT
                header.cookie_length);
            std::string line = name;
            line += ": container \"" + printable(cookie) + "\" (init pid " + std::to_string(header.init_pid) +
                    ")";
            if (from.foreign_namespace) {
                line += ", in another pid namespace: its calls go on unchanged";
            }
            log_to(line);
            named = true;
        }
        unsigned char *const notification = buffer.data() + sizeof header;
        buffers.clear();
        std::memcpy(buffers.notification(), notification, notification_bytes);
        seccomp_notif_resp &response = *buffers.response();
        lxc_source source(from.fd, sent.fds[listener_descriptor], memory, header, notification,
                          notification_bytes, response_bytes);
        const bool unchanged = from.foreign_namespace || buffers.notification()->pid == 0;
        pin_report report;
        const handled done = unchanged ? handled::continued
                                       : tree.handle(source, *buffers.notification(), response,
                                                     log_pins.load() ? &report : nullptr);
        if (done == handled::gone) {
            // The kernel no longer waits on it: its caller has gone (or a
            // signal ended its wait), or LXC has answered it itself, its 30
            // seconds of waiting for the reply over. LXC takes the next reply
            // on the connection as the answer to whatever call it waits on
            // then (it sets the id to that call's), so a late reply would
            // answer another call: the connection is ended instead. LXC
            // answers the call it waits on with ENOSYS (none, if it is this
            // one) and connects again for the next.
            log_to(name +
                   ": dropped: a notification that the kernel no longer waits on, so that its reply "
                   "cannot answer another call");
            return;
        }
        if (unchanged) {
            response.id = buffers.notification()->id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        const int error = source.respond(response);
        if (done == handled::answered && log_pins.load()) {
            log_to(runtime_agent::describe_pin(name, report));
        }
        if (error != 0) {
            log_to(name + ": " + failed("dropped: cannot reply", error));
            return;
        }
    }
}

void *connection_main(void *argument) {
    const std::unique_ptr<connection> from(static_cast<connection *>(argument));
    serve(*from);
    close(from->fd);
    --connections;
    return nullptr;
}

}  // namespace

void serve_lxc_connection(int fd, const ucred &peer, lxc_log log, bool verbose) {
    log_function.store(log);
    log_pins.store(verbose);
    if (connections >= max_lxc_connections) {
        log_to("refusing an LXC connection of pid " + std::to_string(peer.pid) + ": " +
               std::to_string(max_lxc_connections) + " containers are served already");
        close(fd);
        return;
    }
    auto from = std::make_unique<connection>();
    from->fd = fd;
    from->peer = peer.pid;
    from->foreign_namespace = !in_our_pid_namespace(peer.pid);
    log_to("LXC connection of pid " + std::to_string(peer.pid));
    pthread_attr_t attributes;
    // Each fails only for an attribute out of range: these are not.
    static_cast<void>(pthread_attr_init(&attributes));
    static_cast<void>(pthread_attr_setstacksize(&attributes, connection_stack_bytes));
    static_cast<void>(pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED));
    pthread_t thread{};
    ++connections;
    // The thread's once it starts; taken back if it cannot.
    connection *const handed = from.release();
    const int error = pthread_create(&thread, &attributes, connection_main, handed);
    static_cast<void>(pthread_attr_destroy(&attributes));
    if (error != 0) {
        from.reset(handed);
        --connections;
        log_to(failed(
            "LXC connection of pid " + std::to_string(peer.pid) + ": dropped: cannot start a thread", error));
        close(fd);
    }
}

namespace {

void *accept_main(void *argument) {
    const int server = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    for (;;) {
        const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Its connections wait in the backlog meanwhile.
                log_to(failed("cannot accept an LXC connection (waiting 100 ms)", errno));
                timespec pause{0, 100L * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        // The socket is root's alone, as the OCI one: a monitor of another
        // user would have the agent act for processes it must not act for
        // with root's rights.
        ucred peer{};
        if (!runtime_agent::trusted_peer(fd, peer)) {
            log_to("refusing an LXC connection of user " + std::to_string(peer.uid) + " (pid " +
                   std::to_string(peer.pid) + ")");
            close(fd);
            continue;
        }
        serve_lxc_connection(fd, peer, log_function.load(), log_pins.load());
    }
    return nullptr;
}

}  // namespace

bool serve_lxc(int server, lxc_log log, bool verbose) {
    log_function.store(log);
    log_pins.store(verbose);
    // Accepted in a thread's blocking wait.
    static_cast<void>(fcntl(server, F_SETFL, fcntl(server, F_GETFL) & ~O_NONBLOCK));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, accept_main,
                                     reinterpret_cast<void *>(static_cast<std::intptr_t>(server)));  // NOLINT
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

}  // namespace supervisor
