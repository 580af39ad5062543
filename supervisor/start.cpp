// affinity-supervisor PROGRAM [ARGUMENTS...]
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

#include "supervise.h"

namespace {

constexpr int cannot_supervise = 1;
constexpr int usage_error = 2;

void say(const std::string &message) {
    static_cast<void>(std::fprintf(stderr, "affinity-supervisor: %s\n", message.c_str()));
}

int usage() {
    static_cast<void>(std::fputs(
        "Usage: affinity-supervisor PROGRAM [ARGUMENTS...]\n"
        "Run PROGRAM with every sched_setaffinity system call of it and of every process it starts\n"
        "rewritten into the CPUs it was started with. See with-affinity(1), --supervise.\n",
        stderr));
    return usage_error;
}

}  // namespace

int main(int argc, char **argv) {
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
