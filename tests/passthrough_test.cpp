// With the allowed set {2, 3} captured: calls for another thread, with a mask
// of another size, or with no mask reach the next definition with their own
// arguments and the caller's mask unread; the next definition's result and
// errno reach the caller unchanged.

#include <sys/syscall.h>

#include <cerrno>

#include "check.h"
#include "recorder.h"

namespace {

struct forwarded_case {
    const char *what;
    pid_t pid;
    std::size_t size;
};

void check_forwarded(const forwarded_case &c, const cpu_set_t *mask, bool readable) {
    const std::string what = std::string(c.what) + (readable ? "" : ", mask inaccessible");
    recorder_set_reading(readable);
    const int before = recorder_last().calls;
    const int result = sched_setaffinity(c.pid, c.size, mask);
    const recorded_call call = recorder_last();
    expect(result == 0, what + ": result " + std::to_string(result));
    expect(call.calls == before + 1 && call.pid == c.pid && call.size == c.size && call.mask == mask,
           what + ": not passed on with the caller's own arguments");
    if (readable && mask != nullptr) {
        cpu_set_t want;
        CPU_ZERO(&want);
        const cpu_set_t five = cpus("5");
        std::memcpy(&want, &five, std::min(c.size, sizeof want));
        expect_mask(call.copy, want, what);
    }
    recorder_set_reading(true);
}

void check_error(const char *what, pid_t pid, std::size_t size, int error) {
    const cpu_set_t request = cpus("5");
    recorder_set_result(-1, error);
    errno = 0;
    const int result = sched_setaffinity(pid, size, &request);
    const int seen = errno;
    recorder_set_result(0, 0);
    expect(result == -1 && seen == error, std::string(what) + ": got " + std::to_string(result) +
                                              " with errno " + std::to_string(seen) + ", want -1 with " +
                                              std::to_string(error));
}

}  // namespace

int main() {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    const forwarded_case cases[] = {
        {"the thread's own id", tid, sizeof(cpu_set_t)},
        {"pid 1", 1, sizeof(cpu_set_t)},
        {"pid -1", -1, sizeof(cpu_set_t)},
        {"size 8", 0, 8},
        {"size 64", 0, 64},
        {"size 127", 0, 127},
        {"size 129", 0, 129},
        {"size 256", 0, 256},
        {"size 0", 0, 0},
    };
    for (const forwarded_case &c : cases) {
        // A mask naming CPU 5, outside the allowed set, arrives as it was.
        check_forwarded(c, guarded_mask(cpus("5"), c.size, PROT_READ), true);
        // The library never touches it: any access would fault.
        check_forwarded(c, guarded_mask(cpus("5"), c.size, PROT_NONE), false);
    }
    check_forwarded({"no mask", 0, sizeof(cpu_set_t)}, nullptr, false);
    check_forwarded({"no mask, size 8", 0, 8}, nullptr, false);

    // The rewrite still happens when the next definition then fails.
    check_error("rewritten request, next definition fails with EINVAL", 0, sizeof(cpu_set_t), EINVAL);
    expect_mask(recorder_last().copy, cpus("3"), "request {5} passed on before the failure");
    check_error("size 8, next definition fails with EPERM", 0, 8, EPERM);
    check_error("pid 1, next definition fails with ESRCH", 1, sizeof(cpu_set_t), ESRCH);

    // On success errno is left as the next definition left it.
    const cpu_set_t request = cpus("5");
    errno = EDOM;
    const int rewritten = sched_setaffinity(0, sizeof(cpu_set_t), &request);
    expect(rewritten == 0 && errno == EDOM, "a rewritten call that succeeds changed errno");
    errno = EDOM;
    const int forwarded = sched_setaffinity(0, 8, &request);
    expect(forwarded == 0 && errno == EDOM, "a forwarded call that succeeds changed errno");

    expect(library_preloaded(), "libaffinity.so is not this process's sched_setaffinity");
    return finish("passthrough");
}
