// Reading a caller's memory as the kernel's own copy from it reads it:
// the same pages readable, the same ones not, whatever the caller's
// seccomp profile lets the server use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace supervisor {

// How one tree's callers' memory is read: process_vm_readv until a
// seccomp profile refuses it, then /proc/PID/mem; and whether the kernel
// answers PROCMAP_QUERY. Kept per tree of callers: one container's profile
// says nothing of another's.
class caller_memory {
public:
    // Reads size bytes at address of caller (a thread id in the server's
    // pid namespace) into buffer: size, or -1 with errno EFAULT where the
    // kernel would find a byte unreadable (it would answer EFAULT), EPERM
    // where the caller's memory is closed to the server (an undumpable
    // caller), any other where only the kernel can say (ESRCH: the caller
    // has gone). Blocks no longer than the caller's own memory does: a page
    // the caller holds with userfaultfd holds the read, as it would hold
    // the kernel's.
    ssize_t read(pid_t caller, std::uint64_t address, void *buffer, std::size_t size);

    bool direct_reads = true;
    bool maps_query = true;
};

}  // namespace supervisor
