"""Connections to a seccomp agent's socket that a runtime would never make:

    python3 hostile.py SOCKET CASE [FILE]

    half        the start of a state, with a descriptor, then silence
    silent      no byte at all
    huge        1 MB of JSON, with a descriptor
    many        a whole state with 200 descriptors
    count       a state naming one descriptor, with two
    none        a whole state without a descriptor
    malformed   text that is not JSON, with a descriptor
    pipe        a whole state whose "seccompFd" is a pipe, not a listener
    file        FILE's contents (a fuzzing corpus entry), with a descriptor

The connections that stay open (half, silent) are held for 8 seconds,
longer than the agent waits for a state. Prints "CASE sent".
"""

import json
import os
import socket
import sys
import time

path, case = sys.argv[1], sys.argv[2]


def state(fds):
    return json.dumps({"ociVersion": "1.0.2", "fds": fds, "pid": 1, "metadata": "",
                       "state": {"ociVersion": "1.0.2", "id": "hostile-" + case, "status": "creating",
                                 "pid": 1, "bundle": "/"}}).encode()


reader, writer = os.pipe()
connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect(path)


def send(data, descriptors):
    try:
        connection.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, bytes(
            b"".join(fd.to_bytes(4, sys.byteorder, signed=True) for fd in descriptors)))] if descriptors else [])
    except (BrokenPipeError, ConnectionResetError):
        pass  # the agent dropped it: what is wanted


if case == "half":
    send(state(["seccompFd"])[:20], [reader])
elif case == "silent":
    pass
elif case == "huge":
    body = b'{"fds":["seccompFd"],"state":{"id":"huge"},"metadata":"' + b"x" * (1 << 20) + b'"}'
    send(body[:4096], [reader])
    try:
        connection.sendall(body[4096:])
    except (BrokenPipeError, ConnectionResetError):
        pass
elif case == "many":
    send(state(["seccompFd"] + ["other"] * 199), [reader] * 200)
elif case == "count":
    send(state(["seccompFd"]), [reader, writer])
elif case == "none":
    send(state(["seccompFd"]), [])
elif case == "malformed":
    send(b'{"fds": ["seccompFd"], "state": {"id": "x"}, ]}', [reader])
elif case == "pipe":
    send(state(["seccompFd"]), [reader])
elif case == "file":
    with open(sys.argv[3], "rb") as entry:
        send(entry.read(), [reader])
else:
    sys.exit("unknown case " + case)
print(case, "sent", flush=True)
if case in ("half", "silent"):
    time.sleep(8)
