"""Azure layout parse of a 1,000-page AnalyzeResult, end to end through the
module (analyze POST, one poll, reading the reply, conversion, the result
as a dict), against json.loads of the same reply bytes.

The stand-in service is the tests' fake on 127.0.0.1. Run from the
repository:

    python bench/python_azure_bench.py [build-dir]
"""

import json
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "python" / "tests")]

import vantorel._core as core  # noqa: E402
from fakes.server import FakeServer, Reply  # noqa: E402

PAGES, ROUNDS = 1000, 5
WORDS_PER_LINE, LINES_PER_PARAGRAPH, PARAGRAPHS = 8, 3, 12
TABLE_ROWS, TABLE_COLUMNS = 6, 4


def polygon(x, y, w, h):
    return [x, y, x + w, y, x + w, y + h, x, y + h]


def analyze_result() -> dict:
    content: list[str] = []
    size = 0

    def emit(text: str) -> dict:
        nonlocal size
        span = {"offset": size, "length": len(text)}
        content.append(text)
        size += len(text)
        return span

    pages, paragraphs, tables = [], [], []
    for p in range(1, PAGES + 1):
        start = size
        words, lines = [], []
        y = 1.0
        title = emit(f"# Section {p}")
        paragraphs.append({"role": "sectionHeading", "content": f"# Section {p}", "spans": [title],
                           "boundingRegions": [{"pageNumber": p, "polygon": polygon(1, y, 4, 0.3)}]})
        emit("\n\n")
        for q in range(PARAGRAPHS):
            para_start = size
            para_lines = []
            for l in range(LINES_PER_PARAGRAPH):
                line_start = size
                line_words = []
                for w in range(WORDS_PER_LINE):
                    if w:
                        emit(" ")
                    text = f"word{(p * 31 + q * 7 + l * 3 + w) % 997}"
                    span = emit(text)
                    words.append({"content": text, "polygon": polygon(0.5 + w * 0.9, y, 0.8, 0.15),
                                  "confidence": 0.95, "span": span})
                    line_words.append(text)
                line_text = " ".join(line_words)
                lines.append({"content": line_text, "polygon": polygon(0.5, y, 7.2, 0.15),
                              "spans": [{"offset": line_start, "length": size - line_start}]})
                para_lines.append(line_text)
                y += 0.2
                emit("\n")
            paragraphs.append({"content": "\n".join(para_lines),
                               "spans": [{"offset": para_start, "length": size - para_start - 1}],
                               "boundingRegions": [{"pageNumber": p, "polygon": polygon(0.5, y - 0.6, 7.2, 0.6)}]})
            emit("\n")
        table_start = size
        cells = []
        for r in range(TABLE_ROWS):
            row = []
            for c in range(TABLE_COLUMNS):
                text = f"r{r}c{c}"
                cell_span = emit(f"| {text} ")
                cells.append({"kind": "columnHeader" if r == 0 else None, "rowIndex": r, "columnIndex": c,
                              "content": text, "spans": [cell_span],
                              "boundingRegions": [{"pageNumber": p, "polygon": polygon(c, 9 + r * 0.2, 1, 0.2)}]})
                cells[-1] = {k: v for k, v in cells[-1].items() if v is not None}
                row.append(text)
                paragraphs.append({"content": text, "spans": [cell_span],
                                   "boundingRegions": [{"pageNumber": p, "polygon": polygon(c, 9 + r * 0.2, 1, 0.2)}]})
            emit("|\n")
        tables.append({"rowCount": TABLE_ROWS, "columnCount": TABLE_COLUMNS, "cells": cells,
                       "spans": [{"offset": table_start, "length": size - table_start}],
                       "boundingRegions": [{"pageNumber": p, "polygon": polygon(0, 9, 4, 1.2)}]})
        emit("<!-- PageBreak -->\n")
        pages.append({"pageNumber": p, "angle": 0, "width": 8.5, "height": 11, "unit": "inch",
                      "words": words, "lines": lines,
                      "spans": [{"offset": start, "length": size - start}]})
    return {"apiVersion": "2024-11-30", "modelId": "prebuilt-layout", "stringIndexType": "unicodeCodePoint",
            "content": "".join(content), "contentFormat": "markdown", "pages": pages,
            "paragraphs": paragraphs, "tables": tables}


def main() -> None:
    body = json.dumps({"status": "succeeded", "createdDateTime": "2024-01-01T00:00:00Z",
                       "lastUpdatedDateTime": "2024-01-01T00:00:05Z",
                       "analyzeResult": analyze_result()}).encode()
    print(f"reply: {len(body) / 1e6:.1f} MB, {PAGES} pages")

    with FakeServer() as fake:
        result_path = "/documentintelligence/documentModels/prebuilt-layout/analyzeResults/r-1"
        fake.route("POST", "/documentintelligence/documentModels/prebuilt-layout:analyze",
                   Reply(202, b"", {"Operation-Location": fake.url + result_path + "?api-version=2024-11-30"}))
        fake.route("GET", result_path, Reply(200, body, {"Content-Type": "application/json"}))
        request = {"model": "azure/layout", "api_key": "bench-key", "base_url": fake.url,
                   "input": {"kind": "bytes", "data": "JVBERi0xLjQ=", "filename": "doc.pdf"}}

        result = core.parse(request)
        assert len(result["pages"]) == PAGES, len(result["pages"])

        parse_times, loads_times = [], []
        for _ in range(ROUNDS):
            t = time.perf_counter()
            core.parse(request)
            parse_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            json.loads(body)
            loads_times.append(time.perf_counter() - t)

    parse_ms = statistics.median(parse_times) * 1e3
    loads_ms = statistics.median(loads_times) * 1e3
    print(f"vantorel parse (azure/layout, end to end): {parse_ms:8.1f} ms median of {ROUNDS}")
    print(f"json.loads of the reply bytes:             {loads_ms:8.1f} ms median of {ROUNDS}")
    print(f"ratio: {parse_ms / loads_ms:.2f}")


if __name__ == "__main__":
    main()
