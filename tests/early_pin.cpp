// A library whose constructor pins the loading thread. It is a dependency of
// the test program, so the loader runs its constructor before that of the
// preloaded libaffinity.so, while the allowed set is not yet captured.

#include <sched.h>

#include "recorder.h"

namespace {

int early_result = -2;
recorded_call early_call{};
int captures_before = -1;

__attribute__((constructor)) void pin_early() {
    captures_before = recorder_getaffinity_calls();
    cpu_set_t request;
    CPU_ZERO(&request);
    CPU_SET(5, &request);
    early_result = sched_setaffinity(0, sizeof request, &request);
    early_call = recorder_last();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int early_pin_result(recorded_call *call, int *captures) {
    *call = early_call;
    *captures = captures_before;
    return early_result;
}
