#!/usr/bin/env bash
# System calls per call of each file tool through `tessaron stdio`
# (tool.execute, sequential, one connection; strace -f -c of the server
# alone, futex left out, the calls of start-up and stop taken out by
# subtracting a run without calls), for a workspace 5 and 20 components deep
# below "/" holding `f.txt` and `sub/g.txt`. grep's calls include those of
# the program it starts. Pass several programs to see them side by side.
# Usage: bench/file_tool_syscalls.sh [path/to/tessaron ...]   (default: the
# Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tessaron-tool-calls-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
calls_per_tool=100

cat >"$work/client.py" <<'PY'
import json, subprocess, sys
count, workspace, tool, params, counts, program = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                                   json.loads(sys.argv[4]), sys.argv[5],
                                                   sys.argv[6:])
child = subprocess.Popen(["strace", "-f", "-c", "-o", counts] + program + ["stdio"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
for k in range(count):
    request = {"id": str(k), "method": "tool.execute", "params": {
        "name": tool, "cwd": workspace, "workspace": workspace, "params": params}}
    child.stdin.write((json.dumps(request) + "\n").encode())
    answer = json.loads(child.stdout.readline())
    if answer["result"].get("is_error"):
        sys.exit("%s %d: %s" % (tool, k, answer["result"]["content"][0]["text"]))
child.stdin.close()
sys.exit(child.wait())
PY

calls() {  # program, count, workspace, tool, params
  HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" \
    python3 "$work/client.py" "$2" "$3" "$4" "$5" "$work/counts" "$1"
  awk '$NF != "futex" && $NF != "total" && $4 ~ /^[0-9]+$/ { n += $4 } END { print n + 0 }' \
    "$work/counts"
}

tools=(
  'read|{"file_path":"sub/g.txt"}'
  'write|{"file_path":"sub/w.txt","content":"w"}'
  'edit|{"file_path":"sub/g.txt","old_string":"xy","new_string":"xy\\n"}'
  'ls|{"path":"sub"}'
  'glob|{"pattern":"*.txt","path":"sub"}'
  'glob|{"pattern":"sub/*.txt"}'
  'grep|{"pattern":"x","path":"sub"}'
  'grep|{"pattern":"x","path":"sub/g.txt"}'
)
printf '%-44s %6s %-44s %s\n' program depth call calls_per_call
for program in "${@:-build/bench/src/cli/tessaron}"; do
  for depth in 5 20; do
    ws=$work
    for ((i = 2; i < depth; i++)); do ws=$ws/d$i; done
    rm -rf "$work/d2" "$work/home/.tessaron"
    mkdir -p "$ws/sub"
    echo x >"$ws/f.txt"
    echo xy >"$ws/sub/g.txt"
    idle=$(calls "$program" 0 "$ws" read '{"file_path":"f.txt"}')
    for entry in "${tools[@]}"; do
      tool=${entry%%|*}
      params=${entry#*|}
      busy=$(calls "$program" "$calls_per_tool" "$ws" "$tool" "$params")
      printf '%-44s %6d %-44s %.1f\n' "$program" "$depth" "$tool $params" "$(awk -v a="$busy" \
        -v b="$idle" -v n="$calls_per_tool" 'BEGIN { print (a - b) / n }')"
    done
  done
done
