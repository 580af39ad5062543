// affinity-supervisor PROGRAM [ARGUMENTS...]
// affinity-supervisor --agent [--verbose] [--lxc SOCKET] [SOCKET]
// affinity-supervisor --profile [BASE.json] [--socket SOCKET] [--oci]
//
// Starts a supervisor, then becomes PROGRAM (the same process, so the same
// pid) with every sched_setaffinity system call of PROGRAM and of every
// process it starts handed to that supervisor (tree/supervise.cpp). As the
// init of a pid namespace it stays the init, and PROGRAM runs as its child
// (tree/init.cpp).
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "kernel/reason.h"
#include "tree/init.h"
#include "tree/supervise.h"

namespace {

constexpr int cannot_supervise = 1;
constexpr int usage_error = 2;

using supervisor::failed;
using supervisor::say;

int usage() {
    static_cast<void>(std::fputs(
        ("Usage: affinity-supervisor PROGRAM [ARGUMENTS...]\n"
         "       affinity-supervisor --agent [--verbose] [--lxc SOCKET] [SOCKET]\n"
         "       affinity-supervisor --profile [BASE.json] [--socket SOCKET] [--oci]\n"
         "Run PROGRAM with every sched_setaffinity system call of it and of every process it starts\n"
         "rewritten into the CPUs it was started with. See with-affinity(1), --supervise.\n"
         "--agent serves the containers that a runtime starts with the profile --profile writes\n"
         "(socket " +
         std::string(supervisor::default_agent_socket) + " by default). See affinity-supervisor(8).\n")
            .c_str(),
        stderr));
    return usage_error;
}

// Starts the supervisor and becomes the program; returns only if that
// failed, with the status to exit with. A subreaper after the supervisor
// has started, where it stands for the init below one.
int become(char **program, bool subreaper) {
    const std::string problem = supervisor::supervise_this_process();
    if (!problem.empty()) {
        say(problem);
        return cannot_supervise;
    }
    if (subreaper && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        say(failed("cannot make the program a child subreaper", errno));
        return cannot_supervise;
    }
    execvp(program[0], program);
    const int error = errno;
    say(failed(program[0], error));
    return error == ENOENT ? 127 : 126;
}

int become_below_init(char **program) {
    return become(program, true);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--agent" || std::string_view(argv[1]) == "--profile")) {
        const int status = supervisor::agent_command(argc - 1, argv + 1);
        return status == supervisor::agent_usage ? usage() : status;
    }
    int first = 1;
    const bool options_end = first < argc && std::string_view(argv[first]) == "--";
    if (options_end) {
        ++first;
    }
    if (first >= argc || (!options_end && argv[first][0] == '-')) {
        return usage();
    }
    char **const program = argv + first;

    if (getpid() == 1) {
        return supervisor::stand_in_for_init(become_below_init, program);
    }
    return become(program, false);
}
