/* The worker report: the one written form of the line in which every
 * worker pool of the suite says how its pin went, and the one writer of it
 * for C and C++ (pin_workers, the pools of tests/programs/ and
 * tests/engines/). The shell's writer is worker_report in tests/workers.sh,
 * Python's is report() in tests/programs/python_workers.py, Go's the pool
 * tests/programs/go_workers/main.go; tests/workers.sh reads the line for
 * the tests, and tests/worker_report_check.cpp holds every writer to it.
 *
 * One line per worker, the fields in this order, separated by one space,
 * those in brackets left out where the writer does not know them:
 *
 *   worker=I asked=A [tid=T] result=ok [cpu=C] [mask=LIST]
 *   worker=I asked=A [tid=T] result=failed [mask=LIST] error=MESSAGE
 *
 *   worker  the worker's number, from 0
 *   asked   the CPU it pinned itself to (or was pinned to)
 *   tid     its thread id, for a test that reads where it runs from
 *           /proc/TID itself; "-" for a worker that never started
 *   result  ok, or failed: the pin returned an error
 *   cpu     the CPU it ran on just after the pin
 *   mask    its affinity just after the pin, in the kernel's list
 *           notation ("13", "13-14", "0,2-3", as Cpus_allowed_list shows
 *           it; supervisor/kernel/cpu_list.h writes it); "none" for a
 *           worker whose affinity could not be read (it has gone)
 *   error   the pin's error message (strerror's, or the writer's own
 *           words), the rest of the line: it may hold spaces
 *
 * For example:
 *
 *   worker=3 asked=3 result=ok cpu=14 mask=14
 *   worker=0 asked=0 tid=4711 result=ok
 *   worker=5 asked=5 result=failed error=Invalid argument
 */
#ifndef AFFINITY_TESTS_WORKER_REPORT_H
#define AFFINITY_TESTS_WORKER_REPORT_H

#include <stdio.h>
#include <string.h>

/* What one worker reports: error 0 for result=ok, otherwise the pin's
 * error number (result=failed, error= its strerror). tid, cpu and mask
 * are left out of the line when they are WORKER_REPORT_UNKNOWN (-1) or
 * NULL. */
struct worker_report {
    long worker;
    long asked;
    long tid;
    int error;
    long cpu;
    const char *mask;
};

#define WORKER_REPORT_UNKNOWN (-1L)

/* The line of report, with its newline, written into line (of size
 * bytes, cut short if it does not fit); its length, as snprintf's. */
static inline int worker_report_line(char *line, size_t size, const struct worker_report *report) {
    char tid[32] = "";
    char cpu[32] = "";
    const char *const mask = report->mask;
    if (report->tid != WORKER_REPORT_UNKNOWN) {
        (void)snprintf(tid, sizeof tid, " tid=%ld", report->tid);
    }
    if (report->error != 0) {
        return snprintf(line, size, "worker=%ld asked=%ld%s result=failed%s%s error=%s\n", report->worker,
                        report->asked, tid, mask != NULL ? " mask=" : "", mask != NULL ? mask : "",
                        strerror(report->error));
    }
    if (report->cpu != WORKER_REPORT_UNKNOWN) {
        (void)snprintf(cpu, sizeof cpu, " cpu=%ld", report->cpu);
    }
    return snprintf(line, size, "worker=%ld asked=%ld%s result=ok%s%s%s\n", report->worker, report->asked,
                    tid, cpu, mask != NULL ? " mask=" : "", mask != NULL ? mask : "");
}

/* Writes the line of report to stdout at once and flushes it, so that the
 * lines of workers writing at the same time never mix. */
static inline void worker_report_print(const struct worker_report *report) {
    char line[512];
    (void)worker_report_line(line, sizeof line, report);
    (void)fputs(line, stdout);
    (void)fflush(stdout);
}

#ifdef __cplusplus
#include <sched.h>

#include <string>

#include "cpulist.h"

/* The same line as a string, for a program that prints its workers' lines
 * once they have all reported. */
inline std::string worker_report_text(const worker_report &report) {
    char line[512];
    (void)worker_report_line(line, sizeof line, &report);
    return line;
}

/* The calling thread's affinity in the notation of mask=, "none" if it
 * cannot be read. */
inline std::string worker_report_mask() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
        return "none";
    }
    return cpulist_of(mask);
}
#endif

#endif
