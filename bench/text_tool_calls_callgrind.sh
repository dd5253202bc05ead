#!/usr/bin/env bash
# Instructions (callgrind's Ir) of the first recovery of text-written tool
# calls in a process: one reply "pong" (no wrapper: the patterns are not
# compiled) and one reply with a call written as text (compiled once, then
# used). Counted inside normalize_assistant_tool_calls only.
# Usage: bench/text_tool_calls_callgrind.sh [path/to/text_tool_calls_bench]
#        (default: the Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bench/bench/text_tool_calls_bench}
work=$(mktemp -d /tmp/tessaron-callgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT

printf '%-8s %14s\n' reply instructions
for shape in plain marked; do
  valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --toggle-collect='*normalize_assistant_tool_calls*' \
    "$program" --first-reply "$shape" >/dev/null 2>"$work/log"
  printf '%-8s %14s\n' "$shape" "$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/log")"
done
