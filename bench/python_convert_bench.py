"""Result conversion speed: a large ParseResponse (500 pages of 50 blocks)
written as Python objects by the module's writer, against json.loads of the
same result's JSON text. The two sides are timed in turn, round after round,
and the ratio of their medians is printed with the range of the per-round
ratios.

Needs a build with benchmarks on (the default); run from the repository:

    python bench/python_convert_bench.py [build-dir]
"""

import json
import pathlib
import statistics
import sys
import time

PAGES, BLOCKS, ROUNDS = 500, 50, 25


def once(fn) -> float:
    start = time.perf_counter()
    fn()  # the result is dropped inside the timing, on both sides
    return time.perf_counter() - start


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

    convert_times, loads_times = [], []
    for _ in range(ROUNDS):
        convert_times.append(once(bench.convert))
        loads_times.append(once(lambda: json.loads(text)))
    ratios = [c / l for c, l in zip(convert_times, loads_times)]
    convert_median = statistics.median(convert_times)
    loads_median = statistics.median(loads_times)
    print(f"result: {PAGES} pages x {BLOCKS} blocks, JSON text {len(text) / 1e6:.1f} MB, {ROUNDS} rounds")
    print(f"module writer  best {min(convert_times) * 1e3:7.1f} ms   median {convert_median * 1e3:7.1f} ms")
    print(f"json.loads     best {min(loads_times) * 1e3:7.1f} ms   median {loads_median * 1e3:7.1f} ms")
    print(f"writer / json.loads: {convert_median / loads_median:.3f} (per round {min(ratios):.3f}-{max(ratios):.3f})")

if __name__ == "__main__":
    main()
