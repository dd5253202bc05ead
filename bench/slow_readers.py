"""Hosts that close their input at once and read the answers slowly, each
through several builds side by side: one session.load whose answer is 8 MB
read at 0.5 MB/s, 16 MB at 1 MB/s, 80 MB at 4 MB/s, thirty loads of an
8 MB session at 8 MB/s, and a host that never reads. Prints, per host and
build, the MB received, the whole answers, the exit status and the time.

    python3 bench/slow_readers.py WORKDIR PROGRAM [PROGRAM...]
"""
import json
import os
import subprocess
import sys
import time

HOSTS = [(8, 0.5, 1), (16, 1, 1), (80, 4, 1), (8, 8, 30), (8, 0, 1)]


def environment(workdir):
    env = dict(os.environ)
    env["HOME"] = os.path.join(workdir, "home")
    env["TESSARON_LOCK_FILE"] = os.path.join(workdir, "lock")
    env.pop("TESSARON_LOG", None)
    return env


def stored_session(program, workdir, mb):
    """The id of a session holding one message of `mb` MB, stored once."""
    session = "s%d" % mb
    marker = os.path.join(workdir, "stored-" + session)
    if not os.path.exists(marker):
        append = {"id": "a", "method": "session.append", "params": {"session_id": session,
                  "message": {"role": "user",
                              "content": [{"type": "text", "text": "A" * (mb * 10**6)}]}}}
        done = subprocess.run([program, "stdio"], input=(json.dumps(append) + "\n").encode(),
                              capture_output=True, env=environment(workdir), cwd=workdir)
        if b'"result"' not in done.stdout:
            sys.exit("cannot store the session: %r" % done.stdout[:300])
        open(marker, "w").close()
    return session


def host(program, workdir, mb, rate, count):
    session = stored_session(program, workdir, mb)
    requests = "".join(json.dumps({"id": "l%d" % i, "method": "session.load",
                                   "params": {"session_id": session}}) + "\n"
                       for i in range(count))
    server = subprocess.Popen([program, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=environment(workdir), cwd=workdir)
    server.stdin.write(requests.encode())
    server.stdin.close()
    started = time.monotonic()
    received = 0
    answers = 0
    if rate == 0:
        status = server.wait(timeout=600)
    else:
        while True:
            chunk = os.read(server.stdout.fileno(), 65536)
            if not chunk:
                break
            received += len(chunk)
            answers += chunk.count(b"\n")
            ahead = received / (rate * 10**6) - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)
        status = server.wait()
    return "%5.1f MB, %2d of %2d answers, status %d, %5.1f s" % (
        received / 10**6, answers, count, status, time.monotonic() - started)


def main():
    workdir, programs = sys.argv[1], sys.argv[2:]
    for mb, rate, count in HOSTS:
        what = "%d x %d MB at %s MB/s" % (count, mb, rate) if rate else "%d MB never read" % mb
        for index, program in enumerate(programs):
            place = os.path.join(workdir, "build%d" % index)
            os.makedirs(place, exist_ok=True)
            print("%-24s %-40s %s" % (what, program, host(program, place, mb, rate, count)),
                  flush=True)


if __name__ == "__main__":
    main()
