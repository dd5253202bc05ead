#!/usr/bin/env bash
# How many `tool.execute run_process` starts run through `tessaron stdio` at
# the limits users have, for one or more builds side by side:
#   - descriptors: a hard (and soft) limit of 128, 256 and 1,024, with
#     STARTS (default 20) runs of `sleep 3` started at once;
#   - processes: as uid 65534 (when run as root), a limit on processes that
#     leaves 2 (then 8) slots over what uid 65534 and an idle server hold,
#     with 1 (then 4) runs of `/bin/echo hi` started at once: each run takes
#     its request's thread as well as what its start costs.
# Each row prints how many runs answered with their output and what the
# others answered.
# Usage: [STARTS=n] bench/starts_at_limits.sh path/to/tessaron [path/to/other/tessaron ...]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { sed -n '2,13p' "$0" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaron-limits-XXXXXX)
chmod 0777 "$work"
trap 'rm -rf "$work"' EXIT

python3 - "$work" "${STARTS:-20}" "$@" <<'PY'
import json, os, subprocess, sys, time, collections

work, starts = sys.argv[1], int(sys.argv[2])
programs = [os.path.abspath(p) for p in sys.argv[3:]]

def line(value):
    return (json.dumps(value) + "\n").encode()

def run(program, prefix, count, argv, tag):
    home = os.path.join(work, "home-" + tag)
    os.makedirs(home, exist_ok=True)
    os.chmod(home, 0o777)
    env = dict(os.environ, HOME=home, TESSARON_LOCK_FILE=os.path.join(work, tag + ".lock"))
    env.pop("TESSARON_LOG", None)
    server = subprocess.Popen(prefix + [program, "stdio"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                              cwd=work)
    def send(value):
        server.stdin.write(line(value))
        server.stdin.flush()
    def answer():
        return json.loads(server.stdout.readline())
    send({"id": "grant", "method": "permission.grant_session", "params": {
        "session_id": "limits", "subject": "run_process_direct", "pattern": "*"}})
    answer()
    for k in range(count):
        send({"id": str(k), "method": "tool.execute", "params": {
            "name": "run_process", "cwd": work, "workspace": work, "session_id": "limits",
            "params": {"mode": "direct", "program": argv[0], "args": argv[1:]}}})
    texts = collections.Counter()
    for _ in range(count):
        got = answer()
        result = got.get("result")
        if result is not None and not result.get("is_error"):
            texts["ran"] += 1
        else:
            texts[json.dumps(result["content"][0]["text"] if result else got.get("error"))[:90]] += 1
    server.stdin.close()
    server.wait(timeout=60)
    return texts

rows = []
for hard in ([] if os.environ.get("ONLY_PROCESSES") else (128, 256, 1024)):
    for p in programs:
        texts = run(p, ["prlimit", "--nofile=%d:%d" % (hard, hard), "--"], starts,
                    ["sleep", "3"], "nofile%d" % hard)
        rows.append(("descriptors, hard %d, %d x sleep 3" % (hard, starts), p, texts))

if os.geteuid() == 0:
    as_nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
    for free, count in ((2, 1), (3, 1), (4, 1), (8, 4)):
        for p in programs:
            # What uid 65534 runs already, and what an idle server holds
            # while it answers (threads count): measured on a server with
            # no limit, then the limit leaves `free` slots over that.
            probe = subprocess.Popen(as_nobody + [p, "stdio"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, HOME=os.path.join(work, "home-probe"),
                                              TESSARON_LOCK_FILE=os.path.join(work, "p.lock")),
                                     cwd=work)
            probe.stdin.write(line({"id": "ping", "method": "ping", "params": {}}))
            probe.stdin.flush()
            probe.stdout.readline()
            time.sleep(0.3)
            out = subprocess.run(["ps", "-L", "-u", "65534", "-o", "lwp="],
                                 capture_output=True, text=True).stdout.split()
            held = len(out)
            probe.stdin.close()
            probe.wait(timeout=30)
            limit = held + free
            texts = run(p, ["prlimit", "--nproc=%d:%d" % (limit, limit), "--"] + as_nobody,
                        count, ["/bin/echo", "hi"], "nproc%d" % free)
            rows.append(("processes, %d free, %d x echo hi" % (free, count), p, texts))

for what, p, texts in rows:
    print("%-40s %-50s %s" % (what, p[-50:], dict(texts)))
PY
