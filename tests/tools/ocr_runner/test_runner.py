"""Tests of the OCR runner, run against fake rapidocr and onnxruntime packages.

Each case runs the runner as its own process, exactly as it is embedded, with
the fakes first on PYTHONPATH, and looks at its standard streams.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.environ.get(
    "OCR_RUNNER", os.path.join(HERE, "..", "..", "..", "src", "tools", "ocr", "rapidocr_runner.py"))
FAKES = os.path.join(HERE, "fakes")
UNVERSIONED = os.path.join(HERE, "fakes_unversioned")


def square(x, y, size=10):
    return [[x, y], [x + size, y], [x + size, y + size], [x, y + size]]


class RunnerCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.scenario = os.path.join(self.dir.name, "scenario.json")
        self.record = os.path.join(self.dir.name, "record.json")

    def tearDown(self):
        self.dir.cleanup()

    def run_runner(self, request, scenario=None, paths=(FAKES,)):
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump(scenario or {"txts": []}, f)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(paths)
        env["FAKE_OCR_SCENARIO"] = self.scenario
        env["FAKE_OCR_RECORD"] = self.record
        stdin = request if isinstance(request, str) else json.dumps(request)
        return subprocess.run([sys.executable, RUNNER], input=stdin.encode("utf-8"),
                              capture_output=True, env=env, cwd=self.dir.name, timeout=60)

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
        with open(self.record, encoding="utf-8") as f:
            built, called = json.load(f)
        expected = {}
        for stage in ("Det", "Cls", "Rec"):
            expected.update({stage + ".engine_type": "onnxruntime", stage + ".lang_type": "ch",
                             stage + ".model_type": "mobile", stage + ".ocr_version": "PP-OCRv5"})
        self.assertEqual(built["params"], expected)
        self.assertEqual(called, {"path": "/a.png",
                                  "kwargs": {"use_det": True, "use_cls": True, "use_rec": True}})

    def test_failures(self):
        cases = [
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
        scenario = {"txts": ["你好", "b"], "scores": [0.5, 0.96], "boxes": [square(0, 0)],
                    "elapse": 0.0125}
        out, answer = self.answer({"path": "/a.png", "includeBoxes": True}, scenario)
        self.assertEqual(list(answer), ["text", "blocks", "engine", "runtime", "rapidocrVersion",
                                        "onnxruntimeVersion", "ocrVersion", "modelType",
                                        "elapsedMs", "truncated", "review"])
        self.assertIn('"text": "你好\\nb"', out)
        self.assertEqual(answer["elapsedMs"], 12)  # 12.5 rounds to even
        first, second = answer["blocks"]
        self.assertEqual(list(first), ["text", "confidence", "bbox", "center"])
        self.assertEqual(first["confidence"], 0.5)
        self.assertEqual(second["confidence"], float(__import__("numpy").float32(0.96)))
        self.assertEqual(first["center"], [5.0, 5.0])
        self.assertEqual(second["bbox"], None)
        self.assertNotIn("center", second)

    def test_blocks_only_when_asked_and_geometry_with_table(self):
        scenario = {"txts": ["a"], "scores": None, "boxes": None}
        answer = self.recognize(scenario)
        self.assertEqual(answer["blocks"], [])
        self.assertEqual(answer["review"]["lowConfidence"], [])
        answer = self.recognize(scenario, include_boxes=True, includeBoxes=False)
        self.assertEqual(answer["blocks"], [{"text": "a", "confidence": None, "bbox": None}])
        answer = self.recognize(scenario, includeBoxes=False, table=True)
        self.assertEqual(answer["blocks"], [])
        self.assertIsNone(answer["table"])
        self.assertEqual(answer["elapsedMs"], 0)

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
        # A float32 0.9 lies just below 0.90 and is low; 0.9375 is exact and is not.
        answer = self.recognize({"txts": ["a", "b", "c"], "scores": [0.123456, 0.9375, 0.9]})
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
            "no boxes": [("A", None), ("B", None)],
        }
        for name, cells in cases.items():
            with self.subTest(name):
                self.assertIsNone(self.table(cells))


if __name__ == "__main__":
    unittest.main()
