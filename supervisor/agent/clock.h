// The monotonic clock, in the units the agent keeps its times in: whole
// seconds for a connection's deadline and the log's rate, milliseconds for
// a pin held, a pause of the socket and a serving process's restart.
#pragma once

#include <time.h>

#include <cstdint>

namespace supervisor::runtime_agent {

inline std::uint64_t now_seconds() {
    timespec now{};
    static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));  // cannot fail for this clock
    return static_cast<std::uint64_t>(now.tv_sec);
}

inline std::uint64_t now_milliseconds() {
    timespec now{};
    static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));  // cannot fail for this clock
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000) +
           (static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
}

}  // namespace supervisor::runtime_agent
