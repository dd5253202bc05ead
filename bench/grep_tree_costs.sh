#!/usr/bin/env bash
# What a grep call costs through `tessaron stdio` (tool.execute, sequential,
# one connection) on the trees users have: a project with a gitignored
# build folder of 10,000 folders, a workspace whose parent holds 100,000
# entries, a workspace 20 components deep, and a search of one file.
# Per call: system calls (strace -f -c of the server and the programs it
# starts; futex and clock_nanosleep left out: waits, whose number follows
# the scheduler, as rg's idle workers sleeping a millisecond at a time;
# start-up and stop taken out by subtracting a run without calls), then, in a run without strace, wall time and the CPU of
# the server and everything it started (user + system). Pass several
# programs to see them side by side.
# Usage: bench/grep_tree_costs.sh [path/to/tessaron ...]   (default: the
# Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tessaron-grep-trees-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
calls=${CALLS:-50}

cat >"$work/client.py" <<'PY'
import json, resource, subprocess, sys, time
count, workspace, params, counts, program = (int(sys.argv[1]), sys.argv[2],
                                             json.loads(sys.argv[3]), sys.argv[4], sys.argv[5:])
command = (["strace", "-f", "-c", "-o", counts] if counts != "-" else []) + program + ["stdio"]
child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
start = time.monotonic()
for k in range(count):
    request = {"id": str(k), "method": "tool.execute", "params": {
        "name": "grep", "cwd": workspace, "workspace": workspace, "params": params}}
    child.stdin.write((json.dumps(request) + "\n").encode())
    answer = json.loads(child.stdout.readline())
    if answer["result"].get("is_error"):
        sys.exit("grep %d: %s" % (k, answer["result"]["content"][0]["text"]))
wall = time.monotonic() - start
child.stdin.close()
child.wait()
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.6f %.6f" % (wall, used.ru_utime + used.ru_stime))
PY

syscalls() {  # program, count, workspace, params
  HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" \
    python3 "$work/client.py" "$2" "$3" "$4" "$work/counts" "$1" >/dev/null
  awk '$NF != "futex" && $NF != "clock_nanosleep" && $NF != "total" && $4 ~ /^[0-9]+$/ { n += $4 } END { print n + 0 }' \
    "$work/counts"
}
timed() {  # program, count, workspace, params: "wall cpu" in seconds
  HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" \
    python3 "$work/client.py" "$2" "$3" "$4" - "$1"
}

# The trees.
ign=$work/ignored/ws
mkdir -p "$ign/.git" "$ign/src"
echo "target/" >"$ign/.gitignore"
echo "x" >"$ign/src/a.txt"
(cd "$ign" && mkdir -p target && cd target && seq -f 'f%g' 1 10000 | xargs mkdir)
wide=$work/wide
mkdir -p "$wide/ws/src"
echo "x" >"$wide/ws/src/a.txt"
(cd "$wide" && seq -f 'e%g' 1 99999 | xargs touch)
deep=$work
for ((i = 2; i < 20; i++)); do deep=$deep/d$i; done
mkdir -p "$deep/ws/src"
echo "x" >"$deep/ws/src/a.txt"

rows=(
  "10,000 ignored folders|$ign|{\"pattern\":\"x\"}"
  "parent of 100,000 entries|$wide/ws|{\"pattern\":\"x\",\"path\":\"src\"}"
  "depth 20|$deep/ws|{\"pattern\":\"x\",\"path\":\"src\"}"
  "one file|$ign|{\"pattern\":\"x\",\"path\":\"src/a.txt\"}"
)
printf '%-28s %-40s %10s %10s %10s\n' tree program syscalls wall_ms cpu_ms
for entry in "${rows[@]}"; do
  IFS='|' read -r name ws params <<<"$entry"
  for program in "${@:-build/bench/src/cli/tessaron}"; do
    idle=$(syscalls "$program" 0 "$ws" "$params")
    busy=$(syscalls "$program" "$calls" "$ws" "$params")
    read -r idle_wall idle_cpu <<<"$(timed "$program" 0 "$ws" "$params")"
    read -r wall cpu <<<"$(timed "$program" "$calls" "$ws" "$params")"
    awk -v n="$calls" -v a="$busy" -v b="$idle" -v w="$wall" -v c="$cpu" -v ic="$idle_cpu" \
      -v name="$name" -v p="$program" 'BEGIN {
        printf "%-28s %-40s %10.1f %10.2f %10.2f\n", name, p, (a - b) / n, w * 1000 / n,
          (c - ic) * 1000 / n }'
  done
done
