// The rate of the agent's log (log.h): one count of lines per second of the
// monotonic clock, shared by every thread under one lock.
#include "agent/log.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "agent/clock.h"
#include "kernel/reason.h"

namespace supervisor::runtime_agent {
namespace {

struct log_limit {
    std::mutex mutex;
    std::uint64_t second = 0;
    unsigned lines = 0;
    std::uint64_t left_out = 0;
};

log_limit &log_state() {
    static log_limit state;
    return state;
}

// A new second: the count of the last one's lines left out (the log's lock
// held).
void start_log_second(log_limit &state) {
    const std::uint64_t now = now_seconds();
    if (now == state.second) {
        return;
    }
    if (state.left_out != 0) {
        say(std::to_string(state.left_out) + " log lines left out (more than " +
            std::to_string(log_lines_per_second) + " a second)");
    }
    state.second = now;
    state.lines = 0;
    state.left_out = 0;
}

}  // namespace

void log_line(const std::string &reason) {
    log_limit &state = log_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    start_log_second(state);
    if (state.lines >= log_lines_per_second) {
        ++state.left_out;
        return;
    }
    ++state.lines;
    say(reason);
}

int log_error(int error, const std::string &what) {
    log_line(failed(what, error));
    return 1;
}

void flush_log() {
    log_limit &state = log_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    start_log_second(state);
}

}  // namespace supervisor::runtime_agent
