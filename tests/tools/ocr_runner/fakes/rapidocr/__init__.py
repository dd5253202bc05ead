"""A stand-in for the RapidOCR package (3.8.1), driven by a scenario file.

It keeps the real package's contract as the runner meets it:
- EngineType, LangDet, LangCls, LangRec, ModelType and OCRVersion are
  exported, and the engine's typed parameters must be members of their enum:
  any other value (a plain string) raises TypeError;
- the logger "RapidOCR" writes to standard error from import on, in colour
  unless NO_COLOR is set (FORCE_COLOR wins over NO_COLOR), and logs at INFO
  while the engine is built;
- building the engine makes sure its three model files are in the models
  directory: a missing or damaged one is downloaded straight to its final
  name, then each is loaded, and a model that is not whole fails to load. A
  download without a network fails with "Failed to download <url>", chained
  to the network error;
- a result has `txts` (tuple of str), `scores` (tuple of plain floats rounded
  to 5 places) and `boxes` (one float32 array of shape (N, 4, 2), a box for
  every text), all three None when nothing was found, and always `elapse`
  (seconds).

FAKE_OCR_SCENARIO names a JSON file: {"txts": [...], "scores": [...] (0.99
each by default), "boxes": [...] (a row of squares by default), "elapse":
seconds, "raise": text, "offline": true, "warn": text}.
FAKE_OCR_RECORD names a file that receives the engine's parameters, the
models it downloaded and the call's arguments as JSON.
FAKE_OCR_MODELS names the models directory ("models" beside this file by
default, where the real package keeps them).
FAKE_OCR_GATE names a file: a download, halfway through its model, creates
that name + ".reached" and waits (a minute at most) until the file exists.
The engine writes to standard output through print and os.write(1, ...)
while it is built and while it runs.
"""

import enum
import json
import logging
import os
import time

import numpy as np

print("fake rapidocr imported")


class _ColouredFormatter(logging.Formatter):
    COLOURS = {"DEBUG": "\x1b[36m", "INFO": "\x1b[32m", "WARNING": "\x1b[33m",
               "ERROR": "\x1b[31m", "CRITICAL": "\x1b[31;47m"}

    def format(self, record):
        text = super().format(record)
        if "FORCE_COLOR" not in os.environ and "NO_COLOR" in os.environ:
            return text
        return self.COLOURS.get(record.levelname, "") + text + "\x1b[0m"


logger = logging.getLogger("RapidOCR")
logger.setLevel(logging.DEBUG)
logger.propagate = False
_handler = logging.StreamHandler()
_handler.setFormatter(_ColouredFormatter(
    "[%(levelname)s] %(asctime)s [RapidOCR] %(filename)s:%(lineno)d: %(message)s"))
logger.addHandler(_handler)


class EngineType(enum.Enum):
    ONNXRUNTIME = "onnxruntime"


class LangDet(enum.Enum):
    CH = "ch"


class LangCls(enum.Enum):
    CH = "ch"


class LangRec(enum.Enum):
    CH = "ch"


class ModelType(enum.Enum):
    MOBILE = "mobile"


class OCRVersion(enum.Enum):
    PPOCRV5 = "PP-OCRv5"


class DownloadFileException(Exception):
    pass


MODEL_URL = "https://models.example/rapidocr/v3.8.1/"
MODELS = ("ch_PP-OCRv5_mobile_det.onnx", "ch_ppocr_mobile_v2.0_cls_infer.onnx",
          "ch_PP-OCRv5_rec_mobile_infer.onnx")


def _model_bytes(name):
    return ("fake onnx model " + name + "\n").encode() * 64


def _typed(key):
    stage, _, name = key.partition(".")
    if name == "lang_type":
        return {"Det": LangDet, "Cls": LangCls, "Rec": LangRec}.get(stage)
    return {"engine_type": EngineType, "model_type": ModelType,
            "ocr_version": OCRVersion}.get(name)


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


def _models_dir():
    return os.environ.get("FAKE_OCR_MODELS") or os.path.join(os.path.dirname(__file__), "models")


def _wait_at_gate():
    gate = os.environ.get("FAKE_OCR_GATE")
    if not gate:
        return
    open(gate + ".reached", "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.01)


def _download(url, path, offline):
    logger.info("Initiating download: %s", url)
    if offline:
        try:
            raise ConnectionError(
                "HTTPSConnectionPool(host='models.example', port=443): Max retries exceeded "
                "(Caused by NameResolutionError(\"Failed to resolve 'models.example' "
                "([Errno -3] Temporary failure in name resolution)\"))")
        except ConnectionError as error:
            raise DownloadFileException(f"Failed to download {url}") from error
    data = _model_bytes(os.path.basename(path))
    with open(path, "wb") as f:  # straight to the final name, as the real one does
        f.write(data[: len(data) // 2])
        f.flush()
        _wait_at_gate()
        f.write(data[len(data) // 2:])
    logger.info("Successfully saved to: %s", path)


def _load(path):
    with open(path, "rb") as f:
        if f.read() != _model_bytes(os.path.basename(path)):
            raise RuntimeError(f"[ONNXRuntimeError] : 7 : INVALID_PROTOBUF : Load model from "
                               f"{path} failed:Protobuf parsing failed.")


class _Output:
    pass


class RapidOCR:
    def __init__(self, config_path=None, params=None):
        print("building engine")
        os.write(1, b"native build noise\n")
        params = params or {}
        for key, value in params.items():
            kind = _typed(key)
            if kind is not None and not isinstance(value, kind):
                raise TypeError(f"{key} must be a {kind.__name__}, not {type(value).__name__}")
        scenario = _scenario() if os.environ.get("FAKE_OCR_SCENARIO") else {}
        if scenario.get("warn"):
            logger.warning(scenario["warn"])
        logger.info("Using engine_name: onnxruntime")
        directory = _models_dir()
        os.makedirs(directory, exist_ok=True)
        downloaded = []
        for name in MODELS:
            path = os.path.join(directory, name)
            try:
                with open(path, "rb") as f:
                    whole = f.read() == _model_bytes(name)
            except FileNotFoundError:
                whole = False
            if whole:
                logger.info("File exists and is valid: %s", path)
            else:
                _download(MODEL_URL + name, path, scenario.get("offline", False))
                downloaded.append(name)
        for name in MODELS:
            _load(os.path.join(directory, name))
        self.params = {key: f"{type(value).__name__}.{value.name}" for key, value in
                       params.items()}
        _record({"params": self.params, "downloaded": downloaded})

    def __call__(self, path, **kwargs):
        print("running engine")
        os.write(1, b"native run noise\n")
        if isinstance(path, bytes):
            # The real engine reads an image from its bytes as from a file.
            _record({"image": path.decode("latin-1"), "kwargs": kwargs})
        else:
            _record({"path": path, "kwargs": kwargs})
        scenario = _scenario()
        if scenario.get("raise"):
            raise RuntimeError(scenario["raise"])
        out = _Output()
        out.elapse = float(scenario.get("elapse", 0.25))
        texts = scenario.get("txts") or []
        if not texts:
            out.txts = out.scores = out.boxes = None
            return out
        scores = scenario.get("scores") or [0.99] * len(texts)
        boxes = scenario.get("boxes") or [
            [[20 * i, 0], [20 * i + 10, 0], [20 * i + 10, 10], [20 * i, 10]]
            for i in range(len(texts))]
        if len(scores) != len(texts) or len(boxes) != len(texts):
            raise ValueError("scenario: one score and one box per text")
        out.txts = tuple(str(text) for text in texts)
        out.scores = tuple(round(float(np.float32(score)), 5) for score in scores)
        out.boxes = np.array(boxes, dtype=np.float32).reshape(len(texts), 4, 2)
        return out
