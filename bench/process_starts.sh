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
import os, sys

sys.path.insert(0, "bench")
import pipelined_host
from pipelined_host import line, switches

workspace, count, window, runs, programs = pipelined_host.arguments()
TICK = os.sysconf("SC_CLK_TCK")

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

def run(program, n, slots):
    """(seconds from the first request to the last answer, own CPU, children's
    CPU, rusage) of one run."""
    server = pipelined_host.Server(program)
    server.stdin.write(GRANT)
    granted, text = server.answer()
    if granted.get("result") != {"granted": True}:
        sys.exit("%s did not grant the session: %s" % (program, text))
    took = server.pipeline(REQUESTS[:n], slots)
    own, children = cpu_seconds(server.pid)
    return took, own, children, server.close()

ways = {"sequential": 1, "pipelined": window}
idle = {p: run(p, 0, 1) for p in programs}
samples = {w: {p: [] for p in programs} for w in ways}
for i in range(runs + 1):
    for way, slots in ways.items():
        for p in programs:
            took, own, children, u = run(p, count, slots)
            if i == 0:
                continue  # the first round only warms up
            _, own0, children0, u0 = idle[p]
            samples[way][p].append({
                "requests/s": count / took,
                "CPU/request, all": (own + children - own0 - children0) / count * 1e6,
                "CPU/request, server": (own - own0) / count * 1e6,
                "switches/request": (switches(u) - switches(u0)) / count,
            })

pipelined_host.print_header(sys.argv[5], "%d requests of /bin/true, %d runs alternated" % (
    count, runs), programs)
for way, slots in ways.items():
    print("\n%s (window %d)" % (way, slots))
    pipelined_host.print_medians(programs, samples[way], {
        "requests/s": "", "CPU/request, all": " us", "CPU/request, server": " us",
        "switches/request": ""}, 22, 30, 1)
PY
