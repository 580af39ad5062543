// The calls through which a program pins a thread, as the tests make them,
// and how the recording fixture should then see them arrive.
// libaffinity.so stands in front of the first; libaffinity-threads.so in
// front of all four.
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "arguments.h"
#include "check.h"
#include "fixtures/recorder.h"

enum class entry : std::uint8_t {
    sched_setaffinity,  // sched_setaffinity(0, ...): the thread pins itself
    pthread_self,       // pthread_setaffinity_np(pthread_self(), ...)
    pthread_other,      // pthread_setaffinity_np(another thread's handle, ...)
    pthread_attr,       // pthread_attr_setaffinity_np(&attr, ...), for a thread yet to start
};

inline constexpr entry sched_entry[] = {entry::sched_setaffinity};
inline constexpr entry every_entry[] = {entry::sched_setaffinity, entry::pthread_self, entry::pthread_other,
                                        entry::pthread_attr};

inline std::span<const entry> entries_for(bool threads) {
    if (threads) {
        return every_entry;
    }
    return sched_entry;
}

inline std::string_view name_of(entry e) {
    switch (e) {
    case entry::sched_setaffinity:
        return "sched_setaffinity";
    case entry::pthread_self:
        return "pthread_setaffinity_np(self)";
    case entry::pthread_other:
        return "pthread_setaffinity_np(another thread)";
    case entry::pthread_attr:
        return "pthread_attr_setaffinity_np";
    }
    return "?";
}

// A thread that waits, to be pinned by its handle. It is released and joined
// when the process exits, so that nothing (ThreadSanitizer's exit delay)
// waits for it; a futex rather than a cancellation signal, which emulators
// and sanitizers handle least well.
inline pthread_t other_thread() {
    static std::atomic<bool> released{false};
    static pthread_t thread{};
    static const bool started = [] {
        const auto wait = [](void *) -> void * {
            released.wait(false);
            return nullptr;
        };
        if (pthread_create(&thread, nullptr, wait, nullptr) != 0) {
            std::abort();
        }
        const int registered = std::atexit([] {
            released = true;
            released.notify_one();
            pthread_join(thread, nullptr);
        });
        if (registered != 0) {
            std::abort();
        }
        return true;
    }();
    static_cast<void>(started);
    return thread;
}

// The calling thread's own thread attribute.
inline pthread_attr_t *attribute() {
    thread_local pthread_attr_t attr;
    thread_local const bool initialized = pthread_attr_init(&attr) == 0;
    if (!initialized) {
        std::abort();
    }
    return &attr;
}

// A null mask the compiler cannot see as null where it is passed: the C
// library declares the pthread functions' masks nonnull.
inline const cpu_set_t *null_mask() {
    const cpu_set_t *volatile none = nullptr;
    return none;
}

// What a call returned, and errno after it (EDOM before it).
struct outcome {
    int result;
    int error;
    bool operator==(const outcome &) const = default;
};
inline std::string describe(const outcome &o) {
    return "result " + std::to_string(o.result) + " with errno " + std::to_string(o.error);
}

// The definitions pin() calls: the process's own, unless a test points them
// at one object's exports with use_exports_of().
struct pin_functions {
    int (*sched)(pid_t, std::size_t, const cpu_set_t *) = &sched_setaffinity;
    int (*thread)(pthread_t, std::size_t, const cpu_set_t *) = &pthread_setaffinity_np;
    int (*attr)(pthread_attr_t *, std::size_t, const cpu_set_t *) = &pthread_attr_setaffinity_np;
};
inline pin_functions pin_targets;

// Points pin() at the exports of the loaded object at path, even where an
// earlier object in the lookup order defines the same names; false if it is
// not loaded or lacks one of them.
inline bool use_exports_of(const char *path, bool threads) {
    void *const object = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (object == nullptr) {
        return false;
    }
    pin_targets.sched = reinterpret_cast<decltype(pin_targets.sched)>(dlsym(object, "sched_setaffinity"));
    if (threads) {
        pin_targets.thread =
            reinterpret_cast<decltype(pin_targets.thread)>(dlsym(object, "pthread_setaffinity_np"));
        pin_targets.attr =
            reinterpret_cast<decltype(pin_targets.attr)>(dlsym(object, "pthread_attr_setaffinity_np"));
    }
    return pin_targets.sched != nullptr && pin_targets.thread != nullptr && pin_targets.attr != nullptr;
}

// One call through e, for e's own thread, attribute or pid 0.
inline outcome pin(entry e, std::size_t size, const cpu_set_t *mask) {
    // The targets first: starting the other thread may change errno.
    const pthread_t thread = e == entry::pthread_other ? other_thread() : pthread_self();
    pthread_attr_t *const attr = attribute();
    errno = EDOM;
    int result = 0;
    switch (e) {
    case entry::sched_setaffinity:
        result = pin_targets.sched(0, size, mask);
        break;
    case entry::pthread_self:
    case entry::pthread_other:
        result = pin_targets.thread(thread, size, mask);
        break;
    case entry::pthread_attr:
        result = pin_targets.attr(attr, size, mask);
        break;
    }
    return {result, errno};
}

// The outcome of a call through e whose next definition fails with error
// (0: succeeds), in e's own convention: sched_setaffinity returns -1 and
// sets errno, the pthread functions return the error number and leave errno
// alone.
inline outcome outcome_of(entry e, int error) {
    if (e == entry::sched_setaffinity) {
        return error == 0 ? outcome{0, EDOM} : outcome{-1, error};
    }
    return {error, EDOM};
}

// Whether the recorded call is the one e makes, for the same thread,
// attribute or pid 0.
inline bool made_by(const recorded_call &call, entry e) {
    switch (e) {
    case entry::sched_setaffinity:
        return call.function == called_sched_setaffinity && call.pid == 0;
    case entry::pthread_self:
        return call.function == called_pthread_setaffinity_np &&
               pthread_equal(call.thread, pthread_self()) != 0;
    case entry::pthread_other:
        return call.function == called_pthread_setaffinity_np &&
               pthread_equal(call.thread, other_thread()) != 0;
    case entry::pthread_attr:
        return call.function == called_pthread_attr_setaffinity_np && call.attr == attribute();
    }
    return false;
}

inline std::string describe(const recorded_call &call) {
    switch (call.function) {
    case no_call:
        return "no call";
    case called_sched_setaffinity:
        return "sched_setaffinity(pid " + std::to_string(call.pid) + ", size " + std::to_string(call.size) +
               ")";
    case called_pthread_setaffinity_np:
        return std::string(pthread_equal(call.thread, pthread_self()) != 0
                               ? "pthread_setaffinity_np(self"
                               : "pthread_setaffinity_np(another thread") +
               ", size " + std::to_string(call.size) + ")";
    case called_pthread_attr_setaffinity_np:
        return "pthread_attr_setaffinity_np(size " + std::to_string(call.size) + ")";
    }
    return "?";
}

// A call through e with a mask of size bytes reached the next definition
// exactly once, as e makes it, with that size.
inline void expect_arrival(entry e, const recorded_call &before, const recorded_call &call, std::size_t size,
                           std::string_view what, here where = {}) {
    expect_equal(call.calls - before.calls, 1, std::string(what) + ": calls of the next definition", where);
    expect(made_by(call, e) && call.size == size,
           std::string(what) + ": the next definition received " + describe(call), where);
}
