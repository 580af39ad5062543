// Runs a program with one system call refused, as a container's seccomp
// profile refuses it: the filter, installed with no_new_privs, makes the
// call fail with the errno given and lets every other call through.
//
//   view_refuse memfd_create|sched_getaffinity EPERM|ENOSYS PROGRAM [ARGUMENTS...]
//
// The filter is inherited by PROGRAM and all it starts. Exits 2 on a usage
// error, 1 where the filter cannot be installed, 127 where PROGRAM cannot be
// run.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

#if defined(__x86_64__)
constexpr unsigned int architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int architecture = AUDIT_ARCH_AARCH64;
#else
#error "view_refuse knows the audit architecture of x86-64 and AArch64 only"
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        (void)std::fprintf(
            stderr,
            "usage: view_refuse memfd_create|sched_getaffinity EPERM|ENOSYS PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const std::string_view call(argv[1]);
    const std::string_view error(argv[2]);
    long number = -1;
    if (call == "memfd_create") {
        number = SYS_memfd_create;
    } else if (call == "sched_getaffinity") {
        number = SYS_sched_getaffinity;
    }
    unsigned int errno_value = 0;
    if (error == "EPERM") {
        errno_value = EPERM;
    } else if (error == "ENOSYS") {
        errno_value = ENOSYS;
    }
    if (number < 0 || errno_value == 0) {
        (void)std::fprintf(stderr, "view_refuse: unknown call %s or errno %s\n", argv[1], argv[2]);
        return 2;
    }
    // A call of another architecture (x32, compat) is let through: the
    // programs here make the native calls.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (errno_value & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        (void)std::fprintf(stderr, "view_refuse: cannot install the filter: %s\n", std::strerror(errno));
        return 1;
    }
    execvp(argv[3], argv + 3);
    (void)std::fprintf(stderr, "view_refuse: %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}
