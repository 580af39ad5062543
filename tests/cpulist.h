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

// The last count CPUs of mask, as a list ("13,14"), fewer if it holds fewer:
// the CPUs the tests restrict a program to (probe --pick-two and
// --last-cpus, kernel_test --pick-two), the same choice from each.
inline std::string last_cpus(const cpu_set_t &mask, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (std::size_t cpu = CPU_SETSIZE; cpu-- > 0 && taken < count;) {
        if (CPU_ISSET(cpu, &mask)) {
            if (!out.empty()) {
                out.insert(0, 1, ',');
            }
            out.insert(0, std::to_string(cpu));
            ++taken;
        }
    }
    return out;
}

// The last two CPUs this process may use ("13,14"), or "" if it may use
// fewer: the pair a test that needs two CPUs runs under.
inline std::string pick_two() {
    cpu_set_t given;
    if (sched_getaffinity(0, sizeof given, &given) != 0 || CPU_COUNT(&given) < 2) {
        return "";
    }
    return last_cpus(given, 2);
}
