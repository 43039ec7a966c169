"""Result conversion speed: a large ParseResponse (500 pages of 50 blocks)
written as Python objects by the module's writer, against json.loads of the
same result's JSON text.

Needs a build with benchmarks on (the default); run from the repository:

    python bench/python_convert_bench.py [build-dir]
"""

import json
import pathlib
import statistics
import sys
import time

PAGES, BLOCKS, ROUNDS = 500, 50, 15


def timed(fn):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main() -> None:
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"
    sys.path.insert(0, str(build / "bench"))
    import _convert_bench as bench

    bench.prepare(PAGES, BLOCKS)
    text = bench.json_text()
    converted, loaded = bench.convert(), json.loads(text)
    blocks = sum(len(p["blocks"]) for p in converted["pages"])
    assert blocks == PAGES * BLOCKS
    assert converted["pages"] == loaded["pages"], "the two forms differ"
    del converted, loaded

    convert_best, convert_median = timed(bench.convert)
    loads_best, loads_median = timed(lambda: json.loads(text))
    print(f"result: {PAGES} pages x {BLOCKS} blocks, JSON text {len(text) / 1e6:.1f} MB")
    print(f"module writer  best {convert_best * 1e3:7.1f} ms   median {convert_median * 1e3:7.1f} ms")
    print(f"json.loads     best {loads_best * 1e3:7.1f} ms   median {loads_median * 1e3:7.1f} ms")
    print(f"speed-up (median): {loads_median / convert_median:.2f}x")


if __name__ == "__main__":
    main()
