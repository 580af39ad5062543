// The handling of one sched_setaffinity notification of a seccomp listener:
// where the call is aimed, the caller's mask read as the kernel reads it,
// the allowed set, the rewritten mask set with the caller's own rights, and
// the answer. Every server of listeners links it: affinity-supervisor (one
// listener, one program tree) and a host-wide agent (many listeners, callers
// in other pid namespaces, served from one thread).
//
// All that one listener's tree needs between notifications lives in its
// served_tree; nothing here is global but what the running kernel is
// (kernel_facts), learnt once per process. A server keeps one served_tree
// per listener and may serve different trees from different threads; one
// tree is served by one thread at a time.
//
// Everything read from a caller (its arguments, its memory, its /proc
// files) is hostile input: the handler never reads or writes outside the
// caller's process, never acts with more rights than the caller has, and
// wherever it cannot be sure, lets the call continue as the program made
// it, so that the kernel answers with the program's own rights.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rule.h"
#include "supervisor.h"

namespace supervisor {

using affinity_rule::mask_word;
constexpr std::size_t mask_words = mask_bytes / sizeof(mask_word);
// A CPU mask as long as the longest the handler reads (mask_bytes).
using cpu_mask = std::array<mask_word, mask_words>;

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
    pid_t caller = 0;  // the calling thread, in the server's pid namespace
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
    served_tree(served_tree &&other) noexcept;
    served_tree &operator=(served_tree &&) = delete;
    ~served_tree();

    // Fills response (zeroed by the caller, as large as the kernel's
    // seccomp_notif_resp) for notification, received from listener. With
    // report, a pin the handler made (handled::answered) is described
    // there. Blocks no longer than the caller's own memory does: a page the
    // caller holds with userfaultfd holds the read, as it would hold the
    // kernel's.
    handled handle(int listener, const seccomp_notif &notification, seccomp_notif_resp &response,
                   pin_report *report = nullptr);

    // The CPUs a pin by thread tid (in the server's namespace) is
    // rewritten into now (tree_options); false if there is none to say.
    bool allowed_for(pid_t tid, cpu_mask &allowed);

    // The CPUs thread tid's cpuset cgroup allows now (cgroup v1's
    // cpuset.effective_cpus, v2's cpuset.cpus.effective); false without a
    // cpuset controller or where tid's cgroup cannot be read.
    bool cpuset_of(pid_t tid, cpu_mask &cpus);

    // How the caller's memory is read: process_vm_readv until a seccomp
    // profile refuses it, then /proc/PID/mem; and whether the kernel
    // answers PROCMAP_QUERY. Kept per tree: one container's profile says
    // nothing of another's.
    bool direct_reads = true;
    bool maps_query = true;

private:
    void find_cpuset_mounts();
    handled pin(int listener, const seccomp_notif &notification, seccomp_notif_resp &response, pid_t target,
                int target_directory, pin_report *report);

    tree_options options_;
    bool narrowed_ = false;
    cpu_mask start_affinity_{};
    // Where the cpuset hierarchies are mounted here, and the root of each
    // mount within its hierarchy.
    std::string v1_mount_;
    std::string v1_root_;
    std::string v2_mount_;
    std::string v2_root_;
    // The cpuset file last read, kept open: most pins come from one cgroup.
    std::string cpuset_group_;
    int cpuset_file_ = -1;
};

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

// What receive_and_answer did.
enum class received : unsigned char {
    served,   // a notification was received and answered (or its caller had gone)
    nothing,  // none was pending (a caller went before its call was received, or a signal)
    failed,   // the listener failed: no task uses the filter any more, or it is not one
};

// Whether the kernel still waits on the notification id of listener.
bool still_valid(int listener, std::uint64_t id);

// Sends response on listener: 0, or the error number (ENOENT: the caller
// has gone meanwhile).
int send_response(int listener, seccomp_notif_resp *response);

// Receives one notification from listener and answers it. On a listener
// whose descriptor is O_NONBLOCK (an epoll server's), nothing is returned
// when none is pending; on a blocking one, it waits for the next. With
// report, a pin made is described there and *made set.
received receive_and_answer(served_tree &tree, int listener, exchange &buffers, pin_report *report = nullptr,
                            bool *made = nullptr);

// Asks the kernel to hand the CPU straight from a pinning thread to the
// server and back (Linux 6.6), where it is known.
void ask_for_sync_wake_up(int listener);

// Why a listener's calls cannot be served on this kernel, or "".
std::string cannot_serve(int listener);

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
const kernel_facts &kernel();

}  // namespace supervisor
