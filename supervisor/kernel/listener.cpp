#include "kernel/listener.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "kernel/mask.h"
#include "kernel/reason.h"

namespace supervisor {

bool exchange::make() {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return false;
    }
    notification_buffer_.assign(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
    response_buffer_.assign(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
    return true;
}

seccomp_notif *exchange::notification() {
    return reinterpret_cast<seccomp_notif *>(notification_buffer_.data());
}

seccomp_notif_resp *exchange::response() {
    return reinterpret_cast<seccomp_notif_resp *>(response_buffer_.data());
}

void exchange::clear() {
    std::fill(notification_buffer_.begin(), notification_buffer_.end(), 0);
    std::fill(response_buffer_.begin(), response_buffer_.end(), 0);
}

int receive(int listener, seccomp_notif *notification) {
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification) == 0 ? 0 : errno;
}

// The kernel takes the listener's lock interruptibly for both: a signal
// (the agent wakes its threads with one) makes them fail with EINTR, and
// an answer lost so would leave its caller waiting in the call for ever.
bool still_valid(int listener, std::uint64_t id) {
    int result = 0;
    do {
        result = ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

int send_response(int listener, seccomp_notif_resp *response) {
    int result = 0;
    do {
        result = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Linux 6.6 lets the kernel hand the CPU from a pinning thread straight to
// the supervisor and back (SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP), where it
// would otherwise wake another, idle CPU for each: on a virtual machine that
// wake-up is most of the time a handled pin takes (docs/performance.md).
// Older kernels refuse it, and the supervisor works as well without.
void ask_for_sync_wake_up(int listener) {
#ifdef SECCOMP_IOCTL_NOTIF_SET_FLAGS
    constexpr unsigned long set_flags_request = SECCOMP_IOCTL_NOTIF_SET_FLAGS;
#else
    constexpr unsigned long set_flags_request = SECCOMP_IOW(4, __u64);
#endif
    constexpr unsigned long sync_wake_up = 1;  // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
    static_cast<void>(ioctl(listener, set_flags_request, sync_wake_up));
}

std::string missing_kernel_support(int listener) {
    // SECCOMP_USER_NOTIF_FLAG_CONTINUE came with Linux 5.5: a kernel that
    // knows it answers a response for no pending notification with ENOENT,
    // an older one refuses the flag with EINVAL first.
    seccomp_notif_resp probe{};
    probe.id = 0;
    probe.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const int error = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &probe) == 0 ? 0 : errno;
    if (error != ENOENT) {
        return failed("this kernel cannot let a call continue (SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5)",
                      error);
    }
    return "";
}

namespace {

// Whether the kernel's copy from a caller reads a page mapped with prot
// only: it copies from one here into a pipe.
bool kernel_reads(int prot) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *const memory = mmap(nullptr, page, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    std::array<int, 2> ends{};
    bool reads = false;
    if (pipe2(ends.data(), O_CLOEXEC) == 0) {
        reads = write(ends[1], memory, 1) == 1;
        close(ends[0]);
        close(ends[1]);
    }
    munmap(memory, page);
    return reads;
}

}  // namespace

const kernel_facts &running_kernel_facts() {
    static const kernel_facts facts = [] {
        std::array<unsigned char, mask_bytes> mask{};
        const long copied = syscall(SYS_sched_getaffinity, 0, mask.size(), mask.data());
        return kernel_facts{copied > 0 ? static_cast<std::size_t>(copied) : mask_bytes,
                            kernel_reads(PROT_WRITE), kernel_reads(PROT_EXEC)};
    }();
    return facts;
}

}  // namespace supervisor
