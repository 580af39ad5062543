// The seccomp filters of the supervisor and of its tests: one system call
// of the native ABI given an action, every other call allowed.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace supervisor {

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "affinity-supervisor knows the system call numbers of x86-64 and AArch64 only"
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump_if_equal(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

// System call nr of the native ABI gets action, everything else is
// allowed. The answer depends on the architecture and the system call
// number alone, so the kernel's action cache answers every other call
// without running the filter. A 32-bit program's calls (another
// architecture) and x32's (another number) are allowed, untouched.
constexpr std::array<sock_filter, 6> call_filter(std::uint32_t nr, std::uint32_t action) {
    return {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if_equal(native_arch, 0, 3),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump_if_equal(nr, 0, 1),
        statement(BPF_RET | BPF_K, action),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

// The same, only where the call's second argument's low 32 bits are second
// (an ioctl's request): the kernel then runs the filter on every such call.
constexpr std::array<sock_filter, 8> call_filter(std::uint32_t nr, std::uint32_t second,
                                                 std::uint32_t action) {
    return {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if_equal(native_arch, 0, 5),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump_if_equal(nr, 0, 3),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + sizeof(std::uint64_t)),
        jump_if_equal(second, 0, 1),
        statement(BPF_RET | BPF_K, action),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

}  // namespace supervisor
