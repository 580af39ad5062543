// The holder: the agent's first process where no systemd runs it. It
// parses nothing from containers. It holds the socket, every container's
// listener the serving process hands it, and the journal, and starts the
// serving process again whenever it ends, handing all of them back: a
// crash of the serving process, whatever a container made it do, costs no
// container its listener and no pin its answer; new containers'
// connections wait in the socket's backlog meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "agent/agent.h"
#include "agent/serving.h"

namespace supervisor::runtime_agent {

class holder {
public:
    explicit holder(const agent_options &options) : options_(options) {}
    // Until asked to stop (SIGTERM, SIGINT, SIGHUP): the exit status.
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

}  // namespace supervisor::runtime_agent
