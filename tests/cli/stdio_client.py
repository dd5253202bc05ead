"""A JSON Lines client for `tessaron stdio`, independent of the program's
own code: runs one scenario against the real executable and exits 0 when
every check holds (failures are printed).

    python3 stdio_client.py BINARY SCENARIO WORKDIR
"""

import asyncio
import json
import os
import re
import select
import sys
import time

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)


def sorted_everywhere(value):
    if isinstance(value, dict):
        keys = list(value.keys())
        return keys == sorted(keys) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


class Client:
    def __init__(self, binary, workdir, extra_env=None, answer_permissions=True,
                 line_limit=1 << 24, preexec_fn=None):
        self.binary = binary
        self.preexec_fn = preexec_fn
        self.line_limit = line_limit
        self.answer_permissions = answer_permissions
        self.env = dict(os.environ)
        self.env["HOME"] = os.path.join(workdir, "home")
        self.env["TESSARON_LOCK_FILE"] = os.path.join(workdir, "tessaron.lock")
        self.env["NO_COLOR"] = "1"
        self.env.pop("TESSARON_LOG", None)
        self.env.update(extra_env or {})
        self.workdir = workdir
        # Arguments before "stdio" (the binary may be a program that starts
        # the server).
        self.binary_args = []
        self.lines = asyncio.Queue()
        self.stderr = b""

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.binary, *self.binary_args, "stdio", stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            env=self.env, cwd=self.workdir, limit=self.line_limit, preexec_fn=self.preexec_fn)
        self.reader = asyncio.ensure_future(self.read_lines())
        self.err_reader = asyncio.ensure_future(self.read_stderr())

    async def read_stderr(self):
        self.stderr = await self.proc.stderr.read()

    async def read_lines(self):
        while True:
            raw = await self.proc.stdout.readline()
            if not raw:
                await self.lines.put(None)
                return
            check(raw.endswith(b"\n"), "line without its line feed: %r" % raw)
            text = raw[:-1].decode("utf-8")
            value = json.loads(text)
            if "event" in value:
                check(sorted_everywhere(value), "event keys not sorted: " + text)
            elif "error" in value and list(value.keys()) == ["error", "id"]:
                check(sorted_everywhere(value), "error line keys not sorted: " + text)
            else:
                check(list(value.keys())[0] == "id", "response without id first: " + text)
                check(sorted_everywhere(value.get("result")), "result keys not sorted: " + text)
            if self.answer_permissions and value.get("event") == "permission_request":
                request_id = value["data"]["request_id"]
                self.send({"id": "perm-answer", "method": "permission.respond",
                           "params": {"request_id": request_id, "decision": "allow"}})
                continue
            if self.answer_permissions and value.get("id") == "perm-answer":
                continue
            await self.lines.put(value)

    def send(self, value):
        self.write(json.dumps(value) + "\n")

    def write(self, text):
        self.proc.stdin.write(text.encode("utf-8") if isinstance(text, str) else text)

    # A line or the end comes within milliseconds; the default limit only
    # catches a hang, however busy the machine.
    async def next(self, timeout=60):
        return await asyncio.wait_for(self.lines.get(), timeout)

    async def finish(self, timeout=60):
        self.proc.stdin.close()
        rest = []
        while True:
            value = await self.next(timeout)
            if value is None:
                break
            rest.append(value)
        status = await asyncio.wait_for(self.proc.wait(), timeout)
        await self.err_reader
        return rest, status


def sleep_call(request_id, seconds, workdir):
    return {"id": request_id, "method": "tool.execute",
            "params": {"name": "run_process", "cwd": workdir,
                       "params": {"mode": "direct", "program": "sleep", "args": [str(seconds)]}}}


async def pipelined(binary, workdir):
    c = Client(binary, workdir)
    await c.start()
    c.send(sleep_call("1", 600, workdir))
    c.send({"id": "2", "method": "ping"})
    first = await c.next()
    check(first == {"id": "2", "result": "pong"}, "pong first: %r" % first)
    c.send({"id": "3", "method": "request.cancel", "params": {"target_id": "1"}})
    started = time.monotonic()
    # The token is cancelled before the reply is queued: either may come first.
    answers = {a.get("id"): a for a in [await c.next(), await c.next()]}
    check(answers.get("3") == {"id": "3", "result": "cancelled"}, "cancel answer: %r" % answers)
    check("result" in answers.get("1", {}), "the cancelled run answers: %r" % answers)
    # Ten minutes without the cancel; a bound no loaded machine reaches.
    check(time.monotonic() - started < 60, "the cancel ended the sleep early")
    c.send({"id": "4", "method": "request.cancel", "params": {"target_id": "1"}})
    fourth = await c.next()
    check(fourth == {"id": "4", "error": {"code": -2, "message": "no active request with id: 1"}},
          "cancel after the answer: %r" % fourth)
    rest, status = await c.finish()
    check(rest == [] and status == 0, "clean end: %r %r" % (rest, status))


async def lines(binary, workdir):
    c = Client(binary, workdir)
    await c.start()
    c.write("\n  \t\n")
    c.write('{"id":"a","method":"ping"}\r\n')
    c.write("{}\n")
    c.write('\ufeff{"id":"b","method":"ping"}\n')
    c.send({"id": "u", "method": "tool.update", "params": None})
    c.send({"id": "r", "method": "tool.respond",
            "params": {"request_id": "nope", "result": {"content": [], "is_error": False}}})
    c.send({"id": "x", "method": "agent.cancel", "params": {"target_id": "a"}})
    c.write('{"id":"dup","method":"ping"}\n{"id":"dup","method":"ping"}\n')
    c.write('{"id":"last","method":"ping"}')
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)
    by_id = {}
    for value in rest:
        by_id.setdefault(value.get("id"), []).append(value)
    check(by_id.get("a") == [{"id": "a", "result": "pong"}], "CRLF line: %r" % by_id.get("a"))
    nulls = by_id.get(None, [])
    check(len(nulls) == 2 and all(v["error"]["message"].startswith("invalid JSON: ") for v in nulls),
          "{} and the BOM line: %r" % nulls)
    check(by_id.get("u") == [{"id": "u", "error": {"code": -2, "message": "missing params"}}],
          "tool.update null params: %r" % by_id.get("u"))
    check(by_id.get("r") == [{"id": "r", "error": {"code": -2,
                                                   "message": "unknown tool RPC request: nope"}}],
          "tool.respond unknown: %r" % by_id.get("r"))
    check(by_id.get("x") == [{"id": "x", "error": {"code": -2,
                                                   "message": "no active agent with id: a"}}],
          "agent.cancel of a plain request: %r" % by_id.get("x"))
    check(by_id.get("dup") == [{"id": "dup", "result": "pong"}] * 2, "two with one id")
    check(by_id.get("last") == [{"id": "last", "result": "pong"}], "last line without a line feed")
    check(len(rest) == 9, "no line for blank lines: %r" % rest)


async def invalid_utf8(binary, workdir):
    c = Client(binary, workdir)
    await c.start()
    c.write(b'\xff\n{"id":"p","method":"ping"}\n')
    rest, status = await c.finish()
    check(rest == [] and status == 0, "no pong, status 0: %r %r" % (rest, status))
    check(b"ERROR" in c.stderr and b"stdin read error: " in c.stderr, "error line: %r" % c.stderr)


async def eof_idle(binary, workdir):
    c = Client(binary, workdir, {"TESSARON_LOG": "debug"})
    await c.start()
    c.send({"id": "p", "method": "ping"})
    check(await c.next() == {"id": "p", "result": "pong"}, "pong")
    # The next line collects the finished request, unless its task has not
    # yet wound up by then (a busy machine): then it is waited for, briefly.
    c.send({"id": "q", "method": "agent.cancel"})
    await c.next()
    started = time.monotonic()
    rest, status = await c.finish()
    check(rest == [] and status == 0, "%r %r" % (rest, status))
    check(time.monotonic() - started < 4.5, "idle stop does not wait out the grace")
    err = c.stderr.decode("utf-8")
    check("request received" in err, "debug line: %r" % err)
    check("stdin EOF \u2014 shutting down" in err, "EOF line: %r" % err)
    check("waiting for" not in err or "waiting for 1 in-flight tasks to complete" in err,
          "nothing but the finished ping waited for: %r" % err)
    check("\x1b[" not in err, "NO_COLOR: no escape codes")


async def eof_running(binary, workdir):
    c = Client(binary, workdir)
    await c.start()
    c.send(sleep_call("s", 600, workdir))
    # The pong shows the server is up and the sleep was routed before it.
    c.send({"id": "p", "method": "ping"})
    check(await c.next() == {"id": "p", "result": "pong"}, "pong")
    # The next line collects the finished ping, unless its task has not yet
    # wound up by then.
    c.send({"id": "q", "method": "agent.cancel"})
    await c.next()
    started = time.monotonic()
    rest, status = await c.finish(timeout=120)
    elapsed = time.monotonic() - started
    # The sleep's answer is dropped with it: not a success.
    check(status == 1, "status %r" % status)
    check("abandoning 1 in-flight tasks that made no progress" in c.stderr.decode("utf-8"),
          "abandoning line: %r" % c.stderr)
    # Bounded by the 5 s grace, not by the ten-minute sleep; the margin is for
    # a sanitizer build on a busy machine, whose exit alone can take seconds.
    check(elapsed < 60, "stopped long before the sleep ends: %.2f" % elapsed)
    check(elapsed > 4.5, "waited about 5 s: %.2f" % elapsed)
    # The sleep is counted; the ping may be too, when its finished task was
    # not yet collected as the input ended (a busy machine).
    check(re.search(r"waiting for [12] in-flight tasks to complete", c.stderr.decode("utf-8")),
          "waiting line: %r" % c.stderr)


# Runs a grandchild in its own process group, then writes both process ids
# ("child grandchild") to the file named by $1, whole, and waits.
CHILD_SCRIPT = """sleep 600 &
echo "$$ $!" > "$1.part"
mv "$1.part" "$1"
wait
"""


def become_subreaper():
    """Orphans of our descendants become our children, so that a grandchild
    left behind can be reaped here and then seen gone."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "prctl: subreaper")


# The bound of a wait for a child to start: far beyond what any loaded
# machine needs, so only a run that never starts it reaches it.
START_LIMIT = 240


async def read_pids(path, limit=START_LIMIT, gave_up=None):
    """The two ids the script wrote, once the file is there; [] once
    `gave_up` (awaited between looks) says the script will never run, or
    the limit has passed (a hung run)."""
    started = time.monotonic()
    while not os.path.exists(path):
        if time.monotonic() - started > limit or (gave_up and await gave_up()):
            return []
        await asyncio.sleep(0.05)
    with open(path) as f:
        return [int(p) for p in f.read().split()]


def exited(pidfd, limit=30):
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    return bool(poller.poll(limit * 1000))


def preparation_failure(c, params):
    """A check, for read_pids, that the runtime's preparation has failed (so
    the fake uv will never run): asks python-runtime.status now and then
    and reads what has come in. Fails the scenario with the reason."""
    asked = {"n": 0, "at": 0.0}

    async def gave_up():
        if time.monotonic() - asked["at"] >= 0.5:
            asked["n"] += 1
            asked["at"] = time.monotonic()
            c.send({"id": "status-%d" % asked["n"], "method": "python-runtime.status",
                    "params": params})
        while not c.lines.empty():
            line = c.lines.get_nowait()
            failure = None
            if line is None:
                c.lines.put_nowait(None)  # for finish()
                failure = "the server ended while the preparation ran"
            elif line.get("id") == "w" and "error" in line:
                failure = "the preparation did not start: %r" % line
            elif str(line.get("id")).startswith("status-"):
                snapshot = (line.get("result") or {}).get("snapshot") or {}
                if snapshot.get("status") == "failed":
                    failure = "the preparation failed: %r" % snapshot.get("last_error")
            if failure:
                check(False, failure)
                return True
        return False
    return gave_up


async def children_at_stop(binary, workdir):
    """Children that a tool.execute, a chat's built-in run_process and a
    Python preparation started are running when the input ends: after the
    server's exit, each and its grandchild are gone (the model server's URL
    comes in TESSARON_MODEL_URL)."""
    become_subreaper()
    with open(os.path.join(workdir, "child.sh"), "w") as f:
        f.write(CHILD_SCRIPT)
    # A uv whose preparation step runs the same script.
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "uv"), "w") as f:
        f.write('#!/bin/sh\n'
                'if [ "$1" = --version ]; then echo "uv 0.5.1"; exit 0; fi\n'
                'exec sh %s %s\n' % (os.path.join(workdir, "child.sh"),
                                     os.path.join(workdir, "prewarm.pids")))
    os.chmod(os.path.join(bin_dir, "uv"), 0o755)
    workspace = os.path.join(workdir, "ws")
    os.makedirs(workspace)
    # The runtime probes (python3 among them) may take as long as any child
    # here may take to start: a busy machine must not make Python absent.
    c = Client(binary, workdir, {"PATH": bin_dir + os.pathsep + os.environ["PATH"],
                                 "TESSARON_RUNTIME_PROBE_TIMEOUT": str(START_LIMIT)})
    await c.start()
    prepare = {"cwd": workspace, "workspace": workspace, "runtime_scope": "workspace"}
    c.send({"id": "w", "method": "python-runtime.prepare", "params": prepare})
    c.send({"id": "t", "method": "tool.execute",
            "params": {"name": "run_process", "cwd": workdir,
                       "params": {"mode": "direct", "program": "sh",
                                  "args": ["child.sh", "tool.pids"]}}})
    c.send({"id": "chat", "method": "agent.start",
            "params": {"provider_type": "anthropic", "api_key": "k", "model": "m",
                       "base_url": os.environ["TESSARON_MODEL_URL"], "message": "run it",
                       "cwd": workdir}})
    pids = {}
    for name in ["tool.pids", "chat.pids"]:
        pids.update(await watch_pids(os.path.join(workdir, name)))
    # The preparation's uv runs once the runtimes are found and the project
    # written: waited for, or for its failure.
    pids.update(await watch_pids(os.path.join(workdir, "prewarm.pids"),
                                 preparation_failure(c, prepare)))
    rest, status = await c.finish(timeout=60)
    # The requests still running lose their answers: not a success.
    check(status == 1, "status %r" % status)
    check_gone(pids)


def send_runs_reading_input(c, cwd):
    """Sends run_process in both modes, each running a script that reads its
    input between two lines; gives the requests' ids."""
    script = "echo hi; cat; echo end"
    runs = {"terminal": {"mode": "terminal", "command": script},
            "direct": {"mode": "direct", "program": "sh", "args": ["-c", script]}}
    for name, params in runs.items():
        c.send({"id": name, "method": "tool.execute",
                "params": {"name": "run_process", "cwd": cwd, "params": params}})
    return list(runs)


async def read_answers(c, count):
    """The next `count` answers, by their id (fewer where the server ends)."""
    answers = {}
    while len(answers) < count:
        line = await c.next(timeout=START_LIMIT)
        if line is None:
            check(False, "the server ended early: %r" % answers)
            break
        answers[line.get("id")] = line
    return answers


def check_runs_reading_input(runs, answers):
    """Each run found its input at its end: both lines, nothing between."""
    for name in runs:
        result = answers.get(name, {}).get("result", {})
        check(result.get("content") == [{"text": "hi\nend\n", "type": "text"}]
              and result.get("is_error") is False, "%s: %r" % (name, answers.get(name)))


async def children_without_dev_null(binary, workdir):
    """Run where /dev/null cannot be opened (the test makes such a mount
    namespace): run_process in both modes, the grep tool and the Python
    runtime's preparation (its probes and its uv) start their children,
    whose input is at its end."""
    check(not os.path.exists("/dev/null"), "/dev/null is there")
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    # A uv whose every step reads its input and fails with a text of its own.
    with open(os.path.join(bin_dir, "uv"), "w") as f:
        f.write('#!/bin/sh\n'
                'if [ "$1" = --version ]; then echo "uv 0.5.1"; exit 0; fi\n'
                'cat; echo "fake uv ran: $1" >&2; exit 3\n')
    os.chmod(os.path.join(bin_dir, "uv"), 0o755)
    workspace = os.path.join(workdir, "ws")
    os.makedirs(workspace)
    with open(os.path.join(workspace, "notes.txt"), "w") as f:
        f.write("alpha\nneedle here\n")
    c = Client(binary, workdir, {"PATH": bin_dir + os.pathsep + os.environ["PATH"],
                                 "TESSARON_RUNTIME_PROBE_TIMEOUT": str(START_LIMIT)})
    await c.start()
    runs = send_runs_reading_input(c, workspace)
    c.send({"id": "grep", "method": "tool.execute",
            "params": {"name": "grep", "cwd": workspace, "params": {"pattern": "needle"}}})
    prepare = {"cwd": workspace, "workspace": workspace, "runtime_scope": "workspace"}
    c.send({"id": "w", "method": "python-runtime.prepare", "params": prepare})
    answers = await read_answers(c, 4)
    check_runs_reading_input(runs, answers)
    grep = answers.get("grep", {}).get("result", {})
    check("notes.txt:2:needle here" in json.dumps(grep) and grep.get("is_error") is False,
          "grep: %r" % answers.get("grep"))
    check("result" in answers.get("w", {}), "the preparation did not start: %r" % answers.get("w"))
    # The preparation reaches uv: it fails with the fake's text, never for
    # a missing Python.
    last_error = None
    started = time.monotonic()
    while last_error is None and time.monotonic() - started < START_LIMIT:
        c.send({"id": "status", "method": "python-runtime.status", "params": prepare})
        line = await c.next(timeout=START_LIMIT)
        snapshot = ((line or {}).get("result") or {}).get("snapshot") or {}
        if snapshot.get("status") == "failed":
            last_error = snapshot.get("last_error")
        elif line is not None:
            await asyncio.sleep(0.1)
    check(last_error is not None and "fake uv ran: " in last_error,
          "the preparation's end: %r" % last_error)
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)


async def fifo_at_dev_null(binary, workdir):
    """Run where a FIFO stands at /dev/null (the test makes such a mount
    namespace) or, with SWAP_DEV_NULL set, where one is bound over the
    device once the server has answered: nothing waits on it. Ping is
    answered, run_process in both modes gets its input at its end, and
    request.cancel reaches a run."""
    # The system's own programs only: a wrapper on the caller's PATH (a
    # version manager's shim) may itself redirect to /dev/null and wait on
    # the FIFO until its probe's time limit.
    c = Client(binary, workdir, {"PATH": "/usr/bin:/bin"})
    await c.start()
    c.send({"id": "ping", "method": "ping"})
    check(await c.next() == {"id": "ping", "result": "pong"}, "ping")
    if os.environ.get("SWAP_DEV_NULL"):
        import ctypes
        import stat
        fifo = os.path.join(workdir, "fifo")
        os.mkfifo(fifo)
        libc = ctypes.CDLL(None, use_errno=True)
        MS_BIND = 4096
        bound = libc.mount(fifo.encode(), b"/dev/null", None, MS_BIND, None)
        check(bound == 0, "bind a FIFO over /dev/null: %s" % os.strerror(ctypes.get_errno()))
        check(stat.S_ISFIFO(os.stat("/dev/null").st_mode), "no FIFO at /dev/null")
    runs = send_runs_reading_input(c, workdir)
    c.send(sleep_call("sleep", 600, workdir))
    answers = await read_answers(c, 2)
    check_runs_reading_input(runs, answers)
    c.send({"id": "cancel", "method": "request.cancel", "params": {"target_id": "sleep"}})
    for _ in range(2):
        line = await c.next(timeout=START_LIMIT)
        answers[(line or {}).get("id")] = line
    check(answers.get("cancel") == {"id": "cancel", "result": "cancelled"},
          "cancel answer: %r" % answers.get("cancel"))
    check("result" in (answers.get("sleep") or {}), "the cancelled run: %r" % answers.get("sleep"))
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)


def check_gone(pids):
    """Each (pid, pidfd) has exited and no longer runs."""
    for what, (pid, pidfd) in pids.items():
        check(exited(pidfd), "%s (%d) ended" % (what, pid))
        os.close(pidfd)
        try:
            os.waitpid(pid, os.WNOHANG)  # an orphan handed to us
        except ChildProcessError:
            pass  # reaped by its own parent
        try:
            os.kill(pid, 0)
            check(False, "%s (%d) outlived the program" % (what, pid))
        except ProcessLookupError:
            pass


async def watch_pids(path, gave_up=None):
    """The child and grandchild the script wrote to `path`, each with a pidfd."""
    found = await read_pids(path, gave_up=gave_up)
    check(len(found) == 2, "%s written: %r" % (os.path.basename(path), found))
    return {"%s %s" % (os.path.basename(path), role): (pid, os.pidfd_open(pid))
            for role, pid in zip(["child", "grandchild"], found)}


def signal_named():
    import signal
    return getattr(signal, "SIG" + os.environ["SIGNAL_NAME"])


async def signal_during_tool(binary, workdir):
    """A signal (SIGNAL_NAME: TERM, INT or HUP) reaches the server while a
    tool.execute runs a child with a grandchild: the server ends by that
    signal, and the child and grandchild are gone. SIGTERM takes the orderly
    stop first, so it is logged and the queued lines are written."""
    become_subreaper()
    sig = signal_named()
    with open(os.path.join(workdir, "child.sh"), "w") as f:
        f.write(CHILD_SCRIPT)
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "t", "method": "tool.execute",
            "params": {"name": "run_process", "cwd": workdir,
                       "params": {"mode": "direct", "program": "sh",
                                  "args": ["child.sh", "tool.pids"]}}})
    pids = await watch_pids(os.path.join(workdir, "tool.pids"))
    c.send({"id": "p", "method": "ping"})
    answer = await c.next()
    check(answer == {"id": "p", "result": "pong"}, "served before the signal: %r" % answer)
    c.proc.send_signal(sig)
    status = await asyncio.wait_for(c.proc.wait(), 60)
    await c.err_reader
    check(status == -sig, "ended by the signal: %r" % status)
    err = c.stderr.decode("utf-8", "replace")
    check(("stop requested" in err) == (os.environ["SIGNAL_NAME"] == "TERM"),
          "the orderly stop only for SIGTERM: %r" % err)
    check_gone(pids)


async def signal_during_chat(binary, workdir):
    """A signal (SIGNAL_NAME) reaches a one-shot `agent chat` while the
    model's run_process runs a child with a grandchild: the program ends by
    that signal, and the child and grandchild are gone."""
    become_subreaper()
    sig = signal_named()
    with open(os.path.join(workdir, "child.sh"), "w") as f:
        f.write(CHILD_SCRIPT)
    env = dict(os.environ)
    env["HOME"] = os.path.join(workdir, "home")
    env.pop("TESSARON_LOG", None)
    proc = await asyncio.create_subprocess_exec(
        binary, "agent", "chat", "--message", "run it", "--provider-type", "anthropic",
        "--api-key", "k", "--model", "m", "--base-url", os.environ["TESSARON_MODEL_URL"],
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env, cwd=workdir)
    pids = await watch_pids(os.path.join(workdir, "chat.pids"))
    proc.send_signal(sig)
    out, err = await asyncio.wait_for(proc.communicate(), 60)
    check(proc.returncode == -sig, "ended by the signal: %r %r" % (proc.returncode, err))
    check_gone(pids)


async def descriptors(binary, workdir):
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "p", "method": "ping"})
    await c.next()
    fd0 = os.readlink("/proc/%d/fd/0" % c.proc.pid)
    fd1 = os.readlink("/proc/%d/fd/1" % c.proc.pid)
    fd2 = os.readlink("/proc/%d/fd/2" % c.proc.pid)
    check(fd0 == "/dev/null", "fd 0: " + fd0)
    check(fd1 == fd2, "fd 1 is standard error: %s %s" % (fd1, fd2))
    rest, status = await c.finish()
    check(status == 0, "status")


async def log_filter(binary, workdir):
    c = Client(binary, workdir, {"TESSARON_LOG": "no such level=", "NO_COLOR": ""})
    await c.start()
    rest, status = await c.finish()
    err = c.stderr.decode("utf-8")
    check("stdio starting" in err and "INFO" in err, "an unreadable filter means info: %r" % err)
    check("\x1b[" in err, "colour without NO_COLOR: %r" % err)


async def lock(binary, workdir):
    import subprocess
    lock_path = os.path.join(workdir, "tessaron.lock")
    with open(lock_path, "w") as f:
        f.write("old content")
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "p", "method": "ping"})
    await c.next()
    check(open(lock_path).read() == "", "a start that locks empties the file")
    check(subprocess.run(["flock", "-n", lock_path, "true"]).returncode != 0,
          "flock fails while the server runs")
    second = subprocess.run([binary, "stdio"], stdin=subprocess.DEVNULL, capture_output=True,
                            env=c.env, timeout=10)
    check(second.returncode == 41, "second server: %r" % second.returncode)
    last = second.stderr.decode("utf-8").rstrip("\n").split("\n")[-1]
    prefix = "TESSARON_STARTUP_ERROR "
    check(last.startswith(prefix), "start-up line: %r" % last)
    parsed = subprocess.run(["jq", "-r", ".kind, .details.lock_path"], input=last[len(prefix):].encode(),
                            capture_output=True)
    check(parsed.stdout.decode().split("\n")[:2] == ["lock_conflict", lock_path],
          "jq reads the line: %r" % parsed.stdout)
    c.send({"id": "q", "method": "ping"})
    check(await c.next() == {"id": "q", "result": "pong"}, "the first server is unaffected")
    rest, status = await c.finish()
    check(status == 0, "status")
    check(subprocess.run(["flock", "-n", lock_path, "true"]).returncode == 0,
          "flock succeeds after the stop")


async def client_tool(binary, workdir):
    """agent.start with a tool the host declares and runs (the model server's URL
    comes in TESSARON_MODEL_URL): two updates, then the answer."""
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "chat", "method": "agent.start",
            "params": {"provider_type": "anthropic", "api_key": "k", "model": "m",
                       "base_url": os.environ["TESSARON_MODEL_URL"], "message": "look it up",
                       "cwd": workdir,
                       "tools": [{"name": "host_lookup", "description": "Looks a thing up",
                                  "input_schema": {"type": "object",
                                                   "properties": {"q": {"type": "string"}}}}]}})
    seen = []
    call = None
    while call is None:
        line = await c.next(60)
        if line is None:
            break
        seen.append(line)
        if line.get("event") == "tool.execute":
            call = line
    check(call is not None, "a tool.execute line: %r" % seen)
    if call is not None:
        check(call["id"] == "chat" and call["data"]["name"] == "host_lookup"
              and call["data"]["params"] == {"q": "x"}, "the call: %r" % call)
        request_id = call["data"]["request_id"]
        for n, text in enumerate(["step 1", "step 2"]):
            c.send({"id": "u%d" % n, "method": "tool.update",
                    "params": {"request_id": request_id,
                               "result": {"content": [{"type": "text", "text": text}],
                                          "is_error": False}}})
        c.send({"id": "r", "method": "tool.respond",
                "params": {"request_id": request_id,
                           "result": {"content": [{"type": "text", "text": "found it"}],
                                      "is_error": False}}})
    final = None
    while call is not None and final is None:
        line = await c.next(60)
        if line is None:
            break
        seen.append(line)
        if line.get("id") == "chat" and "event" not in line:
            final = line
    answers = [line for line in seen if line.get("id") in ("u0", "u1", "r")]
    check(answers == [{"id": i, "result": "ok"} for i in ("u0", "u1", "r")],
          "update and respond answers: %r" % answers)
    updates = [line for line in seen if line.get("event") == "tool_update"]
    check(len(updates) == 2 and "step 1" in json.dumps(updates[0])
          and "step 2" in json.dumps(updates[1]), "two progress events: %r" % updates)
    ends = [line for line in seen if line.get("event") == "tool_end"]
    check(len(ends) == 1 and "found it" in json.dumps(ends[0]), "the tool's end: %r" % ends)
    check(final is not None and "result" in final, "the chat's answer: %r" % final)
    check("done" in json.dumps(seen), "the model's second reply reached the host")
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)


async def stop_keeps_rounds(binary, workdir):
    """A chat's two tool rounds complete (the host ran its tool), then input
    ends while the third call waits: after the stop the session holds the
    prompt and both rounds, read back by a second server."""
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "chat", "method": "agent.start",
            "params": {"provider_type": "anthropic", "api_key": "k", "model": "m",
                       "base_url": os.environ["TESSARON_MODEL_URL"], "message": "look it up",
                       "session_id": "s1", "cwd": workdir,
                       "tools": [{"name": "host_lookup", "description": "Looks a thing up"}]}})
    calls = 0
    seen = []
    while calls < 3:
        try:
            line = await c.next(60)
        except asyncio.TimeoutError:
            line = None
        if line is None:
            break
        seen.append(line)
        if line.get("event") != "tool.execute":
            continue
        calls += 1
        if calls < 3:
            c.send({"id": "r%d" % calls, "method": "tool.respond",
                    "params": {"request_id": line["data"]["request_id"],
                               "result": {"content": [{"type": "text",
                                                       "text": "found %d" % calls}],
                                          "is_error": False}}})
    check(calls == 3, "three tool calls, got %d: %r" % (calls, seen))
    rest, status = await c.finish(60)
    # The chat, abandoned while it waits, loses its answer: not a success.
    check(status == 1, "status %r" % status)

    reader = Client(binary, workdir)
    await reader.start()
    reader.send({"id": "load", "method": "session.load", "params": {"session_id": "s1"}})
    loaded = await reader.next(30)
    rest, status = await reader.finish(30)
    check(status == 0, "reader status %r" % status)
    messages = (loaded or {}).get("result", {}).get("messages", [])
    check(len(messages) >= 5, "the prompt and two rounds stored: %r" % loaded)
    check(messages[:1] == [{"role": "user", "content": "look it up"}],
          "the prompt first: %r" % messages[:1])
    for n in (1, 2):
        pair = messages[2 * n - 1:2 * n + 1]
        check(len(pair) == 2 and pair[0]["content"][0].get("id") == "toolu_%d" % n
              and pair[1]["content"][0].get("tool_use_id") == "toolu_%d" % n
              and "found %d" % n in json.dumps(pair[1]),
              "round %d, its call and its result: %r" % (n, pair))
    # The cancelled third round, when stored within the stop's bound, comes
    # whole: its call with the cancelled result.
    third = messages[5:]
    check(third == [] or (len(third) == 2 and third[0]["content"][0].get("id") == "toolu_3"
                          and "Tool execution cancelled" in json.dumps(third[1])),
          "the third round: %r" % third)


async def config_refused(binary, workdir):
    """config.load of configuration files the reader refuses (nested far too
    deep, a character toml++ does not take): each request answers a parse
    error and the server answers the next ones; the home's own file too."""
    def nested(keys):
        return "[channels]\nweixin." + ".".join(["a"] * keys) + " = 1\n"

    files = {"deep-1000": nested(1000), "deep-500000": nested(500000), "unicode": "\u00a1"}
    for name, text in files.items():
        with open(os.path.join(workdir, name + ".toml"), "w", encoding="utf-8") as f:
            f.write(text)
    os.makedirs(os.path.join(workdir, "home", ".tessaron"))
    with open(os.path.join(workdir, "home", ".tessaron", "config.toml"), "w") as f:
        f.write(nested(35000))
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "home", "method": "config.load"})
    for name in files:
        c.send({"id": name, "method": "config.load",
                "params": {"config_path": os.path.join(workdir, name + ".toml")}})
    answers = {}
    for _ in range(len(files) + 1):
        answer = await c.next(60)
        if answer is None:
            break
        answers[answer.get("id")] = answer
    too_deep = {"code": -3, "message":
                "Parse error: recursion limit exceeded at line 2 column 256"}
    for name in ("home", "deep-1000", "deep-500000"):
        check(answers.get(name, {}).get("error") == too_deep, "%s: %r" % (name, answers.get(name)))
    unicode = answers.get("unicode", {}).get("error", {})
    check(unicode.get("message", "").startswith("Parse error: "), "unicode: %r" % unicode)
    c.send({"id": "after", "method": "ping"})
    check(await c.next() == {"id": "after", "result": "pong"}, "the server answers after them")
    rest, status = await c.finish()
    check(rest == [] and status == 0, "clean end: %r %r" % (rest, status))


async def broken_libcrypto(binary, workdir):
    """The server where the libcrypto.so.3 found first is an empty file, as
    when /dev/null is mounted over the system's (the model server's URL comes
    in TESSARON_MODEL_URL): each request that needs the library fails with an
    error naming it, and every other request is still answered."""
    libdir = os.path.join(workdir, "lib")
    os.makedirs(libdir)
    open(os.path.join(libdir, "libcrypto.so.3"), "w").close()
    c = Client(binary, workdir, {"LD_LIBRARY_PATH": libdir})
    await c.start()
    reason = "cannot load libcrypto.so.3: %s/libcrypto.so.3: file too short" % libdir

    c.send({"id": "chat", "method": "agent.start",
            "params": {"provider_type": "anthropic", "api_key": "k", "model": "m",
                       "base_url": os.environ["TESSARON_MODEL_URL"], "message": "hi",
                       "cwd": workdir}})
    seen = []
    while True:
        line = await c.next(60)
        if line is None:
            break
        seen.append(line)
        if line.get("id") == "chat" and "event" not in line:
            break
    check(seen and seen[-1].get("result", {}).get("end_reason") == "error"
          and reason in seen[-1]["result"].get("error", ""), "the chat's answer: %r" % seen[-1:])
    c.send({"id": "p1", "method": "ping"})
    check(await c.next() == {"id": "p1", "result": "pong"}, "pong after the chat")

    c.send({"id": "img", "method": "images.save",
            "params": {"images_dir": os.path.join(workdir, "images"), "conversation_id": "c",
                       "media_type": "image/png", "data": "QUJD"}})
    answer = await c.next()
    check(answer == {"id": "img", "error": {"code": -3, "message": "IO error: " + reason}},
          "images.save: %r" % answer)

    hooks = os.path.join(workdir, "home", ".tessaron", "hooks.json")
    os.makedirs(os.path.dirname(hooks), exist_ok=True)
    with open(hooks, "w") as f:
        f.write('{"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"true"}]}]}}')
    c.send({"id": "hooks", "method": "hooks.list"})
    answer = await c.next()
    check(answer == {"id": "hooks", "error": {"code": -3, "message": reason}},
          "hooks.list: %r" % answer)
    c.send({"id": "p2", "method": "version"})
    answer = await c.next()
    check(answer.get("id") == "p2" and "result" in answer, "version at the end: %r" % answer)
    rest, status = await c.finish()
    check(rest == [] and status == 0, "clean end: %r %r" % (rest, status))


# The time within which every answer below comes: far beyond what any slow
# machine needs, so only a request that never ends passes it.
LIMIT = 60
# A sanitized build reserves its shadow memory up front and cannot run under
# RLIMIT_AS; it is bounded by its resident size instead (see memory_bound).
SANITIZED = os.environ.get("TESSARON_STDIO_SANITIZED") == "1"


def proc_status(pid, key):
    """A size from /proc/PID/status, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def memory_bound(megabytes):
    """Environment that makes a sanitized server end once its resident memory
    passes `megabytes`; nothing for another build (see bound_address_space)."""
    if not SANITIZED:
        return {}
    options = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    options.append("hard_rss_limit_mb=%d" % megabytes)
    return {"ASAN_OPTIONS": ":".join(options)}


def bound_address_space(c, extra):
    """RLIMIT_AS of the running server: its size now plus `extra` bytes."""
    if SANITIZED:
        return
    import resource
    limit = proc_status(c.proc.pid, "VmSize") + extra
    resource.prlimit(c.proc.pid, resource.RLIMIT_AS, (limit, limit))


async def answer_to(c, request_id, limit=LIMIT, seen=None):
    """The line that answers `request_id`, or None when none comes within
    `limit` seconds (or the server ends first). Each line read on the way,
    the answer's too, is added to `seen` when given."""
    deadline = time.monotonic() + limit
    while not getattr(c, "ended", False):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            line = await c.next(left)
        except asyncio.TimeoutError:
            return None
        if line is None:
            c.ended = True
            return None
        if seen is not None:
            seen.append(line)
        if line.get("id") == request_id and "event" not in line:
            return line
    return None


async def bounded_finish(c):
    """finish(); a server that hangs or outlives LIMIT is killed, not left behind."""
    if getattr(c, "ended", False):
        c.proc.stdin.close()
        return [], await asyncio.wait_for(c.proc.wait(), LIMIT)
    try:
        return await c.finish(LIMIT)
    except asyncio.TimeoutError:
        check(False, "the server did not end within %d s" % LIMIT)
        c.proc.kill()
        await c.proc.wait()
        return [], None


def tool_text(answer):
    result = (answer or {}).get("result") or {}
    return "".join(block.get("text", "") for block in result.get("content", []))


async def outside_files(binary, workdir):
    """Files the runtime did not write, that a cloned workspace or a model's
    command can put in place, where it reads: a venv's pyvenv.cfg that is a
    FIFO, /dev/zero or /proc/self/pagemap, and a stored image turned into a
    FIFO. Every request is answered at once, in bounded memory."""
    c = Client(binary, workdir, memory_bound(1536))
    await c.start()
    c.send({"id": "p", "method": "ping"})
    check(await answer_to(c, "p") == {"id": "p", "result": "pong"}, "pong")
    bound_address_space(c, 1 << 30)
    targets = {"fifo": None, "zero": "/dev/zero", "pagemap": "/proc/self/pagemap"}
    for name, target in targets.items():
        workspace = os.path.join(workdir, "ws-" + name)
        os.makedirs(os.path.join(workspace, ".venv", "bin"))
        os.symlink(sys.executable, os.path.join(workspace, ".venv", "bin", "python"))
        config = os.path.join(workspace, ".venv", "pyvenv.cfg")
        if target is None:
            os.mkfifo(config)
        else:
            os.symlink(target, config)
        c.send({"id": name, "method": "tool.execute",
                "params": {"name": "run_process", "cwd": workspace, "workspace": workspace,
                           "params": {"mode": "terminal", "command": "echo ran"}}})
        answer = await answer_to(c, name)
        check(answer is not None and "ran" in tool_text(answer),
              "run_process beside a pyvenv.cfg that is %s: %r" % (name, answer))

    shot = os.path.join(workdir, "shot.png")
    with open(shot, "wb") as f:
        f.write(b"ABC")
    image = {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                         "data": "QUJD", "ref": shot}}
    c.send({"id": "append", "method": "session.append",
            "params": {"session_id": "s", "message": {"role": "user", "content": [image]}}})
    check("result" in (await answer_to(c, "append") or {}), "the image is stored")
    os.remove(shot)
    os.mkfifo(shot)
    c.send({"id": "load", "method": "session.load", "params": {"session_id": "s"}})
    answer = await answer_to(c, "load")
    # Only the image's block is lost: the session loads with it as text.
    messages = ((answer or {}).get("result") or {}).get("messages") or [{}]
    check(messages[0].get("content") == [{"text": "[image no longer available]", "type": "text"}],
          "session.load with the image a FIFO: %r" % answer)
    rest, status = await bounded_finish(c)
    check(status == 0, "clean end: %r" % status)


async def huge_line(binary, workdir):
    """A 300 MiB line the server cannot hold (its address space bounded to
    its size plus 768 MiB), then a version request: the first is answered
    with the error, the second with the version, the server stops cleanly
    at the end of input and a second server can take the lock."""
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "p", "method": "ping"})
    check(await answer_to(c, "p") == {"id": "p", "result": "pong"}, "pong")
    bound_address_space(c, 768 << 20)
    big = b'{"id":"big","method":"session.list","params":{"x":"' + b"A" * (300 << 20) + b'"}}\n'
    c.write(big)
    del big
    c.send({"id": "v", "method": "version"})
    await c.proc.stdin.drain()
    failed = await answer_to(c, "big")
    check(failed == {"id": "big", "error": {"code": -3, "message": "internal error: std::bad_alloc"}},
          "the line that cannot be held: %r" % failed)
    version = await answer_to(c, "v")
    check(version is not None and "result" in version, "the version after it: %r" % version)
    rest, status = await bounded_finish(c)
    check(status == 0, "clean end: %r" % status)
    second = Client(binary, workdir)
    await second.start()
    second.send({"id": "p", "method": "ping"})
    check(await answer_to(second, "p") == {"id": "p", "result": "pong"}, "a second server runs")
    await bounded_finish(second)


async def huge_answer(binary, workdir):
    """session.load of a stored 100 MiB message, its address space bounded
    to the server's size plus 3.5 and then 5.5 times the message (one
    server each): the load is answered, with the session or with -3
    "internal error: std::bad_alloc", a version request after it too, and
    the server stops cleanly, releasing its lock for the next one."""
    message_bytes = 100 << 20
    c = Client(binary, workdir)
    await c.start()
    c.send({"id": "append", "method": "session.append",
            "params": {"session_id": "s", "message": {
                "role": "user", "content": [{"type": "text", "text": "A" * message_bytes}]}}})
    check("result" in (await answer_to(c, "append") or {}), "the message is stored")
    rest, status = await bounded_finish(c)
    check(status == 0, "clean end after the append: %r" % status)
    for factor in (3.5, 5.5):
        c = Client(binary, workdir, line_limit=2 * message_bytes)
        await c.start()
        # A request thread exists before the bound, as in a server that ran a while.
        c.send({"id": "warm", "method": "session.list"})
        check("result" in (await answer_to(c, "warm") or {}), "session.list")
        bound_address_space(c, int(factor * message_bytes))
        c.send({"id": "load", "method": "session.load", "params": {"session_id": "s"}})
        answer = await answer_to(c, "load")
        failed = {"id": "load", "error": {"code": -3, "message": "internal error: std::bad_alloc"}}
        check(answer is not None and ("result" in answer or answer == failed),
              "session.load under %.1f x: %r" % (factor, answer if answer is None or "error" in answer
                                                  else "a result"))
        del answer
        c.send({"id": "v", "method": "version"})
        version = await answer_to(c, "v")
        check(version is not None and "result" in version,
              "the version after it under %.1f x: %r" % (factor, version))
        rest, status = await bounded_finish(c)
        check(status == 0, "clean end under %.1f x: %r" % (factor, status))


async def web_fetch_endless(binary, workdir):
    """web_fetch of a page that never ends, asking for 10^13 bytes and a
    minute: the download stops at the ceiling, in bounded memory. The page
    comes through a proxy on loopback, so the address the call names is a
    public one (documentation range) and nothing leaves the machine."""
    async def endless(reader, writer):
        try:
            while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                pass
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n" % (64 << 10) + b"a" * (64 << 10) + b"\r\n"
            while True:
                writer.write(chunk)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    proxy = await asyncio.start_server(endless, "127.0.0.1", 0)
    port = proxy.sockets[0].getsockname()[1]
    env = {"http_proxy": "http://127.0.0.1:%d" % port, "no_proxy": "", "NO_PROXY": ""}
    env.update(memory_bound(1536))
    c = Client(binary, workdir, env)
    await c.start()
    c.send({"id": "p", "method": "ping"})
    check(await answer_to(c, "p") == {"id": "p", "result": "pong"}, "pong")
    bound_address_space(c, 1 << 30)
    c.send({"id": "f", "method": "tool.execute",
            "params": {"name": "web_fetch", "cwd": workdir,
                       "params": {"url": "http://203.0.113.10/endless",
                                  "max_download_bytes": 10 ** 13, "timeout_ms": 60000}}})
    answer = await answer_to(c, "f")
    text = tool_text(answer)
    check(text.startswith("WF_CONTENT_TOO_LARGE: Downloaded content exceeds limit: ")
          and (text.endswith(" > 8.0MB") or text.endswith(" > 8388608B")),
          "the fetch stops at the ceiling: %r" % (answer,))
    rest, status = await bounded_finish(c)
    check(status == 0, "clean end: %r" % status)
    proxy.close()


async def scratch_two_servers(binary, workdir):
    """Two servers share one home. Server A runs a chat of session "pb" in
    its scratch folder; while a tool call of the chat waits (the model's
    next reply not yet asked for), server B deletes "pb", abandoning its
    scratch folder. A's late write into that folder is refused and the
    folder stays gone; a write of A's chat elsewhere is not refused (the
    model server's URL comes in TESSARON_MODEL_URL; its replies are a
    run_process that waits for the file "go", a write into the scratch
    folder, a write into the workspace "ws", and the closing text). Then
    the id is used again on B, once the deletion's record is gone: that new
    session's write ("again/notes.txt", then the closing text) is made."""
    home = os.path.join(workdir, "home")
    scratch = os.path.join(home, ".tessaron", "scratch")
    folder = os.path.join(scratch, "pb")
    os.makedirs(folder)
    os.makedirs(os.path.join(workdir, "ws"))
    a = Client(binary, workdir, {"TESSARON_LOCK_FILE": os.path.join(workdir, "a.lock")})
    b = Client(binary, workdir, {"TESSARON_LOCK_FILE": os.path.join(workdir, "b.lock")})
    await a.start()
    await b.start()
    a.send({"id": "chat", "method": "agent.start",
            "params": {"provider_type": "anthropic", "api_key": "k", "model": "m",
                       "base_url": os.environ["TESSARON_MODEL_URL"], "message": "work",
                       "session_id": "pb", "cwd": folder}})
    started = os.path.join(workdir, "started")
    for _ in range(START_LIMIT * 50):
        if os.path.exists(started):
            break
        await asyncio.sleep(0.02)
    check(os.path.exists(started), "the chat's tool call started")
    b.send({"id": "del", "method": "session.delete-intent",
            "params": {"session_ids": ["pb"], "abandon_scratch": True, "scratch_root": scratch}})
    deleted = await answer_to(b, "del")
    check(deleted is not None and "result" in deleted, "B recorded the deletion: %r" % deleted)
    state = None
    for _ in range(START_LIMIT * 50):
        b.send({"id": "st", "method": "session.list-delete-states", "params": {}})
        listed = await answer_to(b, "st")
        items = ((listed or {}).get("result") or {}).get("items") or [{}]
        state = items[0].get("state")
        if state == "purged":
            break
        await asyncio.sleep(0.02)
    check(state == "purged", "B's deletion ended: %r" % state)
    check(not os.path.exists(folder), "B removed the scratch folder")
    with open(os.path.join(workdir, "go"), "w"):
        pass
    seen = []
    final = await answer_to(a, "chat", START_LIMIT, seen)
    check(final is not None, "A's chat ended: %r" % seen)
    ends = [line["data"] for line in seen if line.get("event") == "tool_end"
            and line["data"].get("tool_name", line["data"].get("name")) == "write"]
    texts = [json.dumps(end) for end in ends]
    check(len(ends) == 2, "two writes ended: %r" % ends)
    check(len(texts) == 2 and "is gone: its session was deleted" in texts[0],
          "the late write into the scratch folder was refused: %r" % texts)
    check(len(texts) == 2 and "Successfully wrote" in texts[1],
          "the write into the workspace was not: %r" % texts)
    check(not os.path.exists(folder), "the scratch folder was not made again")
    check(os.path.isfile(os.path.join(workdir, "ws", "kept", "out.txt")),
          "the workspace write landed")
    # The deletion's record goes once its grace period is over (removed
    # here as its last pass would): a new chat of the id on B is another
    # session, whose write makes its folder there.
    import shutil
    shutil.rmtree(os.path.join(home, ".tessaron", "sessions", ".delete-tombstones"))
    os.makedirs(folder)
    b.send({"id": "chat2", "method": "agent.start",
            "params": {"provider_type": "anthropic", "api_key": "k", "model": "m",
                       "base_url": os.environ["TESSARON_MODEL_URL"], "message": "again",
                       "session_id": "pb", "cwd": folder}})
    again = []
    final = await answer_to(b, "chat2", START_LIMIT, again)
    check(final is not None and "result" in final, "B's chat of the id used again: %r" % again)
    check(os.path.isfile(os.path.join(folder, "again", "notes.txt")),
          "the new session's write made its folder: %r" % again)
    for c in (a, b):
        rest, status = await bounded_finish(c)
        check(status == 0, "status %r" % status)


async def late_chats_two_servers(binary, workdir):
    """Two servers share one home. Server A runs three chats in turn, each in
    its session's scratch folder and each held by a run_process that waits
    for its file "go-<id>" while server B deletes the session (the model's
    replies come in that order, from TESSARON_MODEL_URL):
      - "pf", a chat with persist_session false, and "pn", a chat whose
        session has no log (the host gave the history): B deletes with
        abandon_scratch, and the deletion's record is gone (aged by hand,
        removed as its last pass would) before the chat goes on. Its write
        "after/out.txt" is refused, the folder is not made again, and
        nothing is stored under the id.
      - "pk", a chat that stored its prompt: B deletes without
        abandon_scratch, so its scratch folder stands. Its writes
        "late/out.txt" and "direct.txt" both land there."""
    home = os.path.join(workdir, "home")
    scratch = os.path.join(home, ".tessaron", "scratch")
    sessions = os.path.join(home, ".tessaron", "sessions")
    a = Client(binary, workdir, {"TESSARON_LOCK_FILE": os.path.join(workdir, "a.lock")})
    b = Client(binary, workdir, {"TESSARON_LOCK_FILE": os.path.join(workdir, "b.lock")})
    await a.start()
    await b.start()

    async def delete_on_b(session_id, abandon):
        params = {"session_ids": [session_id]}
        if abandon:
            params.update({"abandon_scratch": True, "scratch_root": scratch})
        b.send({"id": "del-" + session_id, "method": "session.delete-intent", "params": params})
        deleted = await answer_to(b, "del-" + session_id)
        check(deleted is not None and "result" in deleted, "B recorded the deletion: %r" % deleted)
        state = None
        for n in range(START_LIMIT * 50):
            b.send({"id": "st-%s-%d" % (session_id, n), "method": "session.list-delete-states",
                    "params": {"session_ids": [session_id]}})
            listed = await answer_to(b, "st-%s-%d" % (session_id, n))
            items = ((listed or {}).get("result") or {}).get("items") or [{}]
            state = items[0].get("state")
            if state == "purged":
                break
            await asyncio.sleep(0.02)
        check(state == "purged", "B's deletion of %s ended: %r" % (session_id, state))

    async def held_chat(session_id, params):
        folder = os.path.join(scratch, session_id)
        os.makedirs(folder)
        params = dict(params, provider_type="anthropic", api_key="k", model="m",
                      base_url=os.environ["TESSARON_MODEL_URL"], session_id=session_id, cwd=folder)
        a.send({"id": "chat-" + session_id, "method": "agent.start", "params": params})
        started = os.path.join(workdir, "started-" + session_id)
        for _ in range(START_LIMIT * 50):
            if os.path.exists(started):
                break
            await asyncio.sleep(0.02)
        check(os.path.exists(started), "the chat of %s started its tool call" % session_id)
        return folder

    async def go_on(session_id):
        with open(os.path.join(workdir, "go-" + session_id), "w"):
            pass
        seen = []
        final = await answer_to(a, "chat-" + session_id, START_LIMIT, seen)
        check(final is not None, "the chat of %s ended: %r" % (session_id, seen))
        writes = [json.dumps(line["data"]) for line in seen if line.get("event") == "tool_end"
                  and line["data"].get("tool_name", line["data"].get("name")) == "write"]
        return final, writes

    import shutil
    for session_id, params in (("pf", {"message": "work", "persist_session": False}),
                               ("pn", {"messages": [{"role": "user", "content": "work"}]})):
        folder = await held_chat(session_id, params)
        await delete_on_b(session_id, True)
        check(not os.path.exists(folder), "B removed the scratch folder of %s" % session_id)
        shutil.rmtree(os.path.join(sessions, ".delete-tombstones"))
        final, writes = await go_on(session_id)
        check(len(writes) == 1 and "is gone: its session was deleted" in writes[0],
              "the late write of %s was refused: %r" % (session_id, writes))
        check(not os.path.exists(folder), "the folder of %s was not made again" % session_id)
        check(not os.path.exists(os.path.join(sessions, session_id + ".jsonl")),
              "nothing was stored under %s: %r" % (session_id, final))
    check("Session 'pn' was deleted" in json.dumps(final),
          "the chat of pn says it stored nothing: %r" % final)

    folder = await held_chat("pk", {"message": "work"})
    await delete_on_b("pk", False)
    check(os.path.isdir(folder), "the scratch folder of pk stands")
    final, writes = await go_on("pk")
    check(len(writes) == 2 and all("Successfully wrote" in w for w in writes),
          "both writes into the folder that stands landed: %r" % writes)
    check(os.path.isfile(os.path.join(folder, "late", "out.txt")) and
          os.path.isfile(os.path.join(folder, "direct.txt")), "both files are there")
    check(not os.path.exists(os.path.join(sessions, "pk.jsonl")), "nothing was stored under pk")
    for c in (a, b):
        rest, status = await bounded_finish(c)
        check(status == 0, "status %r" % status)


async def deletion_during_uv_venv(binary, workdir):
    """A session's scratch folder is being prepared as a Python runtime host
    when the session is deleted with its scratch folder, while "uv venv"
    runs; the fake uv then makes the venv by its path, and so the folder
    again. The preparation ends failed, marks nothing in the new folder and
    reports no environment ready there."""
    home = os.path.join(workdir, "home")
    scratch = os.path.join(home, ".tessaron", "scratch")
    folder = os.path.join(scratch, "f1")
    os.makedirs(folder)
    started = os.path.join(workdir, "venv-started")
    go = os.path.join(workdir, "go")
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "uv"), "w") as f:
        f.write('#!/bin/sh\n'
                'case "$1" in\n'
                '  --version) echo "uv 0.5.1" ;;\n'
                '  lock) printf "version = 1\\n" > "$3/uv.lock" ;;\n'
                '  venv) : > %s; while [ ! -e %s ]; do sleep 0.02; done\n'
                '        exec "$4" -m venv --without-pip "$2" ;;\n'
                'esac\n' % (started, go))
    os.chmod(os.path.join(bin_dir, "uv"), 0o755)
    c = Client(binary, workdir, {"PATH": bin_dir + os.pathsep + os.environ["PATH"],
                                 "TESSARON_RUNTIME_PROBE_TIMEOUT": str(START_LIMIT)})
    await c.start()
    params = {"cwd": folder, "runtime_scope": "session-scratch"}
    c.send({"id": "w", "method": "python-runtime.prepare", "params": params})
    prepared = await answer_to(c, "w", START_LIMIT)
    check(prepared is not None and "result" in prepared, "the preparation started: %r" % prepared)
    for _ in range(START_LIMIT * 50):
        if os.path.exists(started):
            break
        await asyncio.sleep(0.02)
    check(os.path.exists(started), "uv venv started")
    c.send({"id": "del", "method": "session.delete-intent",
            "params": {"session_ids": ["f1"], "abandon_scratch": True, "scratch_root": scratch}})
    deleted = await answer_to(c, "del")
    check(deleted is not None and "result" in deleted, "the deletion was recorded: %r" % deleted)
    state = None
    for n in range(START_LIMIT * 50):
        c.send({"id": "st-%d" % n, "method": "session.list-delete-states", "params": {}})
        listed = await answer_to(c, "st-%d" % n)
        items = ((listed or {}).get("result") or {}).get("items") or [{}]
        state = items[0].get("state")
        if state == "purged":
            break
        await asyncio.sleep(0.02)
    check(state == "purged" and not os.path.exists(folder),
          "the deletion removed the folder: %r" % state)
    with open(go, "w"):
        pass
    snapshot = {}
    for n in range(START_LIMIT * 50):
        c.send({"id": "status-%d" % n, "method": "python-runtime.status", "params": params})
        answer = await answer_to(c, "status-%d" % n)
        snapshot = ((answer or {}).get("result") or {}).get("snapshot") or {}
        if snapshot.get("status") not in ("preparing", None):
            break
        await asyncio.sleep(0.02)
    check(snapshot.get("status") == "failed", "the preparation failed: %r" % snapshot)
    check("was removed or replaced while its environment was prepared"
          in str(snapshot.get("last_error")), "why: %r" % snapshot)
    check(not os.path.exists(os.path.join(folder, ".venv", ".tessaron-managed")),
          "nothing marked in the folder uv made again")
    rest, status = await bounded_finish(c)
    check(status == 0, "status %r" % status)


async def write_refusing_prompts(c, request_id, workspace, file_path, cwd=None):
    """A `write` through tool.execute (in `cwd`, else the workspace) whose
    prompts the host refuses: its answer's text and the reasons of the
    prompts it raised."""
    return await call_refusing_prompts(c, request_id, workspace, "write",
                                       {"file_path": file_path, "content": "new"}, cwd)


async def call_refusing_prompts(c, request_id, workspace, tool, params, cwd=None):
    """A call of `tool` through tool.execute (in `cwd`, else the workspace)
    whose prompts the host refuses: its answer's text and the reasons of the
    prompts it raised."""
    c.send({"id": request_id, "method": "tool.execute",
            "params": {"name": tool, "cwd": cwd or workspace, "workspace": workspace,
                       "params": params}})
    reasons = []
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        line = await c.next(max(deadline - time.monotonic(), 0.001))
        if line is None:
            break
        if line.get("event") == "permission_request":
            reasons.append(line["data"].get("reason"))
            c.send({"id": "deny-" + request_id, "method": "permission.respond",
                    "params": {"request_id": line["data"]["request_id"], "decision": "deny"}})
        elif line.get("id") == request_id and "event" not in line:
            return tool_text(line), reasons
    return None, reasons


def make_deep_folders(base, count, length):
    """`count` nested folders of `length`-byte names below `base`, made from
    held descriptors (their path passes PATH_MAX); the deepest one's path."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    path = base
    try:
        for i in range(count):
            name = chr(ord("a") + i % 26) * length
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
            path = os.path.join(path, name)
    finally:
        os.close(fd)
    return path


def link_in(folder, name, target):
    """The link `name` -> `target` in `folder`, however long its path."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    for part in folder.strip("/").split("/"):
        child = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    os.symlink(target, name, dir_fd=fd)
    os.close(fd)


async def deep_links(binary, workdir):
    """Links that lie deeper than PATH_MAX below the workspace, one to the
    user's ~/.ssh and one out of the workspace: each write through them is
    judged where it leads and refused (the way out after a prompt the host
    refuses); nothing is made or written there. A write within lands."""
    import shutil
    home = os.path.join(workdir, "home")
    ssh = os.path.join(home, ".ssh")
    outside = os.path.join(workdir, "outside")
    ws = os.path.join(workdir, "ws")
    for folder in (ssh, outside, ws):
        os.makedirs(folder)
    with open(os.path.join(ssh, "authorized_keys"), "w") as f:
        f.write("old")
    deep = make_deep_folders(ws, 17, 250)
    link_in(deep, "esc-ssh", ssh)
    link_in(deep, "esc-out", outside)
    keys = "Permission denied: Protect SSH keys and config"
    ask = "File outside workspace \u2014 confirm before modifying"
    c = Client(binary, workdir, answer_permissions=False)
    await c.start()
    cases = [("key", "esc-ssh/authorized_keys", keys, []),
             ("keys-folder", "esc-ssh/newdir/authorized_keys", keys, []),
             ("out", "esc-out/new/f.txt", "Permission denied: " + ask, [ask]),
             ("within", "in/f.txt", "Successfully wrote 3 characters to " + deep + "/in/f.txt", [])]
    for name, below, want, prompts in cases:
        said, reasons = await write_refusing_prompts(c, name, ws, deep + "/" + below)
        check(said == want, "%s: %r" % (name, said))
        check(reasons == prompts, "%s prompts: %r" % (name, reasons))
    with open(os.path.join(ssh, "authorized_keys")) as f:
        check(f.read() == "old", "the key is left as it was")
    check(os.listdir(ssh) == ["authorized_keys"], "nothing made among the keys: %r"
          % os.listdir(ssh))
    check(os.listdir(outside) == [], "nothing made outside: %r" % os.listdir(outside))
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)
    shutil.rmtree(ws)


async def deep_file(binary, workdir):
    """A file that a write makes below 17 folders of 250-byte names (its path
    passes PATH_MAX) is reached by every file tool; a link down there into
    ~/.ssh is judged where it leads: reading a key through it asks (the host
    refuses), and nothing of the key is shown."""
    import shutil
    home = os.path.join(workdir, "home")
    ssh = os.path.join(home, ".ssh")
    ws = os.path.join(workdir, "ws")
    for folder in (ssh, ws):
        os.makedirs(folder)
    with open(os.path.join(ssh, "id_rsa"), "w") as f:
        f.write("the-private-key")
    deep = make_deep_folders(ws, 17, 250)
    link_in(deep, "esc-ssh", ssh)
    rel = os.path.relpath(deep, ws)
    made = deep + "/made.txt"
    ask = "Reading SSH private keys \u2014 confirm first"
    c = Client(binary, workdir, answer_permissions=False)
    await c.start()
    cases = [
        ("write", {"file_path": made, "content": "hello deep\n"},
         lambda t: t == "Successfully wrote 11 characters to " + made, []),
        ("edit", {"file_path": rel + "/made.txt", "old_string": "deep", "new_string": "made"},
         lambda t: t == "Replaced 1 occurrence(s) in " + made, []),
        ("read", {"file_path": made}, lambda t: t == "     1\thello made", []),
        ("ls", {"path": deep}, lambda t: t == "esc-ssh\nmade.txt", []),
        ("glob", {"pattern": "**/made.txt"}, lambda t: t == made, []),
        ("grep", {"pattern": "hello"},
         lambda t: t.startswith("./") and "/made.txt:1:hello made" in t, []),
        ("read", {"file_path": deep + "/esc-ssh/id_rsa"},
         lambda t: t == "Permission denied: " + ask, [ask]),
    ]
    for k, (tool, params, fits, prompts) in enumerate(cases):
        said, reasons = await call_refusing_prompts(c, "t%d" % k, ws, tool, params)
        check(said is not None and fits(said), "%s: %r" % (tool, (said or "")[-300:]))
        check(reasons == prompts, "%s prompts: %r" % (tool, reasons))
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)
    shutil.rmtree(ws)  # through descriptors: it reaches the bottom


async def flipped_link(binary, workdir, forms):
    """`ws/l` flips between a folder inside the workspace and the user's
    ~/.ssh while 200 calls of each of write (`l/new<k>/f.txt`, the folder
    `new<k>` taken away after each), edit, read and grep name a place
    through it: every call acts inside or is refused (the host refuses
    every prompt); nothing is ever made or written in ~/.ssh, and nothing of
    the key there is shown; with the call's `cwd` given absolute, and
    relative to the server's own folder (the workspace itself always
    absolute), as `forms` names them."""
    import shutil
    import threading
    ws = os.path.join(workdir, "ws")
    inside = os.path.join(ws, "inside")
    ssh = os.path.join(workdir, "home", ".ssh")
    os.makedirs(inside)
    os.makedirs(ssh)
    for folder, text in ((inside, "inside-key\n"), (ssh, "outside-key\n")):
        with open(os.path.join(folder, "id_test"), "w") as f:
            f.write(text)
    link = os.path.join(ws, "l")
    os.symlink("inside", link)
    stop = threading.Event()

    def flip():
        targets = [ssh, "inside"]
        k = 0
        while not stop.is_set():
            spare = os.path.join(ws, "l.next")
            os.symlink(targets[k % 2], spare)
            os.rename(spare, link)
            k += 1

    calls = [
        ("write", lambda k: {"file_path": "l/new%d/f.txt" % k, "content": "new"},
         ("Successfully wrote",)),
        ("edit", lambda k: {"file_path": "l/id_test", "old_string": "key", "new_string": "key!"},
         ("Replaced 1 occurrence(s)",)),
        ("read", lambda k: {"file_path": "l/id_test"}, ("     1\tinside-key",)),
        ("grep", lambda k: {"pattern": "key", "path": "l"}, ("./id_test:1:inside-key",)),
    ]
    flipper = threading.Thread(target=flip)
    flipper.start()
    c = Client(binary, workdir, answer_permissions=False)
    await c.start()
    answers = {}
    try:
        # The server runs in `workdir`: "ws" is the workspace, relative.
        for form, cwd in (("absolute", ws), ("relative", "ws")):
            if form not in forms:
                continue
            for tool, params, _ in calls:
                said_all = answers.setdefault((form, tool), [])
                for k in range(200):
                    said, _ = await call_refusing_prompts(c, "%s-%s%d" % (form, tool, k), ws,
                                                          tool, params(k), cwd)
                    said_all.append(said)
                    shutil.rmtree(os.path.join(inside, "new%d" % k), ignore_errors=True)
    finally:
        stop.set()
        flipper.join()
    for (form, tool), said in answers.items():
        fits = [c for c in calls if c[0] == tool][0][2]
        check(None not in said, "%s %s: every call answered" % (form, tool))
        odd = [a for a in said if a is not None and not a.startswith(fits)
               and not a.startswith("Permission denied: ") and not a.startswith("Error ")]
        check(odd == [], "%s %s answers: %r" % (form, tool, odd[:5]))
        acted = [a for a in said if a is not None and a.startswith(fits)]
        check(acted != [], "%s %s: no call acted inside" % (form, tool))
        shown = [a for a in said if a is not None and "outside-key" in a]
        check(shown == [], "%s %s showed the key: %r" % (form, tool, shown[:3]))
    check(os.listdir(ssh) == ["id_test"], "made in ~/.ssh: %r" % os.listdir(ssh))
    with open(os.path.join(ssh, "id_test")) as f:
        check(f.read() == "outside-key\n", "the key is left as it was")
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)


async def flipped_link_absolute(binary, workdir):
    """flipped_link with the call's `cwd` absolute."""
    await flipped_link(binary, workdir, ("absolute",))


async def flipped_link_relative(binary, workdir):
    """flipped_link with the call's `cwd` relative to the server's folder."""
    await flipped_link(binary, workdir, ("relative",))


async def proc_not_procfs(binary, workdir):
    """The server runs in a mount namespace whose /proc is a tmpfs holding
    links self/fd/N -> <ws>/inside (the real /proc's other entries linked
    in beside them, so the process itself still runs): writes through links
    into the user's ~/.ssh and out of the workspace are judged where they
    really lead and refused, nothing is made there, and a write within
    lands. Run by the test only where such a namespace can be made
    (WORKDIR/realproc is where the real /proc is bound)."""
    home = os.path.join(workdir, "home")
    ssh = os.path.join(home, ".ssh")
    outside = os.path.join(workdir, "outside")
    ws = os.path.join(workdir, "ws")
    inside = os.path.join(ws, "inside")
    for folder in (ssh, outside, inside):
        os.makedirs(folder)
    with open(os.path.join(ssh, "authorized_keys"), "w") as f:
        f.write("old")
    os.symlink(ssh, os.path.join(ws, "sshlink"))
    os.symlink(outside, os.path.join(ws, "outlink"))
    real = os.path.join(workdir, "realproc")
    os.makedirs(real)
    script = (
        'set -e; real="$1"; inside="$2"; python="$3"; shift 3\n'
        'mount --rbind /proc "$real"\n'
        'mount -t tmpfs tmpfs /proc\n'
        'mkdir -p /proc/self/fd\n'
        'for e in "$real"/*; do n=${e##*/}; [ "$n" = self ] || ln -s "$e" "/proc/$n"; done\n'
        'for e in "$real"/self/*; do n=${e##*/}; [ "$n" = fd ] || ln -s "$real/self/$n" "/proc/self/$n"; done\n'
        '"$python" -c "import os, sys\n'
        'for n in range(1024): os.symlink(sys.argv[1], \'/proc/self/fd/%d\' % n)" "$inside"\n'
        '[ "$(readlink /proc/self/fd/7)" = "$inside" ]\n'
        'exec "$@"\n')
    c = Client("unshare", workdir, answer_permissions=False)
    c.binary_args = ["-Urm", "sh", "-c", script, "sh", real, inside, sys.executable, binary]
    await c.start()
    keys = "Permission denied: Protect SSH keys and config"
    ask = "File outside workspace \u2014 confirm before modifying"
    cases = [("key", "sshlink/authorized_keys", keys, []),
             ("keys-folder", "sshlink/nd/k", keys, []),
             ("out", "outlink/n.txt", "Permission denied: " + ask, [ask]),
             ("within", "inside/f.txt", "Successfully wrote 3 characters to " + ws + "/inside/f.txt",
              [])]
    for name, path, want, prompts in cases:
        said, reasons = await write_refusing_prompts(c, name, ws, path)
        check(said == want, "%s: %r" % (name, said))
        check(reasons == prompts, "%s prompts: %r" % (name, reasons))
    with open(os.path.join(ssh, "authorized_keys")) as f:
        check(f.read() == "old", "the key is left as it was")
    check(sorted(os.listdir(ssh)) == ["authorized_keys"], "made among the keys: %r"
          % os.listdir(ssh))
    check(os.listdir(outside) == [], "made outside: %r" % os.listdir(outside))
    rest, status = await c.finish()
    check(status == 0, "status %r" % status)


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def run_call(request_id, workdir, program, args):
    return {"id": request_id, "method": "tool.execute",
            "params": {"name": "run_process", "cwd": workdir,
                       "params": {"mode": "direct", "program": program, "args": args}}}


async def stop_during_round(binary, workdir):
    """Input ends while a runtime probe (a node that never answers) still
    runs: the server ends at once with status 0, its probe ended and its
    round's thread joined, though an echo ran meanwhile without waiting
    for node."""
    become_subreaper()
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    pid_file = os.path.join(workdir, "node.pid")
    write_script(os.path.join(bin_dir, "node"),
                 'echo $$ > "%s.part"; mv "%s.part" "%s"; exec sleep 600\n'
                 % (pid_file, pid_file, pid_file))
    c = Client(binary, workdir, {"PATH": bin_dir + os.pathsep + os.environ["PATH"],
                                 "TESSARON_RUNTIME_PROBE_TIMEOUT": str(START_LIMIT)})
    await c.start()
    c.send(run_call("echo", workdir, "/bin/echo", ["hi"]))
    answer = await c.next(START_LIMIT)
    check(tool_text(answer) == "hi\n", "echo beside a node that hangs: %r" % answer)
    pids = await read_pids(pid_file)
    check(len(pids) == 1, "node probe started: %r" % pids)
    node = {"node probe": (pids[0], os.pidfd_open(pids[0]))} if pids else {}
    started = time.monotonic()
    rest, status = await c.finish(timeout=120)
    check(status == 0, "status %r: %s" % (status, c.stderr.decode("utf-8", "replace")[-4000:]))
    # The probe's limit is minutes away; the margin is for a sanitizer build
    # on a busy machine.
    check(time.monotonic() - started < 60, "stopped before the probe's limit")
    check_gone(node)


async def sigchld_ignored(binary, workdir):
    """A server started with SIGCHLD ignored and SIGCHLD and SIGTERM blocked
    (what a host or a shell may leave) runs processes as any other: an echo
    answers, Python is found, and a SIGTERM still ends the server."""
    import signal

    def inherited():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD, signal.SIGTERM})

    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    python = os.path.join(bin_dir, "python3")
    write_script(python, "printf '%%s\\n' '{\"executable\": \"%s\", \"version\": \"3.12.4\"}'\n"
                 % python)
    c = Client(binary, workdir, {"PATH": bin_dir, "TESSARON_RUNTIME_PROBE_TIMEOUT":
                                 str(START_LIMIT)}, preexec_fn=inherited)
    await c.start()
    c.send(run_call("echo", workdir, "/bin/echo", ["hi"]))
    answer = await c.next(START_LIMIT)
    check(tool_text(answer) == "hi\n", "echo: %r" % answer)
    # The base Python is found; the run goes no further here (no managed
    # environment can be made), but not for want of Python.
    c.send(run_call("python", workdir, "python3", ["-c", "print(1)"]))
    answer = await c.next(START_LIMIT)
    text = tool_text(answer)
    check("isolated Python environment" in text and "no base Python runtime" not in text,
          "python3: %r" % answer)
    c.proc.send_signal(signal.SIGTERM)
    status = await asyncio.wait_for(c.proc.wait(), 60)
    check(status == -signal.SIGTERM, "ended by SIGTERM: %r" % status)


async def file_size_limit(binary, workdir):
    """A server started under a file-size limit (`ulimit -f 49`, as some
    sandboxes and shared hosts set it): a `write` and an `edit` that would
    pass it over a 40 KB file, and a new file that would, are answered as
    errors with the file as it was and no new file left; the server goes on
    (a write that fits lands, status 0 at the end), and a program it starts
    has SIGXFSZ at its default: its write past the limit ends it by that
    signal, as it would outside."""
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (49 * 1024, resource.RLIM_INFINITY))

    old = b"START" + b"o" * 39995
    kept = os.path.join(workdir, "kept.txt")
    made = os.path.join(workdir, "made.txt")
    with open(kept, "wb") as f:
        f.write(old)
    c = Client(binary, workdir, preexec_fn=limited)
    await c.start()
    calls = [("write", {"file_path": "kept.txt", "content": "n" * 100000},
              "Error writing file: File too large"),
             ("edit", {"file_path": "kept.txt", "old_string": "START", "new_string": "x" * 60000},
              "Error editing file: File too large"),
             ("write", {"file_path": "made.txt", "content": "n" * 100000},
              "Error writing file: File too large")]
    for n, (tool, params, text) in enumerate(calls):
        request_id = "past-%d" % n
        c.send({"id": request_id, "method": "tool.execute",
                "params": {"name": tool, "cwd": workdir, "params": params}})
        answer = await answer_to(c, request_id)
        check(tool_text(answer) == text, "%s past the limit: %r" % (tool, answer))
        with open(kept, "rb") as f:
            check(f.read() == old, "%s past the limit changed the file" % tool)
        check(not os.path.exists(made), "%s past the limit left a new file" % tool)
    c.send({"id": "fits", "method": "tool.execute",
            "params": {"name": "write", "cwd": workdir,
                       "params": {"file_path": "kept.txt", "content": "fits"}}})
    answer = await answer_to(c, "fits")
    check(not (answer or {}).get("result", {}).get("is_error", True), "fits: %r" % answer)
    with open(kept, "rb") as f:
        check(f.read() == b"fits", "a write that fits did not land")
    c.send(run_call("child", workdir, "/bin/sh",
                    ["-c", "head -c 60000 /dev/zero > child.bin; echo status $?"]))
    answer = await answer_to(c, "child")
    check("status 153" in tool_text(answer), "the child past the limit: %r" % answer)
    rest, status = await bounded_finish(c)
    check(status == 0, "status %r" % status)


def mount_dead(at):
    """A FUSE mount at `at` whose server never reads a request: every lookup
    below it waits (killably) until its descriptor is closed, as on a
    network share that went away. (descriptor, None), or (None, why not)
    where this process may not mount one."""
    import ctypes
    os.makedirs(at, exist_ok=True)
    try:
        fd = os.open("/dev/fuse", os.O_RDWR)
    except OSError as e:
        return None, "/dev/fuse: %s" % e
    libc = ctypes.CDLL(None, use_errno=True)
    options = "fd=%d,rootmode=40000,user_id=%d,group_id=%d" % (fd, os.getuid(), os.getgid())
    if libc.mount(b"tessaron-dead", at.encode(), b"fuse", 6, options.encode()) != 0:
        why = os.strerror(ctypes.get_errno())
        os.close(fd)
        return None, "mounting FUSE: %s" % why
    return fd, None


def unmount_dead(at, fd):
    import ctypes
    os.close(fd)
    ctypes.CDLL(None, use_errno=True).umount2(at.encode(), 2)


async def answers_to(c, ids, limit):
    """The answers to `ids` that come within `limit` seconds, by id, with
    the moment each came."""
    got = {}
    deadline = time.monotonic() + limit
    while set(ids) - set(got) and not getattr(c, "ended", False):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            line = await c.next(left)
        except asyncio.TimeoutError:
            break
        if line is None:
            c.ended = True
            break
        if line.get("id") in ids and "event" not in line:
            got[line["id"]] = (line, time.monotonic())
    return got


async def dead_mount(binary, workdir):
    """A program, a PATH entry and a file tool's path on a mount that never
    answers: run_process answers at its time-out, a name searched on such a
    PATH too, an ls there at its cancel, ping meanwhile; and with a read
    still stuck there, the end of input (or SIGTERM) ends the server within
    its grace."""
    import signal
    at = os.path.join(workdir, "dead")
    fd, why = mount_dead(at)
    if fd is None:
        print("SKIPPED: %s" % why)
        return
    try:
        for stop in ("eof", "TERM"):
            c = Client(binary, workdir, {"PATH": os.environ["PATH"] + os.pathsep + at})
            await c.start()

            def run(request_id, program):
                return {"id": request_id, "method": "tool.execute",
                        "params": {"name": "run_process", "cwd": workdir,
                                   "params": {"mode": "direct", "program": program,
                                              "timeout": 2}}}

            def file_tool(request_id, name, params):
                return {"id": request_id, "method": "tool.execute",
                        "params": {"name": name, "cwd": workdir, "params": params}}

            started = time.monotonic()
            c.send(run("program", at + "/p"))
            c.send(run("searched", "tessaron-no-such-program-q7"))
            c.send(file_tool("ls", "ls", {"path": at}))
            c.send(file_tool("read", "read", {"file_path": at + "/f"}))
            c.send({"id": "ping", "method": "ping"})
            got = await answers_to(c, ["ping"], LIMIT)
            check("ping" in got and got["ping"][0].get("result") == "pong",
                  "%s: ping meanwhile: %r" % (stop, got))
            c.send({"id": "cancel", "method": "request.cancel", "params": {"target_id": "ls"}})
            got = await answers_to(c, ["program", "searched", "ls", "cancel"], LIMIT)
            for request_id, text in (("program", "Command timed out after 2s"),
                                     ("searched", "Command timed out after 2s"),
                                     ("ls", "Tool execution cancelled")):
                answer = got.get(request_id, (None, 0))[0]
                check(tool_text(answer) == text, "%s: %s: %r" % (stop, request_id, answer))
            # The time-out is 2 s; the margin is for a sanitizer build on a
            # busy machine.
            check(time.monotonic() - started < 45, "%s: answered in time" % stop)
            begun = time.monotonic()
            if stop == "eof":
                c.proc.stdin.close()
            else:
                c.proc.send_signal(signal.SIGTERM)
            try:
                status = await asyncio.wait_for(c.proc.wait(), LIMIT)
            except asyncio.TimeoutError:
                check(False, "%s: the server did not end" % stop)
                c.proc.kill()
                status = await c.proc.wait()
            # Its grace is 10 s; the margin is for a busy machine.
            check(time.monotonic() - begun < 40, "%s: ended within its grace" % stop)
            # The read still stuck at the end of input loses its answer.
            check(status == (1 if stop == "eof" else -signal.SIGTERM),
                  "%s: status %r: %s" % (stop, status,
                                         c.stderr.decode("utf-8", "replace")[-2000:]))
    finally:
        unmount_dead(at, fd)


async def slow_host(binary, workdir):
    """A host that reads the answers slowly after closing its input gets
    every line, however long past the stop's bound that takes, and status 0;
    one that stops reading with lines still queued has the process end at
    the bound with status 1, not 0."""
    count = 40000
    requests = "".join('{"id":"p%d","method":"ping","params":{}}\n' % n for n in range(count))
    for reader in ("slow", "stops"):
        env = dict(os.environ)
        env["HOME"] = os.path.join(workdir, "home-" + reader)
        env["TESSARON_LOCK_FILE"] = os.path.join(workdir, "tessaron-%s.lock" % reader)
        env.pop("TESSARON_LOG", None)
        proc = await asyncio.create_subprocess_exec(
            binary, "stdio", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.DEVNULL, env=env, cwd=workdir)
        proc.stdin.write(requests.encode())
        await proc.stdin.drain()
        proc.stdin.close()
        started = time.monotonic()
        got = b""
        if reader == "slow":
            # About 96 KB/s: the whole answer takes well past the bound (10 s).
            while True:
                chunk = await proc.stdout.read(4096)
                if not chunk:
                    break
                got += chunk
                await asyncio.sleep(0.04)
            status = await asyncio.wait_for(proc.wait(), LIMIT)
            lines = got.split(b"\n")
            check(lines[-1] == b"", "slow: the last line is whole")
            answered = {json.loads(line)["id"] for line in lines[:-1]}
            check(len(answered) == count, "slow: %d of %d answers" % (len(answered), count))
            check(status == 0, "slow: status %r" % status)
            check(time.monotonic() - started > 12, "slow: read past the bound")
        else:
            got = await proc.stdout.read(4096)
            # Reads no more, its end still open (a wait for the process
            # would read on).
            while proc.returncode is None and time.monotonic() - started < LIMIT:
                await asyncio.sleep(0.2)
            check(proc.returncode == 1, "stops: status %r" % proc.returncode)
            if proc.returncode is None:
                proc.kill()
            await proc.stdout.read()
            await proc.wait()


SCENARIOS = {f.__name__: f for f in [pipelined, lines, invalid_utf8, eof_idle, eof_running,
                                     descriptors, log_filter, lock, client_tool,
                                     config_refused, broken_libcrypto, children_at_stop,
                                     children_without_dev_null, fifo_at_dev_null,
                                     stop_keeps_rounds,
                                     signal_during_tool, signal_during_chat,
                                     outside_files, huge_line, huge_answer,
                                     web_fetch_endless, scratch_two_servers, late_chats_two_servers,
                                     deletion_during_uv_venv, deep_links, flipped_link_absolute,
                                     flipped_link_relative,
                                     deep_file, proc_not_procfs, stop_during_round,
                                     sigchld_ignored, file_size_limit, dead_mount, slow_host]}


def main():
    binary, scenario, workdir = sys.argv[1:4]
    asyncio.run(SCENARIOS[scenario](binary, workdir))
    for failure in FAILURES:
        print("FAILED:", failure)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
