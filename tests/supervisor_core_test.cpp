// The supervisor's core (supervisor/core/served_tree.h) handed its
// notifications by a fake source: no listener and no seccomp filter. The
// calls name this test's own threads, the fake reads the caller's mask from
// this process's memory, and the kernel's sched_getaffinity says what each
// thread was given. The allowed set is two CPUs this process may use (one
// where it has only one), set as its affinity before the tree is made, as
// taskset would.
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "core/served_tree.h"
#include "kernel/filter.h"
#include "model.h"
#include "supervision.h"

namespace {

// A notification source over this process: the caller's memory is this
// process's own, still_valid answers what the test says, and the fake
// remembers whether each read was followed by a check before the answer.
class fake_source final : public supervisor::notification_source {
public:
    bool valid = true;    // what still_valid answers
    int read_error = 0;   // what read_caller fails with; 0: it reads
    bool partly = false;  // it reads all but the last byte, errno left EFAULT
    int reads = 0;
    bool unchecked_read = false;  // a read not yet followed by still_valid

    bool still_valid(std::uint64_t /*id*/) override {
        unchecked_read = false;
        return valid;
    }
    ssize_t read_caller(pid_t /*tid*/, std::uint64_t address, void *buffer, std::size_t size) override {
        ++reads;
        unchecked_read = true;
        if (read_error != 0) {
            errno = read_error;
            return -1;
        }
        // The test's own memory: the address is one it passed as the call's.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto *const from = reinterpret_cast<const void *>(address);
        const std::size_t got = partly && size > 0 ? size - 1 : size;
        std::memcpy(buffer, from, got);
        if (partly) {
            errno = EFAULT;
        }
        return static_cast<ssize_t>(got);
    }
    int respond(seccomp_notif_resp & /*response*/) override { return 0; }
};

// A thread of this process that waits until told to end, to be pinned.
struct target_thread {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    pthread_t thread{};

    static void *run(void *argument) {
        auto *const self = static_cast<target_thread *>(argument);
        self->tid = thread_id();
        while (!self->done) {
            usleep(1000);
        }
        return nullptr;
    }
};

// A sched_setaffinity call of this thread for asked's mask, as the kernel
// would notify it.
seccomp_notif notification_of(std::uint64_t id, pid_t asked, const std::vector<unsigned char> &mask) {
    seccomp_notif notification{};
    notification.id = id;
    notification.pid = static_cast<std::uint32_t>(thread_id());
    notification.data.arch = supervisor::native_arch;
    notification.data.nr = __NR_sched_setaffinity;
    notification.data.args[0] = static_cast<__u64>(static_cast<std::uint32_t>(asked));
    notification.data.args[1] = mask.size();
    notification.data.args[2] = reinterpret_cast<std::uint64_t>(mask.data());
    return notification;
}

std::string name_of(supervisor::handled done) {
    switch (done) {
    case supervisor::handled::continued:
        return "continued";
    case supervisor::handled::answered:
        return "answered";
    case supervisor::handled::gone:
        return "gone";
    }
    return "?";
}

// A pin of the target that the core makes: given the allowed set and this
// request, the kernel receives this mask (the rule as tests/model.h states
// it), the answer is the kernel's, and the report says the same.
void check_pins(supervisor::served_tree &tree, pid_t target, const cpu_list &allowed) {
    const std::size_t outside = allowed.back() + 1;
    const std::vector<cpu_list> requests = {
        {allowed.front()},             // inside
        {allowed.back(), outside},     // partly inside: the intersection
        {8000},                        // one CPU outside, beyond any machine's: a substitute
        {outside + 64, outside + 65},  // several outside: spread
        {},                            // none: the kernel's EINVAL
    };
    std::uint64_t id = 100;
    for (const cpu_list &request : requests) {
        expect_equal(pin(target, allowed), 0, "target reset to the allowed set");
        const std::vector<unsigned char> mask = encode(request, supervisor::mask_bytes);
        const seccomp_notif notification = notification_of(++id, target, mask);
        seccomp_notif_resp response{};
        supervisor::pin_report report;
        fake_source source;
        const supervisor::handled done = tree.handle(source, notification, response, &report);
        const std::string what = "allowed " + text(allowed) + ", request " + text(request);
        const cpu_list want = model_supervise(allowed, request);
        const bool refused = want.empty();
        expect_equal(name_of(done), std::string("answered"), what + ": handled");
        expect_equal(response.id, notification.id, what + ": response's id");
        expect_equal(response.flags, 0U, what + ": response's flags");
        expect_equal(response.error, refused ? -EINVAL : 0, what + ": response's error");
        expect_equal(text(affinity_of(target)), text(refused ? allowed : want),
                     what + ": the target's affinity");
        expect_equal(report.target, target, what + ": reported target");
        expect_equal(report.error, refused ? EINVAL : 0, what + ": reported error");
        expect_equal(
            text(decode(reinterpret_cast<const unsigned char *>(report.set.data()), sizeof report.set)),
            text(want), what + ": reported set");
        expect_equal(source.unchecked_read, false, what + ": every read of the caller checked after it");
    }
}

constexpr int read_partly = -1;

// The calls the core must not make itself: what it answers, and that the
// target keeps its affinity.
struct unmade_case {
    const char *what;
    int read_error;           // the source's read fails with it (read_partly: reads a byte fewer)
    bool valid;               // the source's still_valid
    std::uint32_t arch_flip;  // xored into the arch
    int nr;                   // the call's number
    int asked;                // 0: the target; 1: a process that is not the caller's
    supervisor::handled want;
    std::int32_t error;  // the response's error, where answered
};

void check_unmade(supervisor::served_tree &tree, pid_t target, const cpu_list &allowed) {
    using supervisor::handled;
    const unmade_case cases[] = {
        {"the read gives fewer bytes than asked (errno left EFAULT)", read_partly, true, 0,
         __NR_sched_setaffinity, 0, handled::continued, 0},
        {"the read fails where only the kernel can say (EIO)", EIO, true, 0, __NR_sched_setaffinity, 0,
         handled::continued, 0},
        {"the caller's memory is closed to the server (EPERM)", EPERM, true, 0, __NR_sched_setaffinity, 0,
         handled::continued, 0},
        {"the mask is unreadable (EFAULT)", EFAULT, true, 0, __NR_sched_setaffinity, 0, handled::answered,
         -EFAULT},
        {"the caller has gone after the read", 0, false, 0, __NR_sched_setaffinity, 0, handled::gone, 0},
        {"the caller has gone after a failed read", EIO, false, 0, __NR_sched_setaffinity, 0, handled::gone,
         0},
        {"a thread of another process", 0, true, 0, __NR_sched_setaffinity, 1, handled::continued, 0},
        {"another call", 0, true, 0, __NR_sched_getaffinity, 0, handled::continued, 0},
        {"another architecture's call", 0, true, 0x1, __NR_sched_setaffinity, 0, handled::continued, 0},
    };
    const std::size_t outside = allowed.back() + 1;
    const std::vector<unsigned char> mask = encode({outside}, supervisor::mask_bytes);
    std::uint64_t id = 200;
    for (const unmade_case &c : cases) {
        expect_equal(pin(target, allowed), 0, "target reset to the allowed set");
        seccomp_notif notification = notification_of(++id, c.asked == 0 ? target : getppid(), mask);
        notification.data.arch ^= c.arch_flip;
        notification.data.nr = c.nr;
        seccomp_notif_resp response{};
        fake_source source;
        source.read_error = c.read_error == read_partly ? 0 : c.read_error;
        source.partly = c.read_error == read_partly;
        source.valid = c.valid;
        const handled done = tree.handle(source, notification, response);
        expect_equal(name_of(done), name_of(c.want), std::string(c.what) + ": handled");
        if (c.want == handled::continued) {
            expect_equal(response.flags, static_cast<std::uint32_t>(SECCOMP_USER_NOTIF_FLAG_CONTINUE),
                         std::string(c.what) + ": continued");
        }
        if (c.want == handled::answered) {
            expect_equal(response.error, c.error, std::string(c.what) + ": response's error");
        }
        if (c.want != handled::gone) {
            expect_equal(response.id, notification.id, std::string(c.what) + ": response's id");
        }
        expect_equal(text(affinity_of(target)), text(allowed),
                     std::string(c.what) + ": the target's affinity");
        if (c.asked != 0 || c.nr != __NR_sched_setaffinity || c.arch_flip != 0) {
            expect_equal(source.reads, 0, std::string(c.what) + ": the caller's memory read");
        }
    }
}

}  // namespace

int main() {
    const cpu_list own = affinity_of(0);
    if (own.empty()) {
        std::printf("skipped: this thread's affinity cannot be read\n");
        return 77;
    }
    // Two of this process's CPUs (one where it has only one) as its
    // affinity from now on, inherited by the target; the tree is made under
    // it, as under taskset.
    const cpu_list allowed =
        own.size() >= 2 ? cpu_list{own[own.size() - 2], own.back()} : cpu_list{own.back()};
    if (pin(0, allowed) != 0) {
        std::printf("skipped: cannot restrict this thread to %s\n", text(allowed).c_str());
        return 77;
    }
    target_thread target;
    if (pthread_create(&target.thread, nullptr, target_thread::run, &target) != 0) {
        std::printf("skipped: cannot start a thread\n");
        return 77;
    }
    while (target.tid == 0) {
        usleep(1000);
    }
    {
        supervisor::served_tree tree;
        check_pins(tree, target.tid, allowed);
        check_unmade(tree, target.tid, allowed);
        expect_equal(text(affinity_of(0)), text(allowed), "the server's own affinity, never pinned");
    }
    target.done = true;
    static_cast<void>(pthread_join(target.thread, nullptr));
    return finish("supervisor_core_test");
}
