#!/usr/bin/env bash
# The cost of each turn of a long conversation held over one `tessaron stdio`
# connection: `agent.chat` turns of one session with prompts of about 2 KB,
# each sent once the last one is "done", against a loopback model server
# (bench/model_server.py) that answers "pong".
#   - Instructions (callgrind's Ir, which do not move with the machine's
#     load): runs of 0, 10 and 20 turns, fitted to start-up + a + b·k for
#     turn k (k from 1): the first turn's cost a + b and the slope b.
#   - System calls per turn (strace -f -c over 20 turns, less a run of 0),
#     and those on the session's log (strace -f -y: calls that name it by
#     path or by descriptor).
# Pass several programs to see them side by side.
# With --read, each turn is a tool call's turn: the model answers the prompt
# with one `read` call of a small file in the working folder, then with the
# text "pong"; and the system calls per turn are also given by name, one
# column a program, with the threads made per turn (clone and clone3).
# Usage: bench/stdio_turns.sh [--read] [path/to/tessaron ...]   (default:
# the Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
read_calls=0
if [[ "${1:-}" == --read ]]; then
  read_calls=1
  shift
fi
work=$(mktemp -d /tmp/tessaron-turns-XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/cwd"
printf 'line one\nline two\nline three\n' >"$work/cwd/small.txt"

coproc server { exec python3 bench/model_server.py "$read_calls" "$work/cwd/small.txt"; }
server_pid=$server_PID
read -r port <&"${server[0]}"

# The host: sends COUNT turns, each after the previous "done".
cat >"$work/host.py" <<'PY'
import json, subprocess, sys
count, port, cwd, program = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
child = subprocess.Popen(program + ["stdio"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
# A prompt of about 2 KB, as a pasted paragraph is, so that the history
# each turn carries grows as a real conversation's does.
FILLER = "lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 36
for k in range(count):
    request = {"id": str(k), "method": "agent.chat", "params": {
        "provider_type": "anthropic", "api_key": "k", "model": "m",
        "base_url": "http://127.0.0.1:" + port, "message": "say pong %d: " % k + FILLER,
        "session_id": "s1", "cwd": cwd}}
    child.stdin.write((json.dumps(request) + "\n").encode())
    while True:
        line = child.stdout.readline()
        if not line:
            sys.exit("the program ended during turn %d" % k)
        event = json.loads(line).get("event")
        if event == "done":
            break
        if event == "error":
            sys.exit("turn %d failed: %s" % (k, line.decode().strip()))
child.stdin.close()
sys.exit(child.wait())
PY

host() {  # turns, program...
  local turns=$1
  shift
  rm -rf "$work/home/.tessaron"
  HOME="$work/home" python3 "$work/host.py" "$turns" "$port" "$work/cwd" "$@"
}

instructions() {  # program, turns
  host "$2" valgrind --tool=callgrind --callgrind-out-file="$work/out" --log-file="$work/log" "$1"
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/log"
}

# All system calls of a run, the futex calls among them, and those on the
# session's log; the run's calls by name are left in $work/names.<turns>.
syscalls() {  # program, turns
  host "$2" strace -f -y -qq -o "$work/trace" "$1"
  # A call cut in two by another thread's is counted once, at its end.
  grep -v -e '<unfinished \.\.\.>$' -e '^[0-9]* *+++' -e '^[0-9]* *---' "$work/trace" |
    sed -n -E 's/^[0-9]+ +(<\.\.\. )?([a-z_0-9]+)[( ].*/\2/p' | sort | uniq -c >"$work/names.$2"
  local all futex log
  all=$(grep -cv -e '<unfinished \.\.\.>$' -e '^[0-9]* *+++' -e '^[0-9]* *---' "$work/trace" || true)
  futex=$(grep -v '<unfinished \.\.\.>$' "$work/trace" |
    grep -c -E '^[0-9]+ +(futex\(|<\.\.\. futex resumed>)' || true)
  log=$(grep -v '<\.\.\. .* resumed>' "$work/trace" | grep -c 's1\.jsonl' || true)
  echo "$all $futex $log"
}

printf '%-40s %12s %12s %10s %12s %14s %12s %12s\n' program start-up first_turn slope_b syscalls/turn \
  without_futex on_log/turn threads/turn
programs=("${@:-build/bench/src/cli/tessaron}")
for index in "${!programs[@]}"; do
  program=${programs[$index]}
  i0=$(instructions "$program" 0)
  i10=$(instructions "$program" 10)
  i20=$(instructions "$program" 20)
  # total(N) = c + N·a + b·N(N+1)/2
  read -r c a b < <(awk -v i0="$i0" -v i10="$i10" -v i20="$i20" 'BEGIN {
    d10 = i10 - i0; d20 = i20 - i0;      # 10a + 55b, 20a + 210b
    b = (d20 - 2 * d10) / 100; a = (d10 - 55 * b) / 10
    printf "%d %d %d\n", i0, a, b }')
  read -r s0 f0 l0 < <(syscalls "$program" 0)
  read -r s20 f20 l20 < <(syscalls "$program" 20)
  # Calls by name per turn: the run of 20 less the run of 0, over 20.
  awk 'NR == FNR { zero[$2] = $1; next } { n[$2] = $1 }
       END { for (k in n) printf "%s %.2f\n", k, (n[k] - zero[k]) / 20
             for (k in zero) if (!(k in n)) printf "%s %.2f\n", k, -zero[k] / 20 }' \
    "$work/names.0" "$work/names.20" | sort >"$work/per_turn.$index"
  printf '%-40s %12s %12s %10s %12.1f %14.1f %12.1f %12.2f\n' "$program" "$c" "$((a + b))" "$b" \
    "$(awk -v x="$s20" -v y="$s0" 'BEGIN { print (x - y) / 20 }')" \
    "$(awk -v x="$s20" -v y="$s0" -v u="$f20" -v v="$f0" 'BEGIN { print (x - u - y + v) / 20 }')" \
    "$(awk -v x="$l20" -v y="$l0" 'BEGIN { print (x - y) / 20 }')" \
    "$(awk '$1 == "clone" || $1 == "clone3" { t += $2 } END { print t + 0 }' "$work/per_turn.$index")"
done

# System calls per turn by name, a column for each program in its order.
if ((read_calls)); then
  printf '\n%-24s' "calls per turn"
  for index in "${!programs[@]}"; do printf ' %10s' "#$((index + 1))"; done
  printf '\n'
  cat "$work"/per_turn.* | awk '{ print $1 }' | sort -u | while read -r name; do
    printf '%-24s' "$name"
    for index in "${!programs[@]}"; do
      printf ' %10s' "$(awk -v k="$name" '$1 == k { v = $2 } END { print v == "" ? "0.00" : v }' \
        "$work/per_turn.$index")"
    done
    printf '\n'
  done
fi
