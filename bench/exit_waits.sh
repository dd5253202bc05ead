#!/usr/bin/env bash
# How long the program takes to end when what it would wait for never comes,
# side by side for several builds:
#   - a peer holds the lock of the log of session s1: a one-shot
#     `session delete s1`, and a stdio server whose `session.delete` answered,
#     ended by the end of its input or by SIGTERM (from that moment);
#   - as root only: a stdio server whose run_process child (`cat` of a file
#     on a FUSE mount that never answers, so the child waits in the kernel
#     past SIGKILL) is still running, ended the same two ways. The mount is
#     this script's own, made and removed here.
# Usage: bench/exit_waits.sh path/to/tessaron [path/to/other/tessaron ...]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { sed -n '2,11p' "$0" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaron-exits-XXXXXX)
fuse_pid=
cleanup() {
  if [[ -n "$fuse_pid" ]]; then
    kill "$fuse_pid" 2>/dev/null || true
    wait "$fuse_pid" 2>/dev/null || true
    umount -l "$work/mnt" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$@" <<'PY'
import fcntl, json, os, shutil, signal, subprocess, sys, tempfile, time

def setup():
    home = tempfile.mkdtemp(prefix="tessaron-exits-")
    root = os.path.join(home, ".tessaron", "sessions")
    os.makedirs(root)
    log = os.path.join(root, "s1.jsonl")
    with open(log, "w") as f:
        f.write(json.dumps({"record_id": "r1", "ts": "2025-03-01T10:20:30.123Z",
                            "message": {"role": "user", "content": "hi"}}) + "\n")
    peer = open(log, "r+")
    fcntl.flock(peer, fcntl.LOCK_EX)
    return home, peer

def oneshot(program):
    home, peer = setup()
    began = time.monotonic()
    said = subprocess.run([program, "session", "delete", "s1"], env=dict(os.environ, HOME=home),
                          capture_output=True, text=True).stdout.strip()
    took = time.monotonic() - began
    peer.close()
    shutil.rmtree(home)
    return took, said

def served(program, how):
    home, peer = setup()
    child = subprocess.Popen([program, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home), bufsize=0)
    child.stdin.write(b'{"id":"1","method":"session.delete","params":{"session_id":"s1"}}\n')
    said = child.stdout.readline().decode().strip()
    began = time.monotonic()
    child.send_signal(signal.SIGTERM) if how == "SIGTERM" else child.stdin.close()
    child.wait()
    took = time.monotonic() - began
    peer.close()
    shutil.rmtree(home)
    return took, said

print("a peer holds the log's lock")
for program in sys.argv[1:]:
    print(program)
    rows = [("one-shot session delete", lambda: oneshot(program)),
            ("stdio, end of input", lambda: served(program, "end of input")),
            ("stdio, SIGTERM", lambda: served(program, "SIGTERM"))]
    for name, run in rows:
        took, said = run()
        print("  %-26s %6.2f s   %s" % (name, took, said))
PY

[[ $(id -u) == 0 && -c /dev/fuse ]] || { echo "(the child the kernel cannot end needs root and /dev/fuse)"; exit 0; }
# A FUSE mount that answers INIT and nothing after: a reader of any file in
# it waits in the kernel, past SIGKILL, until this daemon goes.
python3 - "$work/mnt" >"$work/fuse.log" 2>&1 <<'PY' &
import ctypes, os, struct, sys
mnt = sys.argv[1]
os.makedirs(mnt)
fd = os.open("/dev/fuse", os.O_RDWR)
libc = ctypes.CDLL(None, use_errno=True)
options = ("fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd).encode()
if libc.mount(b"never-answers", mnt.encode(), b"fuse", 0, options) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
print("mounted", flush=True)
while True:
    request = os.read(fd, 1 << 20)
    _, opcode, unique = struct.unpack_from("<IIQ", request)
    if opcode == 26:  # INIT
        body = struct.pack("<IIIIHHIIHHI7I", 7, 31, 0, 0, 16, 12, 4096, 1, 32, 0, 0, *([0] * 7))
        os.write(fd, struct.pack("<IiQ", 16 + len(body), 0, unique) + body)
PY
fuse_pid=$!
for _ in $(seq 50); do grep -q mounted "$work/fuse.log" 2>/dev/null && break; sleep 0.1; done
grep -q mounted "$work/fuse.log" || { cat "$work/fuse.log"; exit 1; }

python3 - "$work/mnt/never" "$@" <<'PY'
import os, shutil, signal, subprocess, sys, tempfile, time
target = sys.argv[1]
print("a run_process child the kernel cannot end (timeout 2 s)")
for program in sys.argv[2:]:
    print(program)
    for how in ("end of input", "SIGTERM"):
        home = tempfile.mkdtemp(prefix="tessaron-exits-")
        child = subprocess.Popen([program, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home),
                                 bufsize=0)
        child.stdin.write(b'{"id":"0","method":"permission.set_yolo_mode",'
                          b'"params":{"session_id":"s1","enabled":true}}\n')
        child.stdout.readline()
        child.stdin.write(('{"id":"1","method":"tool.execute","params":{"name":"run_process",'
                           '"session_id":"s1","cwd":"/tmp","workspace":"/tmp","params":'
                           '{"mode":"direct","program":"/bin/cat","args":["%s"],"timeout":2}}}\n'
                           % target).encode())
        time.sleep(0.5)
        began = time.monotonic()
        child.send_signal(signal.SIGTERM) if how == "SIGTERM" else child.stdin.close()
        child.wait()
        print("  %-26s %6.2f s   (status %d)" % ("stdio, " + how, time.monotonic() - began,
                                                 child.returncode))
        shutil.rmtree(home, ignore_errors=True)
PY
