/*
 * Replaces the two affinity calls with ones that never reach the kernel. The setter fills a
 * per-thread record, so recorder_last must be called on the thread that made the call; the preset
 * result and the reading switch are plain process-wide variables, to be set while no other thread
 * is calling.
 */
#include "recorder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpulist.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

thread_local recorded_call last{};
int next_result = 0;
int next_error = 0;
bool reading = true;
int getaffinity_calls = 0;

}  // namespace

RECORDER_EXPORT int sched_setaffinity(pid_t pid, std::size_t size, const cpu_set_t *mask) noexcept {
    ++last.calls;
    last.pid = pid;
    last.size = size;
    last.mask = mask;
    // Cleared first, so an 8-byte mask leaves the copy's other 120 bytes zero, not stale.
    CPU_ZERO(&last.copy);
    if (reading && mask != nullptr) {
        std::memcpy(&last.copy, mask, std::min(size, sizeof(cpu_set_t)));
    }
    if (next_result == -1) {
        errno = next_error;
    }
    return next_result;
}

RECORDER_EXPORT int sched_getaffinity(pid_t, std::size_t size, cpu_set_t *mask) noexcept {
    // Counted before the checks, so failed reads count too.
    __atomic_add_fetch(&getaffinity_calls, 1, __ATOMIC_RELAXED);
    const char *const list = std::getenv("RECORDER_ALLOWED");
    const auto allowed = parse_cpulist(list != nullptr ? list : "");
    if (list == nullptr || !allowed || size < sizeof(cpu_set_t)) {
        errno = EINVAL;
        return -1;
    }
    // A caller's buffer may be larger than cpu_set_t: of 1024 bytes, the last 896 become zero.
    std::memset(mask, 0, size);
    std::memcpy(mask, &*allowed, sizeof(cpu_set_t));
    return 0;
}

RECORDER_EXPORT recorded_call recorder_last() {
    return last;
}

RECORDER_EXPORT void recorder_set_result(int result, int error) {
    next_result = result;
    next_error = error;
}

RECORDER_EXPORT void recorder_set_reading(bool on) {
    reading = on;
}

RECORDER_EXPORT int recorder_getaffinity_calls() {
    return __atomic_load_n(&getaffinity_calls, __ATOMIC_RELAXED);
}
