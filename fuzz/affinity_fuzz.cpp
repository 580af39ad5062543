// libFuzzer target for a preloaded libaffinity.so (or, with FUZZ_THREADS=1,
// libaffinity-threads.so). Each input is one call, reaching the recording
// fixture as the next definition; the allowed set is the one in
// RECORDER_ALLOWED ("fail" for a failed capture), one fuzzer run per set.
//
// Input: byte 0 picks the call (entry point, and for sched_setaffinity the
// pid), byte 1 the mask size, the rest are the mask's first bytes (zeros
// after them). The checks are the library's promises (the rule itself is the
// tests' model, tests/model.h):
//   - a thread's 128-byte request reaches the next definition with its own
//     target (pid 0, the same thread or attribute), size 128 and the mask
//     the rule gives (src/rule.h, with-affinity(1); checked against
//     model_rewrite);
//   - every other call arrives with the caller's own arguments and pointer;
//   - the caller's mask is never written, and on a pass-through never read
//     (it sits in inaccessible memory then, so a read faults);
//   - the result is the next definition's, in the function's own convention.

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/entry_points.h"
#include "../tests/model.h"

namespace {

cpu_set_t allowed;
bool captured = false;
bool threads = false;
std::size_t page = 0;
unsigned char *memory = nullptr;  // one page for the mask, then a guard page

void fail(const std::string &what, const cpu_set_t &request, const cpu_set_t &got) {
    std::fprintf(stderr, "FAIL: %s: allowed %s, request %s, passed on %s\n", what.c_str(),
                 captured ? format_cpulist(allowed).c_str() : "(capture failed)",
                 format_cpulist(request).c_str(), format_cpulist(got).c_str());
    std::abort();
}

// What byte 0 selects. Three in six sched_setaffinity calls pin the calling
// thread (pid 0), so that half the inputs can take the rewrite path.
struct call_kind {
    entry through;
    pid_t pid;  // sched_setaffinity's; 0 for the pthread functions
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *const threads_setting = std::getenv("FUZZ_THREADS");
    threads = threads_setting != nullptr && std::string_view(threads_setting) == "1";
    const char *const missing = !preloaded()                                      ? "sched_setaffinity"
                                : threads && !preloaded("pthread_setaffinity_np") ? "pthread_setaffinity_np"
                                                                                  : nullptr;
    if (missing != nullptr) {
        std::fprintf(stderr,
                     "affinity_fuzz: refusing to run: %s is not a preloaded libaffinity object's "
                     "(run it with LD_PRELOAD=.../libaffinity%s.so)\n",
                     missing, threads ? "-threads" : "");
        std::exit(1);
    }
    // Nothing this process starts (AddressSanitizer's symbolizer, after a
    // crash) is to load the instrumented library, which needs symbols only
    // the fuzzer defines.
    unsetenv("LD_PRELOAD");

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
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    const call_kind sched_kinds[] = {{entry::sched_setaffinity, 0}, {entry::sched_setaffinity, 0},
                                     {entry::sched_setaffinity, 0}, {entry::sched_setaffinity, tid},
                                     {entry::sched_setaffinity, 1}, {entry::sched_setaffinity, -1}};
    const call_kind thread_kinds[] = {
        {entry::pthread_self, 0}, {entry::pthread_other, 0}, {entry::pthread_attr, 0}};
    const std::size_t kinds = std::size(sched_kinds) + (threads ? std::size(thread_kinds) : 0);
    const std::size_t pick = data[0] % kinds;
    const call_kind kind =
        pick < std::size(sched_kinds) ? sched_kinds[pick] : thread_kinds[pick - std::size(sched_kinds)];
    // Four sizes in ten are the full 128 bytes, so that the rewrite path is
    // as common as all the pass-through sizes together.
    const std::size_t sizes[] = {128, 128, 128, 128, 8, 64, 127, 129, 0, 256};
    const std::size_t size = sizes[data[1] % std::size(sizes)];
    cpu_set_t request;
    CPU_ZERO(&request);
    std::memcpy(&request, data + 2, std::min(length - 2, sizeof request));
    const bool rewritten = captured && kind.pid == 0 && size == sizeof(cpu_set_t);

    // The mask ends where the guard page begins; read-only for a rewrite,
    // inaccessible for a pass-through.
    unsigned char *const mask = memory + page - size;
    mprotect(memory, page, PROT_READ | PROT_WRITE);
    std::memset(memory, 0, page);
    std::memcpy(mask, &request, std::min(size, sizeof request));
    mprotect(memory, page, rewritten ? PROT_READ : PROT_NONE);
    recorder_set_reading(rewritten);

    const recorded_call before = recorder_last();
    const auto *const caller_mask = reinterpret_cast<const cpu_set_t *>(mask);
    outcome result{};
    if (kind.pid != 0) {
        errno = EDOM;
        result = {sched_setaffinity(kind.pid, size, caller_mask), errno};
    } else {
        result = pin(kind.through, size, caller_mask);
    }
    const recorded_call call = recorder_last();
    mprotect(memory, page, PROT_READ);
    cpu_set_t given;
    CPU_ZERO(&given);
    std::memcpy(&given, mask, std::min(size, sizeof given));

    if (result != outcome_of(kind.through, 0) || call.calls != before.calls + 1) {
        fail(std::string(name_of(kind.through)) + ": the call did not reach the next definition exactly once",
             request, call.copy);
    }
    const bool target_ok = kind.pid != 0 ? call.function == called_sched_setaffinity && call.pid == kind.pid
                                         : made_by(call, kind.through);
    if (rewritten) {
        const cpu_set_t want = model_rewrite(allowed, request);
        if (!target_ok || call.size != sizeof(cpu_set_t) || !CPU_EQUAL(&call.copy, &want)) {
            fail(std::string(name_of(kind.through)) + ": rewritten request, want " + format_cpulist(want),
                 request, call.copy);
        }
    } else if (!target_ok || call.size != size || call.mask != mask) {
        fail(std::string(name_of(kind.through)) + " with pid " + std::to_string(kind.pid) + " and size " +
                 std::to_string(size) + " did not arrive as it was made: " + describe(call),
             request, call.copy);
    }
    cpu_set_t sent;
    CPU_ZERO(&sent);
    std::memcpy(&sent, &request, std::min(size, sizeof sent));
    if (!CPU_EQUAL(&given, &sent)) {
        fail(std::string(name_of(kind.through)) + ": the caller's mask changed", request, given);
    }
    return 0;
}
