#include "notification.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "maps.h"

namespace supervisor {
namespace {

bool still_valid(int listener, std::uint64_t id) {
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

std::string proc_path(pid_t pid, const char *rest) {
    return "/proc/" + std::to_string(pid) + rest;
}

// pid as the kernel takes it from the call's first argument, a pid_t.
pid_t pid_argument(std::uint64_t argument) {
    return static_cast<pid_t>(static_cast<std::uint32_t>(argument));
}

// Reads a small file of /proc or of a cgroup file system whole into out
// (NUL-terminated); the bytes read, or -1.
template <std::size_t size>
ssize_t read_small(int directory, const char *path, std::array<char, size> &out) {
    const int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = 0;
    do {
        got = read(fd, out.data(), out.size() - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    out[got < 0 ? 0 : static_cast<std::size_t>(got)] = '\0';
    return got;
}

// The text after "name:" up to the end of its line in a status file, or
// an empty view.
std::string_view status_field(std::string_view status, std::string_view name) {
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            return line.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

// The last number of an NSpid line: the id in the task's own namespace.
bool last_number(std::string_view field, pid_t &value) {
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) {
        field.remove_suffix(1);
    }
    const std::size_t start = field.find_last_of(" \t");
    const std::string_view number = start == std::string_view::npos ? field : field.substr(start + 1);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc{} && end == number.data() + number.size() && !number.empty();
}

// Whether the pid namespace of caller is the server's own: the ids a
// program passes are in its namespace, the notification's in ours. The
// link's text names the namespace ("pid:[4026531836]"); reading it is
// cheaper than following it.
bool same_pid_namespace(pid_t caller) {
    static const std::string ours = [] {
        std::array<char, 64> link{};
        const ssize_t length = readlink("/proc/self/ns/pid", link.data(), link.size());
        return length > 0 ? std::string(link.data(), static_cast<std::size_t>(length)) : std::string();
    }();
    std::array<char, 64> theirs{};
    const ssize_t length = readlink(proc_path(caller, "/ns/pid").c_str(), theirs.data(), theirs.size());
    return !ours.empty() && length == static_cast<ssize_t>(ours.size()) &&
           std::equal(ours.begin(), ours.end(), theirs.begin());
}

// The thread of caller's process whose id in the caller's own namespace is
// asked, as an id in ours; 0 if none is.
pid_t translate(pid_t caller, pid_t asked) {
    const std::string tasks = proc_path(caller, "/task");
    DIR *const directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (const dirent *entry = readdir(directory)) {
        pid_t ours = 0;
        const std::string_view name(entry->d_name);
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), ours);
        if (error != std::errc{} || end != name.data() + name.size() || ours <= 0) {
            continue;
        }
        std::array<char, 4096> status{};
        const std::string path = name.empty() ? std::string() : std::string(name) + "/status";
        if (read_small(dirfd(directory), path.c_str(), status) <= 0) {
            continue;
        }
        pid_t theirs = 0;
        if (last_number(status_field(status.data(), "NSpid"), theirs) && theirs == asked) {
            found = ours;
            break;
        }
    }
    closedir(directory);
    return found;
}

enum class read_result : unsigned char { read, unreadable, no_access };

// Through /proc/PID/mem, which reads pages the program cannot read itself
// (PROT_NONE), where the kernel would answer EFAULT: the pages must be
// readable in the caller's maps first.
read_result read_through_proc(served_tree &tree, pid_t caller, std::uint64_t address, std::size_t size,
                              void *out) {
    if (!readable_range(caller, address, size, tree.maps_query)) {
        return read_result::unreadable;
    }
    const int memory = open(proc_path(caller, "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return errno == EACCES || errno == EPERM ? read_result::no_access : read_result::unreadable;
    }
    const ssize_t got = pread(memory, out, size, static_cast<off_t>(address));
    close(memory);
    return got == static_cast<ssize_t>(size) ? read_result::read : read_result::unreadable;
}

// Reads size bytes at address in caller's memory into out, as the kernel
// would read them for the call. process_vm_readv honours the pages'
// protection as the kernel's own read does, in one system call, but
// container profiles (Docker's default) refuse it: then /proc/PID/mem.
read_result read_mask(served_tree &tree, pid_t caller, std::uint64_t address, std::size_t size, void *out) {
    if (address + size < address) {
        return read_result::unreadable;
    }
    if (tree.direct_reads) {
        iovec local{out, size};
        // An address in the caller's memory, never used as one here.
        iovec remote{reinterpret_cast<void *>(address), size};  // NOLINT(performance-no-int-to-ptr)
        const ssize_t got = process_vm_readv(caller, &local, 1, &remote, 1, 0);
        if (got == static_cast<ssize_t>(size)) {
            return read_result::read;
        }
        if (got >= 0 || errno == EFAULT) {
            return read_result::unreadable;
        }
        if (errno != EPERM && errno != ENOSYS) {
            return read_result::unreadable;  // ESRCH: the caller has gone
        }
        // EPERM is a seccomp profile's refusal, or the caller's memory
        // closed to us, which /proc/PID/mem refuses too.
        const read_result through = read_through_proc(tree, caller, address, size, out);
        tree.direct_reads = through == read_result::no_access;
        return through;
    }
    return read_through_proc(tree, caller, address, size, out);
}

// The mask to set for request, given the allowed set: the objects' rule,
// and a request of several CPUs none of which is allowed spread by the same
// wrap-around, so that every pin lands inside. Both masks are zero beyond
// their first words words.
void rewrite(const cpu_mask &request, const cpu_mask &allowed, std::size_t words, cpu_mask &out) {
    const std::size_t allowed_count = affinity_rule::count_cpus(allowed.data(), words);
    if (affinity_rule::remap(request.data(), allowed.data(), allowed_count, words, out.data()) !=
        affinity_rule::remapped::unchanged) {
        return;
    }
    if (allowed_count > 0 && affinity_rule::count_cpus(request.data(), words) > 1) {
        affinity_rule::spread(request.data(), allowed.data(), allowed_count, words, out.data());
        return;
    }
    out = request;
}

handled let_continue(seccomp_notif_resp &response) {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return handled::continued;
}

handled answer(seccomp_notif_resp &response, int error) {
    response.error = -error;
    return handled::answered;
}

// Whether the kernel's copy from a caller reads a page mapped with prot
// only: it copies from one here into a pipe.
bool kernel_reads(int prot) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *const memory = mmap(nullptr, page, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    std::array<int, 2> ends{};
    bool reads = false;
    if (pipe2(ends.data(), O_CLOEXEC) == 0) {
        reads = write(ends[1], memory, 1) == 1;
        close(ends[0]);
        close(ends[1]);
    }
    munmap(memory, page);
    return reads;
}

}  // namespace

const kernel_facts &kernel() {
    static const kernel_facts facts = [] {
        cpu_mask mask{};
        const long copied = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask.data());
        return kernel_facts{copied > 0 ? static_cast<std::size_t>(copied) : mask_bytes,
                            kernel_reads(PROT_WRITE), kernel_reads(PROT_EXEC)};
    }();
    return facts;
}

served_tree::served_tree(const tree_options &options) : options_(options) {
    static_cast<void>(kernel());
    if (syscall(SYS_sched_getaffinity, 0, sizeof start_affinity_, start_affinity_.data()) < 0) {
        start_affinity_.fill(0);
    }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): the caller's cpuset comes next
bool served_tree::allowed_for(pid_t /*tid*/, cpu_mask &allowed) {
    // The allowed set is read now, so that it follows a cpuset that changes
    // while the program runs; the server never pins itself.
    allowed.fill(0);
    return syscall(SYS_sched_getaffinity, 0, sizeof allowed, allowed.data()) >= 0;
}

handled served_tree::handle(int listener, const seccomp_notif &notification, seccomp_notif_resp &response,
                            pin_report *report) {
    const std::uint64_t id = notification.id;
    response.id = id;
    const pid_t caller = static_cast<pid_t>(notification.pid);
    const pid_t asked = pid_argument(notification.data.args[0]);
    if (notification.data.nr != __NR_sched_setaffinity || asked < 0) {
        // The kernel carries it out as the program's own call, with the
        // program's own rights and result.
        return let_continue(response);
    }
    // A thread of the caller's own process: 0, the caller's thread id, or
    // an id that /proc lists among the caller's process's threads. The
    // caller stays the task it was only while its notification is pending:
    // its id is checked after the lookups.
    pid_t target = caller;
    if (asked != 0) {
        if (options_.callers_in_other_namespaces && !same_pid_namespace(caller)) {
            target = translate(caller, asked);
        } else if (asked == caller ||
                   access((proc_path(caller, "/task/") + std::to_string(asked)).c_str(), F_OK) == 0) {
            target = same_pid_namespace(caller) ? asked : 0;
        } else {
            target = 0;
        }
        if (target == 0) {
            return let_continue(response);
        }
    }

    // As the kernel reads it: the first bytes up to the bound, a shorter
    // mask zero-extended; a length of 0 reads nothing, and is empty.
    cpu_mask request{};
    const std::size_t size =
        std::min<std::size_t>(static_cast<unsigned int>(notification.data.args[1]), mask_bytes);
    const read_result read = size > 0
                                 ? read_mask(*this, caller, notification.data.args[2], size, request.data())
                                 : read_result::read;
    // While its notification is pending the caller waits in the call, so
    // its id has named it all along: for the lookups in /proc and for the
    // read. Afterwards, it may have been killed and its id reused.
    if (!still_valid(listener, id)) {
        return handled::gone;
    }
    if (read == read_result::no_access) {
        // A process that became undumpable (or changed its user) after it
        // started: its memory is closed to us, so its call goes on as the
        // program made it.
        return let_continue(response);
    }
    if (read == read_result::unreadable) {
        return answer(response, EFAULT);
    }

    cpu_mask allowed{};
    if (!allowed_for(caller, allowed)) {
        return let_continue(response);
    }
    // The rule need not look past the longer of the two masks: most
    // requests are a word or two, the kernel's masks as long as its CPUs
    // need.
    const std::size_t word = sizeof(mask_word);
    const std::size_t longest = std::max(size, kernel().mask_size);
    const std::size_t words = std::min((longest + word - 1) / word, mask_words);
    cpu_mask out{};
    rewrite(request, allowed, words, out);
    // The system call itself, not the C library's function, which a
    // preloaded object could stand in front of. Should target have ended
    // since the checks above, its id comes back only once the kernel has
    // handed out every other one (pid_max of them: it counts on
    // cyclically), not within these few microseconds.
    const int error = syscall(SYS_sched_setaffinity, target, sizeof out, out.data()) == 0 ? 0 : errno;
    if (report != nullptr) {
        *report = pin_report{caller, target, size, request, out, error};
    }
    return answer(response, error);
}

bool exchange::make() {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return false;
    }
    notification_buffer_.assign(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
    response_buffer_.assign(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
    return true;
}

seccomp_notif *exchange::notification() {
    return reinterpret_cast<seccomp_notif *>(notification_buffer_.data());
}

seccomp_notif_resp *exchange::response() {
    return reinterpret_cast<seccomp_notif_resp *>(response_buffer_.data());
}

void exchange::clear() {
    std::fill(notification_buffer_.begin(), notification_buffer_.end(), 0);
    std::fill(response_buffer_.begin(), response_buffer_.end(), 0);
}

received receive_and_answer(served_tree &tree, int listener, exchange &buffers, pin_report *report,
                            bool *made) {
    if (made != nullptr) {
        *made = false;
    }
    buffers.clear();
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, buffers.notification()) != 0) {
        // ENOENT: the caller went before its call was received; EAGAIN: a
        // non-blocking listener with none pending.
        return errno == EINTR || errno == ENOENT || errno == EAGAIN ? received::nothing : received::failed;
    }
    const handled done = tree.handle(listener, *buffers.notification(), *buffers.response(), report);
    if (done != handled::gone) {
        // ENOENT here: the caller has gone meanwhile (killed).
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, buffers.response());
    }
    if (made != nullptr) {
        *made = done == handled::answered;
    }
    return received::served;
}

// Linux 6.6 lets the kernel hand the CPU from a pinning thread straight to
// the supervisor and back (SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP), where it
// would otherwise wake another, idle CPU for each: on a virtual machine that
// wake-up dominates a handled pin (about 40 us under two CPUs, 7 us with the
// flag). Older kernels refuse it, and the supervisor works as well without.
void ask_for_sync_wake_up(int listener) {
#ifdef SECCOMP_IOCTL_NOTIF_SET_FLAGS
    constexpr unsigned long set_flags_request = SECCOMP_IOCTL_NOTIF_SET_FLAGS;
#else
    constexpr unsigned long set_flags_request = SECCOMP_IOW(4, __u64);
#endif
    constexpr unsigned long sync_wake_up = 1;  // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
    static_cast<void>(ioctl(listener, set_flags_request, sync_wake_up));
}

std::string cannot_serve(int listener) {
    // SECCOMP_USER_NOTIF_FLAG_CONTINUE came with Linux 5.5: a kernel that
    // knows it answers a response for no pending notification with ENOENT,
    // an older one refuses the flag with EINVAL first.
    seccomp_notif_resp probe{};
    probe.id = 0;
    probe.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &probe) == 0 || errno != ENOENT) {
        return std::string(
                   "this kernel cannot let a call continue (SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5): ") +
               std::strerror(errno);
    }
    return "";
}

}  // namespace supervisor
