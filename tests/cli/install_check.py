"""Installs a build into a fresh prefix and checks the installed copy: the
prefix holds exactly the two programs side by side in bin, `version` and a
stdio ping answer, and an OCR install through the installed `tessaron stdio`
links the runtime's entry to the shim installed beside it, which then runs
the OCR check. Exits 0 when every check holds (failures are printed), 77
when this user may not write the build folder (the install writes there).

    python3 install_check.py CMAKE BUILD_DIR VERSION OCR_FAKES

A fake uv makes a real virtual environment with Debian's python3 and copies
the fake engine packages (OCR_FAKES) into it. The package-index health file
is written fresh for this machine's network fingerprint, so no index is
probed; every proxy variable points at a loopback socket that is never
answered, so a probe made anyway reaches nothing beyond loopback and shows
up there as a connection.
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

FAILURES = []
SKIPPED = 77  # the test's SKIP_RETURN_CODE (tests/CMakeLists.txt)
DEBIAN_PYTHON = "/usr/bin/python3"
PROGRAMS = ["tessaron", "tessaron-python-shim"]


def check(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


def siphash13(data):
    """SipHash-1-3 with zero keys, as the program fingerprints the network."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def round_():
        v[0] = (v[0] + v[1]) & mask
        v[1] = rotl(v[1], 13) ^ v[0]
        v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask
        v[3] = rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & mask
        v[3] = rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & mask
        v[1] = rotl(v[1], 17) ^ v[2]
        v[2] = rotl(v[2], 32)

    def compress(block):
        v[3] ^= block
        round_()
        v[0] ^= block

    whole = len(data) // 8 * 8
    for i in range(0, whole, 8):
        compress(int.from_bytes(data[i:i + 8], "little"))
    compress(int.from_bytes(data[whole:], "little") | ((len(data) & 0xFF) << 56))
    v[2] ^= 0xFF
    for _ in range(3):
        round_()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def network_fingerprint(http_proxy, https_proxy, no_proxy, host_name):
    data = b""
    for value in (http_proxy, https_proxy, no_proxy, host_name):
        if value is not None:
            data += value.encode("utf-8")
        data += b"\xff"
    return "%016x" % siphash13(data)


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def install(cmake, build_dir, prefix):
    done = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not check(done.returncode == 0, "cmake --install failed:\n" + done.stdout):
        return False
    found = sorted(os.path.relpath(os.path.join(root, name), prefix)
                   for root, _, names in os.walk(prefix) for name in names)
    expected = ["bin/" + name for name in PROGRAMS]
    return check(found == expected, "installed files %r, expected %r" % (found, expected))


def environment(tmp, trap_url):
    home = os.path.join(tmp, "home")
    tools = os.path.join(tmp, "tools")
    for folder in (home, tools):
        os.makedirs(folder)
    env = {name: value for name, value in os.environ.items()
           if name.upper() not in ("NO_PROXY", "TESSARON_LOG")}
    env.update({"HOME": home, "TESSARON_LOCK_FILE": os.path.join(tmp, "tessaron.lock"),
                "PATH": tools + ":/usr/bin:/bin", "NO_COLOR": "1"})
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env[name] = env[name.lower()] = trap_url
    return env


def write_fake_uv(env, fakes):
    """venv: a real environment that also sees Debian's numpy; pip install
    (uv pip install --python INTERPRETER ...): the fake packages copied into
    its site-packages."""
    tools = env["PATH"].split(":")[0]
    write_executable(os.path.join(tools, "uv"), """#!/bin/sh
case "$1" in
  --version) echo "uv 0.5.0" ;;
  venv) exec %s -m venv --without-pip --system-site-packages "$2" ;;
  pip) site=$("$4" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
       cp -r "%s"/* "$site"/ ;;
  *) exit 2 ;;
esac
""" % (DEBIAN_PYTHON, fakes))


def write_fresh_index_health(env):
    """The health file the program reads for its package-index choice: this
    network's fingerprint, probed "in the future" so it stays fresh."""
    known = network_fingerprint(None, None, None, "h")
    if not check(known == "1ac735b6481540b9", "fingerprint of host h: " + known):
        return False
    state = {"version": 1,
             "network_fingerprint_hash": network_fingerprint(
                 env["HTTP_PROXY"], env["HTTPS_PROXY"], None, socket.gethostname()),
             "probe_target_projects": ["pip", "packaging", "setuptools"],
             "probed_at": int(time.time()) + 100000,
             "sources": []}
    folder = os.path.join(env["HOME"], ".tessaron")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "pypi-index-health.json"), "w") as f:
        json.dump(state, f, indent=2)
        f.write("\n")
    return True


class Stdio:
    """One `tessaron stdio` process, asked one request at a time."""

    def __init__(self, binary, env, workdir):
        self.stderr = open(os.path.join(workdir, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([binary, "stdio"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                     cwd=workdir)

    def ask(self, request):
        self.proc.stdin.write((json.dumps(request) + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        while True:
            raw = self.proc.stdout.readline()
            if not raw:
                return None
            value = json.loads(raw)
            if value.get("id") == request["id"]:
                return value

    def finish(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        status = self.proc.wait()
        self.stderr.seek(0)
        text = self.stderr.read()
        self.stderr.close()
        return rest, status, text


def check_stdio(binary, shim, env, workdir):
    runtime = os.path.join(env["HOME"], ".tessaron", "python-tools", "runtimes", "tessaron-ocr")
    server = Stdio(binary, env, workdir)
    pong = server.ask({"id": "1", "method": "ping"})
    check(pong == {"id": "1", "result": "pong"}, "ping answer: %r" % (pong,))

    installed = server.ask({"id": "2", "method": "ocr.install"})
    result = (installed or {}).get("result", {})
    if check(result.get("installed") is True and result.get("ready") is True,
             "ocr.install answer: %r" % (installed,)):
        entry = os.path.join(runtime, "bin", "tessaron-ocr")
        check(stat.S_ISLNK(os.lstat(entry).st_mode) and os.readlink(entry) == shim,
              "the entry %s should link to %s" % (entry, shim))
        # The entry runs the runner through the installed shim.
        checked = server.ask({"id": "3", "method": "ocr.check", "params": {"timeout": 3600}})
        check((checked or {}).get("result", {}).get("ok") is True,
              "ocr.check answer: %r" % (checked,))

    rest, status, stderr = server.finish()
    check(rest == b"" and status == 0,
          "end of input: status %r, output %r, stderr:\n%s" % (status, rest, stderr))


def main():
    cmake, build_dir, version, fakes = sys.argv[1:5]
    build_dir, fakes = os.path.abspath(build_dir), os.path.abspath(fakes)
    if not os.access(build_dir, os.W_OK):
        print("SKIPPED: cmake --install writes install_manifest.txt into %s, "
              "which this user may not write" % build_dir)
        return SKIPPED
    tmp = tempfile.mkdtemp(prefix="tessaron-install-")
    trap = socket.socket()
    try:
        trap.bind(("127.0.0.1", 0))
        trap.listen(16)
        prefix = os.path.join(tmp, "prefix")
        if install(cmake, build_dir, prefix):
            binary, shim = (os.path.join(prefix, "bin", name) for name in PROGRAMS)
            env = environment(tmp, "http://127.0.0.1:%d" % trap.getsockname()[1])
            write_fake_uv(env, fakes)
            shown = subprocess.run([binary, "version"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, cwd=tmp)
            check((shown.returncode, shown.stdout) == (0, (version + "\n").encode()),
                  "version: %r" % (shown,))
            if write_fresh_index_health(env):
                check_stdio(binary, shim, env, tmp)
        trap.setblocking(False)
        try:
            trap.accept()[0].close()
            check(False, "a package index was probed through the proxy")
        except BlockingIOError:
            pass
    finally:
        trap.close()
        shutil.rmtree(tmp, ignore_errors=True)
    for failure in FAILURES:
        print("FAILED:", failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
