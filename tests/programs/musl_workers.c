/* The worker pool of raw_workers.cpp, linked against musl (as in an
 * Alpine-based image) and pinning through musl's own sched_setaffinity
 * with a full cpu_set_t. Linked dynamically, as here, it is reached by the
 * plain preload too: musl's loader takes the object's libc.so.6 for
 * itself, and the object's definition comes first. Linked statically, as
 * such images' programs often are, only the supervisor reaches it; the
 * suite runs it under the supervisor. C, as musl-gcc builds only C.
 *
 *   musl_workers N HOLD     (the same lines as raw_workers: the worker
 *                            report, tests/worker_report.h)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "../worker_report.h"

static pthread_mutex_t output = PTHREAD_MUTEX_INITIALIZER;
static const char *hold;

struct worker {
    pthread_t thread;
    unsigned number;
    int right;
};

static void wait_for(const char *path) {
    struct stat status;
    const struct timespec pause = {0, 10000000};
    while (stat(path, &status) != 0) {
        nanosleep(&pause, NULL);
    }
}

static uint64_t share(uint64_t limit) {
    uint64_t sum = 0;
    for (uint64_t k = 0; k < limit; ++k) {
        sum += k * k;
    }
    return sum;
}

static void *work(void *argument) {
    struct worker *self = argument;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(self->number, &mask);
    const int result = sched_setaffinity(0, sizeof mask, &mask);
    const int error = errno;
    pthread_mutex_lock(&output);
    const struct worker_report report = {
        .worker = self->number,
        .asked = self->number,
        .tid = (long)syscall(SYS_gettid),
        .error = result == 0 ? 0 : error,
        .cpu = WORKER_REPORT_UNKNOWN,
        .mask = NULL,
    };
    worker_report_print(&report);
    pthread_mutex_unlock(&output);
    wait_for(hold);
    const uint64_t limit = 1000000 + self->number;
    self->right = share(limit) == (limit - 1) * limit * (2 * limit - 1) / 6;
    return NULL;
}

int main(int argc, char **argv) {
    const int workers = argc == 3 ? atoi(argv[1]) : 0;
    if (workers <= 0 || workers > 64) {
        fprintf(stderr, "usage: %s WORKERS(1-64) HOLD\n", argv[0]);
        return 2;
    }
    hold = argv[2];
    struct worker pool[64];
    for (int i = 0; i < workers; ++i) {
        pool[i].number = (unsigned)i;
        pool[i].right = 0;
        if (pthread_create(&pool[i].thread, NULL, work, &pool[i]) != 0) {
            fprintf(stderr, "cannot start worker %d\n", i);
            return 1;
        }
    }
    for (int i = 0; i < workers; ++i) {
        pthread_join(pool[i].thread, NULL);
    }
    for (int i = 0; i < workers; ++i) {
        if (!pool[i].right) {
            printf("worker %d computed a wrong sum\n", i);
            return 1;
        }
    }
    printf("done %d workers\n", workers);
    return 0;
}
