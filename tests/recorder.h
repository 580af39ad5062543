// The recording fixture, librecorder.so. Linked into a test program, it
// stands after a preloaded libaffinity.so in the lookup order, so it is the
// "next definition" the library passes calls to. It records what it receives
// instead of asking the kernel, and answers sched_getaffinity with the CPU
// list in RECORDER_ALLOWED ("fail" for a failure), so the library can be made
// to capture any allowed set on any machine.
#pragma once

#include <sched.h>

#include <cstddef>

extern "C" {

struct recorded_call {
    int calls;  // calls this thread has made to sched_setaffinity
    pid_t pid;  // arguments of the last one
    std::size_t size;
    const void *mask;
    cpu_set_t copy;  // its first 128 bytes, if reading is on; else zeros
};

// The calling thread's record.
recorded_call recorder_last();

// From now on sched_setaffinity returns result, and sets errno to error when
// result is -1.
void recorder_set_result(int result, int error);

// Whether sched_setaffinity reads the mask it receives (on by default); off
// for masks placed in inaccessible memory.
void recorder_set_reading(bool on);

// How many times sched_getaffinity has been called in this process.
int recorder_getaffinity_calls();
}
