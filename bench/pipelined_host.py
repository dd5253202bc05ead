"""A host that pipelines requests to `tessaron stdio` for the benchmark
scripts: the server started on pipes, a window of requests in flight (a
writer thread takes a slot per request, each answer gives one back), the
time from the first request written to the last answer read, and the
medians of the runs printed side by side."""
import json
import os
import statistics
import sys
import threading
import time


class Server:
    # Starts `program stdio` with its standard error thrown away.
    def __init__(self, program):
        self.program = program
        to_child, from_us = os.pipe()
        to_us, from_child = os.pipe()
        self.pid = os.posix_spawn(program, [program, "stdio"], os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, to_child, 0), (os.POSIX_SPAWN_DUP2, from_child, 1),
            (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
        os.close(to_child)
        os.close(from_child)
        self.stdin = os.fdopen(from_us, "wb", buffering=0)
        self.stdout = os.fdopen(to_us, "rb")

    def answer(self):
        """The next answer (event lines passed over), and its line."""
        while True:
            text = self.stdout.readline()
            if not text:
                sys.exit("%s ended before answering every request" % self.program)
            value = json.loads(text)
            if "event" not in value:
                return value, text

    def pipeline(self, requests, window):
        """Seconds from the first of `requests` written to the last answer
        read, at most `window` unanswered at any time; ends the run naming
        the first request that failed."""
        slots = threading.Semaphore(window)
        failed = []

        def write():
            for request in requests:
                slots.acquire()
                self.stdin.write(request)

        writer = threading.Thread(target=write)
        began = time.perf_counter()
        writer.start()
        for _ in requests:
            answer, text = self.answer()
            if "error" in answer or answer["result"].get("is_error"):
                failed.append(text)
            slots.release()
        took = time.perf_counter() - began
        writer.join()
        if failed:
            sys.exit("%s: %d requests failed, the first: %s" % (
                self.program, len(failed), failed[0]))
        return took

    def close(self):
        """Ends the input, waits for the server; its rusage."""
        self.stdin.close()
        self.stdout.read()
        self.stdout.close()
        _, status, usage = os.wait4(self.pid, 0)
        if status != 0:
            sys.exit("%s ended with status %d" % (self.program, status))
        return usage


def arguments():
    """The script's (workspace, requests, window, runs, programs), its
    argv's in that order after the cores, which this process and the servers
    it starts are pinned to (the host and the server share them)."""
    workspace, count, window, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    os.sched_setaffinity(0, {int(c) for c in sys.argv[5].split(",")})
    return workspace, count, window, runs, sys.argv[6:]


def line(value):
    return (json.dumps(value, separators=(",", ":")) + "\n").encode()


def switches(usage):
    return usage.ru_nvcsw + usage.ru_nivcsw


def print_medians(programs, samples, units, label_width, cell_width, digits):
    """One row per figure of `units` (its unit after the value): each
    program's median (min-max) over `samples[program]`, and A/B for two."""
    print("%-*s" % (label_width, "median (min-max)") +
          "".join("%*s" % (cell_width, n) for n in "AB"[:len(programs)]) +
          ("      A/B" if len(programs) == 2 else ""))
    for figure, unit in units.items():
        medians, cells = [], []
        for p in programs:
            values = [s[figure] for s in samples[p]]
            medians.append(statistics.median(values))
            cells.append("%.*f (%.*f-%.*f)%s" % (digits, medians[-1], digits, min(values),
                                                 digits, max(values), unit))
        ratio = " %8.2fx" % (medians[0] / medians[1]) if len(programs) == 2 and medians[1] else ""
        print("%-*s" % (label_width, figure) + "".join("%*s" % (cell_width, c) for c in cells) +
              ratio)


def print_header(cores, what, programs):
    print("cpu: %s; cores %s; %s" % (
        open("/proc/cpuinfo").read().split("model name")[1].split(":")[1].split("\n")[0].strip(),
        cores, what))
    for name, program in zip("AB", programs):
        print("%s: %s" % (name, program))
