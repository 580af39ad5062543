// The connections of the runtimes: accepted on the agent's sockets (the
// peer's user checked, their number bounded, each given a deadline), read
// as their socket's protocol has them, and for the OCI runtimes' container
// process state turned into a container once the state names its listener.
// The socket is left alone for a while when too few descriptors are left
// to accept on it.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/clock.h"
#include "agent/describe.h"
#include "agent/descriptors.h"
#include "agent/log.h"
#include "agent/process_state.h"
#include "agent/serving.h"
#include "kernel/reason.h"

namespace supervisor::runtime_agent {
namespace {

// A runtime that connects and says nothing is dropped after this long.
constexpr int connection_seconds = 5;
// The most connections read at once; beyond it, the one read longest
// makes room (a runtime's sends its state as it connects, so it is read
// long before its deadline, whatever silent connections there are).
constexpr std::size_t max_connections = 64;

// How long the socket is left alone when there are not enough descriptors
// to accept: doubled each time up to the longest.
constexpr std::uint64_t first_backoff_milliseconds = 10;
constexpr std::uint64_t longest_backoff_milliseconds = 1000;

}  // namespace

// Leaves the socket alone for a while, its connections waiting in its
// backlog (a runtime's does not time out), rather than fail them or try
// again at once, over and over: the containers served meanwhile are served
// as before.
void agent::pause(source &server, const std::string &why) {
    backoff_ =
        backoff_ == 0 ? first_backoff_milliseconds : std::min(backoff_ * 2, longest_backoff_milliseconds);
    epoll_event event{};
    event.data.u64 = server.serial;
    // Where it cannot be left alone, it is tried again at its next event.
    static_cast<void>(epoll_ctl(epoll_, EPOLL_CTL_MOD, server.fd, &event));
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
            // Changes an existing watch of an open socket: cannot fail.
            static_cast<void>(epoll_ctl(epoll_, EPOLL_CTL_MOD, server.fd, &event));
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
                              std::to_string(open_file_limit()) + ") for " +
                              std::to_string(spare_descriptors) + " spare ones; its connections wait");
            return;
        }
        const int connection = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                pause(server, failed("cannot accept a connection", error));
            } else if (error != EAGAIN && error != EINTR && error != ECONNABORTED) {
                log_error(error, "cannot accept a connection");
            }
            return;
        }
        backoff_ = 0;
        // The socket is root's alone; a runtime of another user (a rootless
        // one) would hand over a listener of processes the agent must not
        // act for with root's rights.
        ucred peer{};
        if (!trusted_peer(connection, peer)) {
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
        item->speaks = server.speaks;
        item->deadline = now_seconds() + connection_seconds;
        log_line("connection " + std::to_string(connection) + " from pid " + std::to_string(peer.pid));
        add(std::move(item), EPOLLIN | EPOLLRDHUP);
    }
}

// A connection has something to read: read as its socket's protocol has
// it. The reader drops the connection, or leaves it to be watched again.
void agent::read_connection(source &item) {
    switch (item.speaks) {
    case protocol::oci_state:
        read_state(item);
        return;
    }
}

// Reads what the connection has sent: the state, in as many parts as the
// socket delivers it, up to its end, and the descriptors sent with it.
void agent::read_state(source &item) {
    for (;;) {
        std::array<char, 16384> part{};
        const received_message message = receive_message(item.fd, part.data(), part.size(), MSG_DONTWAIT,
                                                         max_state_descriptors, item.descriptors);
        const ssize_t got = message.bytes;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            drop(item, failed("dropped", errno));
            return;
        }
        // The kernel closes the descriptors that did not fit.
        if ((message.flags & MSG_CTRUNC) != 0 || item.descriptors.size() > max_state_descriptors) {
            drop(item, "dropped: more than " + std::to_string(max_state_descriptors) + " descriptors sent");
            return;
        }
        if (message.foreign) {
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

// The connection has sent all of its state: it names the listener, which
// from now on is served as the container's.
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

}  // namespace supervisor::runtime_agent
