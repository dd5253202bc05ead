"""Tessaron's OCR runner.

Reads one JSON request on standard input, recognises the text of one image
with the RapidOCR engine (ONNX Runtime, PP-OCRv5 mobile models, Chinese
setting) and writes one JSON answer line on standard output. Failures are
written as {"ok": false, "error": ...} on standard error with exit status 1.
Standard output carries nothing but the answer: while the engine is built
and runs, everything written to it goes to standard error instead.

The engine downloads its model files while it is built, each straight to its
final name, so runners build it one at a time under a lock file in the OCR
runtime directory (this file's own directory).
"""

import contextlib
import fcntl
import json
import logging
import os
import re
import sys

ENGINE = "rapidocr"
RUNTIME = "onnxruntime-cpu"
OCR_VERSION = "PP-OCRv5"
MODEL_TYPE = "mobile"
ENGINE_LOCK_FILE = "rapidocr-engine.lock"
# A path naming one of this process's open descriptors: the image the
# runtime opened where it judged the call, read through that descriptor.
DESCRIPTOR_PATH = re.compile(r"/dev/fd/([0-9]+)")
MAX_IMAGE_BYTES = 26214400

LOW_CONFIDENCE = 0.90
REVIEW_TEXT_CAP = 160
TRUNCATION_MARKER = "..."
DEFAULT_TEXT_CAP = 12000
MIN_ROW_THRESHOLD = 12.0
ROW_THRESHOLD_FACTOR = 0.7
TABLE_NOTE = (
    "Heuristic layout reconstruction from OCR boxes; "
    "verify table structure before using as source of truth."
)

_GROUP_SEP = r"[\s,.'，．、]"
_DECIMAL_SEP = r"[.,，．]"
_UNIT = (
    r"(?:万|萬|亿|億|千|百|%|％|元|角|分|卡|台|套|个|個|件|人|天|月|年"
    r"|GB|MB|TB|USD|EUR|HKD|CNY|RMB|JPY|GBP)"
)
_NUMBER = (
    r"(?:\d{1,3}(?:" + _GROUP_SEP + r"\d{3})+(?:" + _DECIMAL_SEP + r"\d{1,4})?"
    r"|\d+(?:" + _DECIMAL_SEP + r"\d{1,4})?"
    r"|" + _DECIMAL_SEP + r"\d{1,4})"
)
NUMERIC_TOKEN = re.compile(
    r"(?<![A-Za-z0-9])[+-]?\(?" + _NUMBER + r"\)?(?:\s*" + _UNIT + r")?(?![A-Za-z0-9])"
)
GROUPED_DIGITS = re.compile(r"\d" + _GROUP_SEP + r"\d{3}")
TWO_DECIMALS = re.compile(_DECIMAL_SEP + r"\d{2}\b")


def _words(words):
    return re.compile("|".join(re.escape(word) for word in words), re.IGNORECASE)


CURRENCY_MARK = _words([
    "¥", "￥", "$", "€", "£", "港币", "港幣", "人民币", "人民幣", "美元", "欧元",
    "歐元", "日元", "元", "HKD", "CNY", "RMB", "USD", "EUR", "JPY", "GBP",
])
AMOUNT_WORD = _words([
    "金额", "金額", "总价", "總價", "单价", "單價", "价格", "價格", "报价", "報價",
    "费用", "費用", "小计", "小計", "合计", "合計", "总计", "總計", "付款", "支付",
    "余额", "餘額", "balance", "amount", "total", "subtotal", "price", "fee", "cost",
    "payable",
])
QUANTITY_WORD = _words([
    "数量", "數量", "授权", "授權", "license", "节点", "節點", "折扣", "税率", "稅率",
    "比例", "percent", "rate", "qty", "quantity", "count",
])
DATE = re.compile(
    r"\d{4}[年/-]\d{1,2}[月/-]\d{1,2}日?"
    r"|\d{1,2}[/-]\d{1,2}(?:[/-]\d{2,4})?"
    r"|\d{1,2}\s[A-Za-z]{3,9}\s\d{2,4}"
    r"|[A-Za-z]{3,9}\s\d{1,2},?\s\d{2,4}",
    re.IGNORECASE,
)
PERCENTAGE = re.compile(
    r"(?<![A-Za-z0-9])\d+(?:" + _DECIMAL_SEP + r"\d+)?\s*[%％](?![A-Za-z0-9])"
)
QUANTITY = re.compile(
    r"(?<![A-Za-z0-9])\d+(?:" + _DECIMAL_SEP + r"\d+)?\s*"
    r"(?:卡|台|套|个|個|件|人|天|月|年|GB|MB|TB)(?![A-Za-z0-9])",
    re.IGNORECASE,
)


class RunnerError(Exception):
    pass


def quiet_engine_logging():
    """Keeps the engine's log lines, which reach the user inside error texts,
    plain and few: its logger colours every line unless NO_COLOR is set (and
    FORCE_COLOR is not), and logs at INFO while it is built. Called before the
    engine is imported."""
    os.environ["NO_COLOR"] = "1"
    os.environ.pop("FORCE_COLOR", None)
    logging.disable(logging.INFO)


@contextlib.contextmanager
def engine_lock():
    """Holds the exclusive lock on the OCR runtime directory while the engine
    is built, so that no runner loads a model file another one is writing."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), ENGINE_LOCK_FILE)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise RunnerError(f"cannot open the OCR engine lock {path}: {error.strerror}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def describe(error):
    """The error's text, then the texts of the errors that caused it: a failed
    download says only "Failed to download <url>", its cause says why."""
    parts = []
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        text = str(error) or type(error).__name__
        if not parts or text not in parts[-1]:
            parts.append(text)
        error = error.__cause__ or (None if error.__suppress_context__ else error.__context__)
    return ": ".join(parts)


def reconfigure_streams():
    for stream in (sys.stdin, sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8")
        except (AttributeError, ValueError, OSError):
            pass


@contextlib.contextmanager
def stdout_to_stderr():
    """Sends fd 1 (native writers) and sys.stdout (Python writers) to stderr."""
    sys.stdout.flush()
    saved_fd = os.dup(1)
    saved_stream = sys.stdout
    try:
        os.dup2(2, 1)
        sys.stdout = sys.stderr
        yield
    finally:
        try:
            sys.stderr.flush()
        finally:
            os.dup2(saved_fd, 1)
            os.close(saved_fd)
            sys.stdout = saved_stream


def to_python(value):
    """numpy arrays and scalars (and containers of them) as plain Python values."""
    if isinstance(value, (list, tuple)):
        return [to_python(item) for item in value]
    if hasattr(value, "tolist"):
        return to_python(value.tolist())
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        return value.item()
    return value


def as_list(value):
    if value is None:
        return []
    value = to_python(value)
    return list(value) if isinstance(value, (list, tuple)) else [value]


def versions():
    from importlib import metadata

    import onnxruntime

    return metadata.version("rapidocr"), getattr(onnxruntime, "__version__", "unknown")


def build_engine():
    with engine_lock():
        from rapidocr import (EngineType, LangCls, LangDet, LangRec, ModelType, OCRVersion,
                              RapidOCR)

        params = {}
        for stage, lang in (("Det", LangDet.CH), ("Cls", LangCls.CH), ("Rec", LangRec.CH)):
            params[stage + ".engine_type"] = EngineType.ONNXRUNTIME
            params[stage + ".lang_type"] = lang
            params[stage + ".model_type"] = ModelType.MOBILE
            params[stage + ".ocr_version"] = OCRVersion.PPOCRV5
        return RapidOCR(params=params)


def engine_fields(rapidocr_version, onnxruntime_version):
    return {
        "engine": ENGINE,
        "runtime": RUNTIME,
        "rapidocrVersion": rapidocr_version,
        "onnxruntimeVersion": onnxruntime_version,
        "ocrVersion": OCR_VERSION,
        "modelType": MODEL_TYPE,
    }


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def shorten(text, limit):
    if len(text) <= limit:
        return text, False
    if limit <= 3:
        return text[:limit], True
    return text[: limit - 3] + TRUNCATION_MARKER, True


def numeric_tokens(text):
    return [match.group(0).strip() for match in NUMERIC_TOKEN.finditer(text)]


def classify(text):
    tokens = numeric_tokens(text)
    has_date = DATE.search(text) is not None
    has_percentage = PERCENTAGE.search(text) is not None
    has_quantity = QUANTITY.search(text) is not None
    amount = bool(tokens) and (
        CURRENCY_MARK.search(text) is not None
        or AMOUNT_WORD.search(text) is not None
        or any(GROUPED_DIGITS.search(t) or TWO_DECIMALS.search(t) for t in tokens)
    )
    numeric = bool(tokens) or has_date or has_percentage or has_quantity
    quantity = has_quantity or has_percentage or (
        QUANTITY_WORD.search(text) is not None and bool(tokens)
    )
    return {"amountLike": amount, "numericLike": numeric, "dateLike": has_date,
            "quantityLike": quantity}


def build_review(blocks, text_cap):
    limit = max(1, min(REVIEW_TEXT_CAP, text_cap))
    review = {"lowConfidence": [], "amountLike": [], "numericLike": [], "dateLike": [],
              "quantityLike": []}
    for index, block in enumerate(blocks):
        text = block["text"]
        confidence = block["confidence"]
        shown, cut = shorten(text, limit)
        item = {
            "index": index,
            "text": shown,
            "textTruncated": cut,
            "confidence": round(confidence, 4) if is_number(confidence) else None,
        }
        kinds = classify(text)
        if is_number(confidence) and confidence < LOW_CONFIDENCE:
            review["lowConfidence"].append(item)
        for kind in ("amountLike", "numericLike", "dateLike", "quantityLike"):
            if kinds[kind]:
                review[kind].append(item)
    review["needsReview"] = bool(
        review["lowConfidence"] or review["amountLike"] or review["numericLike"]
    )
    return review


def build_table(blocks):
    items = []
    for block in blocks:
        box = block.get("bbox")
        if not box:
            continue
        xs = [point[0] for point in box]
        ys = [point[1] for point in box]
        items.append({
            "text": block["text"],
            "x": sum(xs) / len(xs),
            "y": sum(ys) / len(ys),
            "height": max(ys) - min(ys),
        })
    if not items:
        return None
    items.sort(key=lambda item: (item["y"], item["x"]))
    mean_height = sum(item["height"] for item in items) / len(items)
    threshold = max(MIN_ROW_THRESHOLD, ROW_THRESHOLD_FACTOR * mean_height)

    rows = []
    for item in items:
        if not rows or abs(item["y"] - rows[-1]["y"]) > threshold:
            rows.append({"y": item["y"], "items": [item]})
        else:
            row = rows[-1]
            row["items"].append(item)
            row["y"] = sum(member["y"] for member in row["items"]) / len(row["items"])
    for row in rows:
        row["items"].sort(key=lambda item: item["x"])

    widths = [len(row["items"]) for row in rows]
    if len(rows) < 2 or sum(1 for width in widths if width >= 2) < 2:
        return None
    widest = max(widths)
    anchors = [item["x"] for item in rows[0]["items"]]
    if len(anchors) != widest or len(anchors) < 2:
        return None
    if any(left >= right for left, right in zip(anchors, anchors[1:])):
        return None
    boundaries = [(left + right) / 2 for left, right in zip(anchors, anchors[1:])]
    left_edge = anchors[0] - (anchors[1] - anchors[0]) / 2
    right_edge = anchors[-1] + (anchors[-1] - anchors[-2]) / 2

    lines = []
    for number, row in enumerate(rows):
        if len(row["items"]) > len(anchors):
            return None
        cells = [[] for _ in anchors]
        for item in row["items"]:
            if item["x"] < left_edge or item["x"] > right_edge:
                return None
            column = sum(1 for boundary in boundaries if item["x"] >= boundary)
            cells[column].append(item["text"])
        texts = [" ".join(cell).replace("|", "\\|") for cell in cells]
        lines.append("| " + " | ".join(texts) + " |")
        if number == 0:
            lines.append("| " + " | ".join("---" for _ in anchors) + " |")
    return {
        "markdown": "\n".join(lines),
        "rowCount": len(rows),
        "maxColumns": widest,
        "note": TABLE_NOTE,
    }


def center_of(box):
    if not box:
        return None
    return [sum(point[0] for point in box) / len(box), sum(point[1] for point in box) / len(box)]


def lenient_options(request):
    include_boxes = request["include_boxes"] if "include_boxes" in request else request.get(
        "includeBoxes", False)
    text_cap = request.get("max_text_chars") or request.get("maxTextChars") or DEFAULT_TEXT_CAP
    return bool(include_boxes), bool(request.get("table", False)), int(text_cap)


def image_input(path):
    """What the engine is given for `path`: the bytes of the open descriptor
    a "/dev/fd/N" path names, read from the descriptor itself (nothing is
    looked up by name, /proc neither), else the path."""
    match = DESCRIPTOR_PATH.fullmatch(path)
    if not match:
        return path
    descriptor = int(match.group(1))
    chunks = []
    offset = 0
    while True:
        chunk = os.pread(descriptor, 1 << 20, offset)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        offset += len(chunk)
        if offset > MAX_IMAGE_BYTES:
            raise RunnerError(f"image is larger than {MAX_IMAGE_BYTES} bytes")


def recognize(request):
    path = request.get("path")
    if not path:
        raise RunnerError("path is required")
    include_boxes, want_table, text_cap = lenient_options(request)
    image = image_input(path)
    with stdout_to_stderr():
        engine = build_engine()
        result = engine(image, use_det=True, use_cls=True, use_rec=True)
        rapidocr_version, onnxruntime_version = versions()

    texts = [str(text) for text in as_list(getattr(result, "txts", None))]
    scores = as_list(getattr(result, "scores", None))
    boxes = as_list(getattr(result, "boxes", None))
    elapsed = to_python(getattr(result, "elapse", None)) or 0

    with_geometry = include_boxes or want_table
    blocks = []
    for index, text in enumerate(texts):
        block = {"text": text, "confidence": scores[index] if index < len(scores) else None}
        if with_geometry:
            box = boxes[index] if index < len(boxes) else None
            if box is not None:
                box = [[point[0], point[1]] for point in box]
            block["bbox"] = box
            if box is not None:
                block["center"] = center_of(box)
        blocks.append(block)

    text = "\n".join(texts)
    truncated = len(text) > text_cap
    if truncated:
        text = text[:text_cap]

    answer = {"text": text, "blocks": blocks if include_boxes else []}
    answer.update(engine_fields(rapidocr_version, onnxruntime_version))
    answer["elapsedMs"] = round(elapsed * 1000)
    answer["truncated"] = truncated
    answer["review"] = build_review(blocks, text_cap)
    if want_table:
        answer["table"] = build_table(blocks)
    return answer


def check():
    with stdout_to_stderr():
        build_engine()
        rapidocr_version, onnxruntime_version = versions()
    answer = {"ok": True}
    answer.update(engine_fields(rapidocr_version, onnxruntime_version))
    return answer


def main():
    reconfigure_streams()
    quiet_engine_logging()
    try:
        request = json.loads(sys.stdin.read())
        if not isinstance(request, dict):
            raise RunnerError("request must be a JSON object")
        action = request.get("action")
        if action is None:
            action = "recognize"
        if action == "check":
            answer = check()
        elif action == "recognize":
            answer = recognize(request)
        else:
            raise RunnerError("unsupported action: " + str(action))
    except Exception as error:  # every failure becomes the error answer
        sys.stderr.write(json.dumps({"ok": False, "error": describe(error)}, ensure_ascii=False)
                         + "\n")
        sys.stderr.flush()
        return 1
    sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
