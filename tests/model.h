// An independent statement of the rewrite rule, CPU by CPU over lists rather
// than word by word, to check the library's answers against.
#pragma once

#include <sched.h>

#include <algorithm>
#include <vector>

inline std::vector<std::size_t> cpus_of(const cpu_set_t &mask) {
    std::vector<std::size_t> out;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            out.push_back(cpu);
        }
    }
    return out;
}

// The mask a thread's own 128-byte request should reach the C library as,
// given the allowed set the library captured.
inline cpu_set_t model_rewrite(const cpu_set_t &allowed, const cpu_set_t &request) {
    const std::vector<std::size_t> permitted = cpus_of(allowed);
    const std::vector<std::size_t> asked = cpus_of(request);
    cpu_set_t out;
    CPU_ZERO(&out);
    for (const std::size_t cpu : asked) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &out);
        }
    }
    if (CPU_COUNT(&out) > 0) {
        return out;
    }
    if (asked.size() == 1 && !permitted.empty()) {
        CPU_SET(permitted[asked[0] % permitted.size()], &out);
        return out;
    }
    return request;
}

// What the supervisor sets for a thread of the calling process that asks
// for request (CPUs as numbers, any size) while the supervisor may run on
// allowed: the rule above, and beyond it, a request of several CPUs none of
// which is allowed has each CPU moved by the same wrap-around.
inline std::vector<std::size_t> model_remap_or_spread(const std::vector<std::size_t> &allowed,
                                                      const std::vector<std::size_t> &request) {
    std::vector<std::size_t> out;
    for (const std::size_t cpu : request) {
        if (std::find(allowed.begin(), allowed.end(), cpu) != allowed.end()) {
            out.push_back(cpu);
        }
    }
    if (!out.empty() || allowed.empty()) {
        return out.empty() ? request : out;
    }
    for (const std::size_t cpu : request) {
        const std::size_t moved = allowed[cpu % allowed.size()];
        if (std::find(out.begin(), out.end(), moved) == out.end()) {
            out.push_back(moved);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}
