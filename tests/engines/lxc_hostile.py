"""Connections to the agent's LXC proxy socket that LXC's monitor would never
make (its messages: a 32-byte header of reserved u64, monitor and init pids,
the kernel's three notification sizes, the cookie's length u64; then the
seccomp_notif, the seccomp_notif_resp and the cookie; with three
descriptors):

    python3 lxc_hostile.py SOCKET CASE [UNTIL]

    short       10 bytes
    long        a message longer than the longest the agent takes
    sizes       a header whose notification size is not the kernel's
    reserved    a header whose reserved field is set
    cookie      a header whose cookie is 5000 bytes long
    length      a message shorter than its header says
    none        a whole message without descriptors
    two         a whole message with two descriptors
    many        a whole message with twenty descriptors
    listener    a whole message whose third descriptor is /dev/null
    user        a whole message, from whatever user runs this
    silent      no byte at all, held until the file UNTIL exists

Prints "CASE sent pid PID" once it has sent (PID is this process's, which
the agent logs for the connection), then waits up to 10 seconds for the
agent to end the connection: "CASE dropped" or "CASE not dropped".
"""

import ctypes
import os
import platform
import socket
import struct
import sys
import time

path, case = sys.argv[1], sys.argv[2]

# The kernel's sizes, as LXC's monitor asks for them (SECCOMP_GET_NOTIF_SIZES).
SYS_SECCOMP = {"x86_64": 317, "aarch64": 277}[platform.machine()]
sizes = (ctypes.c_uint16 * 3)()
libc = ctypes.CDLL(None, use_errno=True)
if libc.syscall(SYS_SECCOMP, 3, 0, sizes) != 0:
    sys.exit("cannot learn the notification sizes: " + os.strerror(ctypes.get_errno()))
notif_size, resp_size, data_size = sizes


def message(cookie=b"hostile", reserved=0, notif=notif_size, cookie_length=None):
    header = struct.pack("=QiiHHHxxQ", reserved, os.getpid(), os.getpid(), notif, resp_size, data_size,
                         len(cookie) if cookie_length is None else cookie_length)
    # A notification of sched_setaffinity by this process: the agent must
    # never act on one it has refused the message of.
    notification = struct.pack("=QII", 1, os.getpid(), 0).ljust(notif_size, b"\0")
    return header + notification + b"\0" * resp_size + cookie


client = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
client.connect(path)
null = os.open("/dev/null", os.O_RDONLY)
fds = {"none": [], "two": [null] * 2, "many": [null] * 20}.get(case, [null] * 3)
whole = message()
body = {
    "short": whole[:10],
    "long": message(cookie=b"x" * 1300),
    "sizes": message(notif=notif_size + 8),
    "reserved": message(reserved=1),
    "cookie": message(cookie_length=5000),
    "length": whole[:-3],
}.get(case, whole)
# A connection the agent refuses at once may be reset before or after the
# send: either is its end.
ended = False
try:
    if case != "silent":
        client.sendmsg([body], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("%di" % len(fds), *fds))])
except (BrokenPipeError, ConnectionResetError):
    ended = True
print(case, "sent pid", os.getpid(), flush=True)
if case == "silent":
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.1)
    sys.exit(0)
client.settimeout(10)
try:
    reply = b"" if ended else client.recv(65536)
except ConnectionResetError:
    reply = b""
except socket.timeout:
    reply = None
print(case, "dropped" if reply == b"" else "not dropped", flush=True)
