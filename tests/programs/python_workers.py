"""A Python worker pool whose worker i pins itself to CPU i with
os.sched_setaffinity(0, {i}), which passes the kernel a mask of
CPU_ALLOC's size (8 bytes for CPUs below 64), not a full cpu_set_t.

    python3 python_workers.py N HOLD

Each worker process prints "worker=I asked=I tid=PID result=ok" or
"... result=failed error=REASON" (the worker report, whose one written form
is tests/worker_report.h), waits for the file HOLD to exist (so that a test
can read where it runs) and does its share of the work; the pool prints "done N workers"
and exits 0 if every share came out right. A failed pin is reported, not
fatal: the worker works where it is.
"""

import multiprocessing
import os
import sys
import time


def worker(i, hold, results):
    try:
        os.sched_setaffinity(0, {i})
        note = "result=ok"
    except OSError as error:
        note = "result=failed error=" + error.strerror
    # One write per line, whatever the buffering (PYTHONUNBUFFERED writes a
    # print's text and its newline apart), so the workers' lines never mix.
    os.write(sys.stdout.fileno(), f"worker={i} asked={i} tid={os.getpid()} {note}\n".encode())
    while not os.path.exists(hold):
        time.sleep(0.01)
    limit = 200000 + i
    results.put((i, sum(k * k for k in range(limit)) == (limit - 1) * limit * (2 * limit - 1) // 6))


def main():
    if len(sys.argv) != 3 or not sys.argv[1].isdigit() or not 0 < int(sys.argv[1]) <= 64:
        print(f"usage: {sys.argv[0]} WORKERS(1-64) HOLD", file=sys.stderr)
        return 2
    workers, hold = int(sys.argv[1]), sys.argv[2]
    # Each worker a forked process, as a pool of processes is on Linux.
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    pool = [context.Process(target=worker, args=(i, hold, results)) for i in range(workers)]
    for process in pool:
        process.start()
    right = dict(results.get() for _ in pool)
    for process in pool:
        process.join()
    wrong = [i for i in range(workers) if not right.get(i) or pool[i].exitcode != 0]
    if wrong:
        print(f"workers {wrong} did not do their work")
        return 1
    print(f"done {workers} workers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
