// affinity-supervisor --agent --lxc SOCKET: the agent's front end for LXC's
// seccomp notification proxy (lxc.seccomp.notify.proxy). LXC's monitor keeps
// the container's listener and receives each notification itself; it
// connects to the proxy once per container (SOCK_SEQPACKET), sends every
// notification it receives there, and answers the caller with whatever
// response comes back. The agent answers each sched_setaffinity with the
// core, as it answers the OCI runtimes' containers.
#pragma once

#include <sys/socket.h>

#include <string>

namespace supervisor {

// Where the front end's log lines go: the agent's own (rate-limited) log.
using lxc_log = void (*)(const std::string &line);

// Serves one connection accepted on an LXC socket, whose peer (peer, as
// SO_PEERCRED gives it) the caller has found to be root or this process's
// user, from a thread of its own, which owns the descriptor from here on
// (and closes it at once if there are too many or no thread can start).
// With verbose, each pin made is logged (as --verbose logs the OCI
// runtimes' containers' pins). For an agent whose own event loop accepts
// LXC's connections.
void serve_lxc_connection(int connection, const ucred &peer, lxc_log log, bool verbose);

// Serves LXC's connections on server, a listening SOCK_SEQPACKET socket
// whose ownership passes here, from threads of its own: one accepts, one
// serves each container's connection. False (errno set) if the first
// thread cannot start; afterwards it serves until the process ends.
bool serve_lxc(int server, lxc_log log, bool verbose);

}  // namespace supervisor
