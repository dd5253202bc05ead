"""scripts/list-skips over a JUnit file holding the outputs GoogleTest and
CTest write for a skip: each skipped test gets the reason it gave, or says
that it gave none."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

LIST_SKIPS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "list-skips")


def gtest_output(name, skip_lines):
    """What one GoogleTest case prints when it skips, as ctest keeps it."""
    return "\n".join(
        ["[ RUN      ] %s" % name, "q.cpp:2: Skipped"] + skip_lines
        + ["[  SKIPPED ] %s (0 ms)" % name, "[----------] 1 test from Q (0 ms total)", "",
           "[  PASSED  ] 0 tests.", "[  SKIPPED ] 1 test, listed below:",
           "[  SKIPPED ] %s" % name, ""])


# (CTest name, the test's output, the line list-skips prints for it)
ROWS = [
    ("Q.Reason", gtest_output("Q.Reason", ["no CAP_CHOWN"]), "no CAP_CHOWN"),
    ("Q.NoReason", gtest_output("Q.NoReason", [""]), "(no reason given)"),
    ("Q.TwoLines", gtest_output("Q.TwoLines", ["because", "of two lines"]),
     "because of two lines"),
    ("Q.TracedReason",
     gtest_output("Q.TracedReason", ["as root", "Google Test trace:", "q.cpp:4: row a"]),
     "as root"),
    ("Q.TracedNoReason",
     gtest_output("Q.TracedNoReason", ["", "Google Test trace:", "q.cpp:4: row a"]),
     "(no reason given)"),
    ("script_test", "checking\nSKIPPED: no network namespace\n", "no network namespace"),
    ("silent_test", "", "(no reason given)"),
    ("P/Case.Row/0  # GetParam() = 4", gtest_output("P/Case.Row/0", ["odd row"]), "odd row"),
]


def junit(rows):
    cases = "".join(
        '<testcase name="%s" status="notrun"><skipped message="skipped"/>'
        "<system-out>%s</system-out></testcase>" % (escape(name, {'"': "&quot;"}), escape(out))
        for name, out, _ in rows)
    return '<?xml version="1.0"?><testsuite tests="%d">%s%s</testsuite>' % (
        len(rows) + 1, cases, '<testcase name="Q.Passes" status="run"/>')


class ListSkipsTest(unittest.TestCase):
    def run_on(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(text)
        try:
            return subprocess.run([sys.executable, LIST_SKIPS, f.name], capture_output=True, text=True)
        finally:
            os.unlink(f.name)

    def test_each_skip_gets_its_reason_or_says_it_has_none(self):
        done = self.run_on(junit(ROWS))
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = sorted("skipped: %s \u2014 %s" % (name.split("  # GetParam() = ")[0], reason)
                          for name, _, reason in ROWS)
        self.assertEqual(done.stdout.splitlines(),
                         ["%d tests skipped, each with the reason it gave:" % len(ROWS)] + expected)

    def test_a_batch_lists_each_case_it_skipped(self):
        output = "\n".join([
            "[ RUN      ] Q.Passes", "[       OK ] Q.Passes (0 ms)",
            gtest_output("Q.Reason", ["no CAP_CHOWN"]),
            gtest_output("P/Case.Row/1", ["", "Google Test trace:", "q.cpp:4: row a"])])
        text = ('<?xml version="1.0"?><testsuite><testcase name="q_test/batch-1-of-8" '
                'status="run"><system-out>%s</system-out></testcase></testsuite>' % escape(output))
        done = self.run_on(text)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "2 tests skipped, each with the reason it gave:",
            "skipped: P/Case.Row/1 \u2014 (no reason given)",
            "skipped: Q.Reason \u2014 no CAP_CHOWN"])

    def test_a_batch_cut_from_outside_is_named(self):
        # One batch's runner was ended before the end of its record; another
        # failed without leaving one; a third passed and left none.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "q_test.batch-1-of-8.jsonl"), "w") as f:
            f.write('{"test": "Q.Fails", "outcome": "failed", "detail": "", "output": ""}\n')
        cases = "".join('<testcase name="q_test/batch-%d-of-8" status="%s"/>' % row
                        for row in ((1, "fail"), (2, "fail"), (3, "run")))
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write('<?xml version="1.0"?><testsuite>%s</testsuite>' % cases)
        self.addCleanup(os.unlink, f.name)
        done = subprocess.run([sys.executable, LIST_SKIPS, f.name, folder], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "3 tests in batches did not pass:",
            "failed: Q.Fails (q_test/batch-1-of-8)",
            "failed: q_test/batch-1-of-8 \u2014 its record ends before the batch did (ended "
            "from outside): tests after those named may not have run",
            "failed: q_test/batch-2-of-8 \u2014 it left no record of its tests"])

    def test_nothing_skipped_prints_nothing(self):
        done = self.run_on('<?xml version="1.0"?><testsuite><testcase name="A.B"/></testsuite>')
        self.assertEqual((done.returncode, done.stdout), (0, ""))

    def test_an_unreadable_file_fails(self):
        done = self.run_on("<testsuite>")
        self.assertEqual(done.returncode, 1)
        self.assertIn("list-skips: cannot read", done.stderr)


if __name__ == "__main__":
    unittest.main()
