#!/usr/bin/env bash
# A rollback as a user meets it where the file system has neither hard links
# nor rename flags (FUSE mounts such as sshfs): the Release `tessaron stdio`
# run through ../shared/tools/fs-lacking nolink,nflags, against `cp -a` of
# the same tree and `sync`.
#
# Each round, for each program (A B A B ...): a workspace of 20,000 files
# in 2,000 folders, of mixed sizes as a project has them (four in five of
# 200 bytes to 4 KiB, the rest up to 64 KiB, and one in a thousand of 2 to
# 6 MB); the server is started with the soft limit on descriptors most
# sessions get, 1,024 (LIMIT=n, or LIMIT=inherit; HARD_LIMIT=n lowers the
# hard limit too, so that the program cannot raise its own), and the limit
# this script inherited is printed beside it; a host grants the runs, begins turns t0 and
# t1, and in t1 runs one shell that writes other bytes into every
# file; `sync`; then `backup.rollback` to t0 is timed from the request to
# its answer (all 20,000 files put back, each version replaced moved
# aside, since it holds bytes no copy has), with the CPU the server used
# meanwhile (user + system, all its threads); then `cp -a` of the changed
# tree and `sync`, timed right after, so that each ratio is taken on the
# machine as it was. Prints each round's figures, the medians and the
# load average before and after.
#
# STRACE=1 also counts the server's system calls during one more rollback of
# each program (strace -c -f attached for the rollback alone, futex left
# out), per file put back; STRACE=wall prints the calls' wall-clock time too
# (strace -w).
#
# Usage: [ROUNDS=n] [FOLDERS=n] [STRACE=1|wall] [LACKING=nolink,nflags] [FS_LACKING=path]
#        [LIMIT=1024|inherit] [HARD_LIMIT=n]
#        bench/rollback_without_links.sh [path/to/tessaron ...]
#        (default: build/release/src/cli/tessaron)
set -euo pipefail
cd "$(dirname "$0")/.."
lacking_tool=${FS_LACKING:-$(cd .. && pwd)/shared/tools/fs-lacking}
[[ -x "$lacking_tool" ]] || { echo "no $lacking_tool (FS_LACKING=path names it)" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaron-rollback-XXXXXX)
trap 'rm -rf "$work"' EXIT
programs=()
for program in "${@:-build/release/src/cli/tessaron}"; do
  programs+=("$(realpath "$program")")
done

python3 - "$work" "$lacking_tool" "${LACKING:-nolink,nflags}" "${ROUNDS:-3}" \
  "${FOLDERS:-2000}" "${STRACE:-0}" "${LIMIT:-1024}" "${HARD_LIMIT:-}" "${programs[@]}" <<'PY'
import json, os, resource, shutil, signal, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
import stdio_client

work, lacking, modes, rounds, folders, trace, limit, hard_limit = sys.argv[1:9]
rounds, folders, wall = int(rounds), int(folders), trace == "wall"
trace = trace in ("1", "wall")
programs = sys.argv[9:]
ticks = os.sysconf("SC_CLK_TCK")
inherited = resource.getrlimit(resource.RLIMIT_NOFILE)
server_limit = list(inherited)
if limit != "inherit":
    server_limit[0] = int(limit)
if hard_limit:
    server_limit[1] = int(hard_limit)
    server_limit[0] = min(server_limit[0], server_limit[1])

def size_of(n):
    """The size of the n-th file: most small, a few of several MB."""
    r = (n * 2654435761) % 1000
    if r == 0:
        return (2 + n % 5) * 1024 * 1024
    if r < 800:
        return 200 + (n * 7919) % 3897
    return 4096 + (n * 104729) % (60 * 1024)

def make_tree(ws):
    for d in range(folders):
        folder = os.path.join(ws, "d%d" % (d // 50), "e%d" % d)
        os.makedirs(folder)
        for f in range(10):
            with open(os.path.join(folder, "f%d.md" % f), "wb") as out:
                out.write(bytes([ord("a") + f]) * size_of(d * 10 + f))

# One shell, its builtins only: every file gets 200 other bytes.
CHANGE = "for f in d*/e*/*.md; do printf %%s %s > \"$f\"; done" % ("z" * 200)

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / ticks, int(fields[12]) / ticks  # utime, stime

class Server(stdio_client.Server):
    def __init__(self, program, home):
        super().__init__([lacking, modes, program, "stdio"], home, server_limit)

def roll_back(program, strace_out=None):
    """Rollback seconds, server CPU seconds (user, system), files put back."""
    run = os.path.join(work, "run")
    shutil.rmtree(run, ignore_errors=True)
    ws, home = os.path.join(run, "ws"), os.path.join(run, "home")
    os.makedirs(home)
    make_tree(ws)
    server = Server(program, home)
    for subject in ("run_process_direct", "run_process_python", "run_process_terminal"):
        server.call("permission.grant_session",
                    {"session_id": "s1", "subject": subject, "pattern": "*"})
    for turn in ("t0", "t1"):
        server.call("backup.begin-turn", {"turn_id": turn, "workspace": ws})
    ran = server.call("tool.execute", {
        "name": "run_process", "cwd": ws, "workspace": ws, "session_id": "s1",
        "params": {"mode": "direct", "program": "sh", "args": ["-c", CHANGE],
                   "timeout": 600}})
    if ran.get("is_error") or len(ran["content"]) != 1:
        sys.exit("the turn's run failed: %s" % json.dumps(ran)[:2000])
    os.sync()
    tracer = None
    if strace_out:
        tracer = subprocess.Popen(["strace", "-f", "-c"] + (["-w"] if wall else []) +
                                  ["-o", strace_out, "-p",
                                   str(server.child.pid)], stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached
    cpu = cpu_seconds(server.child.pid)
    start = time.perf_counter()
    answer = server.call("backup.rollback", {"turn_id": "t0", "workspace": ws})
    seconds = time.perf_counter() - start
    cpu = [b - a for a, b in zip(cpu, cpu_seconds(server.child.pid))]
    if tracer:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    files = folders * 10
    if (len(answer["restored"]) != files or len(answer.get("moved_aside", [])) != files or
            answer["removed"]):
        sys.exit("unexpected answer: %d restored, %d moved aside, %d removed" % (
            len(answer["restored"]), len(answer.get("moved_aside", [])), len(answer["removed"])))
    server.close()
    return seconds, cpu, files, ws

def cp_sync(ws):
    to = os.path.join(work, "copy")
    shutil.rmtree(to, ignore_errors=True)
    os.sync()
    start = time.perf_counter()
    subprocess.run(["cp", "-a", ws, to], check=True)
    os.sync()
    seconds = time.perf_counter() - start
    shutil.rmtree(to)
    return seconds

names = [chr(ord("A") + i) for i in range(len(programs))]
print("descriptors: the server starts with soft %d, hard %d (inherited: soft %d, hard %d)" % (
    server_limit[0], server_limit[1], inherited[0], inherited[1]))
print("files: %d, %.1f MB in all" % (folders * 10, sum(size_of(n) for n in range(folders * 10))
                                      / 1e6))
for name, program in zip(names, programs):
    print("%s: %s" % (name, program))
load_before = os.getloadavg()
rows = {name: [] for name in names}
print("%-6s %-4s %12s %14s %12s %8s" % ("round", "", "rollback s", "cpu user+sys s",
                                         "cp+sync s", "ratio"))
for r in range(rounds):
    for name, program in zip(names, programs):
        seconds, cpu, files, ws = roll_back(program)
        cp = cp_sync(ws)
        rows[name].append((seconds, sum(cpu), cp))
        print("%-6d %-4s %12.3f %6.2f+%-7.2f %12.3f %8.2f" % (r + 1, name, seconds, cpu[0], cpu[1],
                                                           cp, seconds / cp), flush=True)
load_after = os.getloadavg()
print("median of %d rounds, alternated; %d files" % (rounds, folders * 10))
for name in names if rounds else []:
    s = [x[0] for x in rows[name]]
    c = [x[1] for x in rows[name]]
    p = [x[2] for x in rows[name]]
    ratios = [x[0] / x[2] for x in rows[name]]
    print("%-4s rollback %.3f s, server cpu %.3f s, cp -a + sync %.3f s, ratio %.2f (%s)" % (
        name, statistics.median(s), statistics.median(c), statistics.median(p),
        statistics.median(ratios), " ".join("%.2f" % x for x in ratios)))
print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (load_before + load_after))
if trace:
    for name, program in zip(names, programs):
        out = os.path.join(work, "strace-%s" % name)
        _, _, files, _ = roll_back(program, out)
        total, per_call = 0, []
        for line in open(out):
            parts = line.split()
            if len(parts) >= 5 and parts[3].isdigit() and parts[-1] not in ("futex", "total"):
                total += int(parts[3])
                per_call.append((int(parts[3]), parts[-1]))
        per_call.sort(reverse=True)
        if wall:
            print(open(out).read())
        print("%s: %.1f system calls per file put back (%s)" % (
            name, total / files, ", ".join("%s %.2f" % (c, n / files) for n, c in per_call[:12])))
PY
