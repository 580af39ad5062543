// The launch handshake between the two halves of a supervised start: the
// process that becomes the program (supervise.cpp, for main.cpp or the
// Slurm plugin) and the supervisor it leaves behind (serve.cpp), which meet
// over a socket pair: the listener goes one way, a reply before it and one
// after it the other.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>

#include "kernel/mask.h"

namespace supervisor {

// What the supervisor answers, before the launching process installs the
// filter and again once it holds the listener: "ok", or why it cannot
// supervise.
constexpr std::size_t reply_bytes = 256;
constexpr const char *ready = "ok";

// The message that carries the listener from the launching process to the
// supervisor: one byte and one descriptor (SCM_RIGHTS). header points into
// the message itself, so it is neither copied nor moved.
struct listener_message {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr header{};

    listener_message() {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
    }
    listener_message(const listener_message &) = delete;
    listener_message &operator=(const listener_message &) = delete;
    listener_message(listener_message &&) = delete;
    listener_message &operator=(listener_message &&) = delete;
    ~listener_message() = default;
};

// Runs the supervisor in this (grand)child of the launching process:
// checks that it can do its work for launcher, answers, receives the
// listener over socket, answers again, then handles notifications until no task uses the
// filter any more. Returns the exit status.
int serve(int socket, pid_t launcher);

}  // namespace supervisor
