// A program that dlopens a plugin whose constructor starts a thread that pins
// itself, and joins it, gets through dlopen with the library preloaded, and
// the thread's pin succeeds. A watchdog turns a hang into a failure.
//
// Run as: LD_PRELOAD=/path/libaffinity.so dlopen_test /path/libpinning_plugin.so

#include <pthread.h>

#include <cstdlib>

#include "check.h"

namespace {

void *watchdog(void *) {
    sleep(20);
    std::fprintf(stderr,
                 "FAIL: dlopen has not returned after 20 s: the plugin's pinning thread is blocked\n");
    std::_Exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s /path/to/libpinning_plugin.so\n", argv[0]);
        return 2;
    }
    expect(library_preloaded(), "libaffinity.so is not this process's sched_setaffinity");
    pthread_t timer;
    pthread_create(&timer, nullptr, watchdog, nullptr);
    pthread_detach(timer);

    void *const plugin = dlopen(argv[1], RTLD_NOW);
    if (plugin == nullptr) {
        std::fprintf(stderr, "FAIL: dlopen: %s\n", dlerror());
        return 1;
    }
    const auto result = reinterpret_cast<int (*)()>(dlsym(plugin, "plugin_pin_result"));
    expect(result != nullptr && result() == 0, "the plugin's worker did not pin itself");
    return finish("dlopen constructor");
}
