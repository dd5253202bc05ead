#!/usr/bin/env bash
# Start-up cost of the program as a user meets it: instruction counts
# (callgrind's Ir, which do not move with the machine's load) and peak memory
# (max RSS from /usr/bin/time) of
#   - `tessaron version`,
#   - `tessaron stdio` answering one ping, then end of input,
#   - one `agent chat --message "say pong"` turn against a loopback model
#     server (bench/model_server.py) that replays one Anthropic text reply,
# each beside its budget, and beside a baseline program's when one is given
# (a Release build of an earlier commit, say), measured the same way in the
# same run.
# Usage: bench/startup_callgrind.sh [path/to/tessaron [path/to/baseline]]
#   (default program: the Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bench/src/cli/tessaron}
baseline=${2:-}
work=$(mktemp -d /tmp/tessaron-startup-XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"

# The model server prints its port on its first line.
coproc server { exec python3 bench/model_server.py 0 /dev/null; }
server_pid=$server_PID
read -r port <&"${server[0]}"
base_url="http://127.0.0.1:$port"

# Runs the program with HOME replaced and `$input` as its standard input;
# fails unless its output holds `$expect`.
run() {
  HOME="$work/home" "$@" <"$input" >"$work/output" 2>"$work/log" || true
  grep -qF -- "$expect" "$work/output" || {
    echo "unexpected output of $*:" >&2
    cat "$work/output" "$work/log" >&2
    exit 1
  }
}

# Instructions of one run of program $1 with the given arguments.
instructions() {
  local exe=$1
  shift
  rm -rf "$work/sessions"
  run valgrind --tool=callgrind --callgrind-out-file="$work/out" "$exe" "$@"
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/log"
}

# Peak resident memory of one run of program $1, in MiB.
peak_mib() {
  local exe=$1
  shift
  rm -rf "$work/sessions"
  run /usr/bin/time -f '%M' -o "$work/rss" "$exe" "$@"
  awk 'END { printf "%.2f", $1 / 1024 }' "$work/rss"
}

row() {
  local name=$1 budget_m=$2 budget_mib=$3
  shift 3
  local ir kib
  ir=$(instructions "$program" "$@")
  mib=$(peak_mib "$program" "$@")
  if [[ -z "$baseline" ]]; then
    printf '%-22s %12s %10s %10s %10s\n' "$name" "$ir" "${budget_m}M" "$mib" "$budget_mib"
    return
  fi
  local base_ir base_mib
  base_ir=$(instructions "$baseline" "$@")
  base_mib=$(peak_mib "$baseline" "$@")
  printf '%-22s %12s %12s %10s %10s %10s %10s\n' "$name" "$ir" "$base_ir" "${budget_m}M" \
    "$mib" "$base_mib" "$budget_mib"
}

if [[ -z "$baseline" ]]; then
  printf '%-22s %12s %10s %10s %10s\n' row instructions budget 'peak MiB' budget
else
  printf '%-22s %12s %12s %10s %10s %10s %10s\n' row instructions baseline budget 'peak MiB' \
    baseline budget
fi
input=/dev/null expect=.
row "version" 3 6 version
printf '%s\n' '{"id":"1","method":"ping"}' >"$work/ping"
input=$work/ping expect='"result":"pong"'
row "stdio ping" 6 - stdio
input=/dev/null expect='"event":"done"'
row "agent chat one turn" 16 16 agent chat --message "say pong" --provider-type anthropic \
  --api-key k --model m --base-url "$base_url" --sessions-dir "$work/sessions"
