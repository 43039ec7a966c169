"""Scoring speed and agreement: the same prediction/truth pairs scored by this
module and by the usual Python tools, side by side.

- character edit distance and CER: rapidfuzz (Levenshtein) and jiwer (cer);
- WER: jiwer (wer) and rapidfuzz (Levenshtein over word lists);
- table structure (TEDS): apted, with the tree and costs score() uses
  (table -> rows -> cells; insert and delete 1; a cell relabelled at its
  normalised edit distance, a node of another kind at 1);
- table cell text: rapidfuzz over the joined cell text.

Two comparisons:

1. Metric by metric: each metric computed by this module's own routine (the
   one score() calls, reached through the bench-only module _score_bench)
   against the tool computing that metric, both on texts normalised
   beforehand by normalize_text() (untimed) and on the same table grids.
2. Whole calls: score() on the raw texts, computing every metric at once
   (normalisation, tables and reading order included), against the sum of
   the fastest peer for each metric.

Values must agree to 1e-9; the script exits 1 when one does not.

Run from the repository after a build:

    python bench/python_score_bench.py [build-dir]
"""

import pathlib
import random
import statistics
import sys
import time

from apted import APTED, Config
from rapidfuzz.distance import Levenshtein
import jiwer

LETTERS = "abcdefghijklmnopqrstuvwxyz"
TEXT_SIZES = (1_000, 10_000, 100_000)
TABLE_SIZES = ((8, 4), (20, 6), (40, 8))
TOLERANCE = 1e-9


def timed(fn, budget=0.5, least=3, most=200):
    """Median seconds of one call: at least `least` calls, more while the
    budget lasts."""
    times = []
    spent = 0.0
    while len(times) < least or (spent < budget and len(times) < most):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
    return statistics.median(times)


# ---- Pairs ---------------------------------------------------------------------

def vocabulary(rng):
    return ["".join(rng.choice(LETTERS) for _ in range(rng.randint(2, 9))) for _ in range(3000)]


def text_pair(rng, words, size):
    """A markdown document of about `size` characters and a corrupted copy:
    character edits, dropped and added words, two lines swapped."""
    lines, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(6, 14)))
        if rng.random() < 0.1:
            line = "## " + line.capitalize()
        elif rng.random() < 0.2:
            first, rest = line.split(" ", 1)
            line = f"**{first}** {rest}"
        lines.append(line)
        n += len(line) + 1
    truth = "\n".join(lines)

    predicted = []
    for line in lines:
        out = []
        for word in line.split(" "):
            r = rng.random()
            if r < 0.02:
                continue
            if r < 0.04:
                out.append(rng.choice(words))
            chars = list(word)
            for i in range(len(chars)):
                if rng.random() < 0.02:
                    chars[i] = rng.choice(LETTERS)
            out.append("".join(chars))
        predicted.append(" ".join(out))
    if len(predicted) > 3:
        i = rng.randrange(len(predicted) - 1)
        predicted[i], predicted[i + 1] = predicted[i + 1], predicted[i]
    return "\n".join(predicted), truth


def grid_pair(rng, words, rows, cols):
    """A truth grid of one- to three-word cells and a prediction with cell
    edits, one row dropped and one row added."""
    def cell():
        return " ".join(rng.choice(words) for _ in range(rng.randint(1, 3)))

    truth = [[cell() for _ in range(cols)] for _ in range(rows)]
    pred = []
    for row in truth:
        new = []
        for text in row:
            chars = list(text)
            for i in range(len(chars)):
                if chars[i] != " " and rng.random() < 0.08:
                    chars[i] = rng.choice(LETTERS)
            new.append("".join(chars))
        pred.append(new)
    del pred[rng.randrange(len(pred))]
    pred.insert(rng.randrange(len(pred) + 1), [cell() for _ in range(cols)])
    return pred, truth


def html_table(grid):
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in row) + "</tr>" for row in grid)
    return f"<table>{body}</table>"


# ---- Peer computations ---------------------------------------------------------

class Node:
    __slots__ = ("kind", "text", "children")

    def __init__(self, kind, text="", children=()):
        self.kind, self.text, self.children = kind, text, list(children)


def table_tree(grid):
    return Node("table", children=[Node("row", children=[Node("cell", c) for c in row]) for row in grid])


def node_count(grid):
    return 1 + len(grid) + sum(len(row) for row in grid)


class TedsConfig(Config):
    def rename(self, a, b):
        if a.kind != b.kind:
            return 1.0
        if a.kind != "cell":
            return 0.0
        longer = max(len(a.text), len(b.text))
        return Levenshtein.distance(a.text, b.text) / longer if longer else 0.0

    def children(self, node):
        return node.children


def apted_teds(pred, truth):
    distance = APTED(table_tree(pred), table_tree(truth), TedsConfig()).compute_edit_distance()
    return max(0.0, min(1.0, 1.0 - distance / max(node_count(pred), node_count(truth))))


def joined_cells(grid):
    return "\n".join(" ".join(" ".join(c.split()) for c in row if c.split()) for row in grid)


def rapidfuzz_table_score(pred, truth):
    a, b = joined_cells(pred), joined_cells(truth)
    return Levenshtein.normalized_similarity(a, b) if (a or b) else 1.0


def rapidfuzz_cer(p, t):
    return Levenshtein.distance(p, t) / len(t)


def rapidfuzz_wer(p, t):
    tw = t.split()
    return Levenshtein.distance(p.split(), tw) / len(tw)


# ---- Report --------------------------------------------------------------------

def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"
    sys.path.insert(0, str(build / "python"))
    sys.path.insert(0, str(build / "bench"))
    from vantorel import _core
    import _score_bench as ours

    rng = random.Random(20240611)
    words = vocabulary(rng)
    # (pair, metric, ours value, ours s, peer name, peer value, peer s)
    metric_rows = []
    # pair -> (score() s, {metric: (score() value, fastest peer s)})
    whole = {}
    normalise_s = {}  # pair -> normalize_text of both texts

    def compare(name, metric, ours_fn, peers, least=3):
        ours_v, ours_s = ours_fn(), timed(ours_fn, least=least)
        for peer, fn in peers:
            metric_rows.append((name, metric, ours_v, ours_s, peer, fn(), timed(fn, least=least)))

    for size in TEXT_SIZES:
        pred, truth = text_pair(rng, words, size)
        name = f"text {size // 1000}k chars"
        p, t = _core.normalize_text(pred), _core.normalize_text(truth)
        normalise_s[name] = timed(lambda: (_core.normalize_text(pred), _core.normalize_text(truth)))
        longer = max(len(p), len(t))
        compare(name, "char_similarity", lambda: 1.0 - ours.char_distance(p, t) / longer,
                [("rapidfuzz Levenshtein", lambda: Levenshtein.normalized_similarity(p, t))])
        compare(name, "cer", lambda: ours.char_distance(p, t) / len(t),
                [("rapidfuzz Levenshtein", lambda: rapidfuzz_cer(p, t)),
                 ("jiwer.cer", lambda: jiwer.cer(t, p))])
        compare(name, "wer", lambda: ours.wer(p, t),
                [("jiwer.wer", lambda: jiwer.wer(t, p)),
                 ("rapidfuzz word Levenshtein", lambda: rapidfuzz_wer(p, t))])
        whole[name] = (pred, truth)

    for r, c in TABLE_SIZES:
        pred_grid, truth_grid = grid_pair(rng, words, r, c)
        name = f"table {r}x{c}"
        compare(name, "teds_grid", lambda: ours.teds(pred_grid, truth_grid),
                [("apted", lambda: apted_teds(pred_grid, truth_grid))], least=1)
        compare(name, "table_score", lambda: ours.table_score(pred_grid, truth_grid),
                [("rapidfuzz Levenshtein", lambda: rapidfuzz_table_score(pred_grid, truth_grid))],
                least=1)
        whole[name] = (html_table(pred_grid), html_table(truth_grid))

    disagree = 0
    header = (f"{'pair':<17} {'metric':<16} {'ours':>12} {'peer value':>12} {'agree':>5}  "
              f"{'ours ms':>10} {'peer ms':>10} {'peer/ours':>9}  peer")
    print("Metric by metric (this module's routine for the metric vs the peer's)")
    print(header)
    print("-" * len(header))
    slower = []
    for name, metric, ours_v, ours_s, peer, peer_v, peer_s in metric_rows:
        agree = abs(ours_v - peer_v) <= TOLERANCE
        disagree += not agree
        if ours_s > peer_s:
            slower.append(f"{name} {metric} vs {peer}")
        print(f"{name:<17} {metric:<16} {ours_v:>12.9f} {peer_v:>12.9f} {'yes' if agree else 'NO':>5}  "
              f"{ours_s * 1e3:>10.3f} {peer_s * 1e3:>10.3f} {peer_s / ours_s:>8.1f}x  {peer}")

    # Whole score() calls against the fastest peer of each metric, one
    # character distance standing for both char_similarity and cer.
    print()
    print("Whole calls: score() on the raw texts (every metric) vs the fastest peers summed")
    print(f"{'pair':<17} {'score() ms':>10} {'fastest peers ms':>16} {'peer/ours':>9} "
          f"{'fastest single peer/ours':>24} {'normalize_text ms':>17}")
    groups = {"char_similarity": "chars", "cer": "chars"}
    whole_slower = []
    for name, (pred, truth) in whole.items():
        result = _core.score(pred, truth)
        score_s = timed(lambda: _core.score(pred, truth))
        fastest = {}
        for pair, metric, ours_v, _, peer, _, peer_s in metric_rows:
            if pair != name:
                continue
            if abs(result[metric] - ours_v) > TOLERANCE:
                print(f"  score() {metric} {result[metric]!r} differs from the metric routine {ours_v!r}")
                disagree += 1
            group = groups.get(metric, metric)
            fastest[group] = min(fastest.get(group, peer_s), peer_s)
            if score_s > peer_s:
                whole_slower.append(f"{name} {metric} vs {peer}")
        peers_s = sum(fastest.values())
        least = min(fastest.values())
        norm = f"{normalise_s[name] * 1e3:17.3f}" if name in normalise_s else f"{'-':>17}"
        print(f"{name:<17} {score_s * 1e3:>10.3f} {peers_s * 1e3:>16.3f} "
              f"{peers_s / score_s:>8.1f}x {least / score_s:>23.1f}x {norm}")
    print()
    print(f"values agreeing: {len(metric_rows) - disagree} of {len(metric_rows)}")
    print("metric routine slower than the peer in: " + ("; ".join(slower) if slower else "none"))
    print("whole score() slower than one peer metric alone in: "
          + ("; ".join(whole_slower) if whole_slower else "none"))
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())
