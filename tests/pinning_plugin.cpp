// A plugin whose constructor starts a worker thread that pins itself, and
// waits for it, as thread pools started from a library's initialiser do. The
// constructor runs inside dlopen, with the loader's lock held.

#include <pthread.h>
#include <sched.h>

namespace {

int pin_result = -2;

void *pin_self(void *) {
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    pin_result = sched_setaffinity(0, sizeof mask, &mask);
    return nullptr;
}

__attribute__((constructor)) void start_pinned_worker() {
    pthread_t worker;
    if (pthread_create(&worker, nullptr, pin_self, nullptr) == 0) {
        pthread_join(worker, nullptr);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int plugin_pin_result() {
    return pin_result;
}
