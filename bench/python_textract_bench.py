"""A synchronous Textract parse of a large reply served by the local fake
service, end to end through the module.

    python bench/python_textract_bench.py [build-dir]
    python bench/python_textract_bench.py --scaling [--rounds N] [build-dir]

The default run parses 1,000 dense pages (LINE and WORD blocks only) beside
json.loads of the same reply bytes alone; peak memory is the growth of the
process's resident high-water mark over the parses.

The scaling run parses replies of 100, 1,000 and 3,000 pages of two shapes:
"layout" pages built like the service's layout replies (layout blocks whose
children are LINEs, a LAYOUT_TABLE beside the TABLE it stands for, polygons
in every geometry) and the dense pages. Each measurement is one parse in a
fresh process (so the memory it touches is fresh, not reused from an earlier
parse), the sizes taken in turn round after round. It prints time per page
and peak RSS growth over the parse divided by the reply size, as medians with
min and max, and the time per page at 3,000 pages over that at 100.
"""

import base64
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python" / "tests"))

DENSE = {"lines": 30, "words": 6}

# One layout page: every layout block lists its LINEs as children; the
# LAYOUT_TABLE lists the LINEs of the table's cells (not the TABLE), so the
# table is found by its page and geometry.
LAYOUT = {
    "header": 1,           # LAYOUT_HEADER blocks, one line each
    "title_words": 4,      # one LAYOUT_TITLE line
    "texts": 2,            # LAYOUT_TEXT blocks ...
    "text_lines": 2,       # ... of this many lines
    "list_items": 3,       # LAYOUT_TEXT items of one line inside a LAYOUT_LIST
    "line_words": 8,       # words of a text line
    "table": (4, 3),       # rows, columns: a TABLE of CELLs of one WORD, one LINE a cell
    "page_number": True,   # a LAYOUT_PAGE_NUMBER line
}
SIZES = (100, 1000, 3000)


def uid(*parts: int) -> str:
    """A UUID-shaped Id, as the service writes them."""
    n = 0
    for p in parts:
        n = n * 100003 + p
    h = f"{n:032x}"[-32:]
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-8{h[17:20]}-{h[20:]}"


def geometry(left: float, top: float, width: float, height: float) -> dict:
    # The service writes full-precision fractions.
    left, top, width, height = (v * 1.0000000123456789 for v in (left, top, width, height))
    return {"BoundingBox": {"Width": width, "Height": height, "Left": left, "Top": top},
            "Polygon": [{"X": left, "Y": top}, {"X": left + width, "Y": top},
                        {"X": left + width, "Y": top + height}, {"X": left, "Y": top + height}]}


def layout_page(p: int) -> list:
    shape = LAYOUT
    blocks: list = []
    counter = [0]

    def next_id() -> str:
        counter[0] += 1
        return uid(p, counter[0])

    def word(text: str, top: float, left: float) -> str:
        i = next_id()
        blocks.append({"BlockType": "WORD", "Confidence": 99.51288604736328, "Text": text,
                       "TextType": "PRINTED", "Geometry": geometry(left, top, 0.0587226614356041,
                                                                   0.008833557367324829),
                       "Id": i, "Page": p})
        return i

    line_no = [0]

    def line(words: int, stem: str = "word") -> str:
        line_no[0] += 1
        top = 0.03 + 0.011 * line_no[0]
        texts = [f"{stem}{line_no[0]}x{w}" for w in range(words)]
        ids = [word(t, top, 0.07 + 0.06 * w) for w, t in enumerate(texts)]
        i = next_id()
        blocks.append({"BlockType": "LINE", "Confidence": 99.02369689941406, "Text": " ".join(texts),
                       "Geometry": geometry(0.07, top, 0.06 * words, 0.009065395221114159),
                       "Id": i, "Relationships": [{"Type": "CHILD", "Ids": ids}], "Page": p})
        return i

    def layout(kind: str, children: list, top: float, height: float) -> str:
        i = next_id()
        blocks.append({"BlockType": kind, "Confidence": 95.166015625,
                       "Geometry": geometry(0.06, top, 0.86, height), "Id": i,
                       "Relationships": [{"Type": "CHILD", "Ids": children}], "Page": p})
        return i

    top_level = []
    for _ in range(shape["header"]):
        top_level.append(layout("LAYOUT_HEADER", [line(3)], 0.01, 0.01))
    top_level.append(layout("LAYOUT_TITLE", [line(shape["title_words"], "Title")], 0.03, 0.02))
    for _ in range(shape["texts"]):
        lines = [line(shape["line_words"]) for _ in range(shape["text_lines"])]
        top_level.append(layout("LAYOUT_TEXT", lines, 0.06, 0.03))
    items = [layout("LAYOUT_TEXT", [line(shape["line_words"])], 0.1, 0.01)
             for _ in range(shape["list_items"])]
    top_level.append(layout("LAYOUT_LIST", items, 0.1, 0.04))

    rows, cols = shape["table"]
    cells, cell_lines = [], []
    for r in range(1, rows + 1):
        for c in range(1, cols + 1):
            top = 0.35 + 0.03 * r
            w = word(f"r{r}c{c}", top, 0.1 + 0.25 * c)
            layout_line = next_id()
            cell_lines.append(layout_line)
            blocks.append({"BlockType": "LINE", "Confidence": 99.1, "Text": f"r{r}c{c}",
                           "Geometry": geometry(0.1 + 0.25 * c, top, 0.05, 0.009), "Id": layout_line,
                           "Relationships": [{"Type": "CHILD", "Ids": [w]}], "Page": p})
            cell = next_id()
            cells.append(cell)
            blocks.append({"BlockType": "CELL", "Confidence": 51.3671875, "RowIndex": r,
                           "ColumnIndex": c, "RowSpan": 1, "ColumnSpan": 1,
                           "Geometry": geometry(0.09 + 0.25 * c, top, 0.25, 0.03), "Id": cell,
                           "Relationships": [{"Type": "CHILD", "Ids": [w]}],
                           **({"EntityTypes": ["COLUMN_HEADER"]} if r == 1 else {}), "Page": p})
    table = next_id()
    blocks.append({"BlockType": "TABLE", "Confidence": 99.951171875, "EntityTypes": ["STRUCTURED_TABLE"],
                   "Geometry": geometry(0.09, 0.38, 0.86, 0.03 * rows), "Id": table,
                   "Relationships": [{"Type": "CHILD", "Ids": cells}], "Page": p})
    top_level.append(layout("LAYOUT_TABLE", cell_lines, 0.38, 0.03 * rows))
    if shape["page_number"]:
        top_level.append(layout("LAYOUT_PAGE_NUMBER", [line(1, "p")], 0.95, 0.01))
    page = next_id()
    blocks.insert(0, {"BlockType": "PAGE", "Geometry": geometry(0, 0, 1, 1), "Id": page,
                      "Relationships": [{"Type": "CHILD", "Ids": top_level}], "Page": p})
    return blocks


def dense_page(p: int) -> list:
    blocks = []
    lines, words = DENSE["lines"], DENSE["words"]
    for l in range(lines):
        ids = [f"w{p}-{l}-{w}" for w in range(words)]
        box = {"Left": 0.1, "Top": l / lines, "Width": 0.8, "Height": 0.02}
        blocks.append({"BlockType": "LINE", "Id": f"l{p}-{l}", "Page": p, "Confidence": 99.1,
                       "Text": " ".join(f"word{w}" for w in range(words)),
                       "Geometry": {"BoundingBox": box, "Polygon": [{"X": 0.1, "Y": 0.2}] * 4},
                       "Relationships": [{"Type": "CHILD", "Ids": ids}]})
        for w, wid in enumerate(ids):
            blocks.append({"BlockType": "WORD", "Id": wid, "Page": p, "Confidence": 98.7,
                           "Text": f"word{w}", "Geometry": {"BoundingBox": box}})
    return blocks


def reply_bytes(shape: str, pages: int) -> tuple[bytes, int]:
    """The reply, and its block count; written page by page so that the
    generator never holds every block as Python objects."""
    make = layout_page if shape == "layout" else dense_page
    parts, count = [], 0
    for p in range(1, pages + 1):
        blocks = make(p)
        count += len(blocks)
        parts.append(json.dumps(blocks)[1:-1])
    head = json.dumps({"DocumentMetadata": {"Pages": pages}, "AnalyzeDocumentModelVersion": "1.0"})
    return (head[:-1] + ', "Blocks": [' + ", ".join(parts) + "]}").encode(), count


def parse_request(url: str) -> dict:
    return {"input": {"kind": "bytes", "data": base64.b64encode(b"\x89PNG bench").decode(),
                      "filename": "a.png"},
            "model": "textract/layout", "api_key": "AKIDBENCH", "base_url": url,
            "timeout_secs": 600.0, "max_retries": 0}


def import_core(build: pathlib.Path):
    sys.path.insert(0, str(build / "python"))
    from vantorel import _core
    return _core


# ---- The default run ------------------------------------------------------------


def plain(build: pathlib.Path) -> None:
    from fakes.server import FakeServer, Reply
    _core = import_core(build)
    pages, rounds = 1000, 5
    body, _ = reply_bytes("dense", pages)
    with FakeServer() as server:
        server.route("POST", "/", Reply(body=body))
        request = parse_request(server.url)
        _core.parse(request)  # warm up: client, connection
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        parse_times = []
        result = None
        for _ in range(rounds):
            result = None  # one result alive at a time: the peak is that of one parse
            t = time.perf_counter()
            result = _core.parse(request)
            parse_times.append(time.perf_counter() - t)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        assert len(result["pages"]) == pages
    load_times = []
    for _ in range(rounds):
        t = time.perf_counter()
        json.loads(body)
        load_times.append(time.perf_counter() - t)
    mb = len(body) / 1e6
    print(f"reply {mb:.1f} MB, {pages} pages")
    print(f"textract parse (module, end to end): {statistics.median(parse_times) * 1e3:.1f} ms")
    print(f"json.loads of the reply bytes:       {statistics.median(load_times) * 1e3:.1f} ms")
    print(f"peak memory growth over the parses:  {peak / 1e6:.1f} MB ({peak / len(body):.2f}x reply)")


# ---- The scaling run ----------------------------------------------------------------


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(build: pathlib.Path, path: str, pages: int) -> None:
    """One measured parse in this fresh process; prints seconds and peak growth."""
    from fakes.server import FakeServer, Reply
    _core = import_core(build)
    body = pathlib.Path(path).read_bytes()
    small, _ = reply_bytes("dense", 1)
    with FakeServer() as server:
        request = parse_request(server.url)
        server.route("POST", "/", Reply(body=small))
        _core.parse(request)  # warm up: client, connection, runtime threads
        server.route("POST", "/", Reply(body=body))
        rss = status_kb("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from here
        t = time.perf_counter()
        result = _core.parse(request)
        seconds = time.perf_counter() - t
        peak = status_kb("VmHWM")
        assert len(result["pages"]) == pages
    print(json.dumps({"seconds": seconds, "growth": (peak - rss) * 1024}))


def scaling(build: pathlib.Path, rounds: int) -> None:
    script = str(pathlib.Path(__file__).resolve())
    with tempfile.TemporaryDirectory(prefix="textract-bench-") as scratch:
        files = {}
        for shape in ("layout", "dense"):
            for pages in SIZES:
                body, count = reply_bytes(shape, pages)
                path = os.path.join(scratch, f"{shape}-{pages}.json")
                pathlib.Path(path).write_bytes(body)
                files[shape, pages] = (path, len(body), count)
                del body
        results = {key: [] for key in files}
        keys = list(files)
        for r in range(rounds):
            # Alternate the order round by round so that a slow spell of the
            # machine does not fall on one size only.
            order = keys if r % 2 == 0 else keys[::-1]
            for key in order:
                path = files[key][0]
                out = subprocess.run([sys.executable, script, "--child", path, str(key[1]), str(build)],
                                     check=True, capture_output=True, text=True).stdout
                results[key].append(json.loads(out.strip().splitlines()[-1]))

    def spread(values: list, fmt: str) -> str:
        return (f"{format(statistics.median(values), fmt)} "
                f"[{format(min(values), fmt)}-{format(max(values), fmt)}]")

    print(f"{rounds} rounds, one parse per process, median [min-max]")
    print(f"{'shape':7} {'pages':>5} {'reply MB':>9} {'B/block':>8}  {'ms/page':>22}  {'peak growth / reply':>22}")
    for shape in ("layout", "dense"):
        per_page = {}
        for pages in SIZES:
            _, size, count = files[shape, pages]
            runs = results[shape, pages]
            ms = [run["seconds"] * 1e3 / pages for run in runs]
            growth = [run["growth"] / size for run in runs]
            per_page[pages] = ms
            print(f"{shape:7} {pages:5} {size / 1e6:9.1f} {size / count:8.0f}  {spread(ms, '.3f'):>22}  "
                  f"{spread(growth, '.2f'):>22}")
        ratios = [a / b for a, b in zip(per_page[SIZES[-1]], per_page[SIZES[0]])]
        print(f"{shape:7} time per page, {SIZES[-1]} pages / {SIZES[0]} pages: "
              f"{statistics.median(per_page[SIZES[-1]]) / statistics.median(per_page[SIZES[0]]):.2f}x "
              f"(round by round {min(ratios):.2f}-{max(ratios):.2f})")


def main() -> None:
    os.environ["AWS_SECRET_ACCESS_KEY"] = "bench-secret"
    args = sys.argv[1:]
    if args and args[0] == "--child":
        child(pathlib.Path(args[3]), args[1], int(args[2]))
        return
    rounds = 5
    mode = "plain"
    rest = []
    while args:
        a = args.pop(0)
        if a == "--scaling":
            mode = "scaling"
        elif a == "--rounds":
            rounds = int(args.pop(0))
        else:
            rest.append(a)
    build = pathlib.Path(rest[0]).resolve() if rest else ROOT / "build"
    if mode == "scaling":
        scaling(build, rounds)
    else:
        plain(build)


if __name__ == "__main__":
    main()
