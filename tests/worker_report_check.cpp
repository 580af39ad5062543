// The strict reader of the worker report (tests/worker_report.h has its
// written form), which holds every producer to it, with the kernel as the
// oracle of what each line says.
//
//   worker_report_check REPORT COUNT [--unpinned]
//
// Every line of REPORT that begins "worker=" must be a report line, its
// fields in the written order, each value of its written form (a mask in
// the kernel's notation exactly as the kernel writes it: "13-14", not
// "13,14"), and workers 0 to COUNT - 1 must each report once, worker I
// having asked for CPU I. Other lines (a pool's "done N workers") are left
// alone. Then what each line says is held against the kernel's answer to
// the same pin, made here on a thread of this program (started with the
// same affinity as the producer): result=ok where the kernel takes the pin,
// failed where it refuses it; the mask, if given, is the thread's affinity
// after that pin, and the CPU, if given, one of it. With --unpinned the
// workers did not pin themselves (a report of threads as they run): each
// mask given is this program's own affinity. Prints a FAIL line for each
// line or worker that is not so; exits 1 if there is one, 0 if not, and 2
// for a wrong command line.

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpulist.h"

namespace {

int failures = 0;

void fail(const std::string &line, const std::string &why) {
    ++failures;
    static_cast<void>(std::printf("FAIL: '%s': %s\n", line.c_str(), why.c_str()));
}

struct report_line {
    long worker = -1;
    long asked = -1;
    std::optional<std::string> tid;
    bool ok = false;
    std::optional<long> cpu;
    std::optional<std::string> mask;
    std::string error;
};

std::optional<long> number(std::string_view text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos ||
        (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    return std::stol(std::string(text));
}

// Takes "name=VALUE " (up to the next space, or the end) off the front of
// rest; nothing (rest as it was) if it does not start with name=.
std::optional<std::string_view> take(std::string_view &rest, std::string_view name) {
    if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != '=') {
        return std::nullopt;
    }
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(name.size() + 1, end - name.size() - 1);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return value;
}

// A mask as written: "none", or a CPU list exactly as the kernel writes it.
bool written_mask(std::string_view mask) {
    if (mask == "none") {
        return true;
    }
    const std::optional<cpu_set_t> set = parse_cpulist(mask);
    return set && CPU_COUNT(&*set) > 0 && cpulist_of(*set) == mask;
}

// The line read by the written form, or nothing (with a FAIL line) if it
// is not of it.
std::optional<report_line> read_line(const std::string &line) {
    std::string_view rest(line);
    report_line out;
    const auto worker = take(rest, "worker");
    const auto asked = worker ? take(rest, "asked") : std::nullopt;
    if (!worker || !asked || !number(*worker) || !number(*asked)) {
        fail(line, "not \"worker=I asked=A\", each a number, first");
        return std::nullopt;
    }
    out.worker = *number(*worker);
    out.asked = *number(*asked);
    if (const auto tid = take(rest, "tid")) {
        if (*tid != "-" && !number(*tid)) {
            fail(line, "tid is neither a thread id nor \"-\"");
            return std::nullopt;
        }
        out.tid = std::string(*tid);
    }
    const auto result = take(rest, "result");
    if (!result || (*result != "ok" && *result != "failed")) {
        fail(line, "no result=ok or result=failed where it belongs");
        return std::nullopt;
    }
    out.ok = *result == "ok";
    if (out.ok) {
        if (const auto cpu = take(rest, "cpu")) {
            if (!number(*cpu)) {
                fail(line, "cpu is not a CPU number");
                return std::nullopt;
            }
            out.cpu = *number(*cpu);
        }
    }
    if (const auto mask = take(rest, "mask")) {
        if (!written_mask(*mask)) {
            fail(line,
                 "mask '" + std::string(*mask) + "' is not a CPU list as the kernel writes it, nor \"none\"");
            return std::nullopt;
        }
        out.mask = std::string(*mask);
    }
    if (!out.ok) {
        if (!rest.starts_with("error=") || rest.size() == 6) {
            fail(line, "a failed pin without its error=MESSAGE last");
            return std::nullopt;
        }
        out.error = std::string(rest.substr(6));
        rest = {};
    }
    if (!rest.empty() || line.ends_with(' ')) {
        fail(line, "'" + std::string(rest) + "' is not a field here, or not in the written order");
        return std::nullopt;
    }
    if (out.tid == "-" && out.ok) {
        fail(line, "tid=- (never started) with result=ok");
        return std::nullopt;
    }
    return out;
}

// The kernel's answer to a thread's pin of itself to cpu: 0 or the error
// number, and the thread's affinity after it.
struct kernel_answer {
    int error = 0;
    std::string affinity;
};
kernel_answer pin_alone(long cpu) {
    kernel_answer out;
    std::thread([&out, cpu] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (cpu < CPU_SETSIZE) {
            CPU_SET(static_cast<std::size_t>(cpu), &mask);
        }
        out.error = sched_setaffinity(0, sizeof mask, &mask) == 0 ? 0 : errno;
        CPU_ZERO(&mask);
        out.affinity = sched_getaffinity(0, sizeof mask, &mask) == 0 ? cpulist_of(mask) : "none";
    }).join();
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // COUNT as a plain number: 0 where it is missing or not one.
    long workers = 0;
    if (argc >= 3) {
        if (const std::optional<long> given = number(argv[2])) {
            workers = *given;
        }
    }
    const bool unpinned = argc == 4 && std::string_view(argv[3]) == "--unpinned";
    std::ifstream report(argc >= 3 ? argv[1] : "");
    if (workers <= 0 || (argc != 3 && !unpinned) || !report) {
        static_cast<void>(std::fprintf(stderr, "usage: %s REPORT COUNT [--unpinned]\n", argv[0]));
        return 2;
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    static_cast<void>(sched_getaffinity(0, sizeof own, &own));
    std::map<long, std::string> seen;
    for (std::string line; std::getline(report, line);) {
        if (!line.starts_with("worker=")) {
            continue;
        }
        const std::optional<report_line> read = read_line(line);
        if (!read) {
            continue;
        }
        if (read->worker >= workers || seen.contains(read->worker)) {
            fail(line, "worker " + std::to_string(read->worker) + " is not one of 0 to " +
                           std::to_string(workers - 1) + ", or reported twice");
            continue;
        }
        seen[read->worker] = line;
        if (read->asked != read->worker) {
            fail(line, "worker I asked for CPU I");
        }
        if (unpinned) {
            if (read->mask && *read->mask != cpulist_of(own)) {
                fail(line, "the mask is not the affinity the thread was started with, " + cpulist_of(own));
            }
            continue;
        }
        const kernel_answer kernel = pin_alone(read->asked);
        if (read->ok != (kernel.error == 0)) {
            fail(line, "the kernel's answer to the same pin: " +
                           std::string(kernel.error == 0 ? "taken" : std::strerror(kernel.error)));
            continue;
        }
        if (read->ok && read->mask && *read->mask != kernel.affinity) {
            fail(line, "the affinity after the same pin is " + kernel.affinity);
        }
        if (read->cpu && read->mask && *read->mask != "none") {
            const cpu_set_t mask = cpus(*read->mask);
            if (*read->cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<std::size_t>(*read->cpu), &mask)) {
                fail(line, "its cpu is not in its mask");
            }
        }
    }
    for (long worker = 0; worker < workers; ++worker) {
        if (!seen.contains(worker)) {
            fail("(none)", "worker " + std::to_string(worker) + " did not report");
        }
    }
    if (failures == 0) {
        static_cast<void>(
            std::printf("%zu report lines, each of the written form and the kernel's answer\n", seen.size()));
    }
    return failures == 0 ? 0 : 1;
}
