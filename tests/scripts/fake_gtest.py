"""A stand-in for a GoogleTest program, for the scripts' tests: what
scripts/run-batch relies on, and only that.

    python3 fake_gtest.py PLAN [--gtest_list_tests] [--gtest_filter=A:B]

PLAN is a JSON file: a list of [name, what] in registration order, `what`
one of "pass", "fail", "skip:REASON", "abort" (SIGABRT, as a failed check
ends a sanitized program), "hang" (sleeps for an hour), "print:N" (prints N
bytes, then passes), "fail-unterminated" (prints text without a line feed,
so that GoogleTest's end line runs into it, and fails). Like GoogleTest, it lists every test matching the
filter (DISABLED_ ones too), runs those that match and are not disabled,
taking its shard by GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX (the runnable
tests' indexes modulo the shard count), prints the same lines, and exits 1
when a test failed. With FAKE_GTEST_START_FAILS set it lists its tests
but runs none: it ends with status 3 at once.
"""

import fnmatch
import json
import os
import signal
import sys
import time


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    patterns = ["*"]
    listing = False
    for arg in sys.argv[2:]:
        if arg == "--gtest_list_tests":
            listing = True
        elif arg.startswith("--gtest_filter="):
            patterns = arg[len("--gtest_filter="):].split(":")
    matching = [(n, w) for n, w in plan if any(fnmatch.fnmatchcase(n, p) for p in patterns)]
    if listing:
        suite = None
        for name, _ in matching:
            s, t = name.split(".", 1)
            if s != suite:
                print(s + ".")
                suite = s
            print("  " + t)
        return 0
    if os.environ.get("FAKE_GTEST_START_FAILS"):
        return 3
    runnable = [(n, w) for n, w in matching if not any(
        part.startswith("DISABLED_") for part in n.split("."))]
    total = int(os.environ.get("GTEST_TOTAL_SHARDS", "1"))
    index = int(os.environ.get("GTEST_SHARD_INDEX", "0"))
    mine = [t for i, t in enumerate(runnable) if i % total == index]
    print("[==========] Running %d tests from 1 test suite." % len(mine), flush=True)
    failed = []
    for name, what in mine:
        print("[ RUN      ] " + name, flush=True)
        if what == "abort":
            print("==1==ERROR: AddressSanitizer: planted", file=sys.stderr, flush=True)
            os.kill(os.getpid(), signal.SIGABRT)
        if what == "hang":
            time.sleep(3600)
        if what.startswith("print:"):
            print("x" * int(what[len("print:"):]), flush=True)
        if what == "fail-unterminated":
            print("no line feed", end="")
        if what.startswith("fail"):
            if what == "fail":
                print("q.cpp:1: Failure\nExpected equality of these values: planted")
            print("[  FAILED  ] %s (0 ms)" % name, flush=True)
            failed.append(name)
        elif what.startswith("skip:"):
            print("q.cpp:2: Skipped\n%s\n" % what[len("skip:"):])
            print("[  SKIPPED ] %s (0 ms)" % name, flush=True)
        else:
            print("[       OK ] %s (0 ms)" % name, flush=True)
    print("[==========] %d tests ran." % len(mine))
    print("[  PASSED  ] %d tests." % (len(mine) - len(failed)))
    for name in failed:
        print("[  FAILED  ] " + name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
