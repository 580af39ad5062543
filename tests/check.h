// Checks for the plain test programs: each failure is printed with what was
// expected, and the program's exit status says whether any failed.
#pragma once

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpulist.h"

inline int failures = 0;

inline void expect(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
}

inline void expect_mask(const cpu_set_t &got, const cpu_set_t &want, const std::string &what) {
    expect(CPU_EQUAL(&got, &want), what + ": got " + format_cpulist(got) + ", want " + format_cpulist(want));
}

inline int finish(const char *name) {
    if (failures != 0) {
        std::fprintf(stderr, "%s: %d check(s) failed\n", name, failures);
        return 1;
    }
    std::printf("%s: all checks passed\n", name);
    return 0;
}

// Whether the process's sched_setaffinity is libaffinity.so's, i.e. whether
// the library really was preloaded; a test whose point is the library's
// effect checks this so that it cannot pass without it.
inline bool library_preloaded() {
    Dl_info info{};
    void *const definition = dlsym(RTLD_DEFAULT, "sched_setaffinity");
    return definition != nullptr && dladdr(definition, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libaffinity") != nullptr;
}

// A mask of size bytes, filled from content (zeros past its 128 bytes), that
// ends where an inaccessible page begins and is then given the protection
// prot: a read past its end, any write to a PROT_READ mask, or any access
// to a PROT_NONE one faults.
inline const cpu_set_t *guarded_mask(const cpu_set_t &content, std::size_t size, int prot) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t span = std::max(page, (size + page - 1) / page * page);
    void *const memory =
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::abort();
    }
    auto *const start = static_cast<unsigned char *>(memory);
    auto *const mask = start + span - size;
    std::memcpy(mask, &content, std::min(size, sizeof(cpu_set_t)));
    if (mprotect(start, span, prot) != 0 || mprotect(start + span, page, PROT_NONE) != 0) {
        std::abort();
    }
    return reinterpret_cast<const cpu_set_t *>(mask);
}
