// The agent's listening socket, made at a path whose every directory is
// judged as OpenSSH's StrictModes judges a user's files: the agent, as
// root, hands no one the listeners of root's containers through a
// directory someone else could change.
#pragma once

#include <sys/socket.h>

#include <string>

namespace supervisor::runtime_agent {

// The listening socket at path (non-blocking, close-on-exec, 0600), its
// directories checked from "/" down and the last made if it is not there;
// -1, with why in the log, if the path is refused or the socket cannot be
// made. type: SOCK_STREAM for the runtimes, SOCK_SEQPACKET for LXC.
int listen_socket(const std::string &path, int type = SOCK_STREAM);

}  // namespace supervisor::runtime_agent
