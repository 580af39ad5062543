// The agent's threads (serving.h): the event thread, one thread per
// container, which waits in its listener's receive and answers each pin
// with the core, and the watchdog on the main thread, which says which
// container's pin is held and wakes the threads of containers that have
// hung up. A container's thread receives into its slot of the journal, so
// that a pin received and not yet answered outlives the serving process.
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/clock.h"
#include "agent/describe.h"
#include "agent/log.h"
#include "agent/serving.h"
#include "core/served_tree.h"

namespace supervisor::runtime_agent {
namespace {

// A notification that takes longer than this is taken as held.
constexpr std::uint64_t held_milliseconds = 200;

// A container's thread's stack: the handler's buffers are small.
constexpr std::size_t container_stack_bytes = std::size_t{256} * 1024;

}  // namespace

void *agent::thread_main(void *argument) {
    auto *self = static_cast<server_thread *>(argument);
    if (self->item != nullptr) {
        self->owner->serve_listener(*self);
        delete self;  // NOLINT(cppcoreguidelines-owning-memory): made by start_thread
    } else {
        self->owner->serve_events();
    }
    return nullptr;
}

// Starts the thread that serves the socket, or a container's (the agent's
// lock held).
bool agent::start_thread(source *container) {
    auto *self = new server_thread;  // NOLINT(cppcoreguidelines-owning-memory): ended with its thread
    if (!self->buffers.make()) {
        delete self;  // NOLINT(cppcoreguidelines-owning-memory)
        log_error(errno, "cannot learn the notification sizes");
        return false;
    }
    self->owner = this;
    self->item = container;
    // A slot that still holds a notification of the last serving process
    // is left to recover_journal, which answers it from there, or frees it.
    for (std::size_t i = 0; container != nullptr && journal_ != nullptr && i < journal_slots; ++i) {
        if (!slot_taken_[i] && __atomic_load_n(&journal_[i].listener, __ATOMIC_ACQUIRE) == 0) {
            slot_taken_[i] = true;
            self->slot = i;
            break;
        }
    }
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0 && container != nullptr) {
        // Where the smaller stack cannot be set, the thread has the default.
        static_cast<void>(pthread_attr_setstacksize(&attributes, container_stack_bytes));
    }
    if (error == 0) {
        error = pthread_create(&self->id, &attributes, thread_main, self);
        static_cast<void>(pthread_attr_destroy(&attributes));
    }
    if (error != 0) {
        if (self->slot != SIZE_MAX) {
            slot_taken_[self->slot] = false;
        }
        delete self;  // NOLINT(cppcoreguidelines-owning-memory)
        log_error(error, "cannot start a thread");
        return false;
    }
    // A thread just made, not yet detached or joined: cannot fail.
    static_cast<void>(pthread_detach(self->id));
    if (container != nullptr) {
        container->server = self;
        threads_.push_back(self);
    }
    return true;
}

// A container's thread: each notification received (waited for in the
// kernel), handled by the core and answered, without the agent's lock (the
// core may wait for the caller's memory), until the listener fails or hangs
// up. Then it drops the container, which no other thread does.
void agent::serve_listener(server_thread &self) {
    source &item = *self.item;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (item.ended) {
                break;
            }
        }
        pin_report report;
        bool made = false;
        const received result = serve_journaled(item, self, options_.verbose ? &report : nullptr, &made);
        if (result == received::failed) {
            break;
        }
        if (made && options_.verbose) {
            log_line(describe_pin(item, report));
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (self.held) {
            self.held = false;
            log_line(describe(item) + ": its held pin answered, served again");
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    drop(item, "ended");
    if (self.slot != SIZE_MAX) {
        slot_taken_[self.slot] = false;
    }
    threads_.erase(std::find(threads_.begin(), threads_.end(), &self));
}

// receive_and_answer, with the notification received into the thread's
// slot of the journal where there is one.
received agent::serve_journaled(source &item, server_thread &self, pin_report *report, bool *made) {
    *made = false;
    self.buffers.clear();
    journal_slot *const slot = journal_ != nullptr && self.slot != SIZE_MAX ? &journal_[self.slot] : nullptr;
    seccomp_notif *notification = self.buffers.notification();
    if (slot != nullptr) {
        slot->notification.fill(0);
        __atomic_store_n(&slot->listener, item.token, __ATOMIC_RELEASE);
        notification = reinterpret_cast<seccomp_notif *>(slot->notification.data());
    }
    const int got = ioctl(item.fd, SECCOMP_IOCTL_NOTIF_RECV, notification);
    const int error = errno;
    self.since = now_milliseconds();
    handled done = handled::gone;
    if (got == 0) {
        done = item.tree->handle(*item.notifications, *notification, *self.buffers.response(), report);
        if (done != handled::gone) {
            // ENOENT here: the caller has gone meanwhile (killed).
            static_cast<void>(send_response(item.fd, self.buffers.response()));
        }
    }
    if (slot != nullptr) {
        __atomic_store_n(&slot->listener, 0, __ATOMIC_RELEASE);
    }
    self.since = 0;
    if (got != 0) {
        // ENOENT: the caller went before its call was received; EINTR: woken
        // to look whether the listener has hung up.
        return error == EINTR || error == ENOENT || error == EAGAIN ? received::nothing : received::failed;
    }
    *made = done == handled::answered;
    return received::served;
}

// The watchdog: says which container's pin is held in its mask's read,
// and wakes again the threads of containers that have hung up (a wake-up
// may come just before the thread's wait). It returns, ending run(), once
// the event thread has failed.
void agent::watch() {
    while (!events_failed_) {
        timespec interval{0, 50L * 1000 * 1000};
        // Woken early by a signal, it looks a little sooner.
        static_cast<void>(nanosleep(&interval, nullptr));
        flush_log();
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = now_milliseconds();
        for (server_thread *thread : threads_) {
            const std::uint64_t since = thread->since;
            if (thread->item->ended) {
                // A thread of threads_ has not yet ended: the signal reaches it.
                static_cast<void>(pthread_kill(thread->id, SIGURG));
            } else if (since != 0 && now - since >= held_milliseconds && !thread->held) {
                thread->held = true;
                log_line(
                    describe(*thread->item) +
                    ": a pin's mask cannot be read yet (its memory does not answer): the other containers "
                    "are served meanwhile");
            }
        }
    }
}

}  // namespace supervisor::runtime_agent
