"""A stand-in for the RapidOCR package, driven by a scenario file.

FAKE_OCR_SCENARIO names a JSON file: {"txts": [...], "scores": [...] or null,
"boxes": [...] or null, "elapse": seconds, "raise": text}. Scores become
float32 numpy values and boxes float32 numpy arrays, as the real engine gives.
FAKE_OCR_RECORD names a file that receives the engine's parameters and the
call's arguments as JSON. The engine writes to standard output through print
and os.write(1, ...) while it is built and while it runs.
"""

import enum
import json
import os

import numpy as np

print("fake rapidocr imported")


class EngineType(enum.Enum):
    ONNXRUNTIME = "onnxruntime"


class LangDet(enum.Enum):
    CH = "ch"


class LangRec(enum.Enum):
    CH = "ch"


class ModelType(enum.Enum):
    MOBILE = "mobile"


class OCRVersion(enum.Enum):
    PPOCRV5 = "PP-OCRv5"


class _Output:
    pass


def _scenario():
    with open(os.environ["FAKE_OCR_SCENARIO"], encoding="utf-8") as f:
        return json.load(f)


def _record(entry):
    path = os.environ.get("FAKE_OCR_RECORD")
    if not path:
        return
    recorded = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            recorded = json.load(f)
    recorded.append(entry)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(recorded, f)


class RapidOCR:
    def __init__(self, params=None):
        print("building engine")
        os.write(1, b"native build noise\n")
        self.params = {key: value.value for key, value in (params or {}).items()}
        _record({"params": self.params})

    def __call__(self, path, **kwargs):
        print("running engine")
        os.write(1, b"native run noise\n")
        _record({"path": path, "kwargs": kwargs})
        scenario = _scenario()
        if scenario.get("raise"):
            raise RuntimeError(scenario["raise"])
        out = _Output()
        out.txts = tuple(scenario["txts"]) if scenario.get("txts") is not None else None
        scores = scenario.get("scores")
        out.scores = None if scores is None else tuple(np.float32(s) for s in scores)
        boxes = scenario.get("boxes")
        out.boxes = None if boxes is None else [
            None if box is None else np.array(box, dtype=np.float32) for box in boxes]
        if "elapse" in scenario:
            out.elapse = scenario["elapse"]
        return out
