#!/usr/bin/env bash
# Instruction counts (callgrind's Ir) of the one-shot commands whose start-up
# bench/cli_bench.cpp times, beside `tessaron version`, with their ratio; then
# instructions and peak memory (max RSS from /usr/bin/time) of one-shot
# `agent chat` turns against a loopback model server (bench/model_server.py):
# a 10 MB text reply in 1 KiB deltas, and a first reply of 64 `read` calls
# (of a three-line file, and of a file of 40-byte lines).
# Usage: bench/cli_callgrind.sh [path/to/tessaron]   (default: the Release
# build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bench/src/cli/tessaron}
work=$(mktemp -d /tmp/tessaron-callgrind-XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/empty"

count() {
  HOME="$work/home" valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    "$program" "$@" >/dev/null 2>"$work/log" || true
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/log"
}

base=$(count version)
printf '%-28s %14s %6s\n' command instructions ratio
printf '%-28s %14s %6s\n' "version" "$base" "1.00"
while IFS='|' read -r name args; do
  # shellcheck disable=SC2086
  n=$(count $args)
  printf '%-28s %14s %6.2f\n' "$name" "$n" "$(awk -v a="$n" -v b="$base" 'BEGIN { print a / b }')"
done <<LIST
config path|config path --config-path X
skills discover|skills discover --user-dir $work/empty --project-dir $work/empty
session list|session list --sessions-dir $work/empty
--help|--help
LIST

# One `agent chat` turn per row, each against a model server of its own
# started with the row's arguments (TOOL_TURNS READ_PATH CALLS TEXT_BYTES).
printf 'line one\nline two\nline three\n' >"$work/small.txt"
# Text as source files hold it: a line feed every 40 bytes.
for i in $(seq 1 200); do printf 'line %03d of a file whose lines are 40 b\n' "$i"; done >"$work/lines.txt"
printf '\n%-28s %14s %10s\n' "agent chat" instructions 'peak MiB'
while IFS='|' read -r name server_args; do
  # shellcheck disable=SC2086
  python3 bench/model_server.py $server_args >"$work/port" &
  server_pid=$!
  until [[ -s "$work/port" ]]; do sleep 0.1; done
  chat=(agent chat --message "go" --provider-type anthropic --api-key k --model m
        --base-url "http://127.0.0.1:$(head -n 1 "$work/port")" --sessions-dir "$work/sessions")
  rm -rf "$work/sessions"
  n=$(count "${chat[@]}")
  rm -rf "$work/sessions"
  HOME="$work/home" /usr/bin/time -f '%M' -o "$work/rss" "$program" "${chat[@]}" >/dev/null 2>&1 || true
  printf '%-28s %14s %10.1f\n' "$name" "$n" "$(awk -v k="$(tail -n 1 "$work/rss")" 'BEGIN { print k / 1024 }')"
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -f "$work/port"
done <<LIST
10 MB text reply|0 $work/small.txt 1 10485760
64 read calls|1 $work/small.txt 64 0
64 reads of 40-byte lines|1 $work/lines.txt 64 0
LIST
