#include "kernel/pin_as_caller.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "kernel/proc_files.h"

namespace supervisor {
namespace {

// The child's stack, below a guard page. Its function makes five system
// calls through the C library's syscall(), which needs little.
constexpr std::size_t stack_size = std::size_t{64} * 1024;

// The server's own pid namespace, its children's again after a pin in a
// caller's: opened once, for the process (every thread's is the same).
struct own_namespace {
    std::string key = link_text("/proc/thread-self/ns/pid");
    int fd = open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC);
};

const own_namespace &ours() {
    static const own_namespace own;
    return own;
}

// What the child makes its call with, and what it came to: 0, the call's
// error number, or -1 where it could not take the caller's credentials.
struct child_call {
    pid_t id;
    std::size_t size;
    const void *mask;
    caller_ids ids;
    int result;
};

// The child, in the server's memory on a stack of its own, the server's
// thread stopped until it ends (CLONE_VFORK). Raw system calls only: each
// changes this task's credentials alone. Uninstrumented: a sanitizer's
// bookkeeping knows nothing of this stack.
__attribute__((no_sanitize("address", "thread"))) int make_call(void *argument) {
    auto *call = static_cast<child_call *>(argument);
    const long gid = call->ids.egid;
    const long uid = call->ids.euid;
    // Its capabilities kept across the change of user (they would be
    // cleared for a user other than root), then narrowed to the caller's.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
    constexpr unsigned bits = 32;
    for (std::size_t word = 0; word < sets.size(); ++word) {
        sets[word].permitted = static_cast<std::uint32_t>(call->ids.permitted >> (bits * word));
        sets[word].effective = static_cast<std::uint32_t>(call->ids.effective >> (bits * word));
    }
    if (syscall(SYS_prctl, PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 ||
        syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0 ||
        syscall(SYS_capset, &header, sets.data()) != 0) {
        call->result = -1;
    } else {
        call->result = syscall(SYS_sched_setaffinity, call->id, call->size, call->mask) == 0 ? 0 : errno;
    }
    _exit(0);
}

}  // namespace

pin_as_caller::~pin_as_caller() {
    leave();
    if (namespace_ >= 0) {
        close(namespace_);
    }
    if (stack_ != nullptr) {
        static_cast<void>(munmap(stack_, stack_size));
    }
}

bool pin_as_caller::enter(pid_t caller) {
    const std::string theirs = link_text(proc_path(caller, "/ns/pid").c_str());
    const own_namespace &own = ours();
    if (theirs.empty() || own.key.empty() || own.fd < 0) {
        return false;
    }
    if (theirs == own.key) {
        return true;
    }
    if (theirs != namespace_key_) {
        // The key is the opened namespace's own (its inode), not the link
        // read before: should the caller's id have gone to another task
        // between the two, the cache still names what it holds.
        const int fd = open(proc_path(caller, "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
        struct stat opened = {};
        if (fd < 0 || fstat(fd, &opened) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        if (namespace_ >= 0) {
            close(namespace_);
        }
        namespace_ = fd;
        namespace_key_ = "pid:[" + std::to_string(opened.st_ino) + "]";
        if (theirs != namespace_key_) {
            return false;
        }
    }
    if (setns(namespace_, CLONE_NEWPID) != 0) {
        return false;
    }
    entered_ = true;
    return true;
}

void pin_as_caller::leave() {
    if (entered_) {
        // Back to the server's own, which is its active namespace: the
        // kernel always lets a task enter that one.
        entered_ = setns(ours().fd, CLONE_NEWPID) != 0;
    }
}

int pin_as_caller::set(pid_t id, std::size_t size, const void *mask, const caller_ids &ids) {
    if (stack_ == nullptr) {
        void *const mapped =
            mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) {
            return -1;
        }
        static_cast<void>(mprotect(mapped, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE));
        stack_ = mapped;
    }
    child_call call{id, size, mask, ids, -1};
    // No handler may run on the child's stack: every signal is held from
    // before the child starts (it inherits the mask) until it has ended.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &all, &before));
    const pid_t child =
        clone(make_call, static_cast<unsigned char *>(stack_) + stack_size, CLONE_VM | CLONE_VFORK, &call);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
        }
    }
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &before, nullptr));
    return child > 0 ? call.result : -1;
}

}  // namespace supervisor
