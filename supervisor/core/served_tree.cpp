#include "core/served_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "kernel/filter.h"
#include "kernel/proc_files.h"
#include "rule.h"

namespace supervisor {
namespace {

// pid as the kernel takes it from the call's first argument, a pid_t.
pid_t pid_argument(std::uint64_t argument) {
    return static_cast<pid_t>(static_cast<std::uint32_t>(argument));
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

// Whether the task of /proc whose status file is at path (relative to
// directory) has asked as its id in its own pid namespace, the last number
// of its NSpid line; that number is stored in own either way (0 if none).
bool known_as(int directory, const std::string &path, pid_t asked, pid_t &own) {
    std::array<char, 4096> status{};
    own = 0;
    return read_small(directory, path.c_str(), status) > 0 &&
           last_number(status_field(status.data(), "NSpid"), own) && own == asked;
}

// The thread of caller's process whose id in the caller's own namespace is
// asked, as an id in ours; 0 if none is.
//
// /proc/CALLER/task/ID opens only for a thread of the caller's process, so
// that a candidate is checked by one lookup of the kernel's own, not by
// listing the process: the calling thread itself (a thread pinning itself
// by its id), the thread this server thread last found for that id, and the
// id at the caller's own distance between the two namespaces (threads
// started one after another while nothing else on the host starts any).
// Only then are the tasks listed, and a listing that finds nothing is made
// again before the call is passed on: the kernel resumes a listing of a
// process's threads by position, so that one made while other threads exit
// can skip a thread that lives throughout.
pid_t translate(pid_t caller, pid_t asked) {
    const std::string tasks = proc_path(caller, "/task/");
    pid_t own = 0;
    if (known_as(AT_FDCWD, tasks + std::to_string(caller) + "/status", asked, own)) {
        return caller;
    }
    // A hint only: each is checked as above before it is used.
    constexpr std::size_t hints = 256;
    thread_local std::array<pid_t, hints> last_found{};
    pid_t &hint = last_found[static_cast<std::size_t>(asked) % hints];
    pid_t ignored = 0;
    if (hint > 0 && known_as(AT_FDCWD, tasks + std::to_string(hint) + "/status", asked, ignored)) {
        return hint;
    }
    const long distance = static_cast<long>(caller) - own;
    const long guess = static_cast<long>(asked) + distance;
    if (own > 0 && distance != 0 && guess > 0 && guess <= std::numeric_limits<pid_t>::max() &&
        known_as(AT_FDCWD, tasks + std::to_string(guess) + "/status", asked, ignored)) {
        hint = static_cast<pid_t>(guess);
        return hint;
    }
    constexpr int listings = 3;
    for (int listing = 0; listing < listings; ++listing) {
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
            if (known_as(dirfd(directory), std::string(name) + "/status", asked, ignored)) {
                found = ours;
                break;
            }
        }
        closedir(directory);
        if (found != 0) {
            hint = found;
            return found;
        }
    }
    return 0;
}

enum class read_result : unsigned char {
    read,
    unreadable,  // the kernel would answer EFAULT
    closed,      // the caller's memory is closed to the server (undumpable)
    unsure,      // only the kernel can say
};

// One read of the caller through source, as a read_result.
read_result read_range(notification_source &source, pid_t caller, std::uint64_t address, std::size_t size,
                       void *out) {
    const ssize_t got = source.read_caller(caller, address, out, size);
    if (got == static_cast<ssize_t>(size)) {
        return read_result::read;
    }
    if (got >= 0) {
        return read_result::unsure;  // part of it: errno says nothing
    }
    switch (errno) {
    case EFAULT:
        return read_result::unreadable;
    case EPERM:
        return read_result::closed;
    default:
        return read_result::unsure;
    }
}

// Reads a mask of length bytes at address in caller's memory into out, as
// the kernel reads it for the call: it copies min(length, its cpumask
// size) bytes, which must all be readable. The rule looks at up to
// mask_bytes; those past the kernel's size it reads where it can, and
// takes as zero where it cannot (the kernel never reads them).
read_result read_mask(notification_source &source, pid_t caller, std::uint64_t address, std::size_t length,
                      void *out) {
    const std::size_t size = std::min(length, mask_bytes);
    const std::size_t kernel_part = std::min(size, running_kernel_facts().mask_size);
    if (size == 0) {
        return read_result::read;
    }
    if (address + kernel_part < address) {
        return read_result::unreadable;
    }
    const std::size_t whole = address + size < address ? kernel_part : size;
    const read_result all = read_range(source, caller, address, whole, out);
    if (all == read_result::read || all == read_result::closed || whole == kernel_part) {
        return all;
    }
    std::memset(out, 0, size);
    const read_result first = read_range(source, caller, address, kernel_part, out);
    if (first != read_result::read) {
        return first;
    }
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    auto *const bytes = static_cast<unsigned char *>(out);
    for (std::size_t at = kernel_part; at < whole;) {
        const std::uint64_t here = address + at;
        const std::size_t chunk = std::min<std::size_t>(whole - at, page - (here % page));
        if (read_range(source, caller, here, chunk, bytes + at) != read_result::read) {
            std::memset(bytes + at, 0, chunk);
        }
        at += chunk;
    }
    return read_result::read;
}

// The Uid and Gid lines of a thread's status file, read through dir
// (that thread's directory in /proc); empty if it has gone.
std::string credentials(int dir) {
    std::array<char, 4096> status{};
    if (read_small(dir, "status", status) <= 0) {
        return "";
    }
    const std::string_view text(status.data());
    const std::string_view uids = status_field(text, "Uid");
    const std::string_view gids = status_field(text, "Gid");
    if (uids.empty() || gids.empty()) {
        return "";
    }
    return std::string(uids) + "/" + std::string(gids);
}

// A capability set of a status file's line ("CapEff:\t000001ffffffffff").
bool capability_set(std::string_view status, std::string_view name, std::uint64_t &set) {
    const std::string_view field = status_field(status, name);
    const std::size_t start = field.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return false;
    }
    const auto [end, error] = std::from_chars(field.data() + start, field.data() + field.size(), set, 16);
    return error == std::errc{} && end == field.data() + field.size();
}

bool has_sys_nice(std::uint64_t set) {
    return (set & (std::uint64_t{1} << CAP_SYS_NICE)) != 0;
}

// The rights the caller's own call would have, from its status file: the
// effective user and group of its Uid and Gid lines ("real effective saved
// fs") and its permitted and effective capabilities; false if they are
// not such lines. CAP_SYS_NICE held in a user namespace other than the
// server's counts only for that namespace's tasks: it is left out.
bool caller_rights(pid_t caller, std::string_view status, caller_ids &ids) {
    const auto second = [](std::string_view field, unsigned &value) {
        const std::size_t first = field.find_first_not_of(" \t");
        const std::size_t gap = field.find_first_of(" \t", first);
        const std::size_t start = field.find_first_not_of(" \t", gap);
        if (first == std::string_view::npos || start == std::string_view::npos) {
            return false;
        }
        const auto [end, error] = std::from_chars(field.data() + start, field.data() + field.size(), value);
        return error == std::errc{} && (end == field.data() + field.size() || *end == ' ' || *end == '\t');
    };
    unsigned uid = 0;
    unsigned gid = 0;
    if (!second(status_field(status, "Uid"), uid) || !second(status_field(status, "Gid"), gid) ||
        !capability_set(status, "CapPrm", ids.permitted) ||
        !capability_set(status, "CapEff", ids.effective)) {
        return false;
    }
    ids.euid = static_cast<uid_t>(uid);
    ids.egid = static_cast<gid_t>(gid);
    if (has_sys_nice(ids.effective)) {
        static const std::string ours = link_text("/proc/self/ns/user");
        if (ours.empty() || link_text(proc_path(caller, "/ns/user").c_str()) != ours) {
            ids.effective &= ~(std::uint64_t{1} << CAP_SYS_NICE);
        }
    }
    return true;
}

// Whether the server's call would have rights the caller's lacks: another
// effective user, or CAP_SYS_NICE, which lets a call pin any task, where
// the caller's effective set has it not. An unprivileged server is its
// caller's equal, and calls for it directly.
bool differs_in_rights(const caller_ids &ids) {
    if (geteuid() != ids.euid) {
        return true;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> server{};
    if (syscall(SYS_capget, &header, server.data()) != 0) {
        return true;
    }
    constexpr unsigned bits = 32;
    const bool server_may = (server[CAP_SYS_NICE / bits].effective & (1U << (CAP_SYS_NICE % bits))) != 0;
    return server_may && !has_sys_nice(ids.effective);
}

// The caller's pid namespace entered for the children of the serving
// thread while a pin is made as the caller (none for caller 0), and left.
class namespace_guard {
public:
    namespace_guard(pin_as_caller &pins, pid_t caller)
        : pins_(pins), ok_(caller == 0 || pins.enter(caller)) {}
    namespace_guard(const namespace_guard &) = delete;
    namespace_guard &operator=(const namespace_guard &) = delete;
    namespace_guard(namespace_guard &&) = delete;
    namespace_guard &operator=(namespace_guard &&) = delete;
    ~namespace_guard() { pins_.leave(); }
    bool ok() const { return ok_; }

private:
    pin_as_caller &pins_;
    bool ok_;
};

// The mask to set for request, given the allowed set: the supervisor's
// rule (rule.h). Both masks are zero beyond their first words words.
void rewrite(const cpu_mask &request, const cpu_mask &allowed, std::size_t words, cpu_mask &out) {
    affinity_rule::remap_or_spread(request.data(), allowed.data(), words, out.data());
}

// The system call itself, not the C library's function, which a
// preloaded object could stand in front of; 0 or its error. Made by
// number with the server's rights: only for the calling thread, which
// waits in its call (checked just before), or where the server's rights
// and pid namespace are the caller's, so that a task its id may have gone
// to since the checks is one the caller could name and pin itself.
int set_affinity(pid_t target, const cpu_mask &mask) {
    return syscall(SYS_sched_setaffinity, target, sizeof mask, mask.data()) == 0 ? 0 : errno;
}

// Whether request, of words words, names CPUs and only CPUs this process
// may run on now.
bool inside_own_affinity(const cpu_mask &request, std::size_t words) {
    cpu_mask own{};
    if (syscall(SYS_sched_getaffinity, 0, sizeof own, own.data()) < 0) {
        return false;
    }
    mask_word any = 0;
    for (std::size_t w = 0; w < words; ++w) {
        if ((request[w] & ~own[w]) != 0) {
            return false;
        }
        any |= request[w];
    }
    return any != 0;
}

handled let_continue(seccomp_notif_resp &response) {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return handled::continued;
}

handled answer(seccomp_notif_resp &response, int error) {
    response.error = -error;
    return handled::answered;
}

}  // namespace

served_tree::served_tree(const tree_options &options) : options_(options), cpusets_(read_cpuset_mounts()) {
    static_cast<void>(running_kernel_facts());
    if (syscall(SYS_sched_getaffinity, 0, sizeof start_affinity_, start_affinity_.data()) < 0) {
        start_affinity_.fill(0);
        return;
    }
    // Started under taskset inside its cpuset: that narrower set goes on
    // narrowing whatever cpuset the program is in later.
    cpu_mask cpuset{};
    if (options_.narrow_to_start_affinity && cpuset_of(static_cast<pid_t>(syscall(SYS_gettid)), cpuset)) {
        bool subset = true;
        bool equal = true;
        for (std::size_t w = 0; w < mask_words; ++w) {
            subset = subset && (start_affinity_[w] & ~cpuset[w]) == 0;
            equal = equal && start_affinity_[w] == cpuset[w];
        }
        narrowed_ = subset && !equal;
    }
}

bool served_tree::cpuset_of(pid_t tid, cpu_mask &cpus) {
    return cpusets_.cpus_of(tid, cpus);
}

bool served_tree::allowed_for(pid_t tid, cpu_mask &allowed) {
    // Read now, so that it follows a cpuset that changes while the program
    // runs or a program moved to another; the server never pins itself.
    if (cpuset_of(tid, allowed)) {
        if (std::any_of(allowed.begin(), allowed.end(), [](mask_word word) { return word != 0; })) {
            if (narrowed_) {
                cpu_mask narrower{};
                mask_word left = 0;
                for (std::size_t w = 0; w < mask_words; ++w) {
                    narrower[w] = allowed[w] & start_affinity_[w];
                    left |= narrower[w];
                }
                if (left != 0) {
                    allowed = narrower;
                }
            }
            return true;
        }
    }
    allowed.fill(0);
    return syscall(SYS_sched_getaffinity, 0, sizeof allowed, allowed.data()) >= 0;
}

handled served_tree::handle(notification_source &source, const seccomp_notif &notification,
                            seccomp_notif_resp &response, pin_report *report) {
    const std::uint64_t id = notification.id;
    response.id = id;
    const pid_t caller = static_cast<pid_t>(notification.pid);
    const pid_t asked = pid_argument(notification.data.args[0]);
    // A listener may carry other calls a runtime's profile hands to it, and
    // calls of another ABI (i386's setreuid32 is x86-64's 203): only the
    // native sched_setaffinity is a pin. The kernel carries out the rest as
    // the program's own calls, with the program's own rights and result.
    if (notification.data.arch != native_arch || notification.data.nr != __NR_sched_setaffinity ||
        asked < 0) {
        return let_continue(response);
    }
    // A thread of the caller's own process: 0, the caller's thread id, or
    // an id that /proc lists among the caller's process's threads. The
    // caller stays the task it was only while its notification is pending:
    // its id is checked after the lookups. Another thread's directory is
    // held open, so that it names that thread alone even should its id be
    // handed to another task meanwhile.
    pid_t target = caller;
    bool ours = true;
    if (asked != 0) {
        ours = same_pid_namespace(caller);
        if (!ours && options_.callers_in_other_namespaces) {
            target = translate(caller, asked);
        } else {
            target = ours ? asked : 0;
        }
        if (target == 0) {
            return let_continue(response);
        }
    }
    int target_directory = -1;
    if (target != caller) {
        target_directory = open((proc_path(caller, "/task/") + std::to_string(target)).c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (target_directory < 0) {
            return let_continue(response);
        }
    }
    const handled done =
        pin(source, notification, response, {target, asked, !ours, target_directory}, report);
    if (target_directory >= 0) {
        close(target_directory);
    }
    return done;
}

handled served_tree::pin(notification_source &source, const seccomp_notif &notification,
                         seccomp_notif_resp &response, const pin_target &aim, pin_report *report) {
    const pid_t caller = static_cast<pid_t>(notification.pid);
    const pid_t target = aim.target;
    const int target_directory = aim.directory;
    // As the kernel reads it (the length is the call's unsigned int).
    cpu_mask request{};
    const std::size_t length = static_cast<unsigned int>(notification.data.args[1]);
    const read_result read = read_mask(source, caller, notification.data.args[2], length, request.data());
    if (read != read_result::read) {
        // While its notification is pending the caller waits in the call,
        // so its id has named it all along: for the lookups in /proc and
        // for the read. Afterwards, it may have been killed and its id
        // reused.
        if (!source.still_valid(notification.id)) {
            return handled::gone;
        }
        // Memory closed to us (a process that became undumpable or changed
        // its user after it started), or that only the kernel can read: the
        // call goes on as the program made it.
        return read == read_result::unreadable ? answer(response, EFAULT) : let_continue(response);
    }
    // Another thread whose credentials differ from the caller's: the
    // kernel decides with the caller's rights, which the server does not
    // have. Read after the mask, so that a thread that ended during the
    // read is never stood in for by the task its id went to. The thread
    // may still end, and its id go to another task, after these checks:
    // where the server's rights or pid namespace differ from the caller's,
    // its pins are made as the caller's own call would be
    // (kernel/pin_as_caller.h).
    caller_ids ids{};
    bool as_caller = false;
    if (target_directory >= 0) {
        const std::string theirs = credentials(target_directory);
        std::array<char, 4096> status{};
        std::string own;
        if (read_small(AT_FDCWD, proc_path(caller, "/status").c_str(), status) > 0) {
            const std::string_view text(status.data());
            if (caller_rights(caller, text, ids)) {
                own = std::string(status_field(text, "Uid")) + "/" + std::string(status_field(text, "Gid"));
                as_caller = aim.other_namespace || differs_in_rights(ids);
            }
        }
        if (theirs.empty() || theirs != own) {
            return source.still_valid(notification.id) ? let_continue(response) : handled::gone;
        }
    }
    const namespace_guard entered(as_caller_, as_caller ? caller : 0);
    if (!source.still_valid(notification.id)) {
        return handled::gone;
    }
    if (as_caller && !entered.ok()) {
        return let_continue(response);
    }
    // The call, made as the caller where that is needed: the id it named,
    // in its own namespace. -1: no task could be made to make it.
    const auto set = [&](const cpu_mask &mask) {
        return as_caller ? as_caller_.set(aim.asked, sizeof mask, mask.data(), ids)
                         : set_affinity(target, mask);
    };
    // The rule need not look past the longer of the two masks: most
    // requests are a word or two, the kernel's masks as long as its CPUs
    // need.
    const std::size_t size = std::min(length, mask_bytes);
    const std::size_t word = sizeof(mask_word);
    const std::size_t longest = std::max(size, running_kernel_facts().mask_size);
    const std::size_t words = std::min((longest + word - 1) / word, mask_words);
    cpu_mask out{};
    int error = EINVAL;
    bool tried = false;
    // The kernel itself intersects a mask with the target's cpuset, and
    // refuses it (EINVAL) where nothing is left: that is the rule's
    // intersection wherever the allowed set is the cpuset alone (an agent's
    // containers), and, for a request inside the supervisor's own affinity
    // (the cpuset it started in, as the kernel keeps it, narrowed by
    // taskset), in any cpuset the caller is in now. So such a request is set
    // as it is, and the caller's cpuset is read only when the kernel
    // refuses it, or for a request outside.
    if (!options_.narrow_to_start_affinity || inside_own_affinity(request, words)) {
        out = request;
        error = set(out);
        tried = true;
    }
    if (error == EINVAL) {
        // The target's own cpuset, as the kernel checks the mask against
        // it: a thread moved to another cpuset than its caller's is pinned
        // inside its own.
        cpu_mask allowed{};
        if (!allowed_for(target, allowed)) {
            return let_continue(response);
        }
        cpu_mask rewritten{};
        rewrite(request, allowed, words, rewritten);
        if (!tried || rewritten != out) {
            out = rewritten;
            error = set(out);
        }
    }
    if (error < 0) {
        return let_continue(response);
    }
    if (report != nullptr) {
        *report = pin_report{target, size, request, out, error};
    }
    return answer(response, error);
}

received receive_and_answer(served_tree &tree, listener_source &listener, exchange &buffers,
                            pin_report *report, bool *made) {
    if (made != nullptr) {
        *made = false;
    }
    buffers.clear();
    const int error = receive(listener.listener(), buffers.notification());
    if (error != 0) {
        // ENOENT: the caller went before its call was received; EAGAIN: a
        // non-blocking listener with none pending.
        return error == EINTR || error == ENOENT || error == EAGAIN ? received::nothing : received::failed;
    }
    const handled done = tree.handle(listener, *buffers.notification(), *buffers.response(), report);
    if (done != handled::gone) {
        // ENOENT here: the caller has gone meanwhile (killed).
        static_cast<void>(listener.respond(*buffers.response()));
    }
    if (made != nullptr) {
        *made = done == handled::answered;
    }
    return received::served;
}

}  // namespace supervisor
