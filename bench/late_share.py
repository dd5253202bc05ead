#!/usr/bin/env python3
"""A share that answers the first open for writing 5 s late: a minimal FUSE
server (root, or a user namespace's root, and /dev/fuse) holding one file,
"sfile", in memory. The host asks `tessaron stdio` to write (or edit) it,
cancels at 1 s, and once told "cancelled" writes "B-NEW" there; at 5 s the
late open returns. Prints what the host received, what the share was asked
to do, and what the file ends holding.

    python3 bench/late_share.py build/rel/src/cli/tessaron [write|edit]
"""
import json, os, struct, subprocess, sys, threading, time

binary = os.path.abspath(sys.argv[1])
mode = sys.argv[2] if len(sys.argv) > 2 else "write"
LATE = 5.0

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuse_mount import mount_fuse

tmp, mnt, fuse, libc = mount_fuse("tessaron-late-share-", b"late")

content = bytearray(b"v1 alpha\n")
lock = threading.Lock()
late_done = threading.Event()
held_once = [False]
events = []
t0 = time.monotonic()

def note(text):
    events.append(f"{time.monotonic() - t0:6.2f}s {text}")

def attr(ino):
    now = int(time.time())
    if ino == 1:
        mode_, size, nlink = 0o40755, 0, 2
    else:
        mode_, size, nlink = 0o100644, len(content), 1
    return struct.pack("<QQQQQQIIIIIIIIII", ino, size, (size + 511) // 512, now, now, now,
                       0, 0, 0, mode_, nlink, os.getuid(), os.getgid(), 0, 4096, 0)

def reply(unique, error=0, body=b""):
    os.write(fuse, struct.pack("<IiQ", 16 + len(body), error, unique) + body)

def handle(op, unique, node, body):
    if op == 26:  # INIT
        major, minor = struct.unpack_from("<II", body)
        out = struct.pack("<IIIIHHIIHHI", 7, min(minor, 31), 0, 0, 16, 12, 1 << 20, 1, 0, 0, 0)
        out += b"\0" * (64 - len(out))
        return reply(unique, 0, out)
    if op == 1:  # LOOKUP
        name = body.split(b"\0")[0]
        if node == 1 and name == b"sfile":
            return reply(unique, 0, struct.pack("<QQQQII", 2, 0, 0, 0, 0, 0) + attr(2))
        return reply(unique, -2)
    if op == 3:  # GETATTR
        return reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attr(node))
    if op == 4:  # SETATTR
        valid = struct.unpack_from("<I", body)[0]
        if valid & 8:  # size
            size = struct.unpack_from("<Q", body, 16)[0]
            with lock:
                del content[size:]
                content.extend(b"\0" * (size - len(content)))
            note(f"truncated to {size}")
        return reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attr(node))
    if op == 14:  # OPEN
        flags = struct.unpack_from("<I", body)[0]
        if flags & 3 and not held_once[0]:
            held_once[0] = True
            note("open for writing held")
            def late():
                time.sleep(LATE)
                note("late open returns")
                reply(unique, 0, struct.pack("<QII", 0, 0, 0))
                late_done.set()
            threading.Thread(target=late, daemon=True).start()
            return
        return reply(unique, 0, struct.pack("<QII", 0, 0, 0))
    if op == 16:  # WRITE
        fh, offset, size = struct.unpack_from("<QQI", body)
        data = body[40:40 + size]
        with lock:
            end = offset + len(data)
            if len(content) < end:
                content.extend(b"\0" * (end - len(content)))
            content[offset:end] = data
        note(f"wrote {bytes(data)!r}")
        return reply(unique, 0, struct.pack("<II", size, 0))
    if op == 15:  # READ
        fh, offset, size = struct.unpack_from("<QQI", body)
        with lock:
            return reply(unique, 0, bytes(content[offset:offset + size]))
    if op in (18, 25, 29, 34):  # RELEASE, FLUSH, RELEASEDIR, ACCESS
        return reply(unique, 0)
    if op == 27:  # OPENDIR
        return reply(unique, 0, struct.pack("<QII", 0, 0, 0))
    if op in (2, 42, 36):  # FORGET, BATCH_FORGET, INTERRUPT: no answer
        return
    if op == 22:  # GETXATTR
        return reply(unique, -61)
    return reply(unique, -38)

def serve():
    while True:
        try:
            data = os.read(fuse, 1 << 21)
        except OSError:
            return
        length, op, unique, node = struct.unpack_from("<IIQQ", data)
        threading.Thread(target=handle, args=(op, unique, node, data[40:length]),
                         daemon=True).start()

threading.Thread(target=serve, daemon=True).start()
time.sleep(0.2)

env = dict(os.environ, HOME=os.path.join(tmp, "home"))
os.mkdir(env["HOME"])
p = subprocess.Popen([binary, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, env=env, cwd=tmp)
lines = []
def reader():
    for line in p.stdout:
        lines.append((time.monotonic() - t0, json.loads(line)))
threading.Thread(target=reader, daemon=True).start()

def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode())
    p.stdin.flush()

sfile = mnt + "/sfile"
t0 = time.monotonic()
if mode == "edit":
    send({"id": "a", "method": "tool.execute", "params": {"name": "edit", "cwd": tmp, "workspace": tmp, "params": {
        "file_path": sfile, "old_string": "alpha", "new_string": "STALE"}}})
else:
    send({"id": "a", "method": "tool.execute", "params": {"name": "write", "cwd": tmp, "workspace": tmp, "params": {
        "file_path": sfile, "content": "A-STALE\n"}}})
time.sleep(1.0)
send({"id": "c", "method": "request.cancel", "params": {"target_id": "a"}})
while not any(l[1].get("id") == "a" for l in lines):
    time.sleep(0.01)
send({"id": "b", "method": "tool.execute", "params": {"name": "write", "cwd": tmp, "workspace": tmp, "params": {
    "file_path": sfile, "content": "B-NEW\n"}}})
late_done.wait(10)
time.sleep(1.0)
for at, line in lines:
    print(f"{at:6.2f}s host got {json.dumps(line)}")
for e in events:
    print(e)
print(f"the file ends {bytes(content)!r}")
p.stdin.close()
p.wait(timeout=30)
os.close(fuse)
libc.umount2(mnt.encode(), 2)
