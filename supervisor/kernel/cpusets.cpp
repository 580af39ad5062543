/*
 * Works out the CPUs a thread's cpuset cgroup allows. read_cpuset_mounts finds the cgroup mounts
 * that a cpuset_reader is built with; cpus_of then reads the thread's cgroup path, turns it into a
 * location under a mount, reuses or opens the file there and parses its list. Steps that find
 * nothing answer with an empty string or false, which their callers test for. The reader keeps its
 * last location and descriptor between calls without a lock, so one reader serves one thread at a
 * time.
 */
#include "kernel/cpusets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "kernel/proc_files.h"

namespace supervisor {
namespace {

// "0-3,8,10-11\n" as a mask; false if it is not such a list. CPUs past
// the mask's end are left out, as the kernel's masks leave them out.
bool parse_cpu_list(std::string_view list, cpu_mask &mask) {
    // Cleared first, so an empty list gives true and an empty mask. After a false return the mask
    // may hold the ranges before the bad one: "0-3,x" leaves CPUs 0 to 3 set.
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
        // from_chars takes no leading blank or sign and reports a number too large for size_t, so
        // such lists are refused, as is the empty range in "1,,2".
        auto [next, error] = std::from_chars(begin, end, first);
        if (error != std::errc{}) {
            return false;
        }
        // A lone number is a range of one: "8" gives 8 to 8. For "10-11" the parse stops at the
        // '-' and the second one replaces last.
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
        // The second bound keeps the index inside the mask however large last is: "8190-9000" sets
        // only CPUs 8190 and 8191.
        for (std::size_t cpu = first; cpu <= last && cpu < mask_bytes * 8; ++cpu) {
            mask[cpu / affinity_rule::word_bits] |= mask_word{1} << (cpu % affinity_rule::word_bits);
        }
    }
    return true;
}

// A mountinfo path field with its octal escapes ("\040") undone.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            // Three octal digits make one byte: "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a
            // blank.
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The leading slash lets both names be appended straight to a directory. cpus_of also tells a v1
// location from a v2 one by this suffix.
constexpr std::string_view v1_file = "/cpuset.effective_cpus";
constexpr std::string_view v2_file = "/cpuset.cpus.effective";

}  // namespace

cpuset_mounts cpuset_mounts_in(std::string_view mountinfo) {
    cpuset_mounts mounts;
    std::string_view rest(mountinfo);
    while (!rest.empty()) {
        const std::size_t newline = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(std::min(newline + 1, rest.size()));
        std::array<std::string_view, 5> fields{};
        std::size_t at = 0;
        // Only the five leading fields have fixed places; the root is the fourth and the mount
        // point the fifth. On a shorter line the remaining fields come out empty.
        for (std::string_view &field : fields) {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            field = line.substr(at, end - at);
            at = std::min(end + 1, line.size());
        }
        // The number of optional fields before the separator varies, so the type is found from " -
        // ". A path cannot hold that text, as its blanks are escaped.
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
        // Commas on both sides make the search match a whole option, also at either end of the
        // list, and not part of a longer name.
        const bool has_cpuset = ("," + std::string(options) + ",").find(",cpuset,") != std::string::npos;
        if (type == "cgroup" && has_cpuset && mounts.v1_mount.empty()) {
            mounts.v1_root = unescape(fields[3]);
            mounts.v1_mount = unescape(fields[4]);
        } else if (type == "cgroup2" && mounts.v2_mount.empty()) {
            mounts.v2_root = unescape(fields[3]);
            mounts.v2_mount = unescape(fields[4]);
        }
    }
    return mounts;
}

std::string below_mount_root(std::string_view group, std::string_view root) {
    if (group.find("/..") != std::string_view::npos || group.empty() || group.front() != '/') {
        return "";
    }
    if (root == "/") {
        return std::string(group);
    }
    // The character after the prefix must be a slash: under root "/a", "/a/b" gives "/b", but
    // "/ab" lies outside.
    if (group.substr(0, root.size()) != root || (group.size() > root.size() && group[root.size()] != '/')) {
        return "";
    }
    const std::string_view below = group.substr(root.size());
    return below.empty() ? "/" : std::string(below);
}

std::string cpuset_location(const cpuset_mounts &mounts, std::string_view proc_cpuset) {
    if ((mounts.v1_mount.empty() && mounts.v2_mount.empty()) || proc_cpuset.size() <= 1 ||
        proc_cpuset.back() != '\n') {
        return "";
    }
    // The cpuset cgroup's path as this process's cgroup namespace sees it,
    // in the hierarchy the cpuset controller is bound to: /proc/TID/cpuset
    // costs less than /proc/TID/cgroup, which lists every hierarchy, and on
    // v2 names the nearest cgroup that has cpuset enabled.
    const std::string_view group = proc_cpuset.substr(0, proc_cpuset.size() - 1);
    // Once v1 has the controller there is no falling back to v2: a group outside the v1 mount
    // gives "".
    if (!mounts.v1_mount.empty()) {
        const std::string below = below_mount_root(group, mounts.v1_root);
        return below.empty() ? "" : mounts.v1_mount + below + std::string(v1_file);
    }
    const std::string below = below_mount_root(group, mounts.v2_root);
    return below.empty() ? "" : mounts.v2_mount + below;
}

// The one place the cpuset files' CPU lists are parsed.
bool cpuset_cpus(std::string_view text, cpu_mask &cpus) {
    return parse_cpu_list(text, cpus);
}

cpuset_mounts read_cpuset_mounts() {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    std::array<char, 16384> chunk{};
    // A read error other than EINTR ends the loop, and the mounts are then looked for in the text
    // read so far.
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
    return cpuset_mounts_in(text);
}

cpuset_reader::~cpuset_reader() {
    if (file_ >= 0) {
        close(file_);
    }
}

bool cpuset_reader::cpus_of(pid_t tid, cpu_mask &cpus) {
    if (mounts_.v1_mount.empty() && mounts_.v2_mount.empty()) {
        return false;
    }
    std::array<char, 4096> path{};
    // The path is read anew on each call because a thread can move to another cgroup; only the
    // open cpuset file is kept. A failed read becomes an empty text, for which cpuset_location
    // answers "".
    const ssize_t length = read_small(AT_FDCWD, proc_path(tid, "/cpuset").c_str(), path);
    const std::string location = cpuset_location(
        mounts_, std::string_view(path.data(), length > 0 ? static_cast<std::size_t>(length) : 0));
    if (location.empty()) {
        return false;
    }
    std::array<char, 4096> list{};
    // Reading at offset 0 gets the current list from the descriptor already open. If that yields
    // nothing, control falls through to open the location again.
    if (location == location_ && file_ >= 0) {
        const ssize_t got = pread(file_, list.data(), list.size() - 1, 0);
        if (got > 0) {
            return cpuset_cpus(std::string_view(list.data(), static_cast<std::size_t>(got)), cpus);
        }
    }
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    // Recorded even if the open below fails: file_ is then still -1, so the next call tries to
    // open again and does not trust the match.
    location_ = location;
    if (location.ends_with(v1_file)) {
        file_ = open(location.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        // On v2 a cgroup below which cpuset is not enabled has no file of
        // its own: the nearest ancestor's says.
        const std::string &mount = mounts_.v2_mount;
        // With the mount at "/sys/fs/cgroup" and the location "/sys/fs/cgroup/a/b", this tries
        // a/b, then a, then the mount itself. The size test stops it there, before it could climb
        // above the mount.
        for (std::string directory = location; file_ < 0 && directory.size() >= mount.size();) {
            file_ = open((directory + std::string(v2_file)).c_str(), O_RDONLY | O_CLOEXEC);
            const std::size_t slash = directory.rfind('/');
            if (slash == std::string::npos || directory.size() == mount.size()) {
                break;
            }
            directory.resize(slash);
        }
    }
    if (file_ < 0) {
        return false;
    }
    const ssize_t got = pread(file_, list.data(), list.size() - 1, 0);
    if (got <= 0) {
        return false;
    }
    return cpuset_cpus(std::string_view(list.data(), static_cast<std::size_t>(got)), cpus);
}

}  // namespace supervisor
