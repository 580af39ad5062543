// CPU lists in the kernel's notation ("2,3", "4-7", "" for none), turned into
// masks and back, for the tests and the recording fixture.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// The mask that list names, or nothing if list is not a valid CPU list.
inline std::optional<cpu_set_t> parse_cpulist(std::string_view list) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    while (!list.empty()) {
        const std::string item(list.substr(0, list.find(',')));
        list.remove_prefix(std::min(list.size(), item.size() + 1));
        char *end = nullptr;
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (*end == '-') {
            last = std::strtol(end + 1, &end, 10);
        }
        if (item.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
            return std::nullopt;
        }
        for (long cpu = first; cpu <= last; ++cpu) {
            CPU_SET(static_cast<std::size_t>(cpu), &mask);
        }
    }
    return mask;
}

inline cpu_set_t cpus(std::string_view list) {
    const auto mask = parse_cpulist(list);
    if (!mask) {
        std::abort();
    }
    return *mask;
}

// "{2,3}", "{4-7}", "{}".
inline std::string format_cpulist(const cpu_set_t &mask) {
    std::string out = "{";
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &mask)) {
            continue;
        }
        std::size_t last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &mask)) {
            ++last;
        }
        out += (out.size() > 1 ? "," : "") + std::to_string(cpu);
        if (last > cpu) {
            out += "-" + std::to_string(last);
        }
        cpu = last;
    }
    return out + "}";
}
