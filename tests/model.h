// An independent statement of the rewrite rule, CPU by CPU over lists rather
// than word by word, to check the library's answers against.
#pragma once

#include <sched.h>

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
