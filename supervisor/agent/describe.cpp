// The texts of the agent's log that name a source or a pin (describe.h).
#include "agent/describe.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/cpu_list.h"
#include "kernel/reason.h"

namespace supervisor::runtime_agent {

std::string describe(const source &item) {
    if (item.what == kind::container) {
        return "container " + item.id + " (pid " + std::to_string(item.pid) + ")";
    }
    return "connection " + std::to_string(item.fd);
}

std::string cpu_list(const cpu_mask &mask, std::size_t bytes) {
    // The words that hold the bytes given; the rest of a partial word is zero.
    const std::size_t words = std::min(mask.size(), (bytes + sizeof(mask_word) - 1) / sizeof(mask_word));
    return format_cpu_list(mask.data(), words);
}

std::string describe_pin(const source &container, const pin_report &report) {
    return describe_pin(describe(container), report);
}

std::string describe_pin(const std::string &who, const pin_report &report) {
    const std::string pin = who + ": tid " + std::to_string(report.target) + " asked {" +
                            cpu_list(report.asked, report.asked_bytes) + "}, set {" +
                            cpu_list(report.set, sizeof report.set) + "}";
    return report.error != 0 ? failed(pin, report.error) : pin;
}

}  // namespace supervisor::runtime_agent
