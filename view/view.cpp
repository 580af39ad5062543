// Preloadable CPU view: the program sees the CPUs it may use now, by their
// own numbers, wherever it counts CPUs through the C library.
//
// The files
//   /sys/devices/system/cpu/online and present  the allowed set, in the
//                                               kernel's list notation
//   /proc/cpuinfo                               only the allowed
//                                               processors' blocks
//   /proc/stat                                  only the allowed cpuN lines
// and sysconf(_SC_NPROCESSORS_ONLN / _CONF), get_nprocs and get_nprocs_conf.
// The allowed set is read anew on every open and call: the affinity of the
// calling thread together with that of the process's first thread, so that
// a worker that pinned itself to one CPU still sizes a pool for the
// process's CPUs, and a cpuset that grows or shrinks is followed.
//
// The file is opened as usual first, so the caller gets the kernel's own
// error for a file it may not open. Only an open of one of those four files
// (by name, then by device and inode, so relative names and other spellings
// are caught too) is answered from a memory file put on the same
// descriptor number; anything the view cannot compute leaves the kernel's
// descriptor as it is. Nothing here allocates from the heap: open is
// async-signal-safe, so buffers come from mmap.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <dlfcn.h>

#include "content.h"

#define VIEW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace affinity_view;

using open_function = int (*)(const char *, int, ...);
using openat_function = int (*)(int, const char *, int, ...);
using open_2_function = int (*)(const char *, int);
using openat_2_function = int (*)(int, const char *, int);
using fopen_function = FILE *(*)(const char *, const char *);
using sysconf_function = long (*)(int);
using nprocs_function = int (*)();

struct ViewFile {
    const char *path;
    const char *name;  // the last component, checked before anything costs a system call
    Kind kind;
    dev_t device;
    ino_t inode;
    bool known;  // whether the file could be stat'ed at load
};
ViewFile files[] = {
    {"/sys/devices/system/cpu/online", "online", Kind::list, 0, 0, false},
    {"/sys/devices/system/cpu/present", "present", Kind::list, 0, 0, false},
    {"/proc/cpuinfo", "cpuinfo", Kind::cpuinfo, 0, 0, false},
    {"/proc/stat", "stat", Kind::stat, 0, 0, false},
};

// Reads the view's set into set; false (errno as it was) where it cannot.
bool allowed_set(CpuSet &set) {
    const int saved_errno = errno;
    CpuSet leader{};
    const bool own = sched_getaffinity(0, sizeof set.words, reinterpret_cast<cpu_set_t *>(set.words)) == 0;
    if (own &&
        sched_getaffinity(getpid(), sizeof leader.words, reinterpret_cast<cpu_set_t *>(leader.words)) == 0) {
        for (std::size_t i = 0; i < sizeof set.words / sizeof set.words[0]; ++i) {
            set.words[i] |= leader.words[i];
        }
    }
    errno = saved_errno;
    return own;
}

template <typename Function>
Function find_next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int looked_up;
open_function next_open;
open_function next_open64;
openat_function next_openat;
openat_function next_openat64;
open_2_function next_open_2;
open_2_function next_open64_2;
openat_2_function next_openat_2;
openat_2_function next_openat64_2;
fopen_function next_fopen;
fopen_function next_fopen64;
sysconf_function next_sysconf;
nprocs_function next_get_nprocs;
nprocs_function next_get_nprocs_conf;

void look_up() {
    next_open = find_next<open_function>("open");
    next_open64 = find_next<open_function>("open64");
    next_openat = find_next<openat_function>("openat");
    next_openat64 = find_next<openat_function>("openat64");
    next_open_2 = find_next<open_2_function>("__open_2");
    next_open64_2 = find_next<open_2_function>("__open64_2");
    next_openat_2 = find_next<openat_2_function>("__openat_2");
    next_openat64_2 = find_next<openat_2_function>("__openat64_2");
    next_fopen = find_next<fopen_function>("fopen");
    next_fopen64 = find_next<fopen_function>("fopen64");
    next_sysconf = find_next<sysconf_function>("sysconf");
    next_get_nprocs = find_next<nprocs_function>("get_nprocs");
    next_get_nprocs_conf = find_next<nprocs_function>("get_nprocs_conf");
}

// The lookups are made here, once: dlsym takes the loader's lock, which
// dlopen holds while it runs constructors, and a plugin's constructor may
// well open a file. The files' identities are taken here too, in the mount
// namespace the program starts in.
__attribute__((constructor)) void start_view() {
    look_up();
    for (ViewFile &file : files) {
        struct stat status = {};
        if (stat(file.path, &status) == 0) {
            file.device = status.st_dev;
            file.inode = status.st_ino;
            file.known = true;
        }
    }
    __atomic_store_n(&looked_up, 1, __ATOMIC_RELEASE);
}

// The next definition, or for a call made before our constructor ran (from
// an earlier object's constructor), the one a lookup finds now.
template <typename Function>
Function next(const Function &found, const char *name) {
    return __atomic_load_n(&looked_up, __ATOMIC_ACQUIRE) != 0 ? found : find_next<Function>(name);
}

const char *last_component(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Whether path names a process's or a thread's own stat file
// (/proc/self/stat, /proc/123/task/456/stat), which ps, top and language
// runtimes read often: those share the last name of /proc/stat and are
// told from it here, without the fstat. The prefix is checked component by
// component, so a ".." cannot lead elsewhere.
bool process_stat(const char *path) {
    constexpr std::string_view proc = "/proc/";
    std::string_view rest(path);
    if (!rest.starts_with(proc)) {
        return false;
    }
    rest.remove_prefix(proc.size());
    const auto process = [](std::string_view component) {
        return component == "self" || component == "thread-self" ||
               (!component.empty() && component.find_first_not_of("0123456789") == std::string_view::npos);
    };
    const auto take = [&rest]() {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        return component;
    };
    if (!process(take())) {
        return false;
    }
    if (rest.starts_with("task/")) {
        (void)take();
        const std::string_view thread = take();
        if (thread.empty() || thread.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
    }
    return rest == "stat";
}

// Which file of the view the name may be: by its last component only, so
// that any other open costs no more than this comparison.
bool may_be_view(const char *path) {
    if (path == nullptr) {
        return false;
    }
    const char *name = last_component(path);
    if (process_stat(path)) {
        return false;
    }
    return std::ranges::any_of(files,
                               [name](const ViewFile &file) { return std::strcmp(name, file.name) == 0; });
}

// Which file of the view the open descriptor is, by device and inode.
Kind view_kind(int fd) {
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        return Kind::none;
    }
    for (const ViewFile &file : files) {
        if (file.known && file.device == status.st_dev && file.inode == status.st_ino) {
            return file.kind;
        }
    }
    return Kind::none;
}

// Puts the view of the file open on fd in its place, on the same descriptor
// number, with the close-on-exec flag it has. On any failure fd is left
// as the kernel opened it. errno is as the open left it either way.
void substitute(int fd) {
    const Kind kind = view_kind(fd);
    if (kind == Kind::none) {
        return;
    }
    const int saved_errno = errno;
    CpuSet set{};
    const int fd_flags = fcntl(fd, F_GETFD);
    if (fd_flags >= 0 && allowed_set(set)) {
        const int view = memfd_create("affinity-view", MFD_CLOEXEC);
        if (view >= 0) {
            const bool written = write_view(view, kind, fd, set);
            // The descriptor is replaced only once the view is whole; a file
            // read part way (a failed read above) is put back at its start.
            if (written && lseek(view, 0, SEEK_SET) == 0 &&
                dup3(view, fd, (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) == fd) {
                (void)close(view);
                errno = saved_errno;
                return;
            }
            (void)close(view);
            (void)lseek(fd, 0, SEEK_SET);
        }
    }
    errno = saved_errno;
}

// Whether an open with these flags reads the file's contents: a view
// replaces only those.
bool reads_contents(int flags) {
    return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_PATH | O_DIRECTORY | O_CREAT | __O_TMPFILE)) == 0;
}

int finish_open(int fd, const char *path, int flags) {
    if (fd >= 0 && reads_contents(flags) && may_be_view(path)) {
        substitute(fd);
    }
    return fd;
}

// The mode argument is read only where the flags say there is one, as the C
// library does.
bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
}

// "r", "re", "rb", "rce": a read-only stream, whose file a view may replace.
bool read_only_mode(const char *mode) {
    return mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}

FILE *finish_fopen(FILE *stream, const char *path, const char *mode) {
    if (stream != nullptr && read_only_mode(mode) && may_be_view(path)) {
        // Nothing has been read through the stream yet, so its descriptor
        // can take another file.
        substitute(fileno(stream));
    }
    return stream;
}

}  // namespace

VIEW_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    const open_function real = next(next_open, "open");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(path, flags, mode), path, flags);
}

VIEW_EXPORT int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    const open_function real = next(next_open64, "open64");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(path, flags, mode), path, flags);
}

VIEW_EXPORT int openat(int directory, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    const openat_function real = next(next_openat, "openat");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(directory, path, flags, mode), path, flags);
}

VIEW_EXPORT int openat64(int directory, const char *path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    const openat_function real = next(next_openat64, "openat64");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(directory, path, flags, mode), path, flags);
}

// The checked variants that _FORTIFY_SOURCE builds call where the flags are
// not known at compile time.
VIEW_EXPORT int __open_2(const char *path, int flags) {
    const open_2_function real = next(next_open_2, "__open_2");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(path, flags), path, flags);
}

VIEW_EXPORT int __open64_2(const char *path, int flags) {
    const open_2_function real = next(next_open64_2, "__open64_2");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(path, flags), path, flags);
}

VIEW_EXPORT int __openat_2(int directory, const char *path, int flags) {
    const openat_2_function real = next(next_openat_2, "__openat_2");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(directory, path, flags), path, flags);
}

VIEW_EXPORT int __openat64_2(int directory, const char *path, int flags) {
    const openat_2_function real = next(next_openat64_2, "__openat64_2");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return finish_open(real(directory, path, flags), path, flags);
}

// The C library's fopen opens the file through its own internal open, which
// no preload reaches, so streams are caught here.
VIEW_EXPORT FILE *fopen(const char *__restrict path, const char *__restrict mode) {
    const fopen_function real = next(next_fopen, "fopen");
    if (real == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return finish_fopen(real(path, mode), path, mode);
}

VIEW_EXPORT FILE *fopen64(const char *__restrict path, const char *__restrict mode) {
    const fopen_function real = next(next_fopen64, "fopen64");
    if (real == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return finish_fopen(real(path, mode), path, mode);
}

// The C library counts CPUs by reading the files above through its internal
// open, so its counts are answered here from the same set.
VIEW_EXPORT long sysconf(int name) noexcept {
    if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) {
        CpuSet set{};
        if (allowed_set(set)) {
            return count(set);
        }
    }
    const sysconf_function real = next(next_sysconf, "sysconf");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(name);
}

VIEW_EXPORT int get_nprocs() noexcept {
    CpuSet set{};
    if (allowed_set(set)) {
        return static_cast<int>(count(set));
    }
    const nprocs_function real = next(next_get_nprocs, "get_nprocs");
    return real != nullptr ? real() : 1;
}

VIEW_EXPORT int get_nprocs_conf() noexcept {
    CpuSet set{};
    if (allowed_set(set)) {
        return static_cast<int>(count(set));
    }
    const nprocs_function real = next(next_get_nprocs_conf, "get_nprocs_conf");
    return real != nullptr ? real() : 1;
}
