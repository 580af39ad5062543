// The supervisor's cpuset discovery (supervisor/kernel/cpusets.h) over the
// texts the kernel gives: a mountinfo and a thread's /proc/TID/cpuset line
// give the file that says the thread's cpuset's CPUs, for cgroup v1, v2,
// both mounted at once, and mounts of another cgroup namespace (a root
// below the hierarchy's, cgroups outside it); that file's CPU list; and the
// readers around them on this process, the kernel's affinity as oracle.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "kernel/cpusets.h"
#include "kernel/proc_files.h"
#include "supervision.h"

namespace {

// Mount lines as the kernel writes them, around the one that matters.
constexpr std::string_view proc_and_tmpfs =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "36 27 0:32 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n";
constexpr std::string_view v1_others =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:10 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset1 rw,relatime shared:11 - cgroup cgroup rw,name=cpuset\n";
constexpr std::string_view v1_cpuset =
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup "
    "rw,cpuset\n";
constexpr std::string_view v1_cpuset_joined =
    "39 36 0:35 / /sys/fs/cgroup/cpuset,cpu rw,relatime shared:13 - cgroup cgroup rw,cpuset,cpu\n";
constexpr std::string_view v2_only =
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
constexpr std::string_view v2_unified =
    "35 36 0:30 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:14 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// A container's view of its host's hierarchy, bind-mounted with the
// container's cgroup as the mount's root (no cgroup namespace of its own).
constexpr std::string_view v1_bound =
    "612 600 0:35 /docker/4f1c /sys/fs/cgroup/cpuset ro,nosuid,nodev,noexec,relatime master:13 - cgroup "
    "cgroup rw,cpuset\n";
constexpr std::string_view v2_bound =
    "712 700 0:26 /kubepods/pod7/c2 /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n";
// A mount point with a blank, written as \040.
constexpr std::string_view v2_blank =
    "30 22 0:26 / /run/my\\040cgroups rw,relatime shared:4 - cgroup2 cgroup2 rw\n";

std::string lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        out += part;
    }
    return out;
}

// path with its repeated slashes as one and no slash at its end: the name
// the kernel resolves, however the location joins its parts.
std::string resolved(std::string path) {
    for (std::size_t at = path.find("//"); at != std::string::npos; at = path.find("//")) {
        path.erase(at, 1);
    }
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

struct location_case {
    const char *what;
    std::string mountinfo;
    std::string_view proc_cpuset;
    std::string_view location;  // "" for none
};

void check_locations() {
    const std::vector<location_case> cases = {
        {"v1", lines({proc_and_tmpfs, v1_others, v1_cpuset}), "/user.slice/job7\n",
         "/sys/fs/cgroup/cpuset/user.slice/job7/cpuset.effective_cpus"},
        {"v1, the hierarchy's root", lines({proc_and_tmpfs, v1_cpuset}), "/\n",
         "/sys/fs/cgroup/cpuset/cpuset.effective_cpus"},
        {"v1, cpuset beside another controller", lines({proc_and_tmpfs, v1_others, v1_cpuset_joined}), "/a\n",
         "/sys/fs/cgroup/cpuset,cpu/a/cpuset.effective_cpus"},
        {"v1 without the cpuset controller (a name=cpuset hierarchy is not it)",
         lines({proc_and_tmpfs, v1_others}), "/a\n", ""},
        {"v2", lines({proc_and_tmpfs, v2_only}), "/system.slice/docker-4f1c.scope\n",
         "/sys/fs/cgroup/system.slice/docker-4f1c.scope"},
        {"v2, the hierarchy's root", lines({v2_only}), "/\n", "/sys/fs/cgroup"},
        {"hybrid: the cpuset controller on v1, v2 unified beside it",
         lines({proc_and_tmpfs, v2_unified, v1_others, v1_cpuset}), "/user.slice\n",
         "/sys/fs/cgroup/cpuset/user.slice/cpuset.effective_cpus"},
        {"hybrid without a v1 cpuset: v2's", lines({proc_and_tmpfs, v1_others, v2_unified}), "/user.slice\n",
         "/sys/fs/cgroup/unified/user.slice"},
        {"v1 mount rooted at the container's cgroup, a cgroup below it", lines({proc_and_tmpfs, v1_bound}),
         "/docker/4f1c/workers\n", "/sys/fs/cgroup/cpuset/workers/cpuset.effective_cpus"},
        {"v1 mount rooted at the container's cgroup, that cgroup itself", lines({v1_bound}), "/docker/4f1c\n",
         "/sys/fs/cgroup/cpuset/cpuset.effective_cpus"},
        {"v1 mount rooted at the container's cgroup, another container's", lines({v1_bound}),
         "/docker/9e2a\n", ""},
        {"v1 mount rooted at the container's cgroup, one that only starts like it", lines({v1_bound}),
         "/docker/4f1cd\n", ""},
        {"v2 mount rooted below the hierarchy's root, a cgroup below it", lines({v2_bound}),
         "/kubepods/pod7/c2/init\n", "/sys/fs/cgroup/init"},
        {"v2 mount rooted below the hierarchy's root, its parent", lines({v2_bound}), "/kubepods/pod7\n", ""},
        {"another cgroup namespace's cgroup, shown with ..", lines({v2_only}), "/../../host.slice\n", ""},
        {"a .. inside the path", lines({v2_only}), "/a/../b\n", ""},
        {"mount point with a blank", lines({v2_blank}), "/a\n", "/run/my cgroups/a"},
        {"no cgroup mount", lines({proc_and_tmpfs}), "/a\n", ""},
        {"a cpuset line without its newline (cut short)", lines({v2_only}), "/a", ""},
        {"an empty cpuset file", lines({v2_only}), "", ""},
        {"a bare newline", lines({v2_only}), "\n", ""},
        {"a relative path", lines({v2_only}), "a/b\n", ""},
        {"a mountinfo line without its separator", "30 22 0:26 / /sys/fs/cgroup rw cgroup2 cgroup2 rw\n",
         "/a\n", ""},
    };
    for (const location_case &c : cases) {
        const supervisor::cpuset_mounts mounts = supervisor::cpuset_mounts_in(c.mountinfo);
        expect_equal(resolved(supervisor::cpuset_location(mounts, c.proc_cpuset)), std::string(c.location),
                     c.what);
    }
}

void check_mounts() {
    const supervisor::cpuset_mounts hybrid =
        supervisor::cpuset_mounts_in(lines({proc_and_tmpfs, v2_unified, v1_bound, v1_cpuset}));
    expect_equal(hybrid.v1_mount, std::string("/sys/fs/cgroup/cpuset"), "hybrid: the first v1 cpuset mount");
    expect_equal(hybrid.v1_root, std::string("/docker/4f1c"), "hybrid: its root");
    expect_equal(hybrid.v2_mount, std::string("/sys/fs/cgroup/unified"), "hybrid: the v2 mount");
    expect_equal(hybrid.v2_root, std::string("/"), "hybrid: its root");
}

struct list_case {
    std::string_view text;
    bool valid;
    cpu_list cpus;
};

void check_lists() {
    const std::vector<list_case> cases = {
        {"0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
        {"5\n", true, {5}},
        {"4-7", true, {4, 5, 6, 7}},
        {"\n", true, {}},
        {"8190-8200\n", true, {8190, 8191}},
        {"3-1\n", false, {}},
        {"1,,2\n", false, {}},
        {"1-\n", false, {}},
        {"a\n", false, {}},
        {"-1\n", false, {}},
    };
    for (const list_case &c : cases) {
        supervisor::cpu_mask mask{};
        const bool valid = supervisor::cpuset_cpus(c.text, mask);
        const std::string what = "cpuset file \"" + std::string(c.text.substr(0, c.text.find('\n'))) + "\"";
        expect_equal(valid, c.valid, what + " is a CPU list");
        if (valid) {
            expect_equal(text(decode(reinterpret_cast<const unsigned char *>(mask.data()), sizeof mask)),
                         text(c.cpus), what);
        }
    }
}

// The readers on this process: where this machine has a cpuset whose file
// is there, the CPUs read for this thread hold every CPU the kernel lets
// it run on (the kernel keeps an affinity inside the cpuset), twice over
// (the second read from the file kept open).
void check_this_process() {
    const supervisor::cpuset_mounts mounts = supervisor::read_cpuset_mounts();
    std::array<char, 4096> line{};
    const ssize_t length = supervisor::read_small(AT_FDCWD, "/proc/thread-self/cpuset", line);
    const std::string location = supervisor::cpuset_location(
        mounts, std::string_view(line.data(), length > 0 ? static_cast<std::size_t>(length) : 0));
    const std::string file =
        location.ends_with("/cpuset.effective_cpus") ? location : location + "/cpuset.cpus.effective";
    if (location.empty() || access(file.c_str(), R_OK) != 0) {
        std::printf("no cpuset file to read here (%s): the readers are not checked\n",
                    location.empty() ? "no cpuset mount for this thread" : file.c_str());
        return;
    }
    supervisor::cpuset_reader reader(mounts);
    const cpu_list affinity = affinity_of(0);
    for (const char *read : {"first", "second"}) {
        supervisor::cpu_mask mask{};
        const bool found = reader.cpus_of(thread_id(), mask);
        expect_equal(found, true, std::string(read) + " read of this thread's cpuset " + file);
        const cpu_list cpus = decode(reinterpret_cast<const unsigned char *>(mask.data()), sizeof mask);
        const bool holds =
            !affinity.empty() && std::includes(cpus.begin(), cpus.end(), affinity.begin(), affinity.end());
        expect(holds,
               std::string(read) + " read: cpuset " + text(cpus) + " holds the affinity " + text(affinity));
    }
}

}  // namespace

int main() {
    check_locations();
    check_mounts();
    check_lists();
    check_this_process();
    return finish("supervisor_cpusets_test");
}
