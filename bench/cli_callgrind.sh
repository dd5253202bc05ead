#!/usr/bin/env bash
# Instruction counts (callgrind's Ir) of the one-shot commands whose start-up
# bench/cli_bench.cpp times, beside `tessaron version`, with their ratio.
# Usage: bench/cli_callgrind.sh [path/to/tessaron]   (default: the Release
# build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/bench/src/cli/tessaron}
work=$(mktemp -d /tmp/tessaron-callgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT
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
