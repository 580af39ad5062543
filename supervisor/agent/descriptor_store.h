// What the agent keeps while it restarts: each container's listener and the
// journal, in systemd's file descriptor store where the agent runs under
// systemd, or else with its holder (holder.h). libsystemd is opened only
// here, at run time, so that the supervisor itself (copied into images for
// --supervise) needs nothing but the C library.
#pragma once

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace supervisor::runtime_agent {

// libsystemd's functions, where the agent runs under systemd
// (NOTIFY_SOCKET or LISTEN_FDS set) and the library is there; nullptr
// otherwise.
struct systemd_library {
    decltype(&sd_pid_notify_with_fds) notify_with_fds = nullptr;
    decltype(&sd_listen_fds_with_names) listen_fds_with_names = nullptr;
    decltype(&sd_notify) notify = nullptr;

    systemd_library();
};

// Whether the agent runs under systemd, whose socket unit and file
// descriptor store then hold what a holder would.
bool under_systemd();

// The store's name of a listener: "seccomp.TOKEN.ID". The token tells two
// listeners of one container apart (each process a runtime starts in it,
// runc exec's too, has a filter of its own; their inode is the one all
// anonymous inodes share) and stays the same across a restart; the id is
// what the log says.
std::string store_name(std::uint64_t token, const std::string &id);

// A stored name's token, 0 if it has none.
std::uint64_t name_token(const std::string &name);

}  // namespace supervisor::runtime_agent
