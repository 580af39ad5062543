"""systemd's part for a service with a file descriptor store and a socket
unit, played for a test: binds the service's listening socket, receives the
service's notifications on a NOTIFY_SOCKET of its own, keeps every
descriptor sent with FDSTORE=1 under its FDNAME (FDSTOREREMOVE=1 closes
it), and starts the service with the socket and the kept descriptors passed
as systemd passes them (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID, from
descriptor 3 on).

    python3 fdstore.py SOCKET NOTIFY -- COMMAND...

On SIGUSR1 it kills the service (SIGKILL) and starts it again with what it
keeps; on SIGUSR2 the same without the kept descriptors (a store lost); on
SIGTERM it kills the service and exits. It prints one line per event:
"started N" (N descriptors passed besides the socket), "stored NAME",
"removed NAME", "ready".
"""

import array
import os
import select
import signal
import socket
import sys

listening, notify_path = sys.argv[1], sys.argv[2]
command = sys.argv[4:]

server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
old_mask = os.umask(0o177)
server.bind(listening)
os.umask(old_mask)
server.listen(64)
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(notify_path)

kept = []  # (name, descriptor)
service = None
pending = []


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def start(with_kept):
    global service
    passed = [("agent.sock", server.fileno())] + (kept if with_kept else [])
    pid = os.fork()
    if pid == 0:
        # Descriptors 3 on, in order: each is first moved above the range
        # so that no dup2 overwrites one still to be moved.
        high = [os.dup(fd) for _, fd in passed]
        for i, fd in enumerate(high):
            os.dup2(fd, 3 + i, inheritable=True)
        os.closerange(3 + len(high), 65536)
        env = dict(os.environ)
        env["LISTEN_FDS"] = str(len(passed))
        env["LISTEN_FDNAMES"] = ":".join(name for name, _ in passed)
        env["LISTEN_PID"] = str(os.getpid())
        env["NOTIFY_SOCKET"] = notify_path
        os.execvpe(command[0], command, env)
    service = pid
    say("started %d" % (len(passed) - 1))


def stop():
    global service
    if service is not None:
        os.kill(service, signal.SIGKILL)
        os.waitpid(service, 0)
        service = None


def on_signal(number, _frame):
    pending.append(number)


# The handlers run between the loop's waits: a signal wakes the select
# through this pair.
wake_read, wake_write = socket.socketpair()
wake_write.setblocking(False)
signal.set_wakeup_fd(wake_write.fileno())
for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM):
    signal.signal(number, on_signal)

start(True)
while True:
    while pending:
        number = pending.pop(0)
        stop()
        if number == signal.SIGTERM:
            sys.exit(0)
        if number == signal.SIGUSR2:
            for _, fd in kept:
                os.close(fd)
            kept.clear()
        start(True)
    readable, _, _ = select.select([notify, wake_read], [], [])
    if wake_read in readable:
        wake_read.recv(64)
    if notify not in readable:
        continue
    data, ancillary, _flags, _address = notify.recvmsg(4096, socket.CMSG_SPACE(64 * 4))
    descriptors = array.array("i")
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            descriptors.frombytes(payload[: len(payload) - (len(payload) % descriptors.itemsize)])
    fields = dict(line.split("=", 1) for line in data.decode().split("\n") if "=" in line)
    if fields.get("FDSTORE") == "1":
        for fd in descriptors:
            kept.append((fields.get("FDNAME", "stored"), fd))
            say("stored " + fields.get("FDNAME", "stored"))
    else:
        for fd in descriptors:
            os.close(fd)
    if fields.get("FDSTOREREMOVE") == "1":
        name = fields.get("FDNAME", "")
        for entry in [entry for entry in kept if entry[0] == name]:
            os.close(entry[1])
            kept.remove(entry)
        say("removed " + name)
    if fields.get("READY") == "1":
        say("ready")
