// Checks for the plain test programs. A failed comparison prints where it
// was made, what was compared, and both values; the program's exit status
// says whether any failed.
#pragma once

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cpulist.h"

inline int failures = 0;

// Where a check was made: the caller's file and line, as
// std::source_location::current() gives them (which clang 14 with
// libstdc++ 12 lacks).
struct here {
    const char *file;
    unsigned line;
    here(const char *file_name = __builtin_FILE(), unsigned line_number = __builtin_LINE())
        : file(file_name), line(line_number) {}
};

inline void report_failure(here where, std::string_view what) {
    ++failures;
    const char *const slash = std::strrchr(where.file, '/');
    (void)std::fprintf(stderr, "FAIL: %s:%u: %.*s\n", slash != nullptr ? slash + 1 : where.file, where.line,
                       static_cast<int>(what.size()), what.data());
}

inline void expect(bool ok, std::string_view what, here where = {}) {
    if (!ok) {
        report_failure(where, what);
    }
}

inline std::string describe(const cpu_set_t &mask) {
    return format_cpulist(mask);
}
inline std::string describe(std::string_view text) {
    return std::string(text);
}
inline std::string describe(const void *pointer) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}
inline std::string describe(bool value) {
    return value ? "true" : "false";
}
template <std::integral Number>
std::string describe(Number value) {
    return std::to_string(value);
}

inline bool same(const cpu_set_t &a, const cpu_set_t &b) {
    return CPU_EQUAL(&a, &b);
}
template <typename A, typename B>
bool same(const A &a, const B &b) {
    return a == b;
}

// what: got <got>, want <want>
template <typename Got, typename Want>
void expect_equal(const Got &got, const Want &want, std::string_view what, here where = {}) {
    if (!same(got, want)) {
        report_failure(where, std::string(what) + ": got " + describe(got) + ", want " + describe(want));
    }
}

inline int finish(const char *name) {
    if (failures != 0) {
        (void)std::fprintf(stderr, "%s: %d check(s) failed\n", name, failures);
        return 1;
    }
    std::printf("%s: all checks passed\n", name);
    return 0;
}

// Whether the process's definition of symbol is in a preloaded libaffinity
// object (libaffinity.so or libaffinity-threads.so), that is, whether the
// calls the test makes really reach it; a test whose point is the library's
// effect checks this so that it cannot pass without it.
inline bool preloaded(const char *symbol = "sched_setaffinity") {
    Dl_info info{};
    void *const definition = dlsym(RTLD_DEFAULT, symbol);
    if (definition == nullptr || dladdr(definition, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // The file name, not the path: any object built under a directory named
    // libaffinity has "/libaffinity" in its path.
    const char *const slash = std::strrchr(info.dli_fname, '/');
    const std::string_view file = slash != nullptr ? slash + 1 : info.dli_fname;
    return file == "libaffinity.so" || file == "libaffinity-threads.so";
}

// size bytes that end where an inaccessible page begins and are then given
// the protection prot, the first copied of them from content and the rest
// zeros: a read past their end, any write with PROT_READ, or any access
// with PROT_NONE faults. memory and length are the whole mapping.
struct guarded_bytes {
    void *memory;
    std::size_t length;
    unsigned char *data;
};
inline guarded_bytes map_guarded(const void *content, std::size_t copied, std::size_t size, int prot) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // At least one page: qemu-user refuses an mprotect of length 0.
    const std::size_t span = std::max(page, (size + page - 1) / page * page);
    void *const memory =
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::abort();
    }
    auto *const start = static_cast<unsigned char *>(memory);
    auto *const data = start + span - size;
    if (copied > 0) {
        std::memcpy(data, content, std::min(copied, size));
    }
    if (mprotect(start, span, prot) != 0 || mprotect(start + span, page, PROT_NONE) != 0) {
        std::abort();
    }
    return {memory, span + page, data};
}

// A mask of size bytes, filled from content (zeros past its 128 bytes), so
// guarded; it stays mapped to the end of the test.
inline const cpu_set_t *guarded_mask(const cpu_set_t &content, std::size_t size, int prot) {
    return reinterpret_cast<const cpu_set_t *>(map_guarded(&content, sizeof content, size, prot).data);
}

// What lies past the page boundary that a straddling mask runs across.
enum class beyond : std::uint8_t { readable, unreadable, unmapped };

inline std::string_view describe_beyond(beyond next) {
    switch (next) {
    case beyond::readable:
        return "a readable page";
    case beyond::unreadable:
        return "a PROT_NONE page";
    case beyond::unmapped:
        return "an unmapped page";
    }
    return "?";
}

// A 128-byte mask whose first head bytes end at a page boundary and whose
// other bytes lie in the page after it, which is then left readable, made
// PROT_NONE or unmapped. It holds content's first head bytes, and the rest
// too where the page after can hold them. head 128 is a mask that ends
// exactly at the boundary, with a page of that kind after it.
inline const cpu_set_t *straddling_mask(const cpu_set_t &content, std::size_t head, beyond next) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *const memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::abort();
    }
    auto *const boundary = static_cast<unsigned char *>(memory) + page;
    std::memcpy(boundary - head, &content, sizeof(cpu_set_t));
    bool made = false;
    switch (next) {
    case beyond::readable:
        made = mprotect(memory, 2 * page, PROT_READ) == 0;
        break;
    case beyond::unreadable:
        made = mprotect(boundary, page, PROT_NONE) == 0;
        break;
    case beyond::unmapped:
        made = munmap(boundary, page) == 0;
        break;
    }
    if (!made) {
        std::abort();
    }
    return reinterpret_cast<const cpu_set_t *>(boundary - head);
}
