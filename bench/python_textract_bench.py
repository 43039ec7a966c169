"""A synchronous Textract parse of a large reply (1,000 pages of LINE and
WORD blocks) served by the local fake service, end to end through the
module, beside json.loads of the same reply bytes alone. Peak memory is the
growth of the process's resident high-water mark over the parse.

    python bench/python_textract_bench.py [build-dir]
"""

import base64
import json
import os
import pathlib
import resource
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python" / "tests"))
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
sys.path.insert(0, str(build / "python"))

from fakes.server import FakeServer, Reply  # noqa: E402
from vantorel import _core  # noqa: E402

PAGES, LINES, WORDS = 1000, 30, 6
ROUNDS = 5


def reply_bytes() -> bytes:
    blocks = []
    for p in range(1, PAGES + 1):
        for l in range(LINES):
            ids = [f"w{p}-{l}-{w}" for w in range(WORDS)]
            box = {"Left": 0.1, "Top": l / LINES, "Width": 0.8, "Height": 0.02}
            blocks.append({"BlockType": "LINE", "Id": f"l{p}-{l}", "Page": p, "Confidence": 99.1,
                           "Text": " ".join(f"word{w}" for w in range(WORDS)),
                           "Geometry": {"BoundingBox": box, "Polygon": [{"X": 0.1, "Y": 0.2}] * 4},
                           "Relationships": [{"Type": "CHILD", "Ids": ids}]})
            for w, wid in enumerate(ids):
                blocks.append({"BlockType": "WORD", "Id": wid, "Page": p, "Confidence": 98.7,
                               "Text": f"word{w}", "Geometry": {"BoundingBox": box}})
    return json.dumps({"DocumentMetadata": {"Pages": PAGES},
                       "AnalyzeDocumentModelVersion": "1.0", "Blocks": blocks}).encode()


def main() -> None:
    os.environ["AWS_SECRET_ACCESS_KEY"] = "bench-secret"
    body = reply_bytes()
    with FakeServer() as server:
        server.route("POST", "/", Reply(body=body))
        request = {"input": {"kind": "bytes", "data": base64.b64encode(b"\x89PNG bench").decode(),
                             "filename": "a.png"},
                   "model": "textract/layout", "api_key": "AKIDBENCH", "base_url": server.url,
                   "timeout_secs": 120.0, "max_retries": 0}
        _core.parse(request)  # warm up: client, connection
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        parse_times = []
        result = None
        for _ in range(ROUNDS):
            result = None  # one result alive at a time: the peak is that of one parse
            t = time.perf_counter()
            result = _core.parse(request)
            parse_times.append(time.perf_counter() - t)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        assert len(result["pages"]) == PAGES
    load_times = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        json.loads(body)
        load_times.append(time.perf_counter() - t)
    mb = len(body) / 1e6
    print(f"reply {mb:.1f} MB, {PAGES} pages")
    print(f"textract parse (module, end to end): {statistics.median(parse_times) * 1e3:.1f} ms")
    print(f"json.loads of the reply bytes:       {statistics.median(load_times) * 1e3:.1f} ms")
    print(f"peak memory growth over the parses:  {peak / 1e6:.1f} MB ({peak / len(body):.2f}x reply)")


if __name__ == "__main__":
    main()
