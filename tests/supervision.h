// Masks of any size as a program hands them to the kernel, for the
// supervisor's tests: CPUs as lists of numbers, bytes as the system call
// reads them, and the system calls themselves (not the C library's
// functions, so that nothing but the supervisor stands in front of them).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/cpu_list.h"
#include "kernel/mask.h"

using cpu_list = std::vector<std::size_t>;

// The CPUs of size bytes at bytes.
inline cpu_list decode(const unsigned char *bytes, std::size_t size) {
    cpu_list out;
    for (std::size_t cpu = 0; cpu < size * 8; ++cpu) {
        if (((static_cast<unsigned int>(bytes[cpu / 8]) >> (cpu % 8)) & 1U) != 0) {
            out.push_back(cpu);
        }
    }
    return out;
}

// cpus as a mask of size bytes: those that do not fit are left out.
inline std::vector<unsigned char> encode(const cpu_list &cpus, std::size_t size) {
    std::vector<unsigned char> out(size, 0);
    for (const std::size_t cpu : cpus) {
        if (cpu < size * 8) {
            out[cpu / 8] = static_cast<unsigned char>(out[cpu / 8] | 1U << (cpu % 8));
        }
    }
    return out;
}

// The CPUs of cpus below limit.
inline cpu_list below(const cpu_list &cpus, std::size_t limit) {
    cpu_list out;
    for (const std::size_t cpu : cpus) {
        if (cpu < limit) {
            out.push_back(cpu);
        }
    }
    return out;
}

// "2-3", "0,5", "": cpus in the kernel's notation, as a cpuset file or
// parse_list takes them.
inline std::string plain_list(const cpu_list &cpus) {
    std::size_t bytes = 1;
    for (const std::size_t cpu : cpus) {
        bytes = std::max(bytes, (cpu / 8) + 1);
    }
    const std::vector<unsigned char> mask = encode(cpus, bytes);
    return supervisor::format_cpu_list(mask.data(), mask.size());
}

// "{2-3}", "{}".
inline std::string text(const cpu_list &cpus) {
    return "{" + plain_list(cpus) + "}";
}

inline pid_t thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The system call; 0 or the error number.
inline int pin(pid_t pid, std::size_t size, const void *mask) {
    return syscall(SYS_sched_setaffinity, pid, size, mask) == 0 ? 0 : errno;
}
inline int pin(pid_t pid, const cpu_list &cpus, std::size_t size = supervisor::mask_bytes) {
    const std::vector<unsigned char> mask = encode(cpus, size);
    return pin(pid, size, mask.data());
}

// Where the kernel lets thread (or process) id run; empty if it cannot say.
inline cpu_list affinity_of(pid_t id) {
    std::vector<unsigned char> mask(supervisor::mask_bytes, 0);
    if (syscall(SYS_sched_getaffinity, id, mask.size(), mask.data()) < 0) {
        return {};
    }
    return decode(mask.data(), mask.size());
}

// "{2-3}" or "2,3" -> {2, 3}; "{}" or "" -> {}: a CPU list of the
// supervisor's mask, braced or not. The tests write every list they hand
// to their programs: one that is not a list is the test's own fault.
inline cpu_list parse_list(std::string_view list) {
    if (list.size() >= 2 && list.front() == '{' && list.back() == '}') {
        list = list.substr(1, list.size() - 2);
    }
    std::vector<unsigned char> mask(supervisor::mask_bytes, 0);
    if (!supervisor::parse_cpu_list(list, mask.data(), mask.size())) {
        static_cast<void>(std::fprintf(stderr, "FAIL: '%.*s' is not a CPU list\n",
                                       static_cast<int>(list.size()), list.data()));
        std::abort();
    }
    return decode(mask.data(), mask.size());
}
