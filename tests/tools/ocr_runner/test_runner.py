"""Tests of the OCR runner, run against fake rapidocr and onnxruntime packages.

Each case copies the runner into a fresh OCR runtime directory, exactly as it
is embedded, runs it as its own process there with the fakes first on
PYTHONPATH and a fresh models directory, and looks at its standard streams.
"""

import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.environ.get(
    "OCR_RUNNER", os.path.join(HERE, "..", "..", "..", "src", "tools", "ocr", "rapidocr_runner.py"))
FAKES = os.path.join(HERE, "fakes")
UNVERSIONED = os.path.join(HERE, "fakes_unversioned")


def square(x, y, size=10):
    return [[x, y], [x + size, y], [x + size, y + size], [x, y + size]]


def wait_for(condition, what):
    """Waits for `condition`, far longer than any machine needs."""
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


class RunnerCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.runner = os.path.join(self.dir.name, "rapidocr-runner.py")
        shutil.copyfile(RUNNER, self.runner)
        self.scenario = os.path.join(self.dir.name, "scenario.json")
        self.record = os.path.join(self.dir.name, "record.json")
        self.models = os.path.join(self.dir.name, "models")

    def tearDown(self):
        self.dir.cleanup()

    def environment(self, scenario, paths, extra):
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump(scenario or {"txts": []}, f)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(paths)
        env["FAKE_OCR_SCENARIO"] = self.scenario
        env["FAKE_OCR_RECORD"] = self.record
        env["FAKE_OCR_MODELS"] = self.models
        env.update(extra)
        return env

    def run_runner(self, request, scenario=None, paths=(FAKES,), extra=None):
        env = self.environment(scenario, paths, extra or {})
        stdin = request if isinstance(request, str) else json.dumps(request)
        return subprocess.run([sys.executable, self.runner], input=stdin.encode("utf-8"),
                              capture_output=True, env=env, cwd=self.dir.name, timeout=60)

    def start_runner(self, request, scenario=None, extra=None):
        env = self.environment(scenario, (FAKES,), extra or {})
        process = subprocess.Popen([sys.executable, self.runner], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                   cwd=self.dir.name)
        self.addCleanup(process.kill)
        process.stdin.write(json.dumps(request).encode("utf-8"))
        process.stdin.close()
        process.stdin = None
        return process

    def recorded(self):
        with open(self.record, encoding="utf-8") as f:
            return json.load(f)

    def answer(self, request, scenario=None, paths=(FAKES,)):
        done = self.run_runner(request, scenario, paths)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        out = done.stdout.decode("utf-8")
        self.assertTrue(out.endswith("\n"))
        self.assertEqual(out.count("\n"), 1, "stdout must hold only the answer line")
        return out, json.loads(out)

    def recognize(self, scenario, **options):
        request = {"action": "recognize", "path": "/img.png"}
        request.update(options)
        return self.answer(request, scenario)[1]

    def failure(self, request, scenario=None, paths=(FAKES,)):
        done = self.run_runner(request, scenario, paths)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        last = done.stderr.decode("utf-8").strip().splitlines()[-1]
        error = json.loads(last)
        self.assertEqual(list(error), ["ok", "error"])
        self.assertIs(error["ok"], False)
        return error["error"]


class ProtocolTest(RunnerCase):
    def test_check_answers_versions_and_keeps_engine_output_off_stdout(self):
        out, answer = self.answer({"action": "check", "path": None, "includeBoxes": False,
                                   "maxTextChars": 0, "table": False})
        self.assertEqual(out, '{"ok": true, "engine": "rapidocr", "runtime": "onnxruntime-cpu", '
                              '"rapidocrVersion": "3.8.1", "onnxruntimeVersion": "1.23.2", '
                              '"ocrVersion": "PP-OCRv5", "modelType": "mobile"}\n')
        done = self.run_runner({"action": "check"})
        for noise in (b"building engine", b"native build noise", b"fake rapidocr imported"):
            self.assertIn(noise, done.stderr)

    def test_onnxruntime_without_version_is_unknown(self):
        _, answer = self.answer({"action": "check"}, paths=(UNVERSIONED, FAKES))
        self.assertEqual(answer["onnxruntimeVersion"], "unknown")

    def test_engine_parameters(self):
        self.answer({"action": "recognize", "path": "/a.png"}, {"txts": ["x"], "scores": [1]})
        built, called = self.recorded()
        expected = {}
        for stage in ("Det", "Cls", "Rec"):
            expected.update({stage + ".engine_type": "EngineType.ONNXRUNTIME",
                             stage + ".lang_type": "Lang" + stage + ".CH",
                             stage + ".model_type": "ModelType.MOBILE",
                             stage + ".ocr_version": "OCRVersion.PPOCRV5"})
        self.assertEqual(built["params"], expected)
        self.assertEqual(called, {"path": "/a.png",
                                  "kwargs": {"use_det": True, "use_cls": True, "use_rec": True}})

    def test_an_image_handed_as_a_descriptor_is_read_from_it(self):
        image = os.path.join(self.dir.name, "shot.png")
        with open(image, "wb") as f:
            f.write(b"PNG bytes judged")
        descriptor = os.open(image, os.O_RDONLY)
        self.addCleanup(os.close, descriptor)
        os.lseek(descriptor, 4, os.SEEK_SET)  # read whole, wherever its offset stands
        # The name now leads elsewhere: only the open file is the one judged.
        os.unlink(image)
        with open(image, "wb") as f:
            f.write(b"another file")
        env = self.environment({"txts": ["x"]}, (FAKES,), {})
        request = {"action": "recognize", "path": "/dev/fd/%d" % descriptor}
        done = subprocess.run([sys.executable, self.runner], input=json.dumps(request).encode(),
                              capture_output=True, env=env, cwd=self.dir.name, timeout=60,
                              pass_fds=(descriptor,))
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(self.recorded()[-1]["image"], "PNG bytes judged")

    def test_failures(self):
        cases = [
            ("closed descriptor", {"path": "/dev/fd/987"}, None, "Bad file descriptor"),
            ("bad json", "{", None, "Expecting property name enclosed in double quotes"),
            ("not an object", "[1]", None, "request must be a JSON object"),
            ("no path", {"action": "recognize"}, None, "path is required"),
            ("empty path", {"path": ""}, None, "path is required"),
            ("unknown action", {"action": "draw"}, None, "unsupported action: draw"),
            ("engine error", {"path": "/a.png"}, {"raise": "cannot read image"},
             "cannot read image"),
        ]
        for name, request, scenario, text in cases:
            with self.subTest(name):
                self.assertIn(text, self.failure(request, scenario))

    def test_missing_package_fails(self):
        self.assertEqual(self.failure({"action": "check"}, paths=(self.dir.name,)),
                         "No module named 'rapidocr'")

    def test_recognition_answer_layout(self):
        scenario = {"txts": ["你好", "b"], "scores": [0.5, 0.96],
                    "boxes": [square(0, 0), square(1.5, 20)], "elapse": 0.0125}
        out, answer = self.answer({"path": "/a.png", "includeBoxes": True}, scenario)
        self.assertEqual(list(answer), ["text", "blocks", "engine", "runtime", "rapidocrVersion",
                                        "onnxruntimeVersion", "ocrVersion", "modelType",
                                        "elapsedMs", "truncated", "review"])
        self.assertIn('"text": "你好\\nb"', out)
        self.assertEqual(answer["elapsedMs"], 12)  # 12.5 rounds to even
        self.assertEqual(answer["blocks"], [
            {"text": "你好", "confidence": 0.5, "bbox": square(0.0, 0.0), "center": [5.0, 5.0]},
            {"text": "b", "confidence": 0.96, "bbox": square(1.5, 20.0), "center": [6.5, 25.0]},
        ])
        self.assertIn('"confidence": 0.96,', out)

    def test_blocks_only_when_asked_and_geometry_with_table(self):
        scenario = {"txts": ["a"], "scores": [0.97], "boxes": [square(0, 0)], "elapse": 0.5}
        answer = self.recognize(scenario)
        self.assertEqual(answer["blocks"], [])
        self.assertEqual(answer["elapsedMs"], 500)
        answer = self.recognize(scenario, include_boxes=True, includeBoxes=False)
        self.assertEqual(answer["blocks"], [{"text": "a", "confidence": 0.97,
                                             "bbox": square(0.0, 0.0), "center": [5.0, 5.0]}])
        answer = self.recognize(scenario, includeBoxes=False, table=True)
        self.assertEqual(answer["blocks"], [])
        self.assertIsNone(answer["table"])

    def test_nothing_recognised(self):
        # The engine gives no texts, scores or boxes at all, but its time.
        answer = self.recognize({"txts": [], "elapse": 0.002}, includeBoxes=True, table=True)
        self.assertEqual((answer["text"], answer["blocks"], answer["table"], answer["elapsedMs"]),
                         ("", [], None, 2))
        self.assertEqual(answer["review"], {"lowConfidence": [], "amountLike": [],
                                            "numericLike": [], "dateLike": [],
                                            "quantityLike": [], "needsReview": False})

    def test_text_cap(self):
        scenario = {"txts": ["abc", "defgh", "ijklmnop"], "scores": [0.1, 0.2, 0.3]}
        answer = self.recognize(scenario, maxTextChars=5)
        self.assertEqual(answer["text"], "abc\nd")
        self.assertTrue(answer["truncated"])
        items = answer["review"]["lowConfidence"]
        self.assertEqual([(i["text"], i["textTruncated"]) for i in items],
                         [("abc", False), ("defgh", False), ("ij...", True)])
        self.assertEqual(self.recognize(scenario, max_text_chars=0, maxTextChars=9)["text"],
                         "abc\ndefgh")
        self.assertEqual(self.recognize(scenario, max_text_chars=4)["text"], "abc\n")
        whole = self.recognize(scenario)
        self.assertFalse(whole["truncated"])
        self.assertEqual(whole["text"], "abc\ndefgh\nijklmnop")

    def test_review_text_cap_edges(self):
        long = "x" * 200
        cases = [(1, "x"), (3, "xxx"), (4, "x..."), (12000, "x" * 157 + "...")]
        for cap, shown in cases:
            with self.subTest(cap=cap):
                answer = self.recognize({"txts": [long], "scores": [0.1]}, maxTextChars=cap)
                item = answer["review"]["lowConfidence"][0]
                self.assertEqual(item["text"], shown)
                self.assertTrue(item["textTruncated"])

    def test_confidence_rounded_and_threshold(self):
        # The engine's scores have 5 places: 0.9 is not low, 0.89999 is (and
        # shows as 0.9 with 4 places).
        answer = self.recognize({"txts": ["a", "b", "c"], "scores": [0.123456, 0.9, 0.89999]})
        items = answer["review"]["lowConfidence"]
        self.assertEqual([(i["index"], i["confidence"]) for i in items], [(0, 0.1235), (2, 0.9)])
        self.assertEqual(list(items[0]), ["index", "text", "textTruncated", "confidence"])
        self.assertIs(answer["review"]["needsReview"], True)


class ReviewPatternTest(RunnerCase):
    # text, the lists it belongs to
    CASES = [
        ("合计 1,234.56", {"amountLike", "numericLike"}),
        ("1 台", {"numericLike", "quantityLike"}),
        ("2024年1月5日", {"numericLike", "dateLike"}),
        ("A123", set()),
        ("hello", set()),
        ("$5", {"amountLike", "numericLike"}),
        ("USD 7", {"amountLike", "numericLike"}),
        ("Total due 7", {"amountLike", "numericLike"}),
        ("subtotals 3", {"amountLike", "numericLike"}),
        ("price", set()),
        ("1 234", {"amountLike", "numericLike"}),
        ("12.50", {"amountLike", "numericLike"}),
        ("12.5", {"numericLike"}),
        ("12.505", {"amountLike", "numericLike"}),  # "." also separates groups
        ("(3.14)", {"amountLike", "numericLike"}),
        ("3.1", {"numericLike"}),
        ("-0.5", {"numericLike"}),
        ("５０", {"numericLike"}),
        ("30%", {"numericLike", "quantityLike"}),
        ("30 ％", {"numericLike", "quantityLike"}),
        ("30%x", {"numericLike"}),
        ("8 gb", {"numericLike", "quantityLike"}),
        ("8GBx", set()),
        ("rate 5", {"numericLike", "quantityLike"}),
        ("rate", set()),
        ("3/4", {"numericLike", "dateLike"}),
        ("12/31/2024", {"numericLike", "dateLike"}),
        ("5 March 2024", {"numericLike", "dateLike"}),
        ("MARCH 5, 2024", {"numericLike", "dateLike"}),
        ("Mar5 2024", {"numericLike"}),
    ]

    def test_each_pattern(self):
        texts = [text for text, _ in self.CASES]
        answer = self.recognize({"txts": texts, "scores": [1.0] * len(texts)})
        review = answer["review"]
        for index, (text, kinds) in enumerate(self.CASES):
            with self.subTest(text=text):
                found = {kind for kind in ("amountLike", "numericLike", "dateLike",
                                           "quantityLike")
                         if index in [item["index"] for item in review[kind]]}
                self.assertEqual(found, kinds)
        self.assertTrue(review["needsReview"])

    def test_nothing_to_review(self):
        review = self.recognize({"txts": ["plain"], "scores": [0.99]})["review"]
        self.assertEqual(review, {"lowConfidence": [], "amountLike": [], "numericLike": [],
                                  "dateLike": [], "quantityLike": [], "needsReview": False})


class TableTest(RunnerCase):
    def table(self, cells):
        texts = [text for text, _ in cells]
        boxes = [box for _, box in cells]
        return self.recognize({"txts": texts, "scores": [1.0] * len(texts), "boxes": boxes},
                              table=True)["table"]

    def test_second_row_with_empty_middle_cell(self):
        table = self.table([("A", square(0, 0)), ("B", square(100, 0)), ("C", square(200, 0)),
                            ("1", square(0, 40)), ("3", square(200, 40))])
        self.assertEqual(table, {"markdown": "| A | B | C |\n| --- | --- | --- |\n| 1 |  | 3 |",
                                 "rowCount": 2, "maxColumns": 3,
                                 "note": "Heuristic layout reconstruction from OCR boxes; verify "
                                         "table structure before using as source of truth."})

    def test_pipe_escaped_and_same_column_joined(self):
        table = self.table([("a|b", square(0, 0)), ("H", square(100, 0)),
                            ("x", square(0, 40)), ("y", square(40, 40)), ("z", square(100, 40))])
        self.assertIsNone(table)  # a lower row wider than the header
        table = self.table([("a|b", square(0, 0)), ("H", square(100, 0)),
                            ("x", square(10, 40)), ("y", square(100, 40))])
        self.assertEqual(table["markdown"], "| a\\|b | H |\n| --- | --- |\n| x | y |")

    def test_centre_on_boundary_goes_right(self):
        table = self.table([("L", square(0, 0)), ("R", square(100, 0)),
                            ("m", square(50, 40)), ("n", square(150, 40))])
        self.assertEqual(table["markdown"], "| L | R |\n| --- | --- |\n|  | m n |")

    def test_rows_merge_within_threshold(self):
        table = self.table([("A", square(0, 0)), ("B", square(100, 11)),
                            ("1", square(0, 40)), ("2", square(100, 52))])
        self.assertEqual(table["rowCount"], 2)
        self.assertEqual(table["markdown"], "| A | B |\n| --- | --- |\n| 1 | 2 |")

    def test_no_table(self):
        cases = {
            "header anchors equal": [("A", square(0, 0)), ("B", square(0, 5)),
                                     ("1", square(0, 40)), ("2", square(100, 40))],
            "one row": [("A", square(0, 0)), ("B", square(100, 0))],
            "one wide row": [("A", square(0, 0)), ("B", square(100, 0)), ("1", square(0, 40))],
            "outside the edges": [("A", square(0, 0)), ("B", square(100, 0)),
                                  ("1", square(0, 40)), ("2", square(200, 40))],
        }
        for name, cells in cases.items():
            with self.subTest(name):
                self.assertIsNone(self.table(cells))


def lock_waiters(path):
    """The processes waiting for a lock on `path`, from /proc/locks."""
    inode = os.stat(path).st_ino
    waiters = set()
    with open("/proc/locks", encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if "->" in fields:
                at = fields.index("->")  # -> FLOCK ADVISORY WRITE pid major:minor:inode ...
                if int(fields[at + 5].rsplit(":", 1)[1]) == inode:
                    waiters.add(int(fields[at + 4]))
    return waiters


class FirstUseTest(RunnerCase):
    """The engine's first use downloads its models while it is built."""

    def test_runners_build_the_engine_one_at_a_time(self):
        if not os.access("/proc/locks", os.R_OK):
            self.skipTest("/proc/locks is needed to see who waits for the lock")
        lock = os.path.join(self.dir.name, "rapidocr-engine.lock")
        gate = os.path.join(self.dir.name, "gate")
        with open(lock, "a+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            runners = [self.start_runner({"action": "check"}, extra={"FAKE_OCR_GATE": gate})
                       for _ in range(2)]
            pids = {runner.pid for runner in runners}
            wait_for(lambda: pids <= lock_waiters(lock), "both runners to wait for the lock")
            self.assertFalse(os.path.exists(self.models), "nothing is built before the lock")
        # The first to get the lock is halfway through a model file and still
        # holds the lock; the other waits.
        wait_for(lambda: os.path.exists(gate + ".reached"), "a download to begin")
        with open(lock, "a+") as probe:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.assertEqual(len(pids & lock_waiters(lock)), 1)
        open(gate, "w").close()
        for runner in runners:
            out, err = runner.communicate(timeout=60)
            self.assertEqual(runner.returncode, 0, err.decode())
            self.assertTrue(json.loads(out)["ok"])
        downloads = sorted(len(entry["downloaded"]) for entry in self.recorded())
        self.assertEqual(downloads, [0, 3], "the second runner finds the models whole")

    def test_offline_first_use_keeps_the_cause_without_colour(self):
        done = self.run_runner({"action": "check"}, {"offline": True},
                               extra={"FORCE_COLOR": "1"})
        self.assertEqual(done.returncode, 1)
        error = json.loads(done.stderr.decode("utf-8").strip().splitlines()[-1])["error"]
        self.assertTrue(error.startswith(
            "Failed to download https://models.example/rapidocr/v3.8.1/"
            "ch_PP-OCRv5_mobile_det.onnx: HTTPSConnectionPool("), error)
        self.assertIn("Temporary failure in name resolution", error)
        self.assertNotIn(b"\x1b", done.stderr)

    def test_engine_log_lines_are_plain_warnings(self):
        # FORCE_COLOR and NO_COLOR="" in the host's environment change nothing.
        done = self.run_runner({"action": "check"}, {"warn": "low memory"},
                               extra={"FORCE_COLOR": "1", "NO_COLOR": ""})
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        log = done.stderr.decode("utf-8")
        self.assertIn("[WARNING]", log)
        self.assertIn("low memory", log)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("[INFO]", log)
        self.assertEqual(len(os.listdir(self.models)), 3)  # downloaded all the same


class FakeEngineTest(unittest.TestCase):
    """The fake keeps the real engine's contract, which the tests above rely on."""

    SCRIPT = """
import json, sys
import numpy as np
import rapidocr
from rapidocr import EngineType, LangCls, LangDet, LangRec, ModelType, OCRVersion, RapidOCR
stage = {"Det": LangDet, "Cls": LangCls, "Rec": LangRec}
params = {}
for name, lang in stage.items():
    params.update({name + ".engine_type": EngineType.ONNXRUNTIME, name + ".lang_type": lang.CH,
                   name + ".model_type": ModelType.MOBILE,
                   name + ".ocr_version": OCRVersion.PPOCRV5})
for key in ("Det.engine_type", "Cls.lang_type"):
    try:
        RapidOCR(params=dict(params, **{key: params[key].value}))
        sys.exit(key + " accepted a plain string")
    except TypeError:
        pass
found = RapidOCR(params=params)("/a.png")
print(json.dumps({
    "scores": [[type(s).__name__, s] for s in found.scores],
    "boxes": [type(found.boxes).__name__, str(found.boxes.dtype), list(found.boxes.shape)],
    "elapse": found.elapse,
}))
"""

    def test_contract(self):
        with tempfile.TemporaryDirectory() as directory:
            scenario = os.path.join(directory, "scenario.json")
            with open(scenario, "w", encoding="utf-8") as f:
                json.dump({"txts": ["a", "b"], "scores": [0.9599999, 0.123456], "elapse": 0.5}, f)
            env = dict(os.environ, PYTHONPATH=FAKES, FAKE_OCR_SCENARIO=scenario,
                       FAKE_OCR_MODELS=os.path.join(directory, "models"))
            done = subprocess.run([sys.executable, "-c", self.SCRIPT], capture_output=True,
                                  env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        last = done.stdout.decode().strip().splitlines()[-1]
        self.assertEqual(json.loads(last), {"scores": [["float", 0.96], ["float", 0.12346]],
                                            "boxes": ["ndarray", "float32", [2, 4, 2]],
                                            "elapse": 0.5})


if __name__ == "__main__":
    unittest.main()
