#!/usr/bin/env bash
# The whole cost of starting a program through `tessaron stdio`: a host that
# speaks JSON Lines to it calls `tool.execute run_process` of `/bin/true`
# (direct mode; the session is granted "run_process_direct" first, so no
# call asks), REQUESTS (default 2,000) calls per run, one at a time
# ("sequential") and with at most WINDOW (default 16) unanswered
# ("pipelined"), each program in turn (A B A B ...) for RUNS (default 3)
# runs after a round that only warms up, all on the same cores (CPUS,
# default the last two). For each program and each way, the median and the
# range of:
#   - requests per second (the requests over the time from the first
#     request written to the last answer read);
#   - CPU per request of the server and of the children it waited for
#     (user + system, from /proc/<pid>/stat just before its input is
#     closed, less a run without requests), and of the server alone;
#   - context switches per request of the server and the children it waited
#     for (from its rusage, less a run without requests).
# Pass a second program (the previous head's build) to see both side by
# side, with A/B of the medians.
# Usage: [REQUESTS=n] [WINDOW=n] [RUNS=n] [CPUS=a,b]
#        bench/process_starts.sh path/to/tessaron [path/to/other/tessaron]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { sed -n '2,21p' "$0" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaron-starts-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/ws"
cpus=${CPUS:-$(($(nproc) - 2)),$(($(nproc) - 1))}

HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" python3 - "$work/ws" "${REQUESTS:-2000}" \
  "${WINDOW:-16}" "${RUNS:-3}" "$cpus" "$@" <<'PY'
import json, os, statistics, sys, threading, time

workspace, count, window, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cpus, programs = {int(c) for c in sys.argv[5].split(",")}, sys.argv[6:]
# The host and the server share these cores (the server inherits them).
os.sched_setaffinity(0, cpus)
TICK = os.sysconf("SC_CLK_TCK")

def line(value):
    return (json.dumps(value, separators=(",", ":")) + "\n").encode()

GRANT = line({"id": "grant", "method": "permission.grant_session", "params": {
    "session_id": "bench", "subject": "run_process_direct", "pattern": "*"}})
REQUESTS = [line({"id": str(k), "method": "tool.execute", "params": {
    "name": "run_process", "cwd": workspace, "workspace": workspace, "session_id": "bench",
    "params": {"mode": "direct", "program": "/bin/true"}}}) for k in range(count)]

def cpu_seconds(pid):
    """(own, waited-for children's) user + system CPU seconds of `pid`."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK

def answer_of(stdout, program):
    """The next answer (event lines passed over)."""
    while True:
        text = stdout.readline()
        if not text:
            sys.exit("%s ended before answering every request" % program)
        value = json.loads(text)
        if "event" not in value:
            return value, text

def run(program, n, slots_count):
    """(seconds from the first request to the last answer, own CPU, children's
    CPU, rusage) of one run."""
    to_child, from_us = os.pipe()
    to_us, from_child = os.pipe()
    pid = os.posix_spawn(program, [program, "stdio"], os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, to_child, 0), (os.POSIX_SPAWN_DUP2, from_child, 1),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    os.close(to_child)
    os.close(from_child)
    stdin = os.fdopen(from_us, "wb", buffering=0)
    stdout = os.fdopen(to_us, "rb")
    stdin.write(GRANT)
    granted, text = answer_of(stdout, program)
    if granted.get("result") != {"granted": True}:
        sys.exit("%s did not grant the session: %s" % (program, text))
    slots = threading.Semaphore(slots_count)
    failed = []

    def write():
        for request in REQUESTS[:n]:
            slots.acquire()
            stdin.write(request)

    writer = threading.Thread(target=write)
    began = time.perf_counter()
    writer.start()
    for _ in range(n):
        answer, text = answer_of(stdout, program)
        if "error" in answer or answer["result"].get("is_error"):
            failed.append(text)
        slots.release()
    took = time.perf_counter() - began
    writer.join()
    own, children = cpu_seconds(pid)
    stdin.close()
    stdout.read()
    stdout.close()
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("%s ended with status %d" % (program, status))
    if failed:
        sys.exit("%s: %d requests failed, the first: %s" % (program, len(failed), failed[0]))
    return took, own, children, usage

def switches(u):
    return u.ru_nvcsw + u.ru_nivcsw

ways = {"sequential": 1, "pipelined": window}
idle = {p: run(p, 0, 1) for p in programs}
samples = {(w, p): [] for w in ways for p in programs}
for i in range(runs + 1):
    for way, slots in ways.items():
        for p in programs:
            took, own, children, u = run(p, count, slots)
            if i == 0:
                continue  # the first round only warms up
            _, own0, children0, u0 = idle[p]
            samples[way, p].append({
                "requests/s": count / took,
                "CPU/request, all": (own + children - own0 - children0) / count * 1e6,
                "CPU/request, server": (own - own0) / count * 1e6,
                "switches/request": (switches(u) - switches(u0)) / count,
            })

print("cpu: %s; cores %s; %d requests of /bin/true, %d runs alternated" % (
    open("/proc/cpuinfo").read().split("model name")[1].split(":")[1].split("\n")[0].strip(),
    sys.argv[5], count, runs))
for name, program in zip("AB", programs):
    print("%s: %s" % (name, program))
units = {"requests/s": "", "CPU/request, all": " us", "CPU/request, server": " us",
         "switches/request": ""}
for way, slots in ways.items():
    print("\n%s (window %d)" % (way, slots))
    print("%-22s" % "median (min-max)" + "".join("%30s" % n for n in "AB"[:len(programs)]) +
          ("      A/B" if len(programs) == 2 else ""))
    for figure, unit in units.items():
        medians, cells = [], []
        for p in programs:
            values = [s[figure] for s in samples[way, p]]
            medians.append(statistics.median(values))
            cells.append("%.1f (%.1f-%.1f)%s" % (medians[-1], min(values), max(values), unit))
        ratio = " %8.2fx" % (medians[0] / medians[1]) if len(programs) == 2 and medians[1] else ""
        print("%-22s" % figure + "".join("%30s" % c for c in cells) + ratio)
PY
