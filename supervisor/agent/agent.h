// affinity-supervisor --agent and --profile: the seccomp agent of container
// runtimes (runc, crun, and the engines above them), which serves every
// container started with the profile from one daemon on the host.
#pragma once

#include <string>

namespace supervisor {

constexpr const char *default_agent_socket = "/run/affinity/agent.sock";

struct agent_options {
    std::string socket = default_agent_socket;
    // LXC's seccomp proxy socket (--lxc), "" for none.
    std::string lxc_socket;
    bool verbose = false;
};

// affinity-supervisor --agent [--verbose] [--lxc SOCKET] [SOCKET] and --profile
// [BASE.json] [--socket SOCKET] [--oci], with arguments[0] the mode: the exit
// status, or agent_usage for arguments that are not one of these.
constexpr int agent_usage = -1;
int agent_command(int count, char **arguments);

// Serves until killed or asked to stop; returns the exit status when it
// cannot start, or cannot go on waiting for its events.
int run_agent(const agent_options &options);

struct profile_options {
    std::string base;  // a runtime's seccomp profile; "" for one that allows every call
    std::string socket = default_agent_socket;
    bool oci = false;  // the OCI linux.seccomp object, conditions resolved, not the base's own format
};

// Writes the base to standard output with sched_setaffinity handed to the
// agent at the socket. Returns the exit status.
int write_profile(const profile_options &options);

}  // namespace supervisor
