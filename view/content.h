// The CPU view's contents, shared by the preload object (view.cpp) and the
// file system that serves the view to programs no preload reaches
// (view_fs.cpp): given the set of CPUs a reader may use, what each file of
// the view shows. Nothing here allocates from the heap (open, which the
// preload object stands in front of, is async-signal-safe): buffers come
// from mmap, output goes straight to a descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace affinity_view {

// The files of the view, and how each is computed.
enum class Kind : std::uint8_t { none, list, cpuinfo, stat };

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

inline long count(const CpuSet &set) {
    long n = 0;
    for (const unsigned long word : set.words) {
        n += __builtin_popcountl(word);
    }
    return n;
}

// Writes all of [data, data + size) to fd.
inline bool write_all(int fd, const char *data, std::size_t size) {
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
inline bool write_list(int fd, const CpuSet &set) {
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
inline bool read_whole(int fd, Contents &contents) {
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
inline long cpu_number(const char *line, const char *end, const char *prefix, bool colon) {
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
inline const char *line_end(const char *line, const char *end) {
    const void *newline = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    return newline != nullptr ? static_cast<const char *>(newline) + 1 : end;
}

// The end of the block at block: past the empty line that ends it, or the
// end of the text.
inline const char *block_end(const char *block, const char *end) {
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

// Whether a line of the block after its first says "processor : N": the
// block holds more than one processor's lines.
inline bool names_another_processor(const char *block, const char *end) {
    for (const char *line = line_end(block, end); line < end;) {
        const char *next_line = line_end(line, end);
        if (cpu_number(line, next_line, "processor", true) >= 0) {
            return true;
        }
        line = next_line;
    }
    return false;
}

// /proc/cpuinfo: its blocks (runs of lines ended by an empty line) that
// begin "processor : N" are kept where N is allowed, every other block as
// it is. False, for the kernel's own content, in a format this does not
// know: no allowed processor's block is found (the view would be empty), or
// a block names a processor after its first line (dropping the block would
// hide that processor).
inline bool write_cpuinfo(int out, const Contents &in, const CpuSet &set) {
    const char *end = in.data + in.size;
    bool kept_processor = false;
    // First pass: only checks that the format is known.
    for (const char *block = in.data; block < end;) {
        const char *next_block = block_end(block, end);
        const long cpu = cpu_number(block, next_block, "processor", true);
        if (names_another_processor(block, next_block)) {
            return false;
        }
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
inline bool write_stat(int out, const Contents &in, const CpuSet &set) {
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

// Writes the view of a file of kind into out: for a list, the set; for
// /proc/cpuinfo and /proc/stat, the kernel's file read from kernel (from its
// current offset) and filtered. False where it cannot, for the kernel's own
// content.
inline bool write_view(int out, Kind kind, int kernel, const CpuSet &set) {
    if (kind == Kind::list) {
        return write_list(out, set);
    }
    Contents contents;
    if (!read_whole(kernel, contents)) {
        return false;
    }
    return kind == Kind::cpuinfo ? write_cpuinfo(out, contents, set) : write_stat(out, contents, set);
}

}  // namespace affinity_view
