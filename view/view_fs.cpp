// affinity-view-fs: runs a program in a mount namespace of its own in which
// /sys/devices/system/cpu/online and present, /proc/cpuinfo and /proc/stat
// are served by a small FUSE file system that answers each reader with the
// CPUs that reader may use (content.h, as the preload object does), so that
// the view reaches programs no preload does: statically linked ones, and
// those that make the system calls themselves.
//
//   affinity-view-fs [--] PROGRAM [ARGUMENTS...]
//   affinity-view-fs --serve DIRECTORY
//
// This process becomes PROGRAM (it keeps the pid). The server is a
// process of its own, outside PROGRAM's process tree, that ends once no
// process is left in the namespace. Only the four files go through it:
// every other open is the kernel's, with no round trip.
//
// As root the namespace is a mount namespace; for any other user, a user
// namespace too, mapping the user to itself, so that PROGRAM keeps its ids
// and gains no privilege outside. Where the namespace or the file system
// cannot be made (no user namespaces, /dev/fuse closed to the user), it
// says why on standard error and runs PROGRAM without it: the view is a
// count, never a condition of running.
//
// With --serve it only serves the file system at DIRECTORY, until a signal
// ends it, for a container runtime to bind its files over the kernel's in
// containers (runc allows /proc/cpuinfo and /proc/stat among the few proc
// files it mounts over). The readers' pids are the server's namespace's, so
// each container's reader still gets its own CPUs.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>

#include "content.h"

namespace {

using affinity_view::CpuSet;
using affinity_view::Kind;

struct Served {
    const char *name;  // in the file system
    const char *target;
    Kind kind;
    int kernel;  // the kernel's file, opened before the namespace covers it
};
Served served[] = {
    {"online", "/sys/devices/system/cpu/online", Kind::list, -1},
    {"present", "/sys/devices/system/cpu/present", Kind::list, -1},
    {"cpuinfo", "/proc/cpuinfo", Kind::cpuinfo, -1},
    {"stat", "/proc/stat", Kind::stat, -1},
};

Served *find_served(const char *path) {
    if (path[0] != '/') {
        return nullptr;
    }
    for (Served &file : served) {
        if (std::strcmp(path + 1, file.name) == 0) {
            return &file;
        }
    }
    return nullptr;
}

// The thread group of thread tid, from its status file; 0 if it has gone.
pid_t thread_group(pid_t tid) {
    const std::string path = "/proc/" + std::to_string(tid) + "/status";
    FILE *status = std::fopen(path.c_str(), "re");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    pid_t group = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "Tgid:", 5) == 0) {
            group = static_cast<pid_t>(std::strtol(line + 5, nullptr, 10));
            break;
        }
    }
    (void)std::fclose(status);
    return group;
}

// The reader's set, as the preload object takes it: its thread's affinity
// together with its process's first thread's.
bool reader_set(pid_t tid, CpuSet &set) {
    if (tid <= 0 || sched_getaffinity(tid, sizeof set.words, reinterpret_cast<cpu_set_t *>(set.words)) != 0) {
        return false;
    }
    CpuSet leader{};
    const pid_t group = thread_group(tid);
    if (group > 0 && group != tid &&
        sched_getaffinity(group, sizeof leader.words, reinterpret_cast<cpu_set_t *>(leader.words)) == 0) {
        for (std::size_t i = 0; i < sizeof set.words / sizeof set.words[0]; ++i) {
            set.words[i] |= leader.words[i];
        }
    }
    return true;
}

// The files' names and attributes never change: the kernel keeps them, so
// that an open costs the server no lookup.
void *view_init(struct fuse_conn_info * /*connection*/, struct fuse_config *config) {
    config->entry_timeout = 86400;
    config->attr_timeout = 86400;
    config->negative_timeout = 86400;
    return nullptr;
}

int view_getattr(const char *path, struct stat *status, struct fuse_file_info * /*file*/) {
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0555;
        status->st_nlink = 2;
        return 0;
    }
    if (find_served(path) == nullptr) {
        return -ENOENT;
    }
    // Size 0, as the kernel's proc files say: readers read to the end.
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    return 0;
}

int view_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                 struct fuse_file_info * /*file*/, enum fuse_readdir_flags /*flags*/) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    (void)fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    (void)fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const Served &file : served) {
        (void)fill(buffer, file.name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// The kernel's file itself for one reader: opened anew through its
// descriptor's link, which names the kernel's file whatever is mounted over
// its path now (the view itself, in the program's namespace), so that the
// reader's reads have an offset of their own. EIO where it cannot be: never
// ENOSYS, which the kernel takes for "this file system has no open" and
// then sends every later open's reads with no file of ours.
int open_kernel(const Served &served_file, struct fuse_file_info *file) {
    const std::string link = "/proc/self/fd/" + std::to_string(served_file.kernel);
    const int kernel = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (kernel < 0) {
        return -EIO;
    }
    file->fh = static_cast<std::uint64_t>(kernel);
    file->direct_io = 1;
    return 0;
}

// The view is made at open, for the reader that opens, and kept for its
// reads: every open is a fresh view, as with the preload object. Where it
// cannot be made the reader gets the kernel's file as it is now.
int view_open(const char *path, struct fuse_file_info *file) {
    Served *served_file = find_served(path);
    if (served_file == nullptr) {
        return -ENOENT;
    }
    if ((file->flags & O_ACCMODE) != O_RDONLY) {
        return -EACCES;
    }
    // No memory file (memfd_create refused by a seccomp profile, as some
    // containers' are): the kernel's file, as it is, rather than an error.
    const int view = memfd_create("affinity-view", MFD_CLOEXEC);
    if (view < 0) {
        return open_kernel(*served_file, file);
    }
    CpuSet set{};
    bool written = false;
    if (lseek(served_file->kernel, 0, SEEK_SET) == 0 && reader_set(fuse_get_context()->pid, set)) {
        written = affinity_view::write_view(view, served_file->kind, served_file->kernel, set);
    }
    if (!written) {
        affinity_view::Contents contents;
        if (ftruncate(view, 0) != 0 || lseek(view, 0, SEEK_SET) != 0 ||
            lseek(served_file->kernel, 0, SEEK_SET) != 0 ||
            !affinity_view::read_whole(served_file->kernel, contents) ||
            !affinity_view::write_all(view, contents.data, contents.size)) {
            (void)close(view);
            return -EIO;
        }
    }
    file->fh = static_cast<std::uint64_t>(view);
    file->direct_io = 1;
    return 0;
}

int view_read(const char * /*path*/, char *buffer, std::size_t size, off_t offset,
              struct fuse_file_info *file) {
    const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int view_release(const char * /*path*/, struct fuse_file_info *file) {
    (void)close(static_cast<int>(file->fh));
    return 0;
}

// Ends the server once no other process is in its mount namespace: the
// program and everything it started have gone. A process whose namespace
// cannot be read (another user's) is not in it.
[[noreturn]] void watch_namespace() {
    char own[64] = {};
    if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) < 0) {
        _exit(0);
    }
    const std::string self = std::to_string(getpid());
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        DIR *proc = opendir("/proc");
        if (proc == nullptr) {
            continue;
        }
        bool others = false;
        while (const dirent *entry = readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || self == entry->d_name) {
                continue;
            }
            char other[64] = {};
            const std::string link = std::string("/proc/") + entry->d_name + "/ns/mnt";
            if (readlink(link.c_str(), other, sizeof other - 1) > 0 && std::strcmp(own, other) == 0) {
                others = true;
                break;
            }
        }
        (void)closedir(proc);
        if (!others) {
            _exit(0);
        }
    }
}

// Serves the file system at directory; writes a byte to ready once it is
// mounted, or closes ready without one where it cannot be (ready -1: for
// --serve, which says so on standard error instead, and is ended by a
// signal rather than by its namespace emptying).
[[noreturn]] void serve(const char *directory, int ready) {
    static const fuse_operations operations = [] {
        fuse_operations o{};
        o.init = view_init;
        o.getattr = view_getattr;
        o.readdir = view_readdir;
        o.open = view_open;
        o.read = view_read;
        o.release = view_release;
        return o;
    }();
    // Root's view is for every user the program becomes (nginx's workers);
    // another user's namespace holds only that user.
    std::string options = "ro,fsname=affinity-view,subtype=affinity-view";
    if (geteuid() == 0) {
        options += ",allow_other";
    }
    char name[] = "affinity-view-fs";
    char dash_o[] = "-o";
    char *argv[] = {name, dash_o, options.data(), nullptr};
    fuse_args arguments = FUSE_ARGS_INIT(3, argv);
    fuse *fs = fuse_new(&arguments, &operations, sizeof operations, nullptr);
    if (fs == nullptr || fuse_mount(fs, directory) != 0) {
        if (ready < 0) {
            (void)std::fprintf(stderr, "affinity-view-fs: cannot mount the view's file system at %s\n",
                               directory);
        }
        _exit(1);
    }
    if (ready < 0) {
        // Ended by SIGINT, SIGTERM or SIGHUP, it unmounts itself.
        if (fuse_set_signal_handlers(fuse_get_session(fs)) != 0) {
            _exit(1);
        }
        const int status = fuse_loop(fs);
        fuse_remove_signal_handlers(fuse_get_session(fs));
        fuse_unmount(fs);
        _exit(status >= 0 ? 0 : 1);
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) {
        _exit(1);
    }
    (void)close(ready);
    std::thread(watch_namespace).detach();
    (void)fuse_loop(fs);
    _exit(0);
}

bool write_file(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// Puts this process in a namespace of its own; false, errno set, where it
// cannot.
bool enter_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        return unshare(CLONE_NEWNS) == 0;
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// Opens the kernel's files, which the server reads for every view.
bool open_kernel_files() {
    for (Served &file : served) {
        file.kernel = open(file.target, O_RDONLY | O_CLOEXEC);
        if (file.kernel < 0) {
            (void)std::fprintf(stderr, "affinity-view-fs: cannot read %s: %s\n", file.target,
                               std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Sets up the view; on failure prints why and returns false, and the
// program runs without it.
bool set_up() {
    if (!open_kernel_files()) {
        return false;
    }
    if (!enter_namespace()) {
        (void)std::fprintf(stderr, "affinity-view-fs: cannot make a mount namespace: %s\n",
                           std::strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        (void)std::fprintf(stderr, "affinity-view-fs: cannot make the mounts private: %s\n",
                           std::strerror(errno));
        return false;
    }
    const char *temporary = std::getenv("TMPDIR");
    std::string directory = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                            "/affinity-view.XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) {
        (void)std::fprintf(stderr, "affinity-view-fs: cannot make a directory %s: %s\n", directory.c_str(),
                           std::strerror(errno));
        return false;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        (void)rmdir(directory.c_str());
        return false;
    }
    // The server is a grandchild, reparented at once: PROGRAM never sees a
    // child it did not start.
    const pid_t child = fork();
    if (child == 0) {
        (void)close(ready[0]);
        (void)setsid();
        if (fork() != 0) {
            _exit(0);
        }
        for (const int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) {
            (void)signal(signal_number, SIG_IGN);
        }
        serve(directory.c_str(), ready[1]);
    }
    (void)close(ready[1]);
    if (child > 0) {
        (void)waitpid(child, nullptr, 0);
    }
    char byte = 0;
    const bool mounted = child > 0 && read(ready[0], &byte, 1) == 1;
    (void)close(ready[0]);
    if (!mounted) {
        (void)rmdir(directory.c_str());
        (void)std::fprintf(stderr, "affinity-view-fs: cannot mount the view's file system (/dev/fuse)\n");
        return false;
    }
    bool bound = true;
    for (const Served &file : served) {
        const std::string source = directory + "/" + file.name;
        if (mount(source.c_str(), file.target, nullptr, MS_BIND, nullptr) != 0) {
            (void)std::fprintf(stderr, "affinity-view-fs: cannot bind the view over %s: %s\n", file.target,
                               std::strerror(errno));
            bound = false;
        }
    }
    // The bound files keep the file system; its own mount point goes.
    (void)umount2(directory.c_str(), MNT_DETACH);
    (void)rmdir(directory.c_str());
    for (Served &file : served) {
        (void)close(file.kernel);
    }
    return bound;
}

}  // namespace

int main(int argc, char **argv) {
    // --serve DIRECTORY: the file system alone, in the foreground, for
    // others to bind over the kernel's files (a container runtime's mounts).
    if (argc == 3 && std::string_view(argv[1]) == "--serve") {
        if (!open_kernel_files()) {
            return 1;
        }
        serve(argv[2], -1);
    }
    int first = 1;
    if (first < argc && std::string_view(argv[first]) == "--") {
        ++first;
    }
    if (first >= argc) {
        (void)std::fprintf(stderr,
                           "usage: affinity-view-fs [--] PROGRAM [ARGUMENTS...] | --serve DIRECTORY\n");
        return 2;
    }
    if (!set_up()) {
        (void)std::fprintf(stderr, "affinity-view-fs: %s runs without the file system view\n", argv[first]);
    }
    execvp(argv[first], argv + first);
    const int error = errno;
    (void)std::fprintf(stderr, "affinity-view-fs: %s: %s\n", argv[first], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}
