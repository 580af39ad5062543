// A program that dlopens a plugin whose constructor starts a thread that pins
// itself, and joins it, gets through dlopen with the library preloaded, and
// the thread's pins succeed: with the allowed set captured, and after a
// failed capture (RECORDER_ALLOWED=fail). A watchdog turns a hang into a
// failure.
//
// Run as: LD_PRELOAD=LIBRARY dlopen_constructor_test PLUGIN

#include <pthread.h>

#include <cstdlib>

#include "check.h"
#include "fixtures/recorder.h"

namespace {

// Long enough for any machine to load a small plugin; a blocked dlopen never
// returns at all.
constexpr unsigned watchdog_seconds = 60;

void *watchdog(void *) {
    sleep(watchdog_seconds);
    std::fprintf(stderr, "FAIL: dlopen has not returned after %u s: the plugin's pinning thread is blocked\n",
                 watchdog_seconds);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s /path/to/libpinning_plugin.so\n", argv[0]);
        return 2;
    }
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    pthread_t timer;
    pthread_create(&timer, nullptr, watchdog, nullptr);

    void *const plugin = dlopen(argv[1], RTLD_NOW);
    // Returned: the watchdog goes, so that nothing waits for it at exit.
    pthread_cancel(timer);
    pthread_join(timer, nullptr);
    if (plugin == nullptr) {
        std::fprintf(stderr, "FAIL: dlopen: %s\n", dlerror());
        return 1;
    }
    const auto results = reinterpret_cast<const int *(*)()>(dlsym(plugin, "plugin_pin_results"));
    expect(results != nullptr, "the plugin has no plugin_pin_results");
    if (results != nullptr) {
        expect_equal(results()[0], 0, "the plugin's worker: sched_setaffinity");
        expect_equal(results()[1], 0, "the plugin's worker: pthread_setaffinity_np");
        expect_equal(results()[2], 0, "the plugin's worker: pthread_attr_setaffinity_np");
    }
    // The fixture answered the capture, so that "fail" really made it fail,
    // and it received the worker's pins.
    expect_equal(recorder_getaffinity_calls(), 1, "reads of the allowed set through the recording fixture");
    return finish("dlopen constructor");
}
