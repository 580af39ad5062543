#include "kernel/caller_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/listener.h"
#include "kernel/maps.h"
#include "kernel/proc_files.h"

namespace supervisor {
namespace {

// The mappings the kernel's own copy from a caller reads.
unsigned kernel_accepts() {
    const kernel_facts &facts = running_kernel_facts();
    return map_read | (facts.reads_write_only ? map_write : 0U) | (facts.reads_exec_only ? map_exec : 0U);
}

ssize_t fail(int error) {
    errno = error;
    return -1;
}

// Through /proc/PID/mem, which reads pages the caller cannot read itself
// (FOLL_FORCE), once the caller's maps say the kernel would read them.
ssize_t read_through_proc(bool &maps_query, pid_t caller, std::uint64_t address, std::size_t size,
                          void *out) {
    switch (readable_range(caller, address, size, maps_query, kernel_accepts())) {
    case range_answer::readable:
        break;
    case range_answer::unreadable:
        return fail(EFAULT);
    case range_answer::closed:
        return fail(EPERM);
    case range_answer::unknown:
        return fail(EIO);
    }
    const int memory = open(proc_path(caller, "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return fail(errno == EACCES || errno == EPERM ? EPERM : EIO);
    }
    const ssize_t got = pread(memory, out, size, static_cast<off_t>(address));
    close(memory);
    // A mapping the kernel reads and /proc/PID/mem does not ([vvar], a PFN
    // map): the kernel alone can answer.
    return got == static_cast<ssize_t>(size) ? got : fail(EIO);
}

}  // namespace

// process_vm_readv honours the pages' protection as the kernel's own read
// does, in one system call; where it fails, the maps say whether the
// kernel would have read the pages all the same (write-only or exec-only
// ones, [vvar]). Container profiles (Docker's default) refuse it: then
// /proc/PID/mem alone, for the rest of the tree's life.
ssize_t caller_memory::read(pid_t caller, std::uint64_t address, void *buffer, std::size_t size) {
    if (!direct_reads) {
        return read_through_proc(maps_query, caller, address, size, buffer);
    }
    iovec local{buffer, size};
    // An address in the caller's memory, never used as one here.
    iovec remote{reinterpret_cast<void *>(address), size};  // NOLINT(performance-no-int-to-ptr)
    const ssize_t got = process_vm_readv(caller, &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) {
        return got;
    }
    if (got >= 0 || errno == EFAULT) {
        return read_through_proc(maps_query, caller, address, size, buffer);
    }
    if (errno != EPERM && errno != ENOSYS) {
        return -1;  // ESRCH: the caller has gone, as its notification says next
    }
    // EPERM is a seccomp profile's refusal, or the caller's memory closed
    // to us, which /proc/PID/mem refuses too.
    const ssize_t through = read_through_proc(maps_query, caller, address, size, buffer);
    const int error = errno;
    direct_reads = through < 0 && error == EPERM;
    errno = error;
    return through;
}

}  // namespace supervisor
