// With the allowed set {2, 3}: pins made by another library's constructor
// before the library has captured its allowed set are passed on unchanged,
// and once the capture is made, the same requests are rewritten. With
// --threads, through the pthread entry points too.

#include "entry_points.h"

// One pin made before main, with its result and the call that the recorder saw for it. main checks
// these saved records first, then makes the same request itself, so the two halves differ only in
// whether the allowed set has been captured.
struct early_pin {
    int result;
    recorded_call call;
};
extern "C" const early_pin *early_pins(int *captures);

int main(int argc, char **argv) {
    const bool threads = threads_flag(argc, argv);
    // Starts at -1 so that a count that was never written cannot pass for the expected 0.
    int captures = -1;
    const early_pin *const early = early_pins(&captures);
    expect_equal(captures, 0, "reads of the allowed set before the early pins");

    const early_pin &sched = early[0];
    expect_equal(sched.result, 0, "the early sched_setaffinity: result");
    // The size and pid must arrive as given too: pid 0 names the calling thread.
    expect(sched.call.calls == 1 && sched.call.function == called_sched_setaffinity && sched.call.pid == 0 &&
               sched.call.size == sizeof(cpu_set_t),
           "the early sched_setaffinity reached the next definition as " + describe(sched.call));
    expect_equal(sched.call.copy, cpus("5"), "the early sched_setaffinity: mask passed on");
    // Entries 1 and 2 are read only with --threads.
    if (threads) {
        const early_pin &thread = early[1];
        expect_equal(thread.result, 0, "the early pthread_setaffinity_np: result");
        expect(thread.call.function == called_pthread_setaffinity_np &&
                   pthread_equal(thread.call.thread, pthread_self()) != 0 &&
                   thread.call.size == sizeof(cpu_set_t),
               "the early pthread_setaffinity_np reached the next definition as " + describe(thread.call));
        expect_equal(thread.call.copy, cpus("5"), "the early pthread_setaffinity_np: mask passed on");
        const early_pin &attr = early[2];
        expect_equal(attr.result, 0, "the early pthread_attr_setaffinity_np: result");
        // An attribute object names no thread, so only the function and size are compared here.
        expect(
            attr.call.function == called_pthread_attr_setaffinity_np && attr.call.size == sizeof(cpu_set_t),
            "the early pthread_attr_setaffinity_np reached the next definition as " + describe(attr.call));
        expect_equal(attr.call.copy, cpus("5"), "the early pthread_attr_setaffinity_np: mask passed on");
    }

    // CPU 5 lies outside {2, 3}: the early calls forwarded {5}, while these must forward {3}.
    const cpu_set_t request = cpus("5");
    for (const entry e : entries_for(threads)) {
        expect_equal(pin(e, sizeof request, &request), outcome_of(e, 0), std::string(name_of(e)) + " later");
        // Reads the most recent recorded call, so it has to follow its own pin directly.
        expect_equal(recorder_last().copy, cpus("3"), std::string(name_of(e)) + " later: mask passed on");
    }
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    return finish("early call");
}
