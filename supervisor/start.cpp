// affinity-supervisor PROGRAM [ARGUMENTS...]
// affinity-supervisor --agent [--verbose] [SOCKET]
// affinity-supervisor --profile [BASE.json] [--socket SOCKET]
//
// Starts a supervisor, then becomes PROGRAM (the same process, so the same
// pid) with every sched_setaffinity system call of PROGRAM and of every
// process it starts handed to that supervisor (supervise.cpp).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agent.h"
#include "supervise.h"

namespace {

constexpr int cannot_supervise = 1;
constexpr int usage_error = 2;

void say(const std::string &message) {
    static_cast<void>(std::fprintf(stderr, "affinity-supervisor: %s\n", message.c_str()));
}

int usage() {
    static_cast<void>(std::fputs(
        ("Usage: affinity-supervisor PROGRAM [ARGUMENTS...]\n"
         "       affinity-supervisor --agent [--verbose] [SOCKET]\n"
         "       affinity-supervisor --profile [BASE.json] [--socket SOCKET]\n"
         "Run PROGRAM with every sched_setaffinity system call of it and of every process it starts\n"
         "rewritten into the CPUs it was started with. See with-affinity(1), --supervise.\n"
         "--agent serves the containers that a runtime starts with the profile --profile writes\n"
         "(socket " +
         std::string(supervisor::default_agent_socket) + " by default). See affinity-supervisor(8).\n")
            .c_str(),
        stderr));
    return usage_error;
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

    const std::string problem = supervisor::supervise_this_process();
    if (!problem.empty()) {
        say(problem);
        return cannot_supervise;
    }
    execvp(program[0], program);
    const int error = errno;
    say(std::string(program[0]) + ": " + std::strerror(error));
    return error == ENOENT ? 127 : 126;
}
