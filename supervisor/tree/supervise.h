// Puts the calling process under a supervisor of its sched_setaffinity
// system calls: the core that affinity-supervisor runs before it becomes the
// program, and that anything else starting a supervised program (a batch
// system's plugin, in the process that will become the task) runs the same
// way.
#pragma once

#include <cstdint>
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

// What supervises this process's pins already, as probe pins (made by a
// thread of its own, whose affinity ends with it) find: a pin to the last
// CPU a mask can name, which no machine has and the kernel alone refuses,
// and, if a supervisor took that, a pin to every CPU.
enum class outer_supervisor : std::uint8_t {
    none,          // no supervisor rewrites pins (a listener that does not may be there)
    keeps_inside,  // one does, and keeps them inside this process's own CPUs
    widens,        // one would let them reach CPUs outside them, or this cannot be told
};

// Probes this process's outer supervisor. Where the answer is not
// keeps_inside, why says why this process cannot be supervised under the
// listener that the kernel says watches it already (EBUSY), in a user's
// terms; otherwise it is "".
outer_supervisor probe_outer_supervisor(std::string &why);

// Gives this process name as its name (comm, 15 bytes) and command_line as
// its command line, within the length of the one it has (or as much of
// "affinity-supervisor" as fits, or nothing), so that a look-up of the
// program by its command line (pgrep -f) does not find this process too.
void name_this_process(const std::string &name, const std::string &command_line);

}  // namespace supervisor
