#!/usr/bin/env bash
# The cost of listing a large store of sessions, in instructions (callgrind's
# Ir, which do not move with the machine's load), over 2,000 logs of 200
# records each (user and assistant messages in turn, about 60 MB; LOGS=n
# lists n logs instead):
#   - `tessaron session list` (a new process: nothing read before),
#   - a host's first `session.list` over stdio (less a connection without
#     one),
#   - a host's `session.list` after a `session.append` to one log (the write
#     drops the listing's cell; less the same connection without that
#     listing).
# Pass several programs to see them side by side.
# Usage: [LOGS=n] bench/listing_callgrind.sh [path/to/tessaron ...]
#        (default: the Release build of scripts/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tessaron-listing-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.tessaron"
sessions=$work/home/.tessaron/sessions
logs=${LOGS:-2000}

python3 - "$sessions" "$logs" <<'PY'
import json, os, sys, uuid
root, logs = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
lines = []
for i in range(200):
    if i % 2 == 0:
        message = {"content": "message number %d with some words that make a line of ordinary length" % i,
                   "role": "user"}
    else:
        message = {"content": [{"text": "a reply of ordinary length, %d, with a line feed\nin it" % i,
                                "type": "text"}],
                   "role": "assistant", "stop_reason": "end_turn",
                   "usage": {"input_tokens": 1200 + i, "output_tokens": 40}}
    lines.append(json.dumps({"record_id": str(uuid.UUID(int=i)), "ts": "2025-03-01T10:20:30.123Z",
                             "message": message}, separators=(",", ":"), sort_keys=False))
text = "\n".join(lines) + "\n"
for n in range(logs):
    with open(os.path.join(root, "s%d.jsonl" % n), "w") as f:
        f.write(text)
PY
# Logs changed within the last second are read again by every listing.
touch -d '1 hour ago' "$sessions"/*.jsonl

# The host: sends each request of a file once the one before was answered.
cat >"$work/host.py" <<'PY'
import json, subprocess, sys
requests, program = open(sys.argv[1]).read().splitlines(), sys.argv[2:]
child = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
for request in requests:
    child.stdin.write((request + "\n").encode())
    wanted = json.loads(request)["id"]
    while True:
        line = child.stdout.readline()
        if not line:
            sys.exit("the program ended before answering " + request)
        answer = json.loads(line)
        if answer.get("id") == wanted and ("result" in answer or "error" in answer):
            if "error" in answer:
                sys.exit("%s failed: %s" % (request, line.decode().strip()))
            break
child.stdin.close()
sys.exit(child.wait())
PY

count() {  # requests, program, args...
  local requests=$1
  shift
  if [[ -z "$requests" ]]; then
    HOME="$work/home" valgrind --tool=callgrind --callgrind-out-file="$work/out" \
      --log-file="$work/log" "$@" >/dev/null 2>&1 </dev/null || true
  else
    HOME="$work/home" python3 "$work/host.py" "$requests" valgrind --tool=callgrind \
      --callgrind-out-file="$work/out" --log-file="$work/log" "$@"
  fi
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/log"
}

list='{"id":"l","method":"session.list"}'
append='{"id":"a","method":"session.append","params":{"session_id":"s7","message":{"role":"user","content":"one more"}}}'
: >"$work/none"
printf '%s\n' "$list" >"$work/list"
printf '%s\n' "$list" "$append" >"$work/list-append"
printf '%s\n' "$list" "$append" "$list" >"$work/list-append-list"

printf '%-40s %14s %14s %14s\n' program "session list" "first listing" "after append"
for program in "${@:-build/bench/src/cli/tessaron}"; do
  cli=$(count "" "$program" session list --sessions-dir "$sessions")
  idle=$(count "$work/none" "$program" stdio)
  first=$(count "$work/list" "$program" stdio)
  appended=$(count "$work/list-append" "$program" stdio)
  again=$(count "$work/list-append-list" "$program" stdio)
  # Put back the log the append grew, settled, for the next program.
  head -n 200 "$sessions/s0.jsonl" >"$sessions/s7.jsonl"
  touch -d '1 hour ago' "$sessions/s7.jsonl"
  printf '%-40s %14s %14s %14s\n' "$program" "$cli" "$((first - idle))" "$((again - appended))"
done
