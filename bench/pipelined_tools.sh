#!/usr/bin/env bash
# The request path's cost under a host that pipelines tool calls:
# `tool.execute read` of one small file through `tessaron stdio`, REQUESTS
# (default 30,000) calls per run, at most WINDOW (default 64) unanswered at
# any time, each program in turn (A B A B ...) for RUNS (default 3) runs, all
# on the same cores (CPUS, default the last two). For each program, the
# median and the range of:
#   - requests per second (the requests over the time from the first
#     request written to the last answer read);
#   - context switches per request (voluntary and involuntary, of every
#     thread of the server, from its rusage, less those of a run without
#     requests), and the voluntary ones alone (the involuntary ones move with
#     what else the machine runs);
#   - user and system CPU per request (the same way).
# Pass a second program (the previous head's build) to see both side by
# side, with A/B of the medians.
# Usage: [REQUESTS=n] [WINDOW=n] [RUNS=n] [CPUS=a,b]
#        bench/pipelined_tools.sh path/to/tessaron [path/to/other/tessaron]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { sed -n '2,19p' "$0" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaron-pipelined-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/ws/sub"
printf 'a line of text\nand another\n' >"$work/ws/sub/g.txt"
cpus=${CPUS:-$(($(nproc) - 2)),$(($(nproc) - 1))}

HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" python3 - "$work/ws" "${REQUESTS:-30000}" \
  "${WINDOW:-64}" "${RUNS:-3}" "$cpus" "$@" <<'PY'
import json, os, statistics, sys, threading, time

workspace, count, window, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cpus, programs = {int(c) for c in sys.argv[5].split(",")}, sys.argv[6:]
# The host and the server share these cores (the server inherits them).
os.sched_setaffinity(0, cpus)

def request(k):
    return (json.dumps({"id": str(k), "method": "tool.execute", "params": {
        "name": "read", "cwd": workspace, "workspace": workspace,
        "params": {"file_path": "sub/g.txt"}}}, separators=(",", ":")) + "\n").encode()

REQUESTS = [request(k) for k in range(count)]

def run(program, n):
    """(seconds from the first request to the last answer, rusage) of one run."""
    to_child, from_us = os.pipe()
    to_us, from_child = os.pipe()
    pid = os.posix_spawn(program, [program, "stdio"], os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, to_child, 0), (os.POSIX_SPAWN_DUP2, from_child, 1),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    os.close(to_child)
    os.close(from_child)
    stdin = os.fdopen(from_us, "wb", buffering=0)
    stdout = os.fdopen(to_us, "rb")
    slots = threading.Semaphore(window)
    failed = []

    def write():
        for line in REQUESTS[:n]:
            slots.acquire()
            stdin.write(line)

    writer = threading.Thread(target=write)
    began = time.perf_counter()
    writer.start()
    for _ in range(n):
        line = stdout.readline()
        if not line:
            sys.exit("%s ended before answering every request" % program)
        answer = json.loads(line)
        if "error" in answer or answer["result"].get("is_error"):
            failed.append(line)
        slots.release()
    took = time.perf_counter() - began
    writer.join()
    stdin.close()
    stdout.read()
    stdout.close()
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("%s ended with status %d" % (program, status))
    if failed:
        sys.exit("%s: %d requests failed, the first: %s" % (program, len(failed), failed[0]))
    return took, usage

def switches(u):
    return u.ru_nvcsw + u.ru_nivcsw

idle = {p: run(p, 0)[1] for p in programs}
samples = {p: [] for p in programs}
for i in range(runs + 1):
    for p in programs:
        took, u = run(p, count)
        if i == 0:
            continue  # the first round only warms up
        base = idle[p]
        samples[p].append({
            "requests/s": count / took,
            "context switches/request": (switches(u) - switches(base)) / count,
            "  voluntary": (u.ru_nvcsw - base.ru_nvcsw) / count,
            "user CPU/request": (u.ru_utime - base.ru_utime) / count * 1e6,
            "system CPU/request": (u.ru_stime - base.ru_stime) / count * 1e6,
        })

print("cpu: %s; cores %s; %d requests, window %d, %d runs alternated" % (
    open("/proc/cpuinfo").read().split("model name")[1].split(":")[1].split("\n")[0].strip(),
    sys.argv[5], count, window, runs))
for name, program in zip("AB", programs):
    print("%s: %s" % (name, program))
print("%-26s" % "median (min-max)" + "".join("%32s" % n for n in "AB"[:len(programs)]) +
      ("      A/B" if len(programs) == 2 else ""))
units = {"requests/s": "", "context switches/request": "", "  voluntary": "",
         "user CPU/request": " us",
         "system CPU/request": " us"}
for figure, unit in units.items():
    medians, cells = [], []
    for p in programs:
        values = [s[figure] for s in samples[p]]
        medians.append(statistics.median(values))
        cells.append("%.2f (%.2f-%.2f)%s" % (medians[-1], min(values), max(values), unit))
    ratio = " %8.2fx" % (medians[0] / medians[1]) if len(programs) == 2 and medians[1] else ""
    print("%-26s" % figure + "".join("%32s" % c for c in cells) + ratio)
PY
