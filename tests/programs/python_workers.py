"""A Python worker pool whose worker i pins itself to CPU i with
os.sched_setaffinity(0, {i}), which passes the kernel a mask of
CPU_ALLOC's size (8 bytes for CPUs below 64), not a full cpu_set_t.

    python3 python_workers.py N HOLD
    python3 python_workers.py --threads [N]

Each worker process prints "worker=I asked=I tid=PID result=ok" or
"... result=failed error=REASON", waits for the file HOLD to exist (so that
a test can read where it runs) and does its share of the work; the pool
prints "done N workers" and exits 0 if every share came out right. A failed
pin is reported, not fatal: the worker works where it is.

With --threads the workers are N threads of one process (by default 8, or
two more than the machine has CPUs if that is more, as pin_workers), each
reporting as pin_workers does once all have pinned, with where it ran and
its affinity after the pin ("worker=I asked=I result=ok cpu=C mask=LIST"),
and the program exits 0.

The lines are the worker report, whose one written form is
tests/worker_report.h; report() below is Python's writer of it.
"""

import multiprocessing
import os
import sys
import threading
import time


def report(i, tid=None, cpu=None, mask=None, error=None):
    """Worker i's line: result=failed with error, the mask as the kernel
    lists it."""
    line = f"worker={i} asked={i}"
    if tid is not None:
        line += f" tid={tid}"
    if error is None:
        line += " result=ok"
        if cpu is not None:
            line += f" cpu={cpu}"
        if mask is not None:
            line += f" mask={mask or 'none'}"
        return line
    if mask is not None:
        line += f" result=failed mask={mask or 'none'}"
    else:
        line += " result=failed"
    return line + f" error={error}"


def worker(i, hold, results):
    try:
        os.sched_setaffinity(0, {i})
        error = None
    except OSError as refused:
        error = refused.strerror
    # One write per line, whatever the buffering (PYTHONUNBUFFERED writes a
    # print's text and its newline apart), so the workers' lines never mix.
    os.write(sys.stdout.fileno(), (report(i, tid=os.getpid(), error=error) + "\n").encode())
    while not os.path.exists(hold):
        time.sleep(0.01)
    limit = 200000 + i
    results.put((i, sum(k * k for k in range(limit)) == (limit - 1) * limit * (2 * limit - 1) // 6))


def processes(workers, hold):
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


def pin_thread(i, lines):
    try:
        os.sched_setaffinity(0, {i})
    except OSError as refused:
        lines[i] = report(i, error=refused.strerror)
        return
    # Where the thread ran last (the stat file's 39th field) and its
    # affinity, as the kernel lists them.
    with open("/proc/thread-self/stat", encoding="ascii") as stat:
        cpu = stat.read().rsplit(")", 1)[1].split()[36]
    with open("/proc/thread-self/status", encoding="ascii") as status:
        mask = next(line.split()[1] for line in status if line.startswith("Cpus_allowed_list:"))
    lines[i] = report(i, cpu=cpu, mask=mask)


def threads(workers):
    lines = [""] * workers
    pool = [threading.Thread(target=pin_thread, args=(i, lines)) for i in range(workers)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    print("\n".join(lines))
    return 0


def main():
    arguments = sys.argv[1:]
    if arguments[:1] == ["--threads"]:
        count = arguments[1] if len(arguments) == 2 else str(max(8, os.cpu_count() + 2))
        if len(arguments) <= 2 and count.isdigit() and 0 < int(count) <= 1024:
            return threads(int(count))
    elif len(arguments) == 2 and arguments[0].isdigit() and 0 < int(arguments[0]) <= 64:
        return processes(int(arguments[0]), arguments[1])
    print(f"usage: {sys.argv[0]} WORKERS(1-64) HOLD | --threads [WORKERS]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
