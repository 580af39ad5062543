// affinity-supervisor --agent: the agent run under systemd, whose socket
// unit and file descriptor store hold what a holder would, or else under a
// holder of its own.
#include "agent/agent.h"
#include "agent/descriptor_store.h"
#include "agent/holder.h"
#include "agent/serving.h"

namespace supervisor {

int run_agent(const agent_options &options) {
    if (runtime_agent::under_systemd()) {
        // Its threads use it until the process ends: never destroyed, so
        // that the exit that follows a failure leaves it to them.
        static auto *serving = new runtime_agent::agent(options);  // NOLINT(cppcoreguidelines-owning-memory)
        return serving->run();
    }
    static runtime_agent::holder holding(options);
    return holding.run();
}

}  // namespace supervisor
