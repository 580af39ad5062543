// Puts the calling process under a supervisor of its sched_setaffinity
// system calls: the core that affinity-supervisor runs before it becomes the
// program, and that anything else starting a supervised program (a batch
// system's plugin, in the process that will become the task) runs the same
// way.
#pragma once

#include <string>

namespace supervisor {

// Starts a supervisor and installs the filter, so that every
// sched_setaffinity system call of this process and of every process it
// starts from now on is handed to it (or to a supervisor that already
// watches this process). "" on success, otherwise why not, in a user's
// terms; nothing is printed. Sets no_new_privs. The supervisor is never a
// child of this process, unless this process is its pid namespace's init
// (then the caller should stay the init and supervise a child instead: see
// init.h); it names itself after this process's pid.
std::string supervise_this_process();

// Gives this process name as its name (comm, 15 bytes) and command_line as
// its command line, within the length of the one it has (or as much of
// "affinity-supervisor" as fits, or nothing), so that a look-up of the
// program by its command line (pgrep -f) does not find this process too.
void name_this_process(const std::string &name, const std::string &command_line);

}  // namespace supervisor
