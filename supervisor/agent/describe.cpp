// The texts of the agent's log that name a source or a pin (describe.h).
#include "agent/describe.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/reason.h"

namespace supervisor::runtime_agent {

std::string describe(const source &item) {
    if (item.what == kind::container) {
        return "container " + item.id + " (pid " + std::to_string(item.pid) + ")";
    }
    return "connection " + std::to_string(item.fd);
}

std::string cpu_list(const cpu_mask &mask, std::size_t bytes) {
    std::string out;
    const std::size_t bits = std::min(bytes, sizeof mask) * 8;
    const auto has = [&mask](std::size_t cpu) {
        return ((mask[cpu / affinity_rule::word_bits] >> (cpu % affinity_rule::word_bits)) & 1U) != 0;
    };
    for (std::size_t cpu = 0; cpu < bits; ++cpu) {
        if (!has(cpu)) {
            continue;
        }
        std::size_t last = cpu;
        while (last + 1 < bits && has(last + 1)) {
            ++last;
        }
        out +=
            (out.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return out;
}

std::string describe_pin(const source &container, const pin_report &report) {
    const std::string pin = describe(container) + ": tid " + std::to_string(report.target) + " asked {" +
                            cpu_list(report.asked, report.asked_bytes) + "}, set {" +
                            cpu_list(report.set, sizeof report.set) + "}";
    return report.error != 0 ? failed(pin, report.error) : pin;
}

}  // namespace supervisor::runtime_agent
