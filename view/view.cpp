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

#include <dlfcn.h>

#define VIEW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using open_function = int (*)(const char *, int, ...);
using openat_function = int (*)(int, const char *, int, ...);
using open_2_function = int (*)(const char *, int);
using openat_2_function = int (*)(int, const char *, int);
using fopen_function = FILE *(*)(const char *, const char *);
using sysconf_function = long (*)(int);
using nprocs_function = int (*)();

// The files of the view, and how each is computed.
enum class Kind { none, list, cpuinfo, stat };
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

// The CPUs of the view: up to 8192, the most a stack buffer here holds; on a
// machine with more the calls fail and every file shows the kernel's own
// content.
constexpr std::size_t set_bytes = 1024;
struct CpuSet {
    unsigned long words[set_bytes / sizeof(unsigned long)];
    [[nodiscard]] bool has(unsigned long cpu) const {
        constexpr unsigned long bits = 8 * sizeof(unsigned long);
        return cpu < 8 * set_bytes && ((words[cpu / bits] >> (cpu % bits)) & 1UL) != 0;
    }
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

long count(const CpuSet &set) {
    long n = 0;
    for (const unsigned long word : set.words) {
        n += __builtin_popcountl(word);
    }
    return n;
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
        struct stat status {};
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

// Which file of the view the name may be: by its last component only, so
// that any other open costs no more than this comparison.
bool may_be_view(const char *path) {
    if (path == nullptr) {
        return false;
    }
    const char *name = last_component(path);
    return std::ranges::any_of(files,
                               [name](const ViewFile &file) { return std::strcmp(name, file.name) == 0; });
}

// Which file of the view the open descriptor is, by device and inode.
Kind view_kind(int fd) {
    struct stat status {};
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

// Writes all of [data, data + size) to fd.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes the set in the kernel's list notation ("10-11", "0,2,4-7") and a
// newline, through a small buffer.
bool write_list(int fd, const CpuSet &set) {
    char buffer[256];
    std::size_t used = 0;
    bool first = true;
    constexpr unsigned long limit = 8 * set_bytes;
    for (unsigned long cpu = 0; cpu < limit; ++cpu) {
        if (!set.has(cpu)) {
            continue;
        }
        unsigned long last = cpu;
        while (last + 1 < limit && set.has(last + 1)) {
            ++last;
        }
        if (used > sizeof buffer - 32) {
            if (!write_all(fd, buffer, used)) {
                return false;
            }
            used = 0;
        }
        const int n = last == cpu
                          ? std::snprintf(buffer + used, sizeof buffer - used, "%s%lu", first ? "" : ",", cpu)
                          : std::snprintf(buffer + used, sizeof buffer - used, "%s%lu-%lu", first ? "" : ",",
                                          cpu, last);
        used += static_cast<std::size_t>(n);
        first = false;
        cpu = last;
    }
    buffer[used++] = '\n';
    return write_all(fd, buffer, used);
}

// A buffer from mmap that holds a whole kernel file.
struct Contents {
    char *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    Contents() = default;
    Contents(const Contents &) = delete;
    Contents &operator=(const Contents &) = delete;
    ~Contents() {
        if (data != nullptr) {
            (void)munmap(data, capacity);
        }
    }
};

// Reads the file on fd from its start to its end.
bool read_whole(int fd, Contents &contents) {
    for (;;) {
        if (contents.size == contents.capacity) {
            const std::size_t capacity =
                contents.capacity == 0 ? std::size_t{64} * 1024 : 2 * contents.capacity;
            void *grown =
                contents.data == nullptr
                    ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : mremap(contents.data, contents.capacity, capacity, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                return false;
            }
            contents.data = static_cast<char *>(grown);
            contents.capacity = capacity;
        }
        const ssize_t got = read(fd, contents.data + contents.size, contents.capacity - contents.size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        contents.size += static_cast<std::size_t>(got);
    }
}

// The CPU number that text starting at line names after prefix ("processor\t: 12"
// with prefix "processor", "cpu12 ..." with prefix "cpu"), or -1.
long cpu_number(const char *line, const char *end, const char *prefix, bool colon) {
    const std::size_t length = std::strlen(prefix);
    if (static_cast<std::size_t>(end - line) <= length || std::memcmp(line, prefix, length) != 0) {
        return -1;
    }
    const char *p = line + length;
    if (colon) {
        while (p < end && (*p == ' ' || *p == '\t')) {
            ++p;
        }
        if (p == end || *p != ':') {
            return -1;
        }
        ++p;
        while (p < end && (*p == ' ' || *p == '\t')) {
            ++p;
        }
    }
    if (p == end || *p < '0' || *p > '9') {
        return -1;
    }
    long n = 0;
    while (p < end && *p >= '0' && *p <= '9' && n < 1L << 30) {
        n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

// The end of the line at line: past its newline, or the end of the text.
const char *line_end(const char *line, const char *end) {
    const void *newline = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    return newline != nullptr ? static_cast<const char *>(newline) + 1 : end;
}

// The end of the block at block: past the empty line that ends it, or the
// end of the text.
const char *block_end(const char *block, const char *end) {
    const char *line = block;
    while (line < end) {
        const bool empty = *line == '\n';
        line = line_end(line, end);
        if (empty) {
            break;
        }
    }
    return line;
}

// /proc/cpuinfo: its blocks (runs of lines ended by an empty line) that
// begin "processor : N" are kept where N is allowed, every other block as
// it is. False, for the kernel's own content, where no allowed processor's
// block is found: a format this does not know.
bool write_cpuinfo(int out, const Contents &in, const CpuSet &set) {
    const char *end = in.data + in.size;
    bool kept_processor = false;
    // First pass: only checks that the format is known.
    for (const char *block = in.data; block < end;) {
        const char *next_block = block_end(block, end);
        const long cpu = cpu_number(block, next_block, "processor", true);
        if (cpu >= 0 && set.has(static_cast<unsigned long>(cpu))) {
            kept_processor = true;
        }
        block = next_block;
    }
    if (!kept_processor) {
        return false;
    }
    for (const char *block = in.data; block < end;) {
        const char *next_block = block_end(block, end);
        const long cpu = cpu_number(block, next_block, "processor", true);
        if ((cpu < 0 || set.has(static_cast<unsigned long>(cpu))) &&
            !write_all(out, block, static_cast<std::size_t>(next_block - block))) {
            return false;
        }
        block = next_block;
    }
    return true;
}

// /proc/stat: its "cpuN" lines are kept where N is allowed, every other
// line (the total "cpu" line first) as it is.
bool write_stat(int out, const Contents &in, const CpuSet &set) {
    const char *end = in.data + in.size;
    for (const char *line = in.data; line < end;) {
        const char *next_line = line_end(line, end);
        const long cpu = cpu_number(line, next_line, "cpu", false);
        if ((cpu < 0 || set.has(static_cast<unsigned long>(cpu))) &&
            !write_all(out, line, static_cast<std::size_t>(next_line - line))) {
            return false;
        }
        line = next_line;
    }
    return true;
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
            bool written = false;
            if (kind == Kind::list) {
                written = write_list(view, set);
            } else {
                Contents contents;
                if (read_whole(fd, contents)) {
                    written = kind == Kind::cpuinfo ? write_cpuinfo(view, contents, set)
                                                    : write_stat(view, contents, set);
                }
            }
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
