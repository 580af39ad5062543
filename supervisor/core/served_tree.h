// The core: the handling of one sched_setaffinity notification. Where the
// call is aimed, the caller's mask read as the kernel reads it, the allowed
// set, the rewritten mask set with the caller's own rights, and the answer.
// Every server links it: affinity-supervisor (one listener, one program
// tree) and the agent (many listeners, callers in other pid namespaces),
// each handing it its notifications through a notification_source
// (core/source.h).
//
// All that one tree needs between notifications lives in its served_tree;
// nothing here is global but the running kernel's facts, learnt once per
// process. A server keeps one served_tree per listener and may serve
// different trees from different threads; one tree is served by one thread
// at a time.
//
// Everything read from a caller (its arguments, its memory, its /proc
// files) is hostile input: the handler never reads or writes outside the
// caller's process, never acts with more rights than the caller has, and
// wherever it cannot be sure, lets the call continue as the program made
// it, so that the kernel answers with the program's own rights.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>

#include "core/source.h"
#include "kernel/cpusets.h"
#include "kernel/listener.h"
#include "kernel/pin_as_caller.h"

namespace supervisor {

// What a server's callers are.
struct tree_options {
    // The callers are in pid namespaces other than the server's (a
    // container's): a thread id a call names is taken in the caller's
    // namespace and translated through its threads' NSpid lines. Otherwise
    // a caller in another namespace than the server's has its calls for
    // other threads continue.
    bool callers_in_other_namespaces = false;
    // The allowed set is the calling thread's cpuset now, narrowed by the
    // affinity this process had when the served_tree was made where that
    // was narrower than its own cpuset then (a program started under
    // taskset). Without it (an agent serving containers), the caller's
    // cpuset alone. Without a cpuset controller, the server's own affinity
    // now either way. With it, the server also shares the program's
    // starting cpuset, so that a request inside its own affinity is set as
    // it is (the kernel intersects it with the caller's cpuset) and the
    // caller's cpuset is read only for the others.
    bool narrow_to_start_affinity = true;
};

// What one pin came to, for a server's log. Masks are as long as
// mask_bytes; asked holds the bytes read (asked_bytes of them), set what
// the kernel was given.
struct pin_report {
    pid_t target = 0;  // the pinned thread, in the server's pid namespace
    std::size_t asked_bytes = 0;
    cpu_mask asked{};
    cpu_mask set{};
    int error = 0;  // the call's error number, 0 on success
};

// What served_tree::handle did.
enum class handled : unsigned char {
    continued,  // the kernel carries the call out as the program made it
    answered,   // the handler made the call; the response carries its result
    gone,       // the caller has gone: there is no one to answer
};

// The state of one listener's tree of processes. Its constructor reads
// this process's affinity and cpuset (for narrow_to_start_affinity), so a
// server makes it before it changes its own affinity, if ever.
class served_tree {
public:
    explicit served_tree(const tree_options &options = {});
    served_tree(const served_tree &) = delete;
    served_tree &operator=(const served_tree &) = delete;
    served_tree(served_tree &&) = delete;
    served_tree &operator=(served_tree &&) = delete;
    ~served_tree() = default;

    // Fills response (zeroed by the caller, as large as the kernel's
    // seccomp_notif_resp) for notification, received from source, which
    // it asks whether the call is still pending and through which it reads
    // the caller's memory; the front end sends the response (unless the
    // caller has gone). With report, a pin the handler made
    // (handled::answered) is described there. Blocks no longer than the
    // source's read of the caller does.
    handled handle(notification_source &source, const seccomp_notif &notification,
                   seccomp_notif_resp &response, pin_report *report = nullptr);

    // The CPUs a pin by thread tid (in the server's namespace) is
    // rewritten into now (tree_options); false if there is none to say.
    bool allowed_for(pid_t tid, cpu_mask &allowed);

    // The CPUs thread tid's cpuset cgroup allows now (cgroup v1's
    // cpuset.effective_cpus, v2's cpuset.cpus.effective); false without a
    // cpuset controller or where tid's cgroup cannot be read.
    bool cpuset_of(pid_t tid, cpu_mask &cpus);

private:
    // Where a pin is aimed: the thread (in the server's namespace), the id
    // the call named (in the caller's), whether the caller's pid namespace
    // is another than the server's, and the thread's directory in /proc
    // (-1 for the calling thread itself).
    struct pin_target {
        pid_t target;
        pid_t asked;
        bool other_namespace;
        int directory;
    };
    handled pin(notification_source &source, const seccomp_notif &notification, seccomp_notif_resp &response,
                const pin_target &aim, pin_report *report);

    tree_options options_;
    bool narrowed_ = false;
    cpu_mask start_affinity_{};
    cpuset_reader cpusets_;
    pin_as_caller as_caller_;
};

// What receive_and_answer did.
enum class received : unsigned char {
    served,   // a notification was received and answered (or its caller had gone)
    nothing,  // none was pending (a caller went before its call was received, or a signal)
    failed,   // the listener failed: no task uses the filter any more, or it is not one
};

// Receives one notification from listener and answers it. On a listener
// whose descriptor is O_NONBLOCK (an epoll server's), nothing is returned
// when none is pending; on a blocking one, it waits for the next. With
// report, a pin made is described there and *made set.
received receive_and_answer(served_tree &tree, listener_source &listener, exchange &buffers,
                            pin_report *report = nullptr, bool *made = nullptr);

}  // namespace supervisor
