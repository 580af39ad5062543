// The agent's event thread and what it watches: one epoll instance over
// the listening sockets, the connections being read and the containers'
// hang-ups, each event handled under the agent's lock. A connection or a
// container that misbehaves is dropped with a log line; nothing one of them
// sends stops the others being served. run() sets the process up, takes
// what is handed to it, and leaves the main thread to the watchdog.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "agent/describe.h"
#include "agent/descriptors.h"
#include "agent/log.h"
#include "agent/lxc_proxy.h"
#include "agent/serving.h"
#include "agent/socket_path.h"
#include "core/served_tree.h"

namespace supervisor::runtime_agent {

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
        // agent may have been made non-blocking). Where that cannot be
        // done, a receive with nothing pending answers EAGAIN, which the
        // thread takes as nothing received: served all the same.
        static_cast<void>(set_nonblocking(item->fd, false));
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
    // Closing the descriptor takes it out of epoll as well.
    static_cast<void>(epoll_ctl(epoll_, EPOLL_CTL_DEL, item.fd, nullptr));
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

// Watches a connection or container again once its event is handled. A
// connection that cannot be is dropped at its deadline.
void agent::rearm(const source &item) const {
    epoll_event event{};
    event.events = item.events;
    event.data.u64 = item.serial;
    static_cast<void>(epoll_ctl(epoll_, EPOLL_CTL_MOD, item.fd, &event));
}

// A listening socket at path, whose connections speak speaks; 0, or 1 if
// it cannot be made.
int agent::open_socket(const std::string &path, protocol speaks) {
    const int server = listen_socket(path);
    if (server < 0) {
        return 1;
    }
    auto item = std::make_unique<source>();
    item->what = kind::server;
    item->fd = server;
    item->speaks = speaks;
    add(std::move(item), EPOLLIN);
    log_line("listening on " + path);
    return 0;
}

// The listeners a holder kept, served again, and its socket.
void agent::take_handed(const handed_over &handed) {
    auto server = std::make_unique<source>();
    server->what = kind::server;
    server->fd = handed.server;
    static_cast<void>(set_nonblocking(server->fd, true));  // made so by listen_socket already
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

// Every event this thread is given, for as long as the agent runs; if it
// cannot wait for them, it says so to the watchdog, which ends run().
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
            events_failed_ = true;
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < count; ++i) {
            // A source another event has dropped meanwhile is gone.
            const auto found = sources_.find(events[static_cast<std::size_t>(i)].data.u64);
            if (found == sources_.end()) {
                continue;
            }
            source &item = *found->second;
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
                item.ended = true;
                if (item.server != nullptr) {
                    // Its thread lives as long as the container's source
                    // (it drops it itself): the signal reaches it.
                    static_cast<void>(pthread_kill(item.server->id, SIGURG));
                }
                break;
            }
        }
        expire_connections();
    }
}

namespace {

// SIGURG's handler: the signal only ends a container's thread's wait in
// its receive (EINTR), to look whether the listener has hung up.
void wake_only(int /*number*/) {}

}  // namespace

int agent::run(const handed_over *handed) {
    struct sigaction wake = {};
    wake.sa_handler = wake_only;  // without SA_RESTART
    static_cast<void>(sigemptyset(&wake.sa_mask));
    static_cast<void>(sigaction(SIGURG, &wake, nullptr));  // valid for this signal: cannot fail
    // A runtime that connects and goes away must not end the agent.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    raise_open_file_limit();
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
    if (!has_server && open_socket(options_.socket, protocol::oci_state) != 0) {
        return 1;
    }
    // LXC's socket: the holder's, or under systemd the agent's own.
    if (!options_.lxc_socket.empty()) {
        const int lxc =
            handed != nullptr ? handed->lxc_server : listen_socket(options_.lxc_socket, SOCK_SEQPACKET);
        if (lxc < 0 || !serve_lxc(lxc, log_line, options_.verbose)) {
            return lxc < 0 ? 1 : log_error(errno, "cannot start LXC's proxy");
        }
        if (handed == nullptr) {
            log_line("listening for LXC on " + options_.lxc_socket);
        }
    }
    if (systemd_.notify != nullptr) {
        // Where systemd is not told, it stops the service at its start
        // timeout: nothing else is to be done here.
        static_cast<void>(systemd_.notify(0, "READY=1"));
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

}  // namespace supervisor::runtime_agent
