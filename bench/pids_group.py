#!/usr/bin/env python3
"""Calls of `tessaron stdio` in a pids group (cgroup v1 or v2, as root),
for one or more builds side by side:
  - "full": the group (MAX, default 64) filled by another process's
    sleeping threads; three healthy `run_process /bin/echo hi`, a `read` of
    /etc/hostname, then the same start once the filler is gone;
  - "dead": STUCK (default 60) `read`s of files on a FUSE mount that never
    answers, each cancelled at 0.3 s, then three healthy starts and a read.
Each row prints the answers' texts (counted) and the slowest answer's time.
Usage: sudo bench/pids_group.py [--max N] [--stuck N] TESSARON [TESSARON ...]"""
import argparse, collections, json, os, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuse_mount import mount_fuse  # noqa: E402


def group_root():
    if os.path.exists("/sys/fs/cgroup/pids"):
        return "/sys/fs/cgroup/pids"
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return "/sys/fs/cgroup"
    sys.exit("no pids controller")


class Group:
    def __init__(self, limit):
        self.path = os.path.join(group_root(), "tessaron-bench-%d" % os.getpid())
        os.mkdir(self.path)
        with open(self.path + "/pids.max", "w") as f:
            f.write(str(limit))

    def enter(self):  # in a child before its exec
        with open(self.path + "/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))

    def current(self):
        with open(self.path + "/pids.current") as f:
            return int(f.read())

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def answer_text(m):
    if "error" in m:
        return m["error"]["message"]
    content = m["result"].get("content") if isinstance(m["result"], dict) else None
    return content[0]["text"].strip() if content else json.dumps(m["result"])


class Server:
    def __init__(self, program, group, work):
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        self.work = work
        self.child = subprocess.Popen([program, "stdio"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      preexec_fn=group.enter, cwd=work,
                                      env=dict(os.environ, HOME=home))
        self.answers, self.cv = {}, threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        self.n = 0
        self.call("permission.grant_session",
                  {"session_id": "s", "subject": "run_process_direct", "pattern": "*"})

    def read(self):
        for line in self.child.stdout:
            m = json.loads(line)
            if "id" in m and ("result" in m or "error" in m):
                with self.cv:
                    self.answers[m["id"]] = (time.monotonic(), m)
                    self.cv.notify_all()

    def send(self, method, params):
        self.n += 1
        i = str(self.n)
        self.child.stdin.write((json.dumps({"id": i, "method": method, "params": params})
                                + "\n").encode())
        self.child.stdin.flush()
        return i, time.monotonic()

    def wait(self, i, limit=60):
        with self.cv:
            self.cv.wait_for(lambda: i in self.answers, limit)
            return self.answers.get(i)

    def call(self, method, params):
        i, sent = self.send(method, params)
        got = self.wait(i)
        if not got:
            return "(no answer)", None
        at, m = got
        return answer_text(m)[:100], at - sent

    def tool(self, name, params):
        return self.call("tool.execute", {"name": name, "cwd": self.work, "workspace": self.work,
                                          "session_id": "s", "params": params})

    def start(self):
        return self.tool("run_process", {"mode": "direct", "program": "/bin/echo", "args": ["hi"]})

    def end(self):
        self.child.stdin.close()
        return self.child.wait(60)


def healthy(server, texts, slowest):
    for what in [server.start, server.start, server.start,
                 lambda: server.tool("read", {"file_path": "/etc/hostname"})]:
        text, took = what()
        texts[text] += 1
        slowest[0] = max(slowest[0], took or 0)


def full(program, limit, _stuck):
    group, work = Group(limit), "/tmp/tessaron-pids-full-%d" % os.getpid()
    server = Server(program, group, work)
    server.start()
    filler = subprocess.Popen([sys.executable, "-c", """
import threading, time
try:
    while True:
        threading.Thread(target=time.sleep, args=(10000,), daemon=True).start()
except Exception:
    print("full", flush=True)
time.sleep(10000)
"""], preexec_fn=group.enter, stdout=subprocess.PIPE)
    filler.stdout.readline()
    texts, slowest = collections.Counter(), [0.0]
    healthy(server, texts, slowest)
    filler.kill()
    filler.wait()
    texts["after: " + server.start()[0]] += 1
    status = server.end()
    group.remove()
    return dict(texts), slowest[0], status


def dead(program, limit, stuck):
    _tmp, mnt, fuse, _libc = mount_fuse("tessaron-pids-dead-", b"dead")
    group, work = Group(limit), "/tmp/tessaron-pids-dead-%d" % os.getpid()
    server = Server(program, group, work)
    texts, slowest = collections.Counter(), [0.0]
    for k in range(stuck):
        i, _ = server.send("tool.execute", {"name": "read", "cwd": work, "workspace": work,
                                            "session_id": "s",
                                            "params": {"file_path": "%s/f%d" % (mnt, k)}})
        time.sleep(0.3)
        server.send("request.cancel", {"target_id": i})
        got = server.wait(i, 10)
        text = answer_text(got[1]) if got else "(no answer)"
        texts["stuck read: " + text.replace(mnt, "M")[:60]] += 1
    healthy(server, texts, slowest)
    status = server.end()
    os.close(fuse)
    group.remove()
    return dict(texts), slowest[0], status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max", type=int, default=64)
    parser.add_argument("--stuck", type=int, default=60)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    for case in (full, dead):
        for program in args.programs:
            texts, slowest, status = case(os.path.abspath(program), args.max, args.stuck)
            print("%-5s %-40s slowest healthy %.3f s, exit %s" % (case.__name__, program, slowest,
                                                                  status))
            for text, count in sorted(texts.items()):
                print("        %3d  %s" % (count, text))


main()
