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
#include <limits>
#include <string_view>

#include "filter.h"
#include "maps.h"
#include "reason.h"

namespace supervisor {

// The kernel takes the listener's lock interruptibly for both: a signal
// (the agent wakes its threads with one) makes them fail with EINTR, and
// an answer lost so would leave its caller waiting in the call for ever.
bool still_valid(int listener, std::uint64_t id) {
    int result = 0;
    do {
        result = ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

int send_response(int listener, seccomp_notif_resp *response) {
    int result = 0;
    do {
        result = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

namespace {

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

// The mappings the kernel's own copy from a caller reads.
unsigned kernel_accepts() {
    const kernel_facts &facts = kernel();
    return map_read | (facts.reads_write_only ? map_write : 0U) | (facts.reads_exec_only ? map_exec : 0U);
}

// Through /proc/PID/mem, which reads pages the caller cannot read itself
// (FOLL_FORCE), once the caller's maps say the kernel would read them.
read_result read_through_proc(served_tree &tree, pid_t caller, std::uint64_t address, std::size_t size,
                              void *out) {
    switch (readable_range(caller, address, size, tree.maps_query, kernel_accepts())) {
    case range_answer::readable:
        break;
    case range_answer::unreadable:
        return read_result::unreadable;
    case range_answer::closed:
        return read_result::closed;
    case range_answer::unknown:
        return read_result::unsure;
    }
    const int memory = open(proc_path(caller, "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return errno == EACCES || errno == EPERM ? read_result::closed : read_result::unsure;
    }
    const ssize_t got = pread(memory, out, size, static_cast<off_t>(address));
    close(memory);
    // A mapping the kernel reads and /proc/PID/mem does not ([vvar], a PFN
    // map): the kernel alone can answer.
    return got == static_cast<ssize_t>(size) ? read_result::read : read_result::unsure;
}

// process_vm_readv honours the pages' protection as the kernel's own read
// does, in one system call; where it fails, the maps say whether the
// kernel would have read the pages all the same (write-only or exec-only
// ones, [vvar]). Container profiles (Docker's default) refuse it: then
// /proc/PID/mem alone, for the rest of the tree's life.
read_result read_range(served_tree &tree, pid_t caller, std::uint64_t address, std::size_t size, void *out) {
    if (!tree.direct_reads) {
        return read_through_proc(tree, caller, address, size, out);
    }
    iovec local{out, size};
    // An address in the caller's memory, never used as one here.
    iovec remote{reinterpret_cast<void *>(address), size};  // NOLINT(performance-no-int-to-ptr)
    const ssize_t got = process_vm_readv(caller, &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) {
        return read_result::read;
    }
    if (got >= 0 || errno == EFAULT) {
        return read_through_proc(tree, caller, address, size, out);
    }
    if (errno != EPERM && errno != ENOSYS) {
        return read_result::unsure;  // ESRCH: the caller has gone, as its notification says next
    }
    // EPERM is a seccomp profile's refusal, or the caller's memory closed
    // to us, which /proc/PID/mem refuses too.
    const read_result through = read_through_proc(tree, caller, address, size, out);
    tree.direct_reads = through == read_result::closed;
    return through;
}

// Reads a mask of length bytes at address in caller's memory into out, as
// the kernel reads it for the call: it copies min(length, its cpumask
// size) bytes, which must all be readable. The rule looks at up to
// mask_bytes; those past the kernel's size it reads where it can, and
// takes as zero where it cannot (the kernel never reads them).
read_result read_mask(served_tree &tree, pid_t caller, std::uint64_t address, std::size_t length, void *out) {
    const std::size_t size = std::min(length, mask_bytes);
    const std::size_t kernel_part = std::min(size, kernel().mask_size);
    if (size == 0) {
        return read_result::read;
    }
    if (address + kernel_part < address) {
        return read_result::unreadable;
    }
    const std::size_t whole = address + size < address ? kernel_part : size;
    const read_result all = read_range(tree, caller, address, whole, out);
    if (all == read_result::read || all == read_result::closed || whole == kernel_part) {
        return all;
    }
    std::memset(out, 0, size);
    const read_result first = read_range(tree, caller, address, kernel_part, out);
    if (first != read_result::read) {
        return first;
    }
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    auto *const bytes = static_cast<unsigned char *>(out);
    for (std::size_t at = kernel_part; at < whole;) {
        const std::uint64_t here = address + at;
        const std::size_t chunk = std::min<std::size_t>(whole - at, page - (here % page));
        if (read_range(tree, caller, here, chunk, bytes + at) != read_result::read) {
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

// The mask to set for request, given the allowed set: the supervisor's
// rule (rule.h). Both masks are zero beyond their first words words.
void rewrite(const cpu_mask &request, const cpu_mask &allowed, std::size_t words, cpu_mask &out) {
    affinity_rule::remap_or_spread(request.data(), allowed.data(), words, out.data());
}

// The system call itself, not the C library's function, which a
// preloaded object could stand in front of; 0 or its error. Should target
// have ended since the checks before, its id comes back only once the
// kernel has handed out every other one (pid_max of them: it counts on
// cyclically), not within these few microseconds.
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
    find_cpuset_mounts();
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

served_tree::~served_tree() {
    if (cpuset_file_ >= 0) {
        close(cpuset_file_);
    }
}

served_tree::served_tree(served_tree &&other) noexcept
    : direct_reads(other.direct_reads),
      maps_query(other.maps_query),
      options_(other.options_),
      narrowed_(other.narrowed_),
      start_affinity_(other.start_affinity_),
      v1_mount_(std::move(other.v1_mount_)),
      v1_root_(std::move(other.v1_root_)),
      v2_mount_(std::move(other.v2_mount_)),
      v2_root_(std::move(other.v2_root_)),
      cpuset_group_(std::move(other.cpuset_group_)),
      cpuset_file_(other.cpuset_file_) {
    other.cpuset_file_ = -1;
}

// Where this process sees the cpuset hierarchy: cgroup v1's cpuset mount,
// cgroup v2's mount, from mountinfo ("ID PARENT MAJOR:MINOR ROOT POINT
// OPTIONS... - TYPE SOURCE SUPER-OPTIONS", blanks in paths as \040).
void served_tree::find_cpuset_mounts() {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string text;
    std::array<char, 16384> chunk{};
    for (ssize_t got = 0; (got = read(fd, chunk.data(), chunk.size())) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    const auto unescape = [](std::string_view field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                         (field[i + 3] - '0'));
                i += 3;
            } else {
                out += field[i];
            }
        }
        return out;
    };
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t newline = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(std::min(newline + 1, rest.size()));
        std::array<std::string_view, 5> fields{};
        std::size_t at = 0;
        for (std::string_view &field : fields) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            field = line.substr(at, end - at);
            at = std::min(end + 1, line.size());
        }
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) {
            continue;
        }
        const std::string_view tail = line.substr(dash + 3);
        const std::size_t type_end = std::min(tail.find(' '), tail.size());
        const std::string_view type = tail.substr(0, type_end);
        const std::size_t options_at = tail.rfind(' ');
        const std::string_view options =
            options_at == std::string_view::npos ? "" : tail.substr(options_at + 1);
        const bool has_cpuset = ("," + std::string(options) + ",").find(",cpuset,") != std::string::npos;
        if (type == "cgroup" && has_cpuset && v1_mount_.empty()) {
            v1_root_ = unescape(fields[3]);
            v1_mount_ = unescape(fields[4]);
        } else if (type == "cgroup2" && v2_mount_.empty()) {
            v2_root_ = unescape(fields[3]);
            v2_mount_ = unescape(fields[4]);
        }
    }
}

namespace {

// "0-3,8,10-11\n" as a mask; false if it is not such a list. CPUs past
// the mask's end are left out, as the kernel's masks leave them out.
bool parse_cpu_list(std::string_view list, cpu_mask &mask) {
    mask.fill(0);
    while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) {
        list.remove_suffix(1);
    }
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view range = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        std::size_t first = 0;
        std::size_t last = 0;
        const char *const begin = range.data();
        const char *const end = begin + range.size();
        auto [next, error] = std::from_chars(begin, end, first);
        if (error != std::errc{}) {
            return false;
        }
        last = first;
        if (next != end) {
            if (*next != '-') {
                return false;
            }
            const auto [after, second] = std::from_chars(next + 1, end, last);
            if (second != std::errc{} || after != end || last < first) {
                return false;
            }
        }
        for (std::size_t cpu = first; cpu <= last && cpu < mask_bytes * 8; ++cpu) {
            mask[cpu / affinity_rule::word_bits] |= mask_word{1} << (cpu % affinity_rule::word_bits);
        }
    }
    return true;
}

// A cgroup's path under a mount whose root is root: "" if it lies outside
// it (another cgroup namespace's, shown with ".." components).
std::string under_mount(std::string_view group, const std::string &root) {
    if (group.find("/..") != std::string_view::npos || group.empty() || group.front() != '/') {
        return "";
    }
    if (root == "/") {
        return std::string(group);
    }
    if (group.substr(0, root.size()) != root || (group.size() > root.size() && group[root.size()] != '/')) {
        return "";
    }
    const std::string_view below = group.substr(root.size());
    return below.empty() ? "/" : std::string(below);
}

}  // namespace

bool served_tree::cpuset_of(pid_t tid, cpu_mask &cpus) {
    if (v1_mount_.empty() && v2_mount_.empty()) {
        return false;
    }
    // The cpuset cgroup's path as this process's cgroup namespace sees it,
    // in the hierarchy the cpuset controller is bound to: /proc/TID/cpuset
    // costs less than /proc/TID/cgroup, which lists every hierarchy, and on
    // v2 names the nearest cgroup that has cpuset enabled.
    std::array<char, 4096> path{};
    const ssize_t length = read_small(AT_FDCWD, proc_path(tid, "/cpuset").c_str(), path);
    if (length <= 1 || path[static_cast<std::size_t>(length) - 1] != '\n') {
        return false;
    }
    const std::string_view group(path.data(), static_cast<std::size_t>(length) - 1);
    std::string file;
    if (!v1_mount_.empty()) {
        const std::string below = under_mount(group, v1_root_);
        if (!below.empty()) {
            file = v1_mount_ + below + "/cpuset.effective_cpus";
        }
    } else {
        const std::string below = under_mount(group, v2_root_);
        if (!below.empty()) {
            file = v2_mount_ + below;
        }
    }
    if (file.empty()) {
        return false;
    }
    std::array<char, 4096> list{};
    if (file == cpuset_group_ && cpuset_file_ >= 0) {
        const ssize_t got = pread(cpuset_file_, list.data(), list.size() - 1, 0);
        if (got > 0) {
            list[static_cast<std::size_t>(got)] = '\0';
            return parse_cpu_list(list.data(), cpus);
        }
    }
    if (cpuset_file_ >= 0) {
        close(cpuset_file_);
        cpuset_file_ = -1;
    }
    cpuset_group_ = file;
    if (file.ends_with("/cpuset.effective_cpus")) {
        cpuset_file_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        // On v2 a cgroup below which cpuset is not enabled has no file of
        // its own: the nearest ancestor's says.
        for (std::string directory = file; cpuset_file_ < 0 && directory.size() >= v2_mount_.size();) {
            cpuset_file_ = open((directory + "/cpuset.cpus.effective").c_str(), O_RDONLY | O_CLOEXEC);
            const std::size_t slash = directory.rfind('/');
            if (slash == std::string::npos || directory.size() == v2_mount_.size()) {
                break;
            }
            directory.resize(slash);
        }
    }
    if (cpuset_file_ < 0) {
        return false;
    }
    const ssize_t got = pread(cpuset_file_, list.data(), list.size() - 1, 0);
    if (got <= 0) {
        return false;
    }
    list[static_cast<std::size_t>(got)] = '\0';
    return parse_cpu_list(list.data(), cpus);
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

handled served_tree::handle(int listener, const seccomp_notif &notification, seccomp_notif_resp &response,
                            pin_report *report) {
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
    if (asked != 0) {
        const bool ours = same_pid_namespace(caller);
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
    const handled done = pin(listener, notification, response, target, target_directory, report);
    if (target_directory >= 0) {
        close(target_directory);
    }
    return done;
}

handled served_tree::pin(int listener, const seccomp_notif &notification, seccomp_notif_resp &response,
                         pid_t target, int target_directory, pin_report *report) {
    const pid_t caller = static_cast<pid_t>(notification.pid);
    // As the kernel reads it (the length is the call's unsigned int).
    cpu_mask request{};
    const std::size_t length = static_cast<unsigned int>(notification.data.args[1]);
    const read_result read = read_mask(*this, caller, notification.data.args[2], length, request.data());
    if (read != read_result::read) {
        // While its notification is pending the caller waits in the call,
        // so its id has named it all along: for the lookups in /proc and
        // for the read. Afterwards, it may have been killed and its id
        // reused.
        if (!still_valid(listener, notification.id)) {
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
    // read is never stood in for by the task its id went to.
    if (target_directory >= 0) {
        const std::string theirs = credentials(target_directory);
        std::array<char, 4096> status{};
        std::string own;
        if (read_small(AT_FDCWD, proc_path(caller, "/status").c_str(), status) > 0) {
            const std::string_view text(status.data());
            own = std::string(status_field(text, "Uid")) + "/" + std::string(status_field(text, "Gid"));
        }
        if (theirs.empty() || theirs != own) {
            return still_valid(listener, notification.id) ? let_continue(response) : handled::gone;
        }
    }
    if (!still_valid(listener, notification.id)) {
        return handled::gone;
    }
    // The rule need not look past the longer of the two masks: most
    // requests are a word or two, the kernel's masks as long as its CPUs
    // need.
    const std::size_t size = std::min(length, mask_bytes);
    const std::size_t word = sizeof(mask_word);
    const std::size_t longest = std::max(size, kernel().mask_size);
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
        error = set_affinity(target, out);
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
            error = set_affinity(target, out);
        }
    }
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
        static_cast<void>(send_response(listener, buffers.response()));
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
    const int error = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &probe) == 0 ? 0 : errno;
    if (error != ENOENT) {
        return failed("this kernel cannot let a call continue (SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5)",
                      error);
    }
    return "";
}

}  // namespace supervisor
