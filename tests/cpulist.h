// CPU lists in the kernel's notation ("2,3", "4-7", "" for none) as
// cpu_set_t, for the tests and the recording fixture: an adapter over the
// one reader and writer of them, supervisor/kernel/cpu_list.h.
#pragma once

#include <sched.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "../supervisor/kernel/cpu_list.h"

// cpu_set_t is an array of unsigned long, CPU n at bit n % 64 of word
// n / 64, as the kernel's masks are.
using cpu_set_words = std::array<unsigned long, sizeof(cpu_set_t) / sizeof(unsigned long)>;
static_assert(sizeof(cpu_set_words) == sizeof(cpu_set_t), "cpu_set_t is a whole number of words");

// The mask that list names, or nothing if list is not a valid CPU list
// (supervisor::parse_cpu_list) of CPUs below CPU_SETSIZE. Allocates
// nothing: the recording fixture reads its allowed set with it.
inline std::optional<cpu_set_t> parse_cpulist(std::string_view list) {
    cpu_set_words words{};
    if (!supervisor::parse_cpu_list(list, words.data(), words.size())) {
        return std::nullopt;
    }
    cpu_set_t mask;
    std::memcpy(&mask, words.data(), sizeof mask);
    return mask;
}

inline cpu_set_t cpus(std::string_view list) {
    const auto mask = parse_cpulist(list);
    if (!mask) {
        std::abort();
    }
    return *mask;
}

// "2-3", "0-2,9", "": mask in the kernel's notation.
inline std::string cpulist_of(const cpu_set_t &mask) {
    cpu_set_words words;
    std::memcpy(words.data(), &mask, sizeof mask);
    return supervisor::format_cpu_list(words.data(), words.size());
}

// "{2-3}", "{4-7}", "{}": the same, braced, for messages.
inline std::string format_cpulist(const cpu_set_t &mask) {
    return "{" + cpulist_of(mask) + "}";
}

// The last count CPUs of mask, one by one ("13,14", a list the kernel reads
// too, and the scripts take apart at its commas), fewer if it holds fewer:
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
