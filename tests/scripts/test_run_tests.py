"""scripts/run-tests and scripts/run-batch over a throwaway CTest project
shaped as the build makes it (cmake/tessaron.cmake): programs run in
batches by GoogleTest's sharding and again test by test, with a failure, a
crash, a hang and a late skip planted among them (fake_gtest.py stands in
for a GoogleTest program)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
RUN_TESTS = os.path.join(SCRIPTS, "run-tests")
RUN_BATCH = os.path.join(SCRIPTS, "run-batch")
FAKE = os.path.join(HERE, "fake_gtest.py")
# Only a planted hang reaches it: each other fake test prints a few lines.
LIMIT = 10

# In registration order; each batch takes every second runnable test
# (the disabled one is not runnable, so it shifts nothing).
Q_TEST = [
    ("Q.Passes", "pass"),                         # batch 1
    ("Q.DISABLED_Off", "fail"),
    ("Q.Fails", "fail"),                          # batch 2
    ("Q.Aborts", "abort"),                        # batch 1: a crash
    ("Q.Hangs", "hang"),                          # batch 2: a hang
    ("Q.FailsAfterTheCrash", "fail"),             # batch 1
    ("Q.FailsAfterTheHang", "fail"),              # batch 2
    ("Q.SkipsAfterTheCrash", "skip:after the crash"),  # batch 1
    ("Q.PassesAfterTheHang", "pass"),             # batch 2
    ("Q.PassesAfterTheCrash", "pass"),            # batch 1
    ("Q.FailsWithoutALineFeed", "fail-unterminated"),  # batch 2
]
# One batch that passes, and skips after more output than CTest keeps.
LOUD_TEST = [("Loud.Prints", "print:100000"), ("Loud.SkipsLate", "skip:said late")]


def quoted(*args):
    return " ".join('"%s"' % a for a in args)


def write_project(folder):
    """The CTestTestfile.cmake of a build with programs q_test (two
    batches) and loud_test (one), each test also on its own, and one test
    outside the programs (labels batch and single)."""
    lines = []
    for program, plan, shards in (("q_test", Q_TEST, 2), ("loud_test", LOUD_TEST, 1)):
        plan_file = os.path.join(folder, program + ".json")
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        for index in range(shards):
            name = "%s/batch-%d-of-%d" % (program, index + 1, shards)
            lines.append("add_test([=[%s]=] %s)" % (name, quoted(
                sys.executable, RUN_BATCH, "--name", name, "--limit", LIMIT, "--",
                sys.executable, FAKE, plan_file)))
            lines.append('set_tests_properties([=[%s]=] PROPERTIES ENVIRONMENT '
                         '"GTEST_TOTAL_SHARDS=%d;GTEST_SHARD_INDEX=%d" LABELS batch TIMEOUT 600)'
                         % (name, shards, index))
        for test, _ in plan:
            if "DISABLED_" in test:
                continue
            lines.append("add_test([=[%s]=] %s)" % (test, quoted(
                sys.executable, FAKE, plan_file, "--gtest_filter=" + test)))
            lines.append("set_tests_properties([=[%s]=] PROPERTIES LABELS single TIMEOUT %d)"
                         % (test, LIMIT))
    lines.append("add_test(q_py %s)" % quoted(sys.executable, "-c", "pass"))
    lines.append('set_tests_properties(q_py PROPERTIES LABELS "batch;single")')
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")


class RunTestsTest(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="run-tests-")
        self.addCleanup(shutil.rmtree, self.build)
        write_project(self.build)

    def run_tests(self, *args):
        return subprocess.run([RUN_TESTS] + list(args), capture_output=True, text=True,
                              timeout=1200)

    def ran(self):
        junit = ET.parse(os.path.join(self.build, "Testing", "junit.xml")).getroot()
        return sorted(case.get("name") for case in junit.iter("testcase"))

    def test_the_batches_name_every_test_that_did_not_pass(self):
        done = self.run_tests(self.build)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        listed = [line for line in done.stdout.splitlines()
                  if line.split(":")[0] in ("skipped", "failed", "crashed", "timed out",
                                            "not run")]
        self.assertEqual(listed, [
            "skipped: Loud.SkipsLate \u2014 said late",
            "skipped: Q.SkipsAfterTheCrash \u2014 after the crash",
            "crashed: Q.Aborts (q_test/batch-1-of-2) \u2014 the program ended with "
            "signal 6 (SIGABRT) during it",
            "failed: Q.FailsAfterTheCrash (q_test/batch-1-of-2)",
            "failed: Q.Fails (q_test/batch-2-of-2)",
            "failed: Q.FailsAfterTheHang (q_test/batch-2-of-2)",
            "failed: Q.FailsWithoutALineFeed (q_test/batch-2-of-2)",
            "timed out: Q.Hangs (q_test/batch-2-of-2) \u2014 still running after %d s, "
            "ended during it" % LIMIT,
        ], done.stdout)
        # The tests after the crash and the hang ran, each once.
        for test in ("Q.PassesAfterTheCrash", "Q.PassesAfterTheHang"):
            self.assertEqual(done.stdout.count("[       OK ] %s (" % test), 1, done.stdout)
        self.assertEqual(self.ran(), ["loud_test/batch-1-of-1", "q_py", "q_test/batch-1-of-2",
                                      "q_test/batch-2-of-2"])

    def test_arguments_pick_among_single_tests_only(self):
        passes = ["Q.Passes", "Q.PassesAfterTheCrash", "Q.PassesAfterTheHang"]
        rows = [
            ("-R", ["-R", "^Q\\.Passes"], passes),
            ("-E", ["-E", "Fail|Abort|Hangs$|Skip|Loud"], passes + ["q_py"]),
            ("-R and -E", ["-R", "Q", "-E", "Fail|Abort|Hangs$|Skip"], passes),
            ("-L", ["-L", "batch"], ["q_py"]),
            ("-LE", ["-LE", "privileges", "-R", "Passes"], passes),
            ("one by one", ["--one-by-one", "-R", "Passes"], passes),
        ]
        for name, args, expected in rows:
            with self.subTest(name):
                if args[0] == "--one-by-one":
                    done = self.run_tests(args[0], self.build, *args[1:])
                else:
                    done = self.run_tests(self.build, *args)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(self.ran(), sorted(expected))

    def test_a_program_that_runs_no_test_names_the_tests_of_its_batch(self):
        # It fails before its first test, and again when started for them.
        plan = os.path.join(self.build, "q_test.json")
        results = os.path.join(self.build, "results")
        done = subprocess.run(
            [sys.executable, RUN_BATCH, "--name", "q_test/batch-2-of-2", "--limit", str(LIMIT),
             "--", sys.executable, FAKE, plan],
            capture_output=True, text=True, timeout=600,
            env=dict(os.environ, GTEST_TOTAL_SHARDS="2", GTEST_SHARD_INDEX="1",
                     FAKE_GTEST_START_FAILS="1", TESSARON_BATCH_RESULTS=results))
        self.assertEqual(done.returncode, 1, done.stdout)
        not_run = "not run: %s \u2014 a start of the program for the tests left ran none of " \
                  "them (the program ended with status 3)"
        self.assertEqual(done.stdout.splitlines()[-6:], [
            "  failed: q_test/batch-2-of-2 \u2014 the program ended with status 3 before its "
            "first test"] + ["  " + not_run % t for t in (
                "Q.Fails", "Q.Hangs", "Q.FailsAfterTheHang", "Q.PassesAfterTheHang",
                "Q.FailsWithoutALineFeed")],
            done.stdout)
        with open(os.path.join(results, "q_test.batch-2-of-2.jsonl")) as f:
            record = [json.loads(line) for line in f]
        self.assertEqual([(r.get("test"), r.get("outcome")) for r in record], [
            ("q_test/batch-2-of-2", "failed"), ("Q.Fails", "not run"), ("Q.Hangs", "not run"),
            ("Q.FailsAfterTheHang", "not run"), ("Q.PassesAfterTheHang", "not run"),
            ("Q.FailsWithoutALineFeed", "not run"), (None, None)])
        self.assertTrue(record[-1]["end"])


if __name__ == "__main__":
    unittest.main()
