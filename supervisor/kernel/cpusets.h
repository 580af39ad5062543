// Cpuset discovery: which file says the CPUs a thread's cpuset cgroup
// allows, from this process's mountinfo and the thread's /proc/TID/cpuset.
// The parsing is pure, over the files' texts; thin readers around it read
// the files and the cpuset file itself.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/mask.h"
#include "rule.h"

namespace supervisor {

using affinity_rule::mask_word;
constexpr std::size_t mask_words = mask_bytes / sizeof(mask_word);
// A CPU mask as long as the longest the supervisor reads (mask_bytes).
using cpu_mask = std::array<mask_word, mask_words>;

// Where this process sees the cpuset hierarchy mounted, and the root of
// each mount within its hierarchy (another cgroup namespace's mount has
// one below the hierarchy's "/"). Empty where there is none.
struct cpuset_mounts {
    std::string v1_mount;  // cgroup v1's hierarchy with the cpuset controller
    std::string v1_root;
    std::string v2_mount;  // cgroup v2's
    std::string v2_root;
};

// The mounts of a mountinfo text ("ID PARENT MAJOR:MINOR ROOT POINT
// OPTIONS... - TYPE SOURCE SUPER-OPTIONS" lines, blanks in paths as \040):
// the first cgroup v1 mount with the cpuset controller, the first cgroup2.
cpuset_mounts cpuset_mounts_in(std::string_view mountinfo);

// A cgroup's path (as /proc/TID/cpuset names it) under a mount whose root
// is root: "" if it lies outside it (another cgroup namespace's cgroup,
// shown with ".." components, or one beside the root).
std::string below_mount_root(std::string_view group, std::string_view root);

// Where the CPUs of the cpuset cgroup that a /proc/TID/cpuset text
// ("/PATH\n") names are said, given the mounts: on v1 (preferred where
// both are mounted, as the cpuset controller is bound to it) the cgroup's
// cpuset.effective_cpus file; on v2 the cgroup's directory, whose
// cpuset.cpus.effective, or its nearest ancestor's below the mount, says.
// "" if there is none: no mount, a text that is not such a line, or a
// cgroup outside the mount.
std::string cpuset_location(const cpuset_mounts &mounts, std::string_view proc_cpuset);

// The CPUs of a cpuset file's text ("0-3,8,10-11\n") into cpus; false if
// it is not such a list. CPUs past the mask's end are left out, as the
// kernel's masks leave them out.
bool cpuset_cpus(std::string_view text, cpu_mask &cpus);

// The cpuset mounts of this process's /proc/self/mountinfo.
cpuset_mounts read_cpuset_mounts();

// Reads threads' cpusets, keeping the cpuset file last read open: most
// reads are for one cgroup.
class cpuset_reader {
public:
    explicit cpuset_reader(cpuset_mounts mounts) : mounts_(std::move(mounts)) {}
    cpuset_reader(const cpuset_reader &) = delete;
    cpuset_reader &operator=(const cpuset_reader &) = delete;
    cpuset_reader(cpuset_reader &&) = delete;
    cpuset_reader &operator=(cpuset_reader &&) = delete;
    ~cpuset_reader();

    // The CPUs thread tid's cpuset cgroup allows now; false without a
    // cpuset controller or where tid's cgroup cannot be read.
    bool cpus_of(pid_t tid, cpu_mask &cpus);

private:
    cpuset_mounts mounts_;
    std::string location_;
    int file_ = -1;
};

}  // namespace supervisor
