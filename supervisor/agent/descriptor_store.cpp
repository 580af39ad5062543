// The descriptors the agent keeps across a restart (descriptor_store.h):
// each listener told to the holder or put in systemd's store as it is
// taken, and removed as its container ends; and on start, what systemd
// hands back, each descriptor judged by what it is before it is served.
#include "agent/descriptor_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/describe.h"
#include "agent/descriptors.h"
#include "agent/log.h"
#include "agent/serving.h"

namespace supervisor::runtime_agent {

systemd_library::systemd_library() {
    if (!under_systemd()) {
        return;
    }
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        log_line(std::string("without the file descriptor store: ") + dlerror());
        return;
    }
    notify_with_fds = reinterpret_cast<decltype(notify_with_fds)>(dlsym(library, "sd_pid_notify_with_fds"));
    listen_fds_with_names =
        reinterpret_cast<decltype(listen_fds_with_names)>(dlsym(library, "sd_listen_fds_with_names"));
    notify = reinterpret_cast<decltype(notify)>(dlsym(library, "sd_notify"));
}

bool under_systemd() {
    return std::getenv("NOTIFY_SOCKET") != nullptr || std::getenv("LISTEN_FDS") != nullptr;
}

std::string store_name(std::uint64_t token, const std::string &id) {
    return "seccomp." + std::to_string(token) + "." + id;
}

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
        // Not removed, it is handed back at the next start and closed
        // there: a listener whose container has gone is no listener.
        static_cast<void>(systemd_.notify(0, message.c_str()));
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
        // Already so where libsystemd has unset LISTEN_FDS; a descriptor
        // it cannot be set on is not open, and is refused below.
        static_cast<void>(fcntl(fd, F_SETFD, FD_CLOEXEC));
        auto item = std::make_unique<source>();
        item->fd = fd;
        if (is_listening_socket(fd)) {
            static_cast<void>(set_nonblocking(fd, true));  // it is one: its flags can be set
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
        static_cast<void>(
            systemd_.notify(0, (std::string("FDSTOREREMOVE=1\nFDNAME=") + journal_name).c_str()));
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

}  // namespace supervisor::runtime_agent
