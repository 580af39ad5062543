// The notifications the last serving process had received and not
// answered, read back from the journal (journal.h) when the agent starts:
// each one the kernel still waits on is answered, in a thread of its own,
// as it would have been; the others' slots are freed for new threads.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "agent/describe.h"
#include "agent/log.h"
#include "agent/serving.h"
#include "core/served_tree.h"

namespace supervisor::runtime_agent {
namespace {

struct recovery {
    agent *owner;
    served_tree *tree;
    int listener;
    journal_slot *slot;
    std::size_t index;
};

}  // namespace

// Answers one notification of the journal, in a thread of its own (its
// caller's memory may hold the read) and with a tree of its own (the
// container's is its serving thread's).
void *agent::recover_main(void *argument) {
    const std::unique_ptr<recovery> job(static_cast<recovery *>(argument));
    exchange buffers;
    if (buffers.make()) {
        const auto *notification = reinterpret_cast<const seccomp_notif *>(job->slot->notification.data());
        listener_source from(job->listener);
        const handled done = job->tree->handle(from, *notification, *buffers.response());
        if (done != handled::gone) {
            // ENOENT here: the caller has gone meanwhile (killed).
            static_cast<void>(send_response(job->listener, buffers.response()));
        }
    }
    const std::lock_guard<std::mutex> lock(job->owner->mutex_);
    __atomic_store_n(&job->slot->listener, 0, __ATOMIC_RELEASE);
    job->owner->slot_taken_[job->index] = false;
    delete job->tree;  // NOLINT(cppcoreguidelines-owning-memory): made by recover_journal
    close(job->listener);
    return nullptr;
}

// The notifications the last serving process had received and not
// answered: each the kernel still waits on is answered now (the agent's
// lock held).
void agent::recover_journal() {
    for (std::size_t i = 0; i < journal_slots; ++i) {
        journal_slot &slot = journal_[i];
        const std::uint64_t listener = __atomic_load_n(&slot.listener, __ATOMIC_ACQUIRE);
        const std::uint64_t id = journal_id(slot);
        if (listener == 0) {
            continue;  // free, or a new thread's, which has not run yet
        }
        if (id == 0) {
            slot.listener = 0;  // its thread was waiting, nothing received
            slot_taken_[i] = false;
            continue;
        }
        const auto found = std::find_if(sources_.begin(), sources_.end(), [listener](const auto &entry) {
            return entry.second->what == kind::container && entry.second->token == listener;
        });
        const source *owner = found == sources_.end() ? nullptr : found->second.get();
        if (owner == nullptr || !still_valid(owner->fd, id)) {
            slot.listener = 0;  // answered before the restart, or its caller gone
            slot_taken_[i] = false;
            continue;
        }
        tree_options options;
        options.callers_in_other_namespaces = true;
        options.narrow_to_start_affinity = false;
        const int listener_fd = fcntl(owner->fd, F_DUPFD_CLOEXEC, 0);
        auto *job = new recovery{this, new served_tree(options), listener_fd, &slot, i};  // NOLINT
        slot_taken_[i] = true;
        log_line(describe(*owner) + ": answering a pin received before the restart");
        pthread_t thread{};
        if (listener_fd < 0 || pthread_create(&thread, nullptr, recover_main, job) != 0) {
            slot_taken_[i] = false;
            delete job->tree;  // NOLINT(cppcoreguidelines-owning-memory)
            delete job;        // NOLINT(cppcoreguidelines-owning-memory)
            if (listener_fd >= 0) {
                close(listener_fd);
            }
            continue;
        }
        // A thread just made, not yet detached or joined: cannot fail.
        static_cast<void>(pthread_detach(thread));
    }
}

}  // namespace supervisor::runtime_agent
