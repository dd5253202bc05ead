#!/usr/bin/env python3
"""Memory that cancelled writes keep: N writes of SIZE MB each to a file
below a FUSE mount that never answers (root, or a user namespace's root,
and /dev/fuse), each cancelled 0.3 s after it was sent; the server's
resident memory before and after, while the stuck steps are still held.

    python3 bench/cancelled_write_memory.py build/rel/src/cli/tessaron [N] [SIZE_MB]
"""
import json, os, subprocess, sys, time

binary = os.path.abspath(sys.argv[1])
n = int(sys.argv[2]) if len(sys.argv) > 2 else 20
size = (int(sys.argv[3]) if len(sys.argv) > 3 else 10) << 20

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuse_mount import mount_fuse

tmp, mnt, fuse, libc = mount_fuse("tessaron-cancelled-writes-", b"dead")

env = dict(os.environ, HOME=os.path.join(tmp, "home"))
os.mkdir(env["HOME"])
p = subprocess.Popen([binary, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     env=env, cwd=tmp)

def rss():
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) // 1024

def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode())
    p.stdin.flush()

def read_answer():
    return json.loads(p.stdout.readline())

send({"id": "p0", "method": "ping", "params": {}})
read_answer()
before = rss()
content = "x" * size
answers = {}
t0 = time.monotonic()
for i in range(n):
    send({"id": f"w{i}", "method": "tool.execute",
          "params": {"name": "write", "cwd": tmp,
                     "params": {"file_path": mnt + "/f", "content": content}}})
    time.sleep(0.3)
    send({"id": f"c{i}", "method": "request.cancel", "params": {"target_id": f"w{i}"}})
    while f"w{i}" not in answers:
        a = read_answer()
        answers[a.get("id")] = a
time.sleep(1)
after = rss()
texts = {json.dumps(answers[f"w{i}"].get("result", answers[f"w{i}"].get("error")))
         for i in range(n)}
print(f"{n} cancelled writes of {size >> 20} MB: RSS {before} -> {after} MB "
      f"({(after - before) / n:.1f} MB each); answers: {texts}; {time.monotonic() - t0:.1f} s")
os.close(fuse)
libc.umount2(mnt.encode(), 2)
p.stdin.close()
p.wait(timeout=60)
