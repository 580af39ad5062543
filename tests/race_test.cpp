// A thread started by another library's constructor pins itself in a loop
// while the preloaded library's constructor runs (the racing fixture), with
// the constructor's first lookup of a next definition held for one of its
// calls (the lookup_hold fixture), and the capture of the allowed set {2, 3}
// held until one of its calls arrives (RECORDER_HOLD): every call it made, before, during and after the
// constructor, succeeded and reached the next definition either unchanged
// or rewritten by the captured set; never ENOSYS, never a mask rewritten by
// a set the capture had not finished. Under ThreadSanitizer the same run
// shows that the library orders its constructor's writes before the racing
// reads. With --threads, through the pthread entry points too.

#include <cstdlib>

#include "entry_points.h"
#include "fixtures/racer.h"

extern "C" bool lookup_held();

int main(int argc, char **argv) {
    const bool threads = threads_flag(argc, argv);
    const racer_report report = racer_finish(1000);
    expect_equal(report.wrong, 0L, "racing calls passed on wrongly");
    if (report.wrong != 0) {
        std::fprintf(stderr, "the first: %s\n", report.first_wrong);
    }
    expect(report.unchanged > 0, "no racing call was passed on unchanged: none came before the capture");
    expect(report.rewritten > 0, "no racing call was rewritten: none came after the capture");
    expect(lookup_held(), "the library's first lookup of a next definition was not held");
    expect(recorder_calls_while_held() > 0, "no racing call arrived while the capture was held");
    expect_equal(recorder_getaffinity_calls(), 1, "reads of the allowed set");
    std::printf(
        "racing calls: %ld unchanged, %ld rewritten, %d while the capture was held; the one made while "
        "the first lookup was held %s\n",
        report.unchanged, report.rewritten, recorder_calls_while_held(),
        report.returned_while_lookup_held ? "returned" : "waited for the loader's lock");
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    expect(!threads || preloaded("pthread_setaffinity_np"),
           "pthread_setaffinity_np is not a preloaded libaffinity object's");
    return finish("race");
}
