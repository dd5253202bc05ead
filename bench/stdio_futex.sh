#!/usr/bin/env bash
# Futex calls per request of `tessaron stdio` answering sequential pings over
# one connection (strace -f -c; the calls of start-up and stop are taken out
# by subtracting a run without pings). Pass a second program to compare.
# Usage: bench/stdio_futex.sh [path/to/tessaron [path/to/other/tessaron]]
#        (default: the Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tessaron-futex-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
pings=1000

cat >"$work/client.py" <<'PY'
import subprocess, sys
count, program = int(sys.argv[1]), sys.argv[2:]
child = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
for _ in range(count):
    child.stdin.write(b'{"id":"1","method":"ping"}\n')
    assert child.stdout.readline() == b'{"id":"1","result":"pong"}\n'
child.stdin.close()
sys.exit(child.wait())
PY

futex_calls() {  # program, pings
  HOME="$work/home" TESSARON_LOCK_FILE="$work/lock" \
    strace -f -c -e trace=futex -o "$work/counts" python3 "$work/client.py" "$2" "$1" stdio
  awk '$NF == "futex" { print $4 + 0 } END { print 0 }' "$work/counts" |
    head -n 1
}

printf '%-40s %s\n' program futex_per_request
for program in "${@:-build/bench/src/cli/tessaron}"; do
  idle=$(futex_calls "$program" 0)
  busy=$(futex_calls "$program" "$pings")
  printf '%-40s %.2f\n' "$program" "$(awk -v a="$busy" -v b="$idle" -v n="$pings" \
    'BEGIN { print (a - b) / n }')"
done
