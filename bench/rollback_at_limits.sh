#!/usr/bin/env bash
# What a rollback costs at the hard limit on descriptors most shells give
# (1,024) against a generous one (20,000): the Release `tessaron stdio`
# started with soft = hard = each limit, the same rollback timed at each.
# The descriptors a rollback keeps go through one budget whose bookkeeping
# does not grow with what it let go, so the two should be within a few
# percent of each other (the target: 1,024 within 1.2x of 20,000).
#
# Two journeys, each in a fresh workspace and server per round:
#   folders  FOLDERS folders made again: a workspace W/t/d<k>/f.md (each
#            folder 0750), a turn whose run does `rm -rf t` (a script), a rollback to
#            the turn before (every folder made again with its mode, every
#            file put back);
#   files    FILES changed files: FILES/10 folders of 10 files, a turn whose
#            run writes other bytes into every file, a rollback to the turn
#            before (every file put back, each version replaced moved aside).
# Each round, for each program and each limit in turn (A@1024 A@20000
# B@1024 ...), the rollback is timed from the request to its answer, with
# the CPU the server used meanwhile (user + system, all its threads).
# Prints each round's figures and the medians, and for each program the
# ratio of the median at the lower limit to that at the higher one.
#
# Usage: [ROUNDS=n] [FOLDERS=n] [FILES=n] [JOURNEYS="folders files"]
#        [LIMITS="1024 20000"]
#        bench/rollback_at_limits.sh [path/to/tessaron ...]
#        (default: build/release/src/cli/tessaron)
# A limit above this shell's hard limit cannot be given: the script stops.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tessaron-rollback-limits-XXXXXX)
trap 'rm -rf "$work"' EXIT
programs=()
for program in "${@:-build/release/src/cli/tessaron}"; do
  programs+=("$(realpath "$program")")
done

python3 - "$work" "${ROUNDS:-3}" "${FOLDERS:-5000}" "${FILES:-20000}" \
  "${JOURNEYS:-folders files}" "${LIMITS:-1024 20000}" "${programs[@]}" <<'PY'
import json, os, resource, shutil, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
import stdio_client

work, rounds, folders, files, journeys, limits = sys.argv[1:7]
rounds, folders, files = int(rounds), int(folders), int(files)
journeys, limits = journeys.split(), [int(x) for x in limits.split()]
programs = sys.argv[7:]
ticks = os.sysconf("SC_CLK_TCK")
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
for limit in limits:
    if hard != resource.RLIM_INFINITY and limit > hard:
        sys.exit("the hard limit here is %d, below %d" % (hard, limit))

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks

class Server(stdio_client.Server):
    def __init__(self, program, home, limit):
        super().__init__([program, "stdio"], home, (limit, limit))

def make_folders(ws):
    for k in range(folders):
        d = os.path.join(ws, "t", "d%d" % k)
        os.makedirs(d)
        with open(os.path.join(d, "f.md"), "w") as out:
            out.write("f%d\n" % k)
        os.chmod(d, 0o750)

def make_files(ws):
    for k in range(files):
        d = os.path.join(ws, "d%d" % (k // 10))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%d.md" % (k % 10)), "w") as out:
            out.write("old %d\n" % k * 20)

# `rm -rf t` from a script, as a build step would run it (the policy asks
# before a command line that names rm).
REMOVE_T = os.path.join(work, "remove-t.sh")
with open(REMOVE_T, "w") as out:
    out.write("rm -rf t\n")

# What each journey's turn runs, and what the answer must list.
JOURNEY = {
    "folders": (make_folders, ["sh", REMOVE_T], lambda: folders),
    "files": (make_files,
              ["sh", "-c", "for f in d*/*.md; do printf %%s %s > \"$f\"; done" % ("z" * 200)],
              lambda: files),
}

def roll_back(program, journey, limit):
    """Rollback seconds and server CPU seconds."""
    make, command, expected = JOURNEY[journey]
    run = os.path.join(work, "run")
    shutil.rmtree(run, ignore_errors=True)
    ws, home = os.path.join(run, "ws"), os.path.join(run, "home")
    os.makedirs(home)
    os.makedirs(ws)
    make(ws)
    server = Server(program, home, limit)
    for subject in ("run_process_direct", "run_process_python", "run_process_terminal"):
        server.call("permission.grant_session",
                    {"session_id": "s1", "subject": subject, "pattern": "*"})
    for turn in ("t0", "t1"):
        server.call("backup.begin-turn", {"turn_id": turn, "workspace": ws})
    ran = server.call("tool.execute", {
        "name": "run_process", "cwd": ws, "workspace": ws, "session_id": "s1",
        "params": {"mode": "direct", "program": command[0], "args": command[1:],
                   "timeout": 600}})
    if ran.get("is_error"):
        sys.exit("the turn's run failed: %s" % json.dumps(ran)[:2000])
    os.sync()
    cpu = cpu_seconds(server.child.pid)
    start = time.perf_counter()
    answer = server.call("backup.rollback", {"turn_id": "t0", "workspace": ws})
    seconds = time.perf_counter() - start
    cpu = cpu_seconds(server.child.pid) - cpu
    if len(answer["restored"]) != expected() or answer.get("notices"):
        sys.exit("unexpected answer: %d restored of %d, notices %s" % (
            len(answer["restored"]), expected(), answer.get("notices")))
    if journey == "folders":
        for k in range(0, folders, max(1, folders // 50)):
            mode = os.stat(os.path.join(ws, "t", "d%d" % k)).st_mode & 0o7777
            if mode != 0o750:
                sys.exit("d%d came back %o, not 750" % (k, mode))
    server.close()
    return seconds, cpu

names = [chr(ord("A") + i) for i in range(len(programs))]
for name, program in zip(names, programs):
    print("%s: %s" % (name, program))
print("folders: %d made again; files: %d changed; limits (soft = hard): %s" % (
    folders, files, ", ".join(str(x) for x in limits)))
load_before = os.getloadavg()
rows = {}
print("%-8s %-6s %-4s %7s %12s %10s" % ("journey", "round", "", "limit", "rollback s", "cpu s"))
for journey in journeys:
    for r in range(rounds):
        for name, program in zip(names, programs):
            for limit in limits:
                seconds, cpu = roll_back(program, journey, limit)
                rows.setdefault((journey, name, limit), []).append((seconds, cpu))
                print("%-8s %-6d %-4s %7d %12.3f %10.2f" % (journey, r + 1, name, limit,
                                                            seconds, cpu), flush=True)
load_after = os.getloadavg()
print("medians of %d rounds" % rounds)
for journey in journeys:
    for name in names:
        medians = {}
        for limit in limits:
            got = rows[(journey, name, limit)]
            medians[limit] = statistics.median(x[0] for x in got)
            print("%-8s %-4s at %6d: rollback %.3f s, server cpu %.3f s" % (
                journey, name, limit, medians[limit], statistics.median(x[1] for x in got)))
        low, high = min(limits), max(limits)
        print("%-8s %-4s %d against %d: %.2fx" % (journey, name, low, high,
                                                  medians[low] / medians[high]))
print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (load_before + load_after))
PY
