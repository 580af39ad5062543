// The agent: one epoll thread that accepts the runtimes' connections on a
// UNIX socket, takes each container's seccomp listener from its process
// state message, and answers every container's notifications with the
// supervisor's core. A connection or a container that misbehaves is dropped
// with a log line; nothing one of them sends stops the others being served.
#include "agent.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/lxc_proxy.h"
#include "core/served_tree.h"
#include "process_state.h"

namespace supervisor {
namespace {

std::uint64_t now_seconds() {
    timespec now{};
    static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));  // cannot fail for this clock
    return static_cast<std::uint64_t>(now.tv_sec);
}

// At most this many log lines a second: a limit met over and over, or a
// client that misbehaves in a loop, must not fill the disk. The lines left
// out are counted, and the count logged once the second is over.
constexpr unsigned log_lines_per_second = 50;
struct log_limit {
    std::mutex mutex;
    std::uint64_t second = 0;
    unsigned lines = 0;
    std::uint64_t left_out = 0;
};
log_limit &log_state() {
    static log_limit state;
    return state;
}

// A new second: the count of the last one's lines left out (the log's lock
// held).
void start_log_second(log_limit &state) {
    const std::uint64_t now = now_seconds();
    if (now == state.second) {
        return;
    }
    if (state.left_out != 0) {
        static_cast<void>(
            std::fprintf(stderr, "affinity-supervisor: %llu log lines left out (more than %u a second)\n",
                         static_cast<unsigned long long>(state.left_out), log_lines_per_second));
    }
    state.second = now;
    state.lines = 0;
    state.left_out = 0;
}

void log_line(const std::string &message) {
    log_limit &state = log_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    start_log_second(state);
    if (state.lines >= log_lines_per_second) {
        ++state.left_out;
        return;
    }
    ++state.lines;
    static_cast<void>(std::fprintf(stderr, "affinity-supervisor: %s\n", message.c_str()));
}

// Says how many lines were left out once their second is over, even when
// no other line follows.
void flush_log() {
    log_limit &state = log_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    start_log_second(state);
}

int log_error(int error, const std::string &message) {
    log_line(message + ": " + std::strerror(error));
    return 1;
}

// A runtime that connects and says nothing is dropped after this long.
constexpr int connection_seconds = 5;
// The most connections read at once; beyond it, the one read longest
// makes room (a runtime's sends its state as it connects, so it is read
// long before its deadline, whatever silent connections there are).
constexpr std::size_t max_connections = 64;

// Descriptors kept free for the containers served (the files of /proc a
// pin opens for a while, a held thread's) and for one connection (itself
// and the most a message carries): no connection is accepted without them.
constexpr std::size_t spare_descriptors = 16 + 1 + max_state_descriptors;
// How long the socket is left alone when there are not enough descriptors
// to accept: doubled each time up to the longest.
constexpr std::uint64_t first_backoff_milliseconds = 10;
constexpr std::uint64_t longest_backoff_milliseconds = 1000;

// The descriptors this process has open.
std::size_t open_descriptors() {
    DIR *const directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return SIZE_MAX;
    }
    std::size_t count = 0;
    while (const dirent *entry = readdir(directory)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    return count - 1;  // the directory's own
}

// Whether one more connection can be accepted, and its descriptors taken,
// with the spare descriptors left.
bool room_for_connection() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    const std::size_t open = open_descriptors();
    return open != SIZE_MAX && open + spare_descriptors <= files.rlim_cur;
}

// systemd, where the agent runs under it: the file descriptor store keeps
// each container's listener while the agent restarts. libsystemd is opened
// only here, so that the supervisor itself (copied into images for
// --supervise) needs nothing but the C library.
struct systemd_library {
    decltype(&sd_pid_notify_with_fds) notify_with_fds = nullptr;
    decltype(&sd_listen_fds_with_names) listen_fds_with_names = nullptr;
    decltype(&sd_notify) notify = nullptr;

    systemd_library() {
        if (std::getenv("NOTIFY_SOCKET") == nullptr && std::getenv("LISTEN_FDS") == nullptr) {
            return;
        }
        void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            log_line(std::string("without the file descriptor store: ") + dlerror());
            return;
        }
        notify_with_fds =
            reinterpret_cast<decltype(notify_with_fds)>(dlsym(library, "sd_pid_notify_with_fds"));
        listen_fds_with_names =
            reinterpret_cast<decltype(listen_fds_with_names)>(dlsym(library, "sd_listen_fds_with_names"));
        notify = reinterpret_cast<decltype(notify)>(dlsym(library, "sd_notify"));
    }
};

// "0-3,8" for the CPUs of mask's first bytes.
std::string cpu_list(const cpu_mask &mask, std::size_t bytes) {
    std::string out;
    const std::size_t bits = std::min(bytes, sizeof mask) * 8;
    const auto has = [&mask](std::size_t cpu) {
        return ((mask[cpu / affinity_rule::word_bits] >> (cpu % affinity_rule::word_bits)) & 1U) != 0;
    };
    for (std::size_t cpu = 0; cpu < bits; ++cpu) {
        if (!has(cpu)) {
            continue;
        }
        std::size_t last = cpu;
        while (last + 1 < bits && has(last + 1)) {
            ++last;
        }
        out +=
            (out.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return out;
}

// What the agent holds: its socket, the connections it is reading a state
// from, the containers it serves. epoll's data points at one of these.
enum class kind : unsigned char { server, connection, container };

struct source {
    kind what = kind::connection;
    int fd = -1;
    // A connection's state so far, the descriptors it sent, and when it is
    // given up.
    std::string text;
    state_scanner scanner;
    std::vector<int> descriptors;
    std::uint64_t deadline = 0;
    // A container's id (checked), the runtime's pid for it, and the name of
    // its listener in the file descriptor store.
    std::string id;
    long long pid = 0;
    std::string store_name;
    // The number that tells its listener apart from every other the agent
    // holds, across restarts too (in the store's name).
    std::uint64_t token = 0;
    std::unique_ptr<served_tree> tree;
    // Its listener as the core's source of notifications.
    std::unique_ptr<listener_source> notifications;
    // Its number in epoll's events: never used for another source, so that
    // an event for a source another thread has dropped meanwhile names
    // nothing.
    std::uint64_t serial = 0;
    // The events it is watched for.
    std::uint32_t events = 0;
    // A container's thread, and whether its listener has hung up (the
    // thread is then woken from its wait, and ends).
    struct server_thread *server = nullptr;
    bool ended = false;
    // A server left alone until then (milliseconds of the monotonic
    // clock) for want of descriptors, 0 while it is watched.
    std::uint64_t resume = 0;
};

// A thread of the agent's: the one that serves the socket, connections and
// hang-ups, or one per container that waits in its listener's receive and
// answers its pins. So different containers' pins are served in parallel,
// each woken on the pinning thread's CPU (the kernel's synchronous wake-up,
// which only a waiting receive gets), and nothing one container makes its
// thread wait for (many threads, a slow /proc, a page of the caller's that
// its owner holds with userfaultfd) delays another's.
class agent;
struct server_thread {
    agent *owner = nullptr;
    // When its current notification was received (milliseconds of the
    // monotonic clock), 0 while it handles none.
    std::atomic<std::uint64_t> since{0};
    // The rest is guarded by the agent's mutex.
    source *item = nullptr;
    // Whether the watchdog has said its notification is held.
    bool held = false;
    pthread_t id{};
    exchange buffers;
    // Its slot of the journal, or none.
    std::size_t slot = SIZE_MAX;
};

// A notification that takes longer than this is taken as held.
constexpr std::uint64_t held_milliseconds = 200;
// SIGURG's handler: the signal only ends a container's thread's wait in
// its receive (EINTR), to look whether the listener has hung up.
void wake_only(int /*number*/) {}

// A container's thread's stack: the handler's buffers are small.
constexpr std::size_t container_stack_bytes = std::size_t{256} * 1024;

std::uint64_t now_milliseconds() {
    timespec now{};
    static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));  // cannot fail for this clock
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000) +
           (static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
}

// The journal of notifications being handled, in memory that outlives
// the serving process (a memfd its holder keeps and hands to the next, or
// that systemd's file descriptor store keeps for the agent started next).
// The kernel writes each notification straight into the serving thread's
// slot, so that once the kernel has handed one out, it is in the journal
// whenever the serving process is killed; the next one answers each that
// the kernel still waits on (SECCOMP_IOCTL_NOTIF_ID_VALID). A pin made
// twice lands where it landed once.
constexpr std::size_t journal_notification_bytes = 256;
struct journal_slot {
    // The listener's token, written before the notification is received;
    // 0 for a free slot.
    std::uint64_t listener;
    alignas(std::uint64_t) std::array<unsigned char, journal_notification_bytes> notification;
};
// One per container's thread; a container beyond them is served without.
constexpr std::size_t journal_slots = 4096;
constexpr std::size_t journal_bytes = journal_slots * sizeof(journal_slot);

// The id at the start of a received notification (seccomp_notif's first
// member).
std::uint64_t journal_id(const journal_slot &slot) {
    std::uint64_t id = 0;
    std::memcpy(&id, slot.notification.data(), sizeof id);
    return id;
}

// The journal's name: the memfd's (what /proc/self/fd says of it) and the
// file descriptor store's.
constexpr const char *journal_name = "affinity-agent-journal";

// A new journal, or -1.
int make_journal() {
    const int fd = memfd_create(journal_name, MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(journal_bytes)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether fd is a journal as make_journal makes it: a memfd of its name
// and of this build's size (another's slots would be misread).
bool is_journal(int fd) {
    std::array<char, 128> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    struct stat status = {};
    return length > 0 &&
           std::string_view(target.data(), static_cast<std::size_t>(length))
                   .rfind(std::string("/memfd:") + journal_name, 0) == 0 &&
           fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size == static_cast<off_t>(journal_bytes);
}

// The journal mapped, or nullptr where notifications do not fit its slots
// (the containers are then served without it).
journal_slot *map_journal(int fd) {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0 ||
        sizes.seccomp_notif > journal_notification_bytes) {
        return nullptr;
    }
    void *mapped = mmap(nullptr, journal_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<journal_slot *>(mapped);
}

// What a holder hands the serving process it starts: its socket, the
// listeners it keeps, the journal, and its end of the channel on which the
// serving process tells it which listeners to keep.
struct handed_over {
    int server = -1;
    int lxc_server = -1;  // --lxc's socket, or -1
    int journal = -1;
    int channel = -1;
    std::vector<std::pair<std::string, int>> listeners;
};

class agent {
public:
    explicit agent(const agent_options &options) : options_(options) {}
    int run(const handed_over *handed = nullptr);

private:
    void serve_events();
    bool start_thread(source *container = nullptr);
    void watch();
    static void *thread_main(void *argument);
    int take_descriptors();
    int open_socket();
    void add(std::unique_ptr<source> item, std::uint32_t events);
    void drop(source &item, const std::string &why);
    void accept_connections(source &server);
    void pause(source &server, const std::string &why);
    int resume_servers();
    void read_connection(source &item);
    void take_container(source &item);
    void serve_listener(server_thread &self);
    void rearm(const source &item) const;
    received serve_journaled(source &item, server_thread &self, pin_report *report, bool *made);
    void take_handed(const handed_over &handed);
    void recover_journal();
    static void *recover_main(void *argument);
    void store(const source &item, bool keep) const;
    void store_journal(int fd) const;
    void expire_connections();
    static std::string describe(const source &item);

    agent_options options_;
    systemd_library systemd_;
    int epoll_ = -1;
    std::unordered_map<std::uint64_t, std::unique_ptr<source>> sources_;
    std::size_t connections_ = 0;
    std::uint64_t next_serial_ = 1;
    std::mutex mutex_;
    std::vector<server_thread *> threads_;
    std::uint64_t backoff_ = 0;
    // The journal (kept by the holder or in the file descriptor store),
    // and under a holder the channel to it.
    journal_slot *journal_ = nullptr;
    std::array<bool, journal_slots> slot_taken_{};
    int channel_ = -1;
    std::uint64_t next_token_ = 1;
};

std::string agent::describe(const source &item) {
    if (item.what == kind::container) {
        return "container " + item.id + " (pid " + std::to_string(item.pid) + ")";
    }
    return "connection " + std::to_string(item.fd);
}

void agent::add(std::unique_ptr<source> item, std::uint32_t events) {
    item->serial = next_serial_++;
    // A container's hang-up alone: its own thread receives its calls.
    if (item->what == kind::server) {
        item->events = events;
    } else if (item->what == kind::container) {
        item->events = static_cast<std::uint32_t>(EPOLLONESHOT);
    } else {
        item->events = events | static_cast<std::uint32_t>(EPOLLONESHOT);
    }
    epoll_event event{};
    event.events = item->events;
    event.data.u64 = item->serial;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, item->fd, &event) != 0) {
        log_error(errno, "cannot watch " + describe(*item));
        for (const int fd : item->descriptors) {
            close(fd);
        }
        close(item->fd);
        return;
    }
    if (item->what == kind::connection) {
        ++connections_;
    }
    if (item->what == kind::container) {
        // Each container's own: its profile may refuse process_vm_readv
        // where another's does not. Its callers are in its pid namespace,
        // and its allowed set is its cpuset's alone.
        tree_options tree;
        tree.callers_in_other_namespaces = true;
        tree.narrow_to_start_affinity = false;
        item->tree = std::make_unique<served_tree>(tree);
        item->notifications = std::make_unique<listener_source>(item->fd);
        // Its thread waits in the receive (a listener kept by an earlier
        // agent may have been made non-blocking).
        fcntl(item->fd, F_SETFL, fcntl(item->fd, F_GETFL) & ~O_NONBLOCK);
        ask_for_sync_wake_up(item->fd);
    }
    const std::uint64_t serial = item->serial;
    source *const added = item.get();
    sources_[serial] = std::move(item);
    if (added->what == kind::container && !start_thread(added)) {
        drop(*added, "dropped: no thread to serve it");
    }
}

void agent::drop(source &item, const std::string &why) {
    log_line(describe(item) + ": " + why);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, item.fd, nullptr);
    if (item.what == kind::container) {
        store(item, false);
    }
    if (item.what == kind::connection) {
        --connections_;
    }
    for (const int fd : item.descriptors) {
        close(fd);
    }
    close(item.fd);
    sources_.erase(item.serial);  // item is gone from here on
}

// The store's name of a listener: "seccomp.TOKEN.ID". The token tells two
// listeners of one container apart (each process a runtime starts in it,
// runc exec's too, has a filter of its own; their inode is the one all
// anonymous inodes share) and stays the same across a restart; the id is
// what the log says.
std::string store_name(std::uint64_t token, const std::string &id) {
    return "seccomp." + std::to_string(token) + "." + id;
}

// A stored name's token, 0 if it has none.
std::uint64_t name_token(const std::string &name) {
    const std::size_t dot = name.find('.', 8);
    std::uint64_t token = 0;
    const char *const first = name.data() + std::min<std::size_t>(8, name.size());
    const char *const last = name.data() + (dot == std::string::npos ? name.size() : dot);
    const auto [end, error] = std::from_chars(first, last, token);
    return error == std::errc{} && end == last ? token : 0;
}

void agent::store(const source &item, bool keep) const {
    if (channel_ >= 0) {
        // The holder's own protocol: "keep NAME" with the listener, "forget
        // NAME". A holder that has gone takes the serving process with it.
        const std::string message = (keep ? "keep " : "forget ") + item.store_name;
        iovec vector{const_cast<char *>(message.data()),
                     message.size()};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        if (keep) {
            header.msg_control = control.data();
            header.msg_controllen = control.size();
            cmsghdr *rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &item.fd, sizeof(int));
        }
        if (sendmsg(channel_, &header, MSG_NOSIGNAL) < 0) {
            log_error(errno, describe(item) + ": cannot tell the holder");
        }
        return;
    }
    if (systemd_.notify_with_fds == nullptr || std::getenv("NOTIFY_SOCKET") == nullptr) {
        return;
    }
    if (keep) {
        const std::string message = "FDSTORE=1\nFDNAME=" + item.store_name;
        const int r = systemd_.notify_with_fds(0, 0, message.c_str(), &item.fd, 1);
        if (r <= 0) {
            log_error(-r, describe(item) + ": cannot keep its listener in the file descriptor store");
        }
    } else {
        const std::string message = "FDSTOREREMOVE=1\nFDNAME=" + item.store_name;
        systemd_.notify(0, message.c_str());
    }
}

// A journal made at start, kept in the file descriptor store beside the
// listeners (before any notification is received into it), so that the
// agent started next answers what this one had received and not answered.
void agent::store_journal(int fd) const {
    if (systemd_.notify_with_fds == nullptr || std::getenv("NOTIFY_SOCKET") == nullptr) {
        return;
    }
    const std::string message = std::string("FDSTORE=1\nFDNAME=") + journal_name;
    const int r = systemd_.notify_with_fds(0, 0, message.c_str(), &fd, 1);
    if (r <= 0) {
        log_error(-r,
                  "cannot keep the journal in the file descriptor store: a restart loses the pins "
                  "being answered");
    }
}

// Whether fd is a seccomp user-notification listener: the one kind of
// descriptor the agent reads notifications from.
bool is_listener(int fd) {
    std::array<char, 64> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    return length > 0 &&
           std::string_view(target.data(), static_cast<std::size_t>(length)) == "anon_inode:seccomp notify";
}

bool is_listening_socket(int fd) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0;
}

// What systemd hands back on start: the socket of the socket unit, and the
// listeners and the journal the agent kept in the store before it was
// restarted (a journal is made and kept if none is). The listeners are
// served once the journal is mapped, so that their threads receive into
// it. The number of descriptors taken, or -1.
int agent::take_descriptors() {
    if (systemd_.listen_fds_with_names == nullptr) {
        return 0;
    }
    char **names = nullptr;
    const int count = systemd_.listen_fds_with_names(1, &names);
    if (count < 0) {
        log_error(-count, "cannot take the descriptors systemd passed");
        return -1;
    }
    int journal = -1;
    bool stale_journal = false;
    std::vector<std::unique_ptr<source>> listeners;
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        const std::string name = names != nullptr && names[i] != nullptr ? names[i] : "";
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        auto item = std::make_unique<source>();
        item->fd = fd;
        if (is_listening_socket(fd)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            item->what = kind::server;
            log_line("listening on the socket systemd passed");
            add(std::move(item), EPOLLIN);
            continue;
        }
        if (name == journal_name) {
            if (journal < 0 && is_journal(fd)) {
                journal = fd;
            } else {
                // Another build's, or one more: what it holds cannot be read.
                log_line("closing descriptor " + std::to_string(fd) + " (\"" + name +
                         "\"): not a journal of this agent's");
                close(fd);
                stale_journal = true;
            }
            continue;
        }
        // seccomp.TOKEN.ID, as store_name makes it.
        const std::size_t dot = name.find('.', 8);
        if (name.rfind("seccomp.", 0) != 0 || dot == std::string::npos || name_token(name) == 0 ||
            !is_listener(fd) || !valid_container_id(std::string_view(name).substr(dot + 1))) {
            log_line("closing descriptor " + std::to_string(fd) + " (\"" + name +
                     "\"): not a listener of the agent's");
            close(fd);
            continue;
        }
        item->what = kind::container;
        item->id = name.substr(dot + 1);
        item->store_name = name;
        item->token = name_token(name);
        next_token_ = std::max(next_token_, item->token + 1);
        log_line(describe(*item) + ": serving its listener again, kept while the agent restarted");
        listeners.push_back(std::move(item));
    }
    if (stale_journal && systemd_.notify != nullptr) {
        // Every journal of the store's, the one taken too: it is kept again.
        systemd_.notify(0, (std::string("FDSTOREREMOVE=1\nFDNAME=") + journal_name).c_str());
        if (journal >= 0) {
            store_journal(journal);
        }
    }
    if (journal < 0) {
        journal = make_journal();
        if (journal < 0) {
            log_error(errno, "cannot make the journal: a restart loses the pins being answered");
        } else {
            store_journal(journal);
        }
    }
    if (journal >= 0) {
        journal_ = map_journal(journal);
        close(journal);  // the mapping, and the store's, keep it
    }
    for (auto &item : listeners) {
        add(std::move(item), EPOLLIN);
    }
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::free(names[i]);  // NOLINT(cppcoreguidelines-no-malloc): libsystemd's strings
        }
        std::free(static_cast<void *>(names));  // NOLINT(cppcoreguidelines-no-malloc)
    }
    return count;
}

// One directory of the socket's path, as OpenSSH's StrictModes judges a
// user's files: a directory (not a link to one), root's or the agent's
// user's, that no one else may write to. Otherwise someone else could put
// another directory or socket in the socket's place, and be handed the
// listeners of root's containers. A directory above the socket's own may
// be root's and sticky (/tmp): there no one else can rename or remove the
// next directory, which is checked in its turn.
bool safe_directory(int directory, const std::string &path, bool holds_socket) {
    struct stat status = {};
    if (fstat(directory, &status) != 0) {
        log_error(errno, "cannot look at " + path);
        return false;
    }
    const bool sticky_root = !holds_socket && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if (!S_ISDIR(status.st_mode) || (status.st_uid != 0 && status.st_uid != geteuid()) ||
        ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root)) {
        log_line(path +
                 " is not a directory that only its owner (root or this user) can change: refusing the "
                 "socket's path");
        return false;
    }
    return true;
}

// The socket's directory, opened from "/" one component at a time, each
// through the descriptor of the one above it and without following links,
// and each checked: what is checked is what is used, and no name can be
// swapped in after the check. The last is made if it is not there. Its
// descriptor, or -1.
int open_socket_directory(const std::string &directory) {
    int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        log_error(errno, "cannot open /");
        return -1;
    }
    std::string walked;
    std::size_t at = 0;
    for (;;) {
        while (at < directory.size() && directory[at] == '/') {
            ++at;
        }
        const bool holds_socket = at >= directory.size();
        if (current < 0 || !safe_directory(current, walked.empty() ? "/" : walked, holds_socket)) {
            break;
        }
        if (holds_socket) {
            return current;
        }
        const std::size_t end = std::min(directory.find('/', at), directory.size());
        const std::string name = directory.substr(at, end - at);
        at = end;
        walked += "/" + name;
        if (name == "." || name == "..") {
            log_line("the socket's path must name its directories without \".\" or \"..\": " + directory);
            break;
        }
        const bool last = directory.find_first_not_of('/', at) == std::string::npos;
        if (last && mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
            log_error(errno, "cannot make " + walked);
            break;
        }
        const int next = openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            log_error(errno, walked + " (a directory of the socket's path, which must not be a link)");
        }
        close(current);
        current = next;
    }
    if (current >= 0) {
        close(current);
    }
    return -1;
}

// The agent's listening socket at path, checked as above; -1 if refused.
int listen_socket(const std::string &path, int type = SOCK_STREAM) {
    sockaddr_un address{};
    if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) {
        log_line("the socket's path must be absolute and shorter than " +
                 std::to_string(sizeof address.sun_path) + " bytes: " + path);
        return -1;
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        log_line("the socket's path must end in a file's name: " + path);
        return -1;
    }
    const int held = open_socket_directory(directory);
    if (held < 0) {
        return -1;
    }
    // Bound through the checked directory's descriptor, not its path.
    const std::string through = "/proc/self/fd/" + std::to_string(held) + "/" + name;
    if (through.size() >= sizeof address.sun_path) {
        close(held);
        log_line("the socket's name is too long: " + name);
        return -1;
    }
    // A socket left by an agent that ended is replaced; any other file is not.
    struct stat status = {};
    if (fstatat(held, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            close(held);
            log_line(path + " exists and is not a socket: refusing to replace it");
            return -1;
        }
        unlinkat(held, name.c_str(), 0);
    }
    const int server = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) {
        const int error = errno;
        close(held);
        log_error(error, "cannot make a socket");
        return -1;
    }
    address.sun_family = AF_UNIX;
    through.copy(address.sun_path, sizeof address.sun_path - 1);
    // Made 0600 from the start: no moment in which another user could
    // connect.
    const mode_t mask = umask(0177);
    const int bound = bind(server, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    umask(mask);
    close(held);
    if (bound != 0 || listen(server, SOMAXCONN) != 0) {
        close(server);
        log_error(errno, "cannot listen on " + path);
        return -1;
    }
    return server;
}

int agent::open_socket() {
    const int server = listen_socket(options_.socket);
    if (server < 0) {
        return 1;
    }
    auto item = std::make_unique<source>();
    item->what = kind::server;
    item->fd = server;
    add(std::move(item), EPOLLIN);
    log_line("listening on " + options_.socket);
    return 0;
}

// Leaves the socket alone for a while, its connections waiting in its
// backlog (a runtime's does not time out), rather than fail them or try
// again at once, over and over: the containers served meanwhile are served
// as before.
void agent::pause(source &server, const std::string &why) {
    backoff_ =
        backoff_ == 0 ? first_backoff_milliseconds : std::min(backoff_ * 2, longest_backoff_milliseconds);
    epoll_event event{};
    event.data.u64 = server.serial;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, server.fd, &event);
    server.resume = now_milliseconds() + backoff_;
    log_line("not accepting connections for " + std::to_string(backoff_) + " ms: " + why);
}

// Watches the sockets whose pause is over again; the milliseconds until
// the next one's is, or -1 if none is paused.
int agent::resume_servers() {
    const std::uint64_t now = now_milliseconds();
    std::uint64_t next = 0;
    for (const auto &entry : sources_) {
        source &server = *entry.second;
        if (server.what != kind::server || server.resume == 0) {
            continue;
        }
        if (server.resume <= now) {
            server.resume = 0;
            epoll_event event{};
            event.events = server.events;
            event.data.u64 = server.serial;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, server.fd, &event);
        } else if (next == 0 || server.resume < next) {
            next = server.resume;
        }
    }
    return next == 0 ? -1 : static_cast<int>(next - now);
}

void agent::accept_connections(source &server) {
    for (;;) {
        if (!room_for_connection()) {
            pause(server, "too few descriptors left under the limit on open files (RLIMIT_NOFILE " +
                              std::to_string([] {
                                  rlimit files{};
                                  static_cast<void>(getrlimit(RLIMIT_NOFILE, &files));
                                  return static_cast<unsigned long long>(files.rlim_cur);
                              }()) +
                              ") for " + std::to_string(spare_descriptors) +
                              " spare ones; its connections wait");
            return;
        }
        const int connection = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pause(server, std::string("cannot accept a connection: ") + std::strerror(errno));
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                log_error(errno, "cannot accept a connection");
            }
            return;
        }
        backoff_ = 0;
        // The socket is root's alone; a runtime of another user (a rootless
        // one) would hand over a listener of processes the agent must not
        // act for with root's rights.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != 0 && peer.uid != geteuid())) {
            log_line("refusing a connection of user " + std::to_string(peer.uid) + " (pid " +
                     std::to_string(peer.pid) + ")");
            close(connection);
            continue;
        }
        if (connections_ >= max_connections) {
            source *oldest = nullptr;
            for (const auto &entry : sources_) {
                source &other = *entry.second;
                if (other.what == kind::connection &&
                    (oldest == nullptr || other.deadline < oldest->deadline)) {
                    oldest = &other;
                }
            }
            if (oldest != nullptr) {
                drop(*oldest, "dropped: the one read longest of " + std::to_string(max_connections) +
                                  ", to make room for another");
            }
        }
        auto item = std::make_unique<source>();
        item->what = kind::connection;
        item->fd = connection;
        item->deadline = now_seconds() + connection_seconds;
        log_line("connection " + std::to_string(connection) + " from pid " + std::to_string(peer.pid));
        add(std::move(item), EPOLLIN | EPOLLRDHUP);
    }
}

// Reads what the connection has sent: the state, in as many parts as the
// socket delivers it, up to its end, and the descriptors sent with it.
void agent::read_connection(source &item) {
    for (;;) {
        std::array<char, 16384> part{};
        iovec vector{part.data(), part.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(max_state_descriptors * sizeof(int))> control{};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = recvmsg(item.fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            drop(item, std::string("dropped: ") + std::strerror(errno));
            return;
        }
        bool foreign = false;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                foreign = true;
                continue;
            }
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + (i * sizeof(int)), sizeof fd);
                item.descriptors.push_back(fd);
            }
        }
        // The kernel closes the descriptors that did not fit.
        if ((message.msg_flags & MSG_CTRUNC) != 0 || item.descriptors.size() > max_state_descriptors) {
            drop(item, "dropped: more than " + std::to_string(max_state_descriptors) + " descriptors sent");
            return;
        }
        if (foreign) {
            drop(item, "dropped: a control message other than descriptors");
            return;
        }
        if (got == 0) {
            if (item.text.empty() && item.descriptors.empty()) {
                drop(item, "dropped: closed without sending a state");
            } else {
                take_container(item);
            }
            return;
        }
        // Bounded as it is read, not once it is whole.
        if (item.text.size() + static_cast<std::size_t>(got) > max_state_bytes) {
            drop(item, "dropped: a state longer than " + std::to_string(max_state_bytes) + " bytes");
            return;
        }
        item.text.append(part.data(), static_cast<std::size_t>(got));
        // runc sends its state in one message and keeps the connection
        // open: a state is complete once its object has ended, which the
        // scanner sees in one pass over each part.
        switch (item.scanner.feed(std::string_view(part.data(), static_cast<std::size_t>(got)))) {
        case state_scanner::progress::more:
            break;
        case state_scanner::progress::too_deep:
            drop(item, "dropped: the state nests deeper than " + std::to_string(max_state_depth) + " levels");
            return;
        case state_scanner::progress::not_object:
            drop(item, "dropped: the state is not a JSON object");
            return;
        case state_scanner::progress::complete:
            if (!item.descriptors.empty()) {
                take_container(item);
                return;
            }
            break;
        }
    }
}

// The connection has sent all of its state: it names the listener, which from now
// on is served as the container's.
void agent::take_container(source &item) {
    process_state state;
    const std::string problem = parse_process_state(item.text, item.descriptors.size(), state);
    if (!problem.empty()) {
        drop(item, "dropped: " + problem);
        return;
    }
    const int listener = item.descriptors[state.listener];
    if (!is_listener(listener)) {
        drop(item, "dropped: the descriptor named \"seccompFd\" is not a seccomp listener");
        return;
    }
    item.descriptors.erase(item.descriptors.begin() + static_cast<std::ptrdiff_t>(state.listener));
    auto container = std::make_unique<source>();
    container->what = kind::container;
    container->fd = listener;
    container->id = state.id;
    container->pid = state.pid;
    container->token = next_token_++;
    container->store_name = store_name(container->token, state.id);
    log_line(describe(*container) + ": serving its listener");
    drop(item, "closed, its listener taken");
    store(*container, true);
    add(std::move(container), EPOLLIN);
}

// A container's thread: each notification received (waited for in the
// kernel), handled by the core and answered, without the agent's lock (the
// core may wait for the caller's memory), until the listener fails or hangs
// up. Then it drops the container, which no other thread does.
void agent::serve_listener(server_thread &self) {
    source &item = *self.item;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (item.ended) {
                break;
            }
        }
        pin_report report;
        bool made = false;
        const received result = serve_journaled(item, self, options_.verbose ? &report : nullptr, &made);
        if (result == received::failed) {
            break;
        }
        if (made && options_.verbose) {
            log_line(describe(item) + ": tid " + std::to_string(report.target) + " asked {" +
                     cpu_list(report.asked, report.asked_bytes) + "}, set {" +
                     cpu_list(report.set, sizeof report.set) + "}" +
                     (report.error != 0 ? std::string(": ") + std::strerror(report.error) : std::string()));
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (self.held) {
            self.held = false;
            log_line(describe(item) + ": its held pin answered, served again");
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    drop(item, "ended");
    if (self.slot != SIZE_MAX) {
        slot_taken_[self.slot] = false;
    }
    threads_.erase(std::find(threads_.begin(), threads_.end(), &self));
}

// Watches a connection or container again once its event is handled.
void agent::rearm(const source &item) const {
    epoll_event event{};
    event.events = item.events;
    event.data.u64 = item.serial;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, item.fd, &event);
}

// receive_and_answer, with the notification received into the thread's
// slot of the journal where there is one.
received agent::serve_journaled(source &item, server_thread &self, pin_report *report, bool *made) {
    *made = false;
    self.buffers.clear();
    journal_slot *const slot = journal_ != nullptr && self.slot != SIZE_MAX ? &journal_[self.slot] : nullptr;
    seccomp_notif *notification = self.buffers.notification();
    if (slot != nullptr) {
        slot->notification.fill(0);
        __atomic_store_n(&slot->listener, item.token, __ATOMIC_RELEASE);
        notification = reinterpret_cast<seccomp_notif *>(slot->notification.data());
    }
    const int got = ioctl(item.fd, SECCOMP_IOCTL_NOTIF_RECV, notification);
    const int error = errno;
    self.since = now_milliseconds();
    handled done = handled::gone;
    if (got == 0) {
        done = item.tree->handle(*item.notifications, *notification, *self.buffers.response(), report);
        if (done != handled::gone) {
            // ENOENT here: the caller has gone meanwhile (killed).
            static_cast<void>(send_response(item.fd, self.buffers.response()));
        }
    }
    if (slot != nullptr) {
        __atomic_store_n(&slot->listener, 0, __ATOMIC_RELEASE);
    }
    self.since = 0;
    if (got != 0) {
        // ENOENT: the caller went before its call was received; EINTR: woken
        // to look whether the listener has hung up.
        return error == EINTR || error == ENOENT || error == EAGAIN ? received::nothing : received::failed;
    }
    *made = done == handled::answered;
    return received::served;
}

// The listeners a holder kept, served again, and its socket.
void agent::take_handed(const handed_over &handed) {
    auto server = std::make_unique<source>();
    server->what = kind::server;
    server->fd = handed.server;
    fcntl(server->fd, F_SETFL, fcntl(server->fd, F_GETFL) | O_NONBLOCK);
    add(std::move(server), EPOLLIN);
    for (const auto &[name, fd] : handed.listeners) {
        const std::size_t dot = name.find('.', 8);
        auto item = std::make_unique<source>();
        item->what = kind::container;
        item->fd = fd;
        item->id = dot == std::string::npos ? name : name.substr(dot + 1);
        item->store_name = name;
        item->token = name_token(name);
        next_token_ = std::max(next_token_, item->token + 1);
        add(std::move(item), EPOLLIN);
    }
    if (!handed.listeners.empty()) {
        log_line("serving " + std::to_string(handed.listeners.size()) +
                 " listeners again, kept by the holder");
    }
}

struct recovery {
    agent *owner;
    served_tree *tree;
    int listener;
    journal_slot *slot;
    std::size_t index;
};

// Answers one notification of the journal, in a thread of its own (its
// caller's memory may hold the read) and with a tree of its own (the
// container's is its serving thread's).
void *agent::recover_main(void *argument) {
    const std::unique_ptr<recovery> job(static_cast<recovery *>(argument));
    exchange buffers;
    if (buffers.make()) {
        const auto *notification = reinterpret_cast<const seccomp_notif *>(job->slot->notification.data());
        listener_source from(job->listener);
        const handled done = job->tree->handle(from, *notification, *buffers.response());
        if (done != handled::gone) {
            static_cast<void>(send_response(job->listener, buffers.response()));
        }
    }
    const std::lock_guard<std::mutex> lock(job->owner->mutex_);
    __atomic_store_n(&job->slot->listener, 0, __ATOMIC_RELEASE);
    job->owner->slot_taken_[job->index] = false;
    delete job->tree;  // NOLINT(cppcoreguidelines-owning-memory): made by recover_journal
    close(job->listener);
    return nullptr;
}

// The notifications the last serving process had received and not
// answered: each the kernel still waits on is answered now (the agent's
// lock held).
void agent::recover_journal() {
    for (std::size_t i = 0; i < journal_slots; ++i) {
        journal_slot &slot = journal_[i];
        const std::uint64_t listener = __atomic_load_n(&slot.listener, __ATOMIC_ACQUIRE);
        std::uint64_t id = journal_id(slot);
        if (listener == 0) {
            continue;  // free, or a new thread's, which has not run yet
        }
        if (id == 0) {
            slot.listener = 0;  // its thread was waiting, nothing received
            slot_taken_[i] = false;
            continue;
        }
        const auto found = std::find_if(sources_.begin(), sources_.end(), [listener](const auto &entry) {
            return entry.second->what == kind::container && entry.second->token == listener;
        });
        const source *owner = found == sources_.end() ? nullptr : found->second.get();
        if (owner == nullptr || !still_valid(owner->fd, id)) {
            slot.listener = 0;  // answered before the restart, or its caller gone
            slot_taken_[i] = false;
            continue;
        }
        tree_options options;
        options.callers_in_other_namespaces = true;
        options.narrow_to_start_affinity = false;
        const int listener_fd = fcntl(owner->fd, F_DUPFD_CLOEXEC, 0);
        auto *job = new recovery{this, new served_tree(options), listener_fd, &slot, i};  // NOLINT
        slot_taken_[i] = true;
        log_line(describe(*owner) + ": answering a pin received before the restart");
        pthread_t thread{};
        if (listener_fd < 0 || pthread_create(&thread, nullptr, recover_main, job) != 0) {
            slot_taken_[i] = false;
            delete job->tree;  // NOLINT(cppcoreguidelines-owning-memory)
            delete job;        // NOLINT(cppcoreguidelines-owning-memory)
            if (listener_fd >= 0) {
                close(listener_fd);
            }
            continue;
        }
        pthread_detach(thread);
    }
}

void agent::expire_connections() {
    const std::uint64_t now = now_seconds();
    std::vector<source *> late;
    for (auto &entry : sources_) {
        if (entry.second->what == kind::connection && entry.second->deadline <= now) {
            late.push_back(entry.second.get());
        }
    }
    for (source *item : late) {
        drop(*item, "dropped: no complete state within " + std::to_string(connection_seconds) + " seconds");
    }
}

int agent::run(const handed_over *handed) {
    struct sigaction wake = {};
    wake.sa_handler = wake_only;  // without SA_RESTART
    sigemptyset(&wake.sa_mask);
    sigaction(SIGURG, &wake, nullptr);
    // A runtime that connects and goes away must not end the agent.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    // One descriptor per container: as many as the hard limit allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        return log_error(errno, "cannot make an epoll instance");
    }
    if (handed != nullptr) {
        channel_ = handed->channel;
        journal_ = map_journal(handed->journal);
        const std::lock_guard<std::mutex> lock(mutex_);
        take_handed(*handed);
        if (journal_ != nullptr) {
            recover_journal();
        }
    } else {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (take_descriptors() < 0) {
            return 1;
        }
        if (journal_ != nullptr) {
            recover_journal();
        }
    }
    const bool has_server = std::any_of(sources_.begin(), sources_.end(),
                                        [](const auto &entry) { return entry.second->what == kind::server; });
    if (!has_server && open_socket() != 0) {
        return 1;
    }
    // LXC's socket: the holder's, or under systemd the agent's own.
    if (!options_.lxc_socket.empty()) {
        const int lxc =
            handed != nullptr ? handed->lxc_server : listen_socket(options_.lxc_socket, SOCK_SEQPACKET);
        if (lxc < 0 || !serve_lxc(lxc, log_line)) {
            return lxc < 0 ? 1 : log_error(errno, "cannot start LXC's proxy");
        }
        if (handed == nullptr) {
            log_line("listening for LXC on " + options_.lxc_socket);
        }
    }
    if (systemd_.notify != nullptr) {
        systemd_.notify(0, "READY=1");
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!start_thread()) {
            return 1;
        }
    }
    watch();
    return 1;
}

void *agent::thread_main(void *argument) {
    auto *self = static_cast<server_thread *>(argument);
    if (self->item != nullptr) {
        self->owner->serve_listener(*self);
        delete self;  // NOLINT(cppcoreguidelines-owning-memory): made by start_thread
    } else {
        self->owner->serve_events();
    }
    return nullptr;
}

// Starts the thread that serves the socket, or a container's (the agent's
// lock held).
bool agent::start_thread(source *container) {
    auto *self = new server_thread;  // NOLINT(cppcoreguidelines-owning-memory): ended with its thread
    if (!self->buffers.make()) {
        delete self;  // NOLINT(cppcoreguidelines-owning-memory)
        log_error(errno, "cannot learn the notification sizes");
        return false;
    }
    self->owner = this;
    self->item = container;
    // A slot that still holds a notification of the last serving process
    // is left to recover_journal, which answers it from there, or frees it.
    for (std::size_t i = 0; container != nullptr && journal_ != nullptr && i < journal_slots; ++i) {
        if (!slot_taken_[i] && __atomic_load_n(&journal_[i].listener, __ATOMIC_ACQUIRE) == 0) {
            slot_taken_[i] = true;
            self->slot = i;
            break;
        }
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (container != nullptr) {
        pthread_attr_setstacksize(&attributes, container_stack_bytes);
    }
    const int error = pthread_create(&self->id, &attributes, thread_main, self);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        if (self->slot != SIZE_MAX) {
            slot_taken_[self->slot] = false;
        }
        delete self;  // NOLINT(cppcoreguidelines-owning-memory)
        log_error(error, "cannot start a thread");
        return false;
    }
    pthread_detach(self->id);
    if (container != nullptr) {
        container->server = self;
        threads_.push_back(self);
    }
    return true;
}

// Every event this thread is given, for as long as the agent runs.
void agent::serve_events() {
    std::array<epoll_event, 16> events{};
    for (;;) {
        int timeout = 1000;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const int paused = resume_servers();
            timeout = paused >= 0 ? std::min(timeout, paused + 1) : timeout;
        }
        const int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0 && errno != EINTR) {
            log_error(errno, "cannot wait for events");
            std::exit(1);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < count; ++i) {
            // A source another event has dropped meanwhile is gone.
            const auto found = sources_.find(events[static_cast<std::size_t>(i)].data.u64);
            if (found == sources_.end()) {
                continue;
            }
            source &item = *found->second;
            const std::uint32_t happened = events[static_cast<std::size_t>(i)].events;
            switch (item.what) {
            case kind::server:
                accept_connections(item);
                break;
            case kind::connection:
                read_connection(item);
                // Still there: more of its state is to come.
                if (sources_.find(events[static_cast<std::size_t>(i)].data.u64) != sources_.end()) {
                    rearm(item);
                }
                break;
            case kind::container:
                // Hung up: its thread is woken, and ends.
                static_cast<void>(happened);
                item.ended = true;
                if (item.server != nullptr) {
                    pthread_kill(item.server->id, SIGURG);
                }
                break;
            }
        }
        expire_connections();
    }
}

// The watchdog: says which container's pin is held in its mask's read,
// and wakes again the threads of containers that have hung up (a wake-up
// may come just before the thread's wait).
void agent::watch() {
    for (;;) {
        timespec interval{0, 50L * 1000 * 1000};
        nanosleep(&interval, nullptr);
        flush_log();
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = now_milliseconds();
        for (server_thread *thread : threads_) {
            const std::uint64_t since = thread->since;
            if (thread->item->ended) {
                pthread_kill(thread->id, SIGURG);
            } else if (since != 0 && now - since >= held_milliseconds && !thread->held) {
                thread->held = true;
                log_line(
                    describe(*thread->item) +
                    ": a pin's mask cannot be read yet (its memory does not answer): the other containers "
                    "are served meanwhile");
            }
        }
    }
}

// The holder: a process that parses nothing from containers. It holds the
// socket, every container's listener the serving process hands it, and the
// journal, and starts the serving process again whenever it ends, handing
// all of them back: a crash of the serving process, whatever a container
// made it do, costs no container its listener and no pin its answer; new
// containers' connections wait in the socket's backlog meanwhile.
class holder {
public:
    explicit holder(const agent_options &options) : options_(options) {}
    int run();

private:
    bool start();
    void take_messages();
    void serving_ended();

    agent_options options_;
    handed_over handed_;
    int channel_ = -1;
    pid_t serving_ = -1;
    std::uint64_t started_ = 0;
    std::uint64_t backoff_ = 0;
};

// Forks the serving process, which runs the agent on what is held.
bool holder::start() {
    std::array<int, 2> pair{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
        log_error(errno, "cannot make the serving process's channel");
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        log_error(errno, "cannot start the serving process");
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (child == 0) {
        close(pair[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // It ends with the holder.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) {
            _exit(1);
        }
        handed_.channel = pair[1];
        static agent serving(options_);  // its threads use it until the process ends
        _exit(serving.run(&handed_));
    }
    close(pair[1]);
    if (channel_ >= 0) {
        close(channel_);
    }
    channel_ = pair[0];
    serving_ = child;
    started_ = now_milliseconds();
    log_line("serving process " + std::to_string(child) + " started, with " +
             std::to_string(handed_.listeners.size()) + " listeners held");
    return true;
}

// "keep NAME" with a listener, "forget NAME": the serving process's own
// messages, the only ones the holder reads.
void holder::take_messages() {
    for (;;) {
        std::array<char, 512> text{};
        iovec vector{text.data(), text.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = recvmsg(channel_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            return;
        }
        std::vector<int> descriptors;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + (i * sizeof(int)), sizeof fd);
                    descriptors.push_back(fd);
                }
            }
        }
        const std::string_view line(text.data(), static_cast<std::size_t>(got));
        if (line.rfind("keep ", 0) == 0 && descriptors.size() == 1) {
            handed_.listeners.emplace_back(std::string(line.substr(5)), descriptors[0]);
            descriptors.clear();
        } else if (line.rfind("forget ", 0) == 0) {
            const std::string name(line.substr(7));
            for (auto entry = handed_.listeners.begin(); entry != handed_.listeners.end();) {
                if (entry->first == name) {
                    close(entry->second);
                    entry = handed_.listeners.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        for (const int fd : descriptors) {
            close(fd);
        }
    }
}

// The serving process has ended: started again, at once unless it ended
// soon after it started (then after a pause, doubled each time up to 1 s).
void holder::serving_ended() {
    int status = 0;
    if (waitpid(serving_, &status, WNOHANG) != serving_) {
        return;
    }
    take_messages();
    log_line("serving process " + std::to_string(serving_) + " ended (" +
             (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status))) +
             "): starting another");
    serving_ = -1;
    if (now_milliseconds() - started_ < 1000) {
        backoff_ = backoff_ == 0 ? 10 : std::min<std::uint64_t>(backoff_ * 2, 1000);
        timespec pause{static_cast<time_t>(backoff_ / 1000), static_cast<long>((backoff_ % 1000) * 1000000)};
        nanosleep(&pause, nullptr);
    } else {
        backoff_ = 0;
    }
}

int holder::run() {
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    handed_.server = listen_socket(options_.socket);
    if (handed_.server < 0) {
        return 1;
    }
    log_line("listening on " + options_.socket);
    // LXC's monitors connect with SOCK_SEQPACKET: a socket of their own,
    // whose connections wait in its backlog while a serving process starts.
    if (!options_.lxc_socket.empty()) {
        handed_.lxc_server = listen_socket(options_.lxc_socket, SOCK_SEQPACKET);
        if (handed_.lxc_server < 0) {
            return 1;
        }
        log_line("listening for LXC on " + options_.lxc_socket);
    }
    handed_.journal = make_journal();
    if (handed_.journal < 0) {
        return log_error(errno, "cannot make the journal");
    }
    sigset_t handled_signals;
    sigemptyset(&handled_signals);
    for (const int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&handled_signals, number);
    }
    sigprocmask(SIG_BLOCK, &handled_signals, nullptr);
    const int signals = signalfd(-1, &handled_signals, SFD_CLOEXEC);
    if (signals < 0) {
        return log_error(errno, "cannot make a signalfd");
    }
    for (;;) {
        if (serving_ < 0 && !start()) {
            timespec pause{1, 0};
            nanosleep(&pause, nullptr);
            continue;
        }
        std::array<pollfd, 2> watched{{{channel_, POLLIN, 0}, {signals, POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            take_messages();
        }
        if ((watched[1].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        if (info.ssi_signo == SIGCHLD) {
            serving_ended();
            continue;
        }
        // Asked to stop: the serving process with it; the kernel answers
        // the containers' calls with ENOSYS once the listeners close.
        kill(serving_, SIGTERM);
        waitpid(serving_, nullptr, 0);
        return 0;
    }
}

}  // namespace

int run_agent(const agent_options &options) {
    // Under systemd, its socket unit and file descriptor store hold what a
    // holder would.
    if (std::getenv("NOTIFY_SOCKET") != nullptr || std::getenv("LISTEN_FDS") != nullptr) {
        // Its threads use it until the process ends.
        static agent serving(options);
        return serving.run();
    }
    static holder holding(options);
    return holding.run();
}

}  // namespace supervisor
