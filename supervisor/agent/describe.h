// How the agent's log names what it serves and the pins it made: the one
// place these texts are made, so that every line of the log names a
// container or a connection alike.
#pragma once

#include <cstddef>
#include <string>

#include "agent/event_source.h"
#include "core/served_tree.h"

namespace supervisor::runtime_agent {

// "container ID (pid PID)" or "connection FD".
std::string describe(const source &item);

// "0-3,8" for the CPUs of mask's first bytes.
std::string cpu_list(const cpu_mask &mask, std::size_t bytes);

// --verbose's line for a pin the core made in container's tree.
std::string describe_pin(const source &container, const pin_report &report);

// The same line for a pin made for who, as the log names it elsewhere
// (LXC's front end: "LXC connection of pid PID").
std::string describe_pin(const std::string &who, const pin_report &report);

}  // namespace supervisor::runtime_agent
