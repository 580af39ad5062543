// With the allowed set {2, 3} captured, or with a failed capture
// (RECORDER_ALLOWED=fail): calls for another pid, with a mask of another
// size, or with no mask -- and after a failed capture every call -- reach the
// next definition with the caller's own arguments and the caller's mask
// unread; the next definition's result and errno reach the caller in each
// function's own convention. With --threads, through the pthread entry
// points too.

#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "entry_points.h"

namespace {

constexpr std::size_t other_sizes[] = {8, 64, 127, 129, 256, 0};

// CPU 5, outside the allowed set, in the first size bytes of a mask.
cpu_set_t five_within(std::size_t size) {
    const cpu_set_t five = cpus("5");
    cpu_set_t out;
    CPU_ZERO(&out);
    std::memcpy(&out, &five, std::min(size, sizeof out));
    return out;
}

// A call through e with this size and mask arrives as it was made, with the
// caller's own mask pointer; a readable mask arrives as it was, and an
// inaccessible one shows that nothing touched it.
void check_forwarded(entry e, std::size_t size, const cpu_set_t *mask, bool readable,
                     const std::string &what) {
    recorder_set_reading(readable);
    const recorded_call before = recorder_last();
    const outcome result = pin(e, size, mask);
    const recorded_call call = recorder_last();
    recorder_set_reading(true);
    expect_equal(result, outcome_of(e, 0), what + ": outcome");
    expect_arrival(e, before, call, size, what);
    expect_equal(call.mask, static_cast<const void *>(mask), what + ": mask pointer passed on");
    if (readable) {
        expect_equal(call.copy, five_within(size), what + ": mask passed on");
    }
}

void check_forwarded(entry e, std::size_t size, const std::string &what) {
    check_forwarded(e, size, guarded_mask(cpus("5"), size, PROT_READ), true, what);
    check_forwarded(e, size, guarded_mask(cpus("5"), size, PROT_NONE), false, what + ", mask inaccessible");
}

// sched_setaffinity for a pid other than 0 is passed on as it is.
void check_other_pid(pid_t pid, const std::string &what) {
    for (const bool readable : {true, false}) {
        const cpu_set_t *const mask =
            guarded_mask(cpus("5"), sizeof(cpu_set_t), readable ? PROT_READ : PROT_NONE);
        recorder_set_reading(readable);
        const recorded_call before = recorder_last();
        const int result = sched_setaffinity(pid, sizeof(cpu_set_t), mask);
        const recorded_call call = recorder_last();
        recorder_set_reading(true);
        const std::string how = what + (readable ? "" : ", mask inaccessible");
        expect_equal(result, 0, how + ": result");
        expect_equal(call.calls - before.calls, 1, how + ": calls of the next definition");
        expect(call.function == called_sched_setaffinity && call.pid == pid &&
                   call.size == sizeof(cpu_set_t) && call.mask == mask,
               how + ": the next definition received " + describe(call));
    }
}

// When the next definition fails with error, the caller sees that failure in
// the function's own convention.
void check_failure(entry e, std::size_t size, int error, const std::string &what) {
    const cpu_set_t request = cpus("5");
    recorder_fail_with(error);
    const outcome result = pin(e, size, &request);
    recorder_fail_with(0);
    expect_equal(result, outcome_of(e, error), what);
}

}  // namespace

int main(int argc, char **argv) {
    const bool threads = threads_flag(argc, argv);
    const char *const env = std::getenv("RECORDER_ALLOWED");
    const bool captured = env != nullptr && std::string_view(env) != "fail";
    const std::string state = captured ? "" : ", capture failed";

    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    check_other_pid(tid, "sched_setaffinity, the thread's own id" + state);
    check_other_pid(1, "sched_setaffinity, pid 1" + state);
    check_other_pid(-1, "sched_setaffinity, pid -1" + state);

    for (const entry e : entries_for(threads)) {
        const std::string name = std::string(name_of(e));
        for (const std::size_t size : other_sizes) {
            check_forwarded(e, size, name + ", size " + std::to_string(size) + state);
        }
        check_forwarded(e, sizeof(cpu_set_t), null_mask(), false, name + ", no mask" + state);
        check_forwarded(e, 8, null_mask(), false, name + ", no mask, size 8" + state);
        if (!captured) {
            // Nothing is rewritten without an allowed set, so the mask is not
            // even read.
            check_forwarded(e, sizeof(cpu_set_t), name + state);
        }

        if (captured) {
            // The rewrite still happens when the next definition then fails.
            check_failure(e, sizeof(cpu_set_t), EINVAL,
                          name + ", rewritten, next definition fails with EINVAL");
            expect_equal(recorder_last().copy, cpus("3"),
                         name + ": request {5} passed on before the failure");
        }
        check_failure(e, 8, EPERM, name + ", size 8, next definition fails with EPERM" + state);
        // On success errno is left as it was (EDOM).
        const cpu_set_t request = cpus("5");
        expect_equal(pin(e, sizeof(cpu_set_t), &request), outcome_of(e, 0),
                     name + ", size 128, succeeds" + state);
        expect_equal(pin(e, 8, &request), outcome_of(e, 0), name + ", size 8, succeeds" + state);
    }
    recorder_fail_with(ESRCH);
    const cpu_set_t request = cpus("5");
    errno = 0;
    const int result = sched_setaffinity(1, sizeof request, &request);
    const outcome seen{result, errno};
    recorder_fail_with(0);
    expect_equal(seen, outcome{-1, ESRCH},
                 "sched_setaffinity, pid 1, next definition fails with ESRCH" + state);

    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    expect(!threads || preloaded("pthread_setaffinity_np"),
           "pthread_setaffinity_np is not a preloaded libaffinity object's");
    return finish("passthrough");
}
