// A pin whose mask lies in a page the program itself holds with
// userfaultfd: whoever reads the mask for the kernel (a seccomp agent) waits
// in that fault until the program lets it go. Linked statically, so that a
// container needs nothing else.
//
//   held_pin HOLD
//
// Prints "held" once a read of the mask is waiting in the fault, waits for
// the file HOLD to exist, then fills the page with a mask of CPU 0 and
// prints "pin result=ok" or "pin result=failed error=MESSAGE" once the call
// returns, with how long it waited after the page was filled ("waited=MS")
// and when it returned (the real-time clock's milliseconds since the
// epoch, "returned=MS", for waits that began elsewhere), then the pinning
// thread as a worker's report (tests/worker_report.h: "worker=0 asked=0
// result=ok mask=LIST", its affinity just after the call). Exits 2 if the fault never came
// (nothing read the mask), 3 if userfaultfd is refused.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "../worker_report.h"

namespace {

long page_size() {
    return sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        static_cast<void>(std::fprintf(stderr, "usage: %s HOLD\n", argv[0]));
        return 64;
    }
    const auto size = static_cast<std::size_t>(page_size());
    const int faults = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    uffdio_api api{};
    api.api = UFFD_API;
    if (faults < 0 || ioctl(faults, UFFDIO_API, &api) != 0) {
        static_cast<void>(std::printf("userfaultfd refused: %s\n", std::strerror(errno)));
        return 3;
    }
    void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_register registration{};
    registration.range.start = reinterpret_cast<std::uintptr_t>(page);
    registration.range.len = size;
    registration.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (page == MAP_FAILED || ioctl(faults, UFFDIO_REGISTER, &registration) != 0) {
        static_cast<void>(std::printf("userfaultfd refused: %s\n", std::strerror(errno)));
        return 3;
    }
    long result = 0;
    int error = 0;
    std::chrono::steady_clock::time_point returned;
    std::chrono::system_clock::time_point returned_at;
    std::string mask;
    std::thread pinner([&] {
        result = syscall(SYS_sched_setaffinity, 0, sizeof(std::uint64_t), page);
        error = errno;
        returned = std::chrono::steady_clock::now();
        returned_at = std::chrono::system_clock::now();
        mask = worker_report_mask();
    });
    pollfd ready{faults, POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) {
        static_cast<void>(std::printf("no fault within a minute\n"));
        return 2;
    }
    uffd_msg message{};
    if (read(faults, &message, sizeof message) != sizeof message || message.event != UFFD_EVENT_PAGEFAULT) {
        return 2;
    }
    static_cast<void>(std::printf("held\n"));
    static_cast<void>(std::fflush(stdout));
    struct stat status = {};
    while (stat(argv[1], &status) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The page, with CPU 0 in its first word.
    static unsigned char source[65536] = {1};
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<std::uintptr_t>(page);
    copy.src = reinterpret_cast<std::uintptr_t>(source);
    copy.len = size;
    const auto filled = std::chrono::steady_clock::now();
    ioctl(faults, UFFDIO_COPY, &copy);
    pinner.join();
    const double waited = std::chrono::duration<double, std::milli>(returned - filled).count();
    const auto epoch_ms = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(returned_at.time_since_epoch()).count());
    if (result == 0) {
        static_cast<void>(std::printf("pin result=ok waited=%.1f returned=%lld\n", waited, epoch_ms));
        const worker_report report{0, 0, WORKER_REPORT_UNKNOWN, 0, WORKER_REPORT_UNKNOWN, mask.c_str()};
        worker_report_print(&report);
    } else {
        static_cast<void>(std::printf("pin result=failed waited=%.1f returned=%lld error=%s\n", waited,
                                      epoch_ms, std::strerror(error)));
        const worker_report report{0, 0, WORKER_REPORT_UNKNOWN, error, WORKER_REPORT_UNKNOWN, nullptr};
        worker_report_print(&report);
    }
    return 0;
}
