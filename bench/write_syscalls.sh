#!/usr/bin/env bash
# System calls per `write` of `tessaron stdio` (tool.execute, sequential, one
# connection; strace -f -c of the server alone, futex left out, the calls of
# start-up and stop taken out by subtracting a run without writes), for a
# workspace 2 and 20 components deep below "/", writing `f.txt` and
# `a/b/c/f.txt` (whose folders exist after the first write). Pass several
# programs to see them side by side (the last verified head beside this one).
# Usage: bench/write_syscalls.sh [path/to/tessaron ...]   (default: the Release
# build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tessaron-writes-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
writes=200

cat >"$work/client.py" <<'PY'
import json, subprocess, sys
count, workspace, path, counts, program = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                           sys.argv[4], sys.argv[5:])
child = subprocess.Popen(["strace", "-f", "-c", "-o", counts] + program + ["stdio"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
for k in range(count):
    request = {"id": str(k), "method": "tool.execute", "params": {
        "name": "write", "cwd": workspace, "workspace": workspace,
        "params": {"file_path": path, "content": "x%d" % k}}}
    child.stdin.write((json.dumps(request) + "\n").encode())
    answer = json.loads(child.stdout.readline())
    text = answer["result"]["content"][0]["text"]
    if not text.startswith("Successfully wrote"):
        sys.exit("write %d: %s" % (k, text))
child.stdin.close()
sys.exit(child.wait())
PY

calls() {  # program, writes, workspace, path
  HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" \
    python3 "$work/client.py" "$2" "$3" "$4" "$work/counts" "$1"
  awk '$NF != "futex" && $NF != "total" && $4 ~ /^[0-9]+$/ { n += $4 } END { print n + 0 }' \
    "$work/counts"
}

printf '%-44s %6s %-12s %s\n' program depth path calls_per_write
for program in "${@:-build/bench/src/cli/tessaron}"; do
  for depth in 2 20; do
    ws=$work
    for ((i = 2; i < depth; i++)); do ws=$ws/d$i; done
    for path in f.txt a/b/c/f.txt; do
      rm -rf "$work/d2" "$work/a" "$work/f.txt" "$work/home/.tessaron"
      mkdir -p "$ws"
      idle=$(calls "$program" 0 "$ws" "$path")
      busy=$(calls "$program" "$writes" "$ws" "$path")
      printf '%-44s %6d %-12s %.1f\n' "$program" "$depth" "$path" "$(awk -v a="$busy" \
        -v b="$idle" -v n="$writes" 'BEGIN { print (a - b) / n }')"
    done
  done
done
