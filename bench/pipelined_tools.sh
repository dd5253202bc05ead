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
import sys

sys.path.insert(0, "bench")
import pipelined_host
from pipelined_host import switches

workspace, count, window, runs, programs = pipelined_host.arguments()

REQUESTS = [pipelined_host.line({"id": str(k), "method": "tool.execute", "params": {
    "name": "read", "cwd": workspace, "workspace": workspace,
    "params": {"file_path": "sub/g.txt"}}}) for k in range(count)]

def run(program, n):
    """(seconds from the first request to the last answer, rusage) of one run."""
    server = pipelined_host.Server(program)
    took = server.pipeline(REQUESTS[:n], window)
    return took, server.close()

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

pipelined_host.print_header(sys.argv[5], "%d requests, window %d, %d runs alternated" % (
    count, window, runs), programs)
pipelined_host.print_medians(programs, samples, {
    "requests/s": "", "context switches/request": "", "  voluntary": "",
    "user CPU/request": " us", "system CPU/request": " us"}, 26, 32, 2)
PY
