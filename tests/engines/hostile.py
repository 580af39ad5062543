"""Connections to a seccomp agent's socket that a runtime would never make:

    python3 hostile.py SOCKET CASE [FILE]

    half        the start of a state, with a descriptor, then silence
    silent      no byte at all
    closed      no byte at all, and its end
    huge        a state that never ends (8 MiB of one string), with a descriptor
    deep        a state nested 100,000 deep, with a descriptor
    many        a whole state with 200 descriptors
    count       a state naming one descriptor, with two
    none        a whole state without a descriptor, and its end
    malformed   text that is not JSON, with a descriptor
    pipe        a whole state whose "seccompFd" is a pipe, not a listener
    slash       a whole state whose container id holds a "/"
    user        a whole state with a pipe, from whatever user runs this
    file        FILE's contents (a fuzzing corpus entry), with a descriptor
    silent64    64 connections that send nothing (prints "silent64 sent"
                and holds them 8 seconds)

Prints "CASE sent pid PID" once it has sent (PID is this process's, which
the agent logs for the connection), then waits up to 10 seconds for the
agent to end the connection: "CASE dropped" or "CASE not dropped".
"""

import json
import os
import socket
import sys
import time

path, case = sys.argv[1], sys.argv[2]


def state(fds, container="hostile-" + case):
    return json.dumps({"ociVersion": "1.0.2", "fds": fds, "pid": 1, "metadata": "",
                       "state": {"ociVersion": "1.0.2", "id": container, "status": "creating",
                                 "pid": 1, "bundle": "/"}}).encode()


reader, writer = os.pipe()
if case == "silent64":
    held = []
    for _ in range(64):
        held.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
        held[-1].connect(path)
    print(case, "sent pid", os.getpid(), flush=True)
    time.sleep(8)
    sys.exit(0)

connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect(path)


def send(data, descriptors):
    try:
        connection.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, bytes(
            b"".join(fd.to_bytes(4, sys.byteorder, signed=True) for fd in descriptors)))] if descriptors else [])
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False  # the agent dropped it: what is wanted


def send_rest(data):
    try:
        connection.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


open_after = True
if case == "half":
    send(state(["seccompFd"])[:20], [reader])
elif case in ("silent", "closed"):
    pass
elif case == "huge":
    if send(b'{"fds":["seccompFd"],"state":{"id":"huge"},"metadata":"' + b"x" * 4096, [reader]):
        open_after = send_rest(b"x" * (8 << 20))
    else:
        open_after = False
elif case == "deep":
    body = b'{"fds":["seccompFd"],"a":' + b"[" * 100000 + b"]" * 100000 + b"}"
    if send(body[:4096], [reader]):
        open_after = send_rest(body[4096:])
    else:
        open_after = False
elif case == "many":
    send(state(["seccompFd"] + ["other"] * 199), [reader] * 200)
elif case == "count":
    send(state(["seccompFd"]), [reader, writer])
elif case == "none":
    send(state(["seccompFd"]), [])
elif case == "malformed":
    send(b'{"fds": ["seccompFd"], "state": {"id": "x"}, ]}', [reader])
elif case in ("pipe", "user"):
    send(state(["seccompFd"]), [reader])
elif case == "slash":
    send(state(["seccompFd"], "../../etc"), [reader])
elif case == "file":
    with open(sys.argv[3], "rb") as entry:
        send(entry.read(), [reader])
else:
    sys.exit("unknown case " + case)
print(case, "sent pid", os.getpid(), flush=True)
if case in ("closed", "none"):
    connection.shutdown(socket.SHUT_WR)
connection.settimeout(10)
dropped = not open_after
if not dropped:
    try:
        dropped = connection.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        dropped = True
    except socket.timeout:
        dropped = False
print(case, "dropped" if dropped else "not dropped", flush=True)
