// libFuzzer target for the preloaded libaffinity.so. Each input is one call
// of sched_setaffinity, reaching the recording fixture as the next
// definition; the allowed set is the one in RECORDER_ALLOWED ("fail" for a
// failed capture), one fuzzer run per set.
//
// Input: byte 0 picks the pid, byte 1 the mask size, the rest are the mask's
// first bytes (zeros after them). The checks are the library's promises
// (the rule itself is the tests' model, tests/model.h):
//   - a thread's own 128-byte request reaches the next definition as pid 0,
//     size 128 and: its allowed CPUs, if it has any; else, if it names one
//     CPU r, the allowed CPU with r mod n allowed CPUs below it; else itself;
//   - every other call arrives with the caller's own pid, size and pointer;
//   - the caller's mask is never written, and on a pass-through never read
//     (it sits in inaccessible memory then, so a read faults).

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/cpulist.h"
#include "../tests/model.h"
#include "../tests/recorder.h"

namespace {

cpu_set_t allowed;
bool captured = false;
std::size_t page = 0;
unsigned char *memory = nullptr;  // one page for the mask, then a guard page

void fail(const std::string &what, const cpu_set_t &request, const cpu_set_t &got) {
    std::fprintf(stderr, "FAIL: %s: allowed %s, request %s, passed on %s\n", what.c_str(),
                 captured ? format_cpulist(allowed).c_str() : "(capture failed)",
                 format_cpulist(request).c_str(), format_cpulist(got).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *const list = std::getenv("RECORDER_ALLOWED");
    const auto parsed = parse_cpulist(list != nullptr ? list : "fail");
    captured = parsed.has_value();
    CPU_ZERO(&allowed);
    if (parsed) {
        allowed = *parsed;
    }
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *const pages = mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        std::abort();
    }
    memory = static_cast<unsigned char *>(pages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t length) {
    if (length < 2) {
        return -1;
    }
    const pid_t pids[] = {0, 0, 0, static_cast<pid_t>(syscall(SYS_gettid)), 1, -1};
    const std::size_t sizes[] = {128, 128, 128, 128, 8, 64, 127, 129, 0, 256};
    const pid_t pid = pids[data[0] % std::size(pids)];
    const std::size_t size = sizes[data[1] % std::size(sizes)];
    cpu_set_t request;
    CPU_ZERO(&request);
    std::memcpy(&request, data + 2, std::min(length - 2, sizeof request));
    const bool rewritten = captured && pid == 0 && size == sizeof(cpu_set_t);

    // The mask ends where the guard page begins; read-only for a rewrite,
    // inaccessible for a pass-through.
    unsigned char *const mask = memory + page - size;
    mprotect(memory, page, PROT_READ | PROT_WRITE);
    std::memset(memory, 0, page);
    std::memcpy(mask, &request, std::min(size, sizeof request));
    mprotect(memory, page, rewritten ? PROT_READ : PROT_NONE);
    recorder_set_reading(rewritten);

    const recorded_call before = recorder_last();
    const int result = sched_setaffinity(pid, size, reinterpret_cast<const cpu_set_t *>(mask));
    const recorded_call call = recorder_last();
    mprotect(memory, page, PROT_READ);
    cpu_set_t given;
    CPU_ZERO(&given);
    std::memcpy(&given, mask, std::min(size, sizeof given));

    if (result != 0 || call.calls != before.calls + 1) {
        fail("the call did not reach the next definition exactly once", request, call.copy);
    }
    if (rewritten) {
        const cpu_set_t want = model_rewrite(allowed, request);
        if (call.pid != 0 || call.size != sizeof(cpu_set_t) || !CPU_EQUAL(&call.copy, &want)) {
            fail("rewritten request, want " + format_cpulist(want), request, call.copy);
        }
    } else if (call.pid != pid || call.size != size || call.mask != mask) {
        fail("pass-through with pid " + std::to_string(pid) + " and size " + std::to_string(size) +
                 " did not arrive as it was made",
             request, call.copy);
    }
    cpu_set_t sent;
    CPU_ZERO(&sent);
    std::memcpy(&sent, &request, std::min(size, sizeof sent));
    if (!CPU_EQUAL(&given, &sent)) {
        fail("the caller's mask changed", request, given);
    }
    return 0;
}
