// The agent's log: reasons printed by say() (reason.h), as every line of
// affinity-supervisor's is, but at most log_lines_per_second of them a
// second. The agent runs for as long as the host does and logs what
// containers make it do: a limit met over and over, or a client that
// misbehaves in a loop, must not fill the disk. The lines left out are
// counted, and the count logged once their second is over.
#pragma once

#include <string>

namespace supervisor::runtime_agent {

constexpr unsigned log_lines_per_second = 50;

// reason, unless this second's lines are used up (any thread).
void log_line(const std::string &reason);

// failed(what, error), as log_line; returns 1, the exit status of an agent
// that cannot go on.
int log_error(int error, const std::string &what);

// Says how many lines were left out once their second is over, even when
// no other line follows (the watchdog calls it).
void flush_log();

}  // namespace supervisor::runtime_agent
