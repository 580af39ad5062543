// A program that dlopens a plugin whose constructor starts a thread that pins
// itself, and joins it, gets through dlopen with the library preloaded, and
// the thread's pins succeed: with the allowed set captured, and after a
// failed capture (RECORDER_ALLOWED=fail). A watchdog turns a hang into a
// failure.
//
// Run as: LD_PRELOAD=LIBRARY dlopen_constructor_test PLUGIN

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "check.h"
#include "fixtures/recorder.h"

namespace {

// Long enough for any machine to load a small plugin; a blocked dlopen never
// returns at all.
constexpr std::chrono::seconds patience{60};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s /path/to/libpinning_plugin.so\n", argv[0]);
        return 2;
    }
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock held(lock);
        if (!returned.wait_for(held, patience, [&] { return done; })) {
            std::fprintf(
                stderr,
                "FAIL: dlopen has not returned after %lld s: the plugin's pinning thread is blocked\n",
                static_cast<long long>(patience.count()));
            std::_Exit(1);
        }
    });

    void *const plugin = dlopen(argv[1], RTLD_NOW);
    {
        const std::lock_guard held(lock);
        done = true;
    }
    returned.notify_one();
    watchdog.join();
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
