// The descriptors the agent is handed and holds: what kind each one is
// (judged by the kernel's own name for it, never by what a sender says),
// whether there is room under the limit on open files for one more
// connection, and the flags the agent sets on them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "agent/process_state.h"

namespace supervisor::runtime_agent {

// Descriptors kept free for the containers served (the files of /proc a
// pin opens for a while, a held thread's) and for one connection (itself
// and the most a message carries): no connection is accepted without them.
constexpr std::size_t spare_descriptors = 16 + 1 + max_state_descriptors;

// Whether fd is a seccomp user-notification listener: the one kind of
// descriptor the agent reads notifications from.
bool is_listener(int fd);

// Whether the peer of the connection fd is root or this process's user, the
// only ones the agent acts for with its rights; peer is the peer as
// SO_PEERCRED gives it (zeros where it cannot be read, which is refused).
bool trusted_peer(int fd, ucred &peer);

// The most descriptors receive_message makes room for.
constexpr std::size_t max_received_descriptors = 16;

// What one receive_message brought.
struct received_message {
    ssize_t bytes = -1;    // recvmsg's answer: -1 with errno set
    int flags = 0;         // the message's flags (MSG_TRUNC, MSG_CTRUNC)
    bool foreign = false;  // it carried a control message other than descriptors
};

// Receives one message of fd into buffer, with room for room descriptors
// (at most max_received_descriptors), each appended to descriptors as it
// came, close-on-exec; flags are recvmsg's (MSG_CMSG_CLOEXEC is added). The
// kernel closes the descriptors that did not fit, and sets MSG_CTRUNC.
received_message receive_message(int fd, void *buffer, std::size_t size, int flags, std::size_t room,
                                 std::vector<int> &descriptors);

// Whether fd is a socket that accepts connections.
bool is_listening_socket(int fd);

// Whether one more connection can be accepted, and its descriptors taken,
// with the spare descriptors left.
bool room_for_connection();

// The limit on open files (RLIMIT_NOFILE) this process runs under, for the
// log.
unsigned long long open_file_limit();

// One descriptor per container: the limit on open files raised to the hard
// limit, where it is lower.
void raise_open_file_limit();

// fd made blocking or not; false with errno where its flags cannot be read
// or set (then they are left as they were).
bool set_nonblocking(int fd, bool nonblocking);

}  // namespace supervisor::runtime_agent
