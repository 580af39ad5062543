// With the allowed set {2, 3}: a pin made by another library's constructor
// before the library has captured its allowed set is passed on unchanged,
// and once the capture is made, the same request is rewritten.

#include "check.h"
#include "recorder.h"

extern "C" int early_pin_result(recorded_call *call, int *captures);

int main() {
    recorded_call early{};
    int captures = -1;
    const int result = early_pin_result(&early, &captures);
    expect(captures == 0, "the early constructor ran after the allowed set was captured (" +
                              std::to_string(captures) + " captures before it)");
    expect(result == 0, "the early pin returned " + std::to_string(result));
    expect(early.calls == 1 && early.pid == 0 && early.size == sizeof(cpu_set_t),
           "the early pin did not reach the next definition as it was made");
    expect_mask(early.copy, cpus("5"), "the early pin, made before the capture");

    const cpu_set_t request = cpus("5");
    expect(sched_setaffinity(0, sizeof request, &request) == 0, "the later pin failed");
    expect_mask(recorder_last().copy, cpus("3"), "the same pin after the capture");
    return finish("early call");
}
