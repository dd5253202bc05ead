#!/usr/bin/env bash
# The cost of a cold listing of a large store of sessions, side by side with
# another build (the release it compares against), 2,000 logs of 200
# records each (the records of bench/session_bench.cpp, about 77 MB; LOGS=n
# lists n logs, MIXED=1 makes every other record an assistant reply with a
# usage), page cache warm, each program pinned to one core (CPU=n, default
# the last), runs alternated A B A B so that a drift of the machine's speed
# reaches both alike:
#   1. `tessaron session list` (a new process: nothing read before): CPU
#      time (user + system, the task-clock of the whole process, on the
#      processor named first), and user
#      and system apart; the median of RUNS (default 15) runs;
#   2. the same with two busy loops sharing the core;
#   3. a host's first `session.list` over stdio: the CPU of the process that
#      answers it, less that of a connection without one;
#   4. minor page faults and peak memory of the `session list` process (the
#      median of 9 runs, each from a fresh copy of the program);
#   5. as a second figure only, the instructions (callgrind's Ir) of
#      `session list` and of a host's first `session.list` (CALLGRIND=0
#      leaves them out).
# Usage: [LOGS=n] [RUNS=n] [CPU=n] [MIXED=1] [CALLGRIND=0]
#        bench/listing_cost.sh path/to/tessaron [path/to/baseline/tessaron]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { sed -n '2,22p' "$0" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaron-listing-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.tessaron"
sessions=$work/home/.tessaron/sessions

python3 - "$sessions" "${LOGS:-2000}" "${MIXED:-0}" <<'PY'
import json, os, sys, uuid
root, logs, mixed = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
os.makedirs(root)
lines = []
for i in range(200):
    message = {"content": "message number %d with some words that make a line of ordinary length" % i,
               "role": "user"}
    if mixed and i % 2 == 1:
        message = {"content": [{"text": "a reply of ordinary length, %d, with a line feed\nin it" % i,
                                "type": "text"}],
                   "role": "assistant", "stop_reason": "end_turn",
                   "usage": {"input_tokens": 1200 + i, "output_tokens": 40}}
    lines.append(json.dumps({"record_id": str(uuid.uuid4()), "ts": "2025-03-01T10:20:30.123Z",
                             "message": message}, separators=(",", ":")))
text = "\n".join(lines) + "\n"
for n in range(logs):
    with open(os.path.join(root, "s%d.jsonl" % n), "w") as f:
        f.write(text)
PY
# Logs changed within the last second are read again by every listing.
touch -d '1 hour ago' "$sessions"/*.jsonl

# Each program runs from a fresh copy: how a file came into the page cache
# (written by a linker, read back, copied) moves the faults and the resident
# pages of its text by some hundred kilobytes.
programs=()
for program in "$@"; do
  programs+=("$work/program${#programs[@]}")
  cp "$program" "${programs[-1]}"
done

PROGRAMS=$(printf '%s\n' "$@") HOME="$work/home" python3 - "$sessions" "${RUNS:-15}" "${CPU:-$(($(nproc) - 1))}" \
  "${programs[@]}" <<'PY'
import json, os, shutil, statistics, subprocess, sys

sessions, runs, cpu, programs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
LIST = b'{"id":"l","method":"session.list"}\n'
# Every program runs on this one core (children inherit it); they are
# started without a copy of this process (posix_spawn), which would count.
os.sched_setaffinity(0, {cpu})

def run(argv, requests=None):
    """One run: (user s, system s) of the process, its output."""
    to_child, from_us = os.pipe()
    to_us, from_child = os.pipe()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, to_child, 0), (os.POSIX_SPAWN_DUP2, from_child, 1),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    os.close(to_child)
    os.close(from_child)
    with os.fdopen(from_us, "wb", buffering=0) as stdin, os.fdopen(to_us, "rb") as stdout:
        for request in requests or []:
            stdin.write(request)
            answer = json.loads(stdout.readline())
            if "error" in answer:
                sys.exit("%s failed: %s" % (request.decode().strip(), answer))
        stdin.close()
        output = stdout.read()
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("%s ended with status %d" % (argv, status))
    return usage.ru_utime, usage.ru_stime, output

def busy():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]

def alternate(argvs, requests=None, load=False):
    loops = busy() if load else []
    try:
        samples = [[] for _ in argvs]
        for i in range(runs + 1):
            for program, argv in enumerate(argvs):
                sample = run(argv, requests)
                if i > 0:  # the first round only warms up
                    samples[program].append(sample)
        return samples
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()

def cpu_ms(samples):
    return [statistics.median([(u + s) * 1e3 for u, s, _ in x]) for x in samples]

rows = []
cli = [[p, "session", "list", "--sessions-dir", sessions] for p in programs]
samples = alternate(cli)
rows.append(("session list, CPU (user + system)", cpu_ms(samples), "ms"))
rows.append(("  user", [statistics.median([u * 1e3 for u, _, _ in x]) for x in samples], "ms"))
rows.append(("  system", [statistics.median([s * 1e3 for _, s, _ in x]) for x in samples], "ms"))
rows.append(("  with two busy loops on the core, CPU", cpu_ms(alternate(cli, load=True)), "ms"))
stdio = [[p, "stdio"] for p in programs]
first, idle = cpu_ms(alternate(stdio, [LIST])), cpu_ms(alternate(stdio, []))
rows.append(("a host's first session.list, CPU", [f - i for f, i in zip(first, idle)], "ms"))
# GNU time reports what the program itself faulted and held at its peak.
# The pages of a program's text that a run maps depend on how its file came
# into the page cache, so each run starts from a fresh copy of the program.
def time_figures(argv):
    faults, peak = [], []
    for i in range(RUNS_MEMORY):
        copy = "%s.%d" % (argv[0], i)
        shutil.copy(argv[0], copy)
        out = subprocess.run(["/usr/bin/time", "-f", "%R %M", "--", copy] + argv[1:],
                             capture_output=True, text=True, check=True).stderr.split()
        os.unlink(copy)
        faults.append(int(out[-2]))
        peak.append(int(out[-1]))
    return statistics.median(faults), statistics.median(peak)
RUNS_MEMORY = 9
figures = [time_figures(c) for c in cli]
rows.append(("session list, minor page faults", [f for f, _ in figures], ""))
rows.append(("session list, peak memory", [p for _, p in figures], "KiB"))

# The processor: the same builds compare differently on another kind.
info = {}
for line in open("/proc/cpuinfo"):
    key, _, value = line.partition(":")
    info.setdefault(key.strip(), value.strip())
print("cpu: %s (family %s, model %s)" % (info.get("model name", "?"), info.get("cpu family", "?"),
                                         info.get("model", "?")))
for name, program in zip("AB", os.environ["PROGRAMS"].split("\n")):
    print("%s: %s" % (name, program))
print("%-44s" % ("median of %d runs, alternated, cpu %d" % (runs, cpu)) +
      "".join("%16s" % name for name in "AB"[:len(programs)]) +
      ("      A/B" if len(programs) == 2 else ""))
for name, figures, unit in rows:
    cells = [("%.1f %s" % (f, unit)) if unit == "ms" else ("%d %s" % (f, unit)) for f in figures]
    ratio = " %8.2fx" % (figures[0] / figures[1]) if len(figures) == 2 and figures[1] else ""
    print("%-44s" % name + "".join("%16s" % c for c in cells) + ratio)
sys.stdout.flush()
PY

[[ "${CALLGRIND:-1}" == 0 ]] && exit 0
# Instructions, a second figure: callgrind counts a memset or a copy byte by
# byte, which the processor does many bytes at a time.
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
count() {  # requests-file or "", program, args...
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
printf '%s\n' '{"id":"l","method":"session.list"}' >"$work/list"
: >"$work/none"
cli=() first=()
for program in "${programs[@]}"; do
  cli+=("$(count "" "$program" session list --sessions-dir "$sessions")")
  idle=$(count "$work/none" "$program" stdio)
  listed=$(count "$work/list" "$program" stdio)
  first+=("$((listed - idle))")
done
for name in cli first; do
  declare -n counts=$name
  label="session list, instructions (second figure)"
  [[ $name == first ]] && label="a host's first session.list, instructions"
  line=$(printf '%-44s' "$label")
  for c in "${counts[@]}"; do line+=$(printf '%16s' "$((c / 1000000)) M"); done
  if ((${#counts[@]} == 2)); then
    line+=$(python3 -c "import sys; print(' %8.2fx' % (int(sys.argv[1]) / int(sys.argv[2])))" \
      "${counts[0]}" "${counts[1]}")
  fi
  echo "$line"
done
