// A seccomp listener's ioctls, and what the running kernel does that
// serving one depends on. No policy: the core (core/served_tree.h) decides
// what a notification's answer is; this is how it is received and sent.
#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace supervisor {

// Buffers for one notification and its response, of the sizes the running
// kernel uses (it may know longer structures than these headers).
class exchange {
public:
    // False (errno set) if the kernel does not say its sizes.
    bool make();
    seccomp_notif *notification();
    seccomp_notif_resp *response();
    void clear();

private:
    std::vector<unsigned char> notification_buffer_;
    std::vector<unsigned char> response_buffer_;
};

// Receives the next notification of listener into notification (as large
// as the kernel's seccomp_notif, zeroed): 0, or the error number (ENOENT:
// the caller went before its call was received; EAGAIN: an O_NONBLOCK
// listener with none pending; EINTR: a signal).
int receive(int listener, seccomp_notif *notification);

// Whether the kernel still waits on the notification id of listener.
bool still_valid(int listener, std::uint64_t id);

// Sends response on listener: 0, or the error number (ENOENT: the caller
// has gone meanwhile).
int send_response(int listener, seccomp_notif_resp *response);

// Asks the kernel to hand the CPU straight from a pinning thread to the
// server and back (Linux 6.6), where it is known.
void ask_for_sync_wake_up(int listener);

// What the running kernel lacks for a listener's calls to be served, as a
// reason, or "" if it lacks nothing.
std::string missing_kernel_support(int listener);

// What the running kernel does, learnt once (the first call) by asking it.
struct kernel_facts {
    // The bytes of a mask sched_setaffinity copies from a caller: its
    // cpumask size (the raw sched_getaffinity answers with it).
    std::size_t mask_size;
    // Whether the kernel's own copy from a caller reads pages mapped
    // write-only, or exec-only (it does on x86-64, where both imply read;
    // AArch64 has exec-only pages the kernel cannot read).
    bool reads_write_only;
    bool reads_exec_only;
};
const kernel_facts &running_kernel_facts();

}  // namespace supervisor
