// System calls other than the native sched_setaffinity that a runtime's
// profile may hand to the agent's listener too: each must be carried out as
// the program made it. Linked statically, so that a container needs nothing
// else.
//
//   other_calls
//
// Prints one line per call, what the kernel made of it:
//   call=mkdir result=0 made=yes           mkdir("/tmp/made", 0700)
//   call=setreuid32 result=0 euid=8        (x86-64 only) i386's setreuid32(0, 8)
//                                          through int $0x80, whose number is
//                                          x86-64's sched_setaffinity's (203);
//                                          its third register points at a mask
//                                          of every CPU, so that an agent that
//                                          took it for a pin could make one
// A failed call prints "result=-1 error=MESSAGE" in place of its result.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void report_mkdir() {
    const int result = mkdir("/tmp/made", 0700);
    const int error = errno;
    struct stat status = {};
    const bool made = stat("/tmp/made", &status) == 0 && S_ISDIR(status.st_mode);
    if (result == 0) {
        std::printf("call=mkdir result=0 made=%s\n", made ? "yes" : "no");
    } else {
        std::printf("call=mkdir result=-1 error=%s made=%s\n", std::strerror(error), made ? "yes" : "no");
    }
}

#if defined(__x86_64__)
void report_setreuid32() {
    // Below 4 GiB, so that the 32-bit register can name it.
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (page == MAP_FAILED) {
        std::printf("call=setreuid32 result=-1 error=no page below 4 GiB: %s\n", std::strerror(errno));
        return;
    }
    std::memset(page, 0xff, 4096);
    constexpr long setreuid32 = 203;
    const auto mask = static_cast<long>(reinterpret_cast<std::uintptr_t>(page));
    long result = setreuid32;
    // NOLINTNEXTLINE(hicpp-no-assembler): the i386 entry, which no C library function reaches
    __asm__ volatile("int $0x80" : "+a"(result) : "b"(0L), "c"(8L), "d"(mask) : "memory");
    if (result == 0) {
        std::printf("call=setreuid32 result=0 euid=%u\n", static_cast<unsigned>(geteuid()));
    } else {
        std::printf("call=setreuid32 result=-1 error=%s euid=%u\n", std::strerror(static_cast<int>(-result)),
                    static_cast<unsigned>(geteuid()));
    }
}
#endif

}  // namespace

int main() {
    report_mkdir();
#if defined(__x86_64__)
    report_setreuid32();
#endif
    return 0;
}
