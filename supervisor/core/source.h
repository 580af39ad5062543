// Where the core's notifications come from and where their answers go: the
// small interface a front end gives the core (served_tree::handle). The
// kernel's listener is one source (listener_source, below); another agent
// protocol, or a test's fake, is another.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kernel/caller_memory.h"

namespace supervisor {

// Where one notification came from and where its answer goes. The core
// asks it whether the call is still the caller's after each read of the
// caller, reads the caller's memory through it, and hands it the response.
class notification_source {
public:
    virtual ~notification_source() = default;

    // Whether the kernel still waits on this notification (false: the
    // caller has gone, or its thread id may now name another task).
    virtual bool still_valid(std::uint64_t id) = 0;
    // Reads size bytes at address of the caller (tid, in the server's pid
    // namespace) as the kernel would: size, or -1 with errno EFAULT where
    // the kernel would find a byte unreadable (the call fails with EFAULT),
    // EPERM where the caller's memory is closed to the server, any other
    // where only the kernel can say (the call then continues, for the
    // kernel to read), as a read of fewer bytes does.
    virtual ssize_t read_caller(pid_t tid, std::uint64_t address, void *buffer, std::size_t size) = 0;
    // Sends the response; 0 or an error number (ENOENT: the caller has
    // gone).
    virtual int respond(seccomp_notif_resp &response) = 0;
};

// The kernel's seccomp listener as a source: its ioctls, and the caller's
// memory read as the kernel reads it (what that takes is learnt per
// listener, whose callers share one profile). One thread at a time.
class listener_source final : public notification_source {
public:
    explicit listener_source(int listener) : listener_(listener) {}
    listener_source(const listener_source &) = delete;
    listener_source &operator=(const listener_source &) = delete;
    listener_source(listener_source &&) = delete;
    listener_source &operator=(listener_source &&) = delete;
    ~listener_source() override = default;

    bool still_valid(std::uint64_t id) override;
    ssize_t read_caller(pid_t tid, std::uint64_t address, void *buffer, std::size_t size) override;
    int respond(seccomp_notif_resp &response) override;

    // The listener's descriptor (not owned: the front end closes it).
    int listener() const { return listener_; }

private:
    int listener_;
    caller_memory memory_;
};

}  // namespace supervisor
