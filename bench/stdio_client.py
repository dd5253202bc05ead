"""A host's side of `tessaron stdio` for the benchmark scripts: one request
at a time, each answer read back by its id (event lines and other answers
passed over), the run ended with a message naming a request that failed or
a server that ended before answering."""
import json
import os
import resource
import subprocess
import sys


class Server:
    # Starts `argv` (ending in the program and "stdio") with HOME `home` and
    # its descriptors limited to `limits` (soft, hard).
    def __init__(self, argv, home, limits):
        env = dict(os.environ, HOME=home, TESSARON_LOCK_FILE=os.path.join(home, "lock"))
        self.child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, env=env,
                                      preexec_fn=lambda: resource.setrlimit(
                                          resource.RLIMIT_NOFILE, tuple(limits)))
        self.n = 0

    def call(self, method, params):
        self.n += 1
        wanted = "r%d" % self.n
        self.child.stdin.write((json.dumps({"id": wanted, "method": method, "params": params})
                                + "\n").encode())
        self.child.stdin.flush()
        while True:
            line = self.child.stdout.readline()
            if not line:
                sys.exit("the server ended before answering %s" % method)
            answer = json.loads(line)
            if answer.get("id") != wanted:
                continue
            if "error" in answer:
                sys.exit("%s failed: %s" % (method, answer["error"]))
            return answer["result"]

    def close(self):
        self.child.stdin.close()
        self.child.wait()
