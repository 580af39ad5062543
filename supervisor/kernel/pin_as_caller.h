// One sched_setaffinity made as a caller's own call would be made at that
// moment: the thread id resolved in the caller's pid namespace, with the
// caller's effective user and group and its capability sets. Should the thread
// a server checked end and its id go to another task between the checks
// and the call, the call can then reach only a task the caller could name
// and pin itself, as the kernel's own resolution of its call could.
//
// The call is made by a short-lived task: clone(CLONE_VM | CLONE_VFORK)
// with no exit signal, on a stack of its own, created in the caller's pid
// namespace (setns on the serving thread, which affects only the children
// it makes, and back), which changes its credentials and makes the call
// with raw system calls alone (it runs in the server's memory: the C
// library's setxid, which signals every thread, must not run there). No
// exit signal: a server that reaps its children with wait(-1), such as the
// stand-in init, never sees it; it is reaped here with __WALL.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace supervisor {

// The credentials a pin is made with: the caller's effective ids and its
// permitted and effective capabilities (as bits, status's CapPrm and
// CapEff). The kernel lets a call pin a task of another user only with
// CAP_SYS_NICE, and one whose permitted set is not within the caller's
// only with it too; the server clears CAP_SYS_NICE where the caller has it
// only in a user namespace of its own, which it does not enter.
struct caller_ids {
    uid_t euid = 0;
    gid_t egid = 0;
    std::uint64_t permitted = 0;
    std::uint64_t effective = 0;
};

// Makes pins as callers would. It keeps the last caller namespace it
// entered open (most of a server's callers share one), and its child's
// stack. One thread at a time.
//
// A pin is enter(), then set() once or more, then leave() (or the end of
// the object): a server checks that its caller is still in its call after
// enter(), which names the caller's namespace by the caller's id.
class pin_as_caller {
public:
    pin_as_caller() = default;
    pin_as_caller(const pin_as_caller &) = delete;
    pin_as_caller &operator=(const pin_as_caller &) = delete;
    pin_as_caller(pin_as_caller &&) = delete;
    pin_as_caller &operator=(pin_as_caller &&) = delete;
    ~pin_as_caller();

    // Makes the calling thread's children start in the pid namespace of
    // caller (a thread id in the server's namespace) where that is not the
    // server's own; false where it cannot (the namespace refused or gone).
    bool enter(pid_t caller);
    // The server's own namespace for the calling thread's children again.
    void leave();

    // sched_setaffinity(id, size, mask), id taken in the namespace
    // entered, made with ids: 0 or the call's error
    // number; -1 where no task could be made to make it (no memory, the
    // namespace dying, the ids refused to the server), when the call must
    // go on as the program made it.
    int set(pid_t id, std::size_t size, const void *mask, const caller_ids &ids);

private:
    std::string namespace_key_;  // namespace_'s link text ("pid:[N]")
    int namespace_ = -1;
    bool entered_ = false;
    void *stack_ = nullptr;
};

}  // namespace supervisor
