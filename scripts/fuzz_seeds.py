#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/*_fuzz.cpp) from the test
fixtures: string literals of the C++ tests and the recorded replies under
core/tests/data (real service output included). Usage: fuzz_seeds.py OUT_DIR"""

import hashlib
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_SEED = 16 * 1024

# Selector ranges of fuzz/wire_record_fuzz.cpp's record list, by provider.
WIRE_RECORDS = {
    "reducto": range(0, 9), "llamaparse": range(9, 15), "mathpix": range(15, 18),
    "mistral": range(18, 21), "textract": range(21, 25), "google": range(25, 32),
    "zorvane": range(32, 37), "extend": range(37, 42), "azure": range(42, 46),
    "gemini": range(46, 48), "upstage": range(48, 51), "landingai": range(51, 54),
    "unstructured": range(54, 55), "datalab": range(55, 58), "llm": range(58, 59),
}
# fuzz/webhook_fuzz.cpp's provider list.
WEBHOOKS = {"reducto": [0, 1], "llamaparse": [2], "zorvane": [3]}

RAW = re.compile(r'R"([^()\s]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"',
           "'": b"'", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}


def unescape(body: str) -> bytes:
    out, i = bytearray(), 0
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 == len(body):
            out += c.encode()
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", body[i + 2:])
            out.append(int(m.group(0), 16) if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif n in "uU":
            width = 4 if n == "u" else 8
            m = re.match(r"[0-9a-fA-F]{%d}" % width, body[i + 2:])
            if not m:  # not an escape (a comment's "\u00XX"): kept as written
                out += body[i:i + 2].encode()
                i += 2
                continue
            out += chr(int(m.group(0), 16)).encode("utf-8", "replace")
            i += 2 + width
        else:
            out += ESCAPES.get(n, n.encode())
            i += 2
    return bytes(out)


def literals(path: pathlib.Path):
    text = path.read_text(errors="replace")
    for m in RAW.finditer(text):
        yield m.group(2).encode()
    for m in PLAIN.finditer(RAW.sub("", text)):
        yield unescape(m.group(1))


def json_value(data: bytes):
    try:
        return json.loads(data)
    except (ValueError, UnicodeDecodeError):
        return None


def provider_of(name: str):
    return next((p for p in WIRE_RECORDS if p in name), None)


class Corpus:
    def __init__(self, out: pathlib.Path):
        self.out, self.counts = out, {}

    def add(self, target: str, data: bytes):
        if len(data) > MAX_SEED:
            return
        folder = self.out / target
        folder.mkdir(parents=True, exist_ok=True)
        name = hashlib.sha1(data).hexdigest()[:16]
        path = folder / name
        if not path.exists():
            path.write_bytes(data)
            self.counts[target] = self.counts.get(target, 0) + 1


def json_bodies(path: pathlib.Path):
    """A recorded reply file and the reply bodies held inside it."""
    data = path.read_bytes()
    yield data
    value = json_value(data)
    stack = [(value, 0)]
    while stack:
        v, depth = stack.pop()
        if depth > 3:
            continue
        items = v.items() if isinstance(v, dict) else enumerate(v) if isinstance(v, list) else []
        for key, child in items:
            if key in ("body", "response", "json", "result") and isinstance(child, (dict, list)):
                yield json.dumps(child).encode()
            if isinstance(child, str) and child[:1] in "{[" and json_value(child.encode()):
                yield child.encode()
            stack.append((child, depth + 1))


def main():
    out = pathlib.Path(sys.argv[1])
    corpus = Corpus(out)

    json_seeds = []  # (provider or None, bytes)
    for path in sorted((ROOT / "core" / "tests").rglob("*_test.cpp")):
        name = path.name
        for lit in literals(path):
            if not lit:
                continue
            value = json_value(lit)
            if isinstance(value, (dict, list)):
                json_seeds.append((provider_of(name), lit))
            if name.startswith("options"):
                if re.fullmatch(rb"[0-9 ,+\-]{1,40}", lit):
                    corpus.add("options_fuzz", b"\0" + lit)
                elif isinstance(value, dict):
                    corpus.add("options_fuzz", b"\2" + lit + b"\0" + lit)
                else:
                    corpus.add("options_fuzz", b"\3" + lit)
            if name.startswith("tesseract"):
                if isinstance(value, dict):
                    corpus.add("options_fuzz", b"\1" + lit + b"\0eng")
                if b"\t" in lit:
                    corpus.add("tesseract_tsv_fuzz", lit)
            if name.startswith(("text", "builders", "score")) and value is None:
                sel = 1 if b"<table" in lit else 0 if b"|" not in lit else 3
                corpus.add("text_fuzz", bytes([sel]) + lit)
                corpus.add("text_fuzz", b"\2" + lit)
            if name.startswith("document"):
                corpus.add("mime_fuzz", b"\0\0" + lit)
                corpus.add("mime_fuzz", b"\1" + lit if b"." in lit else b"\2" + lit)
                if b"://" in lit:
                    corpus.add("mime_fuzz", b"\3" + lit)
        if name.startswith(("redact", "http", "document", "options", "base_url")):
            for lit in literals(path):
                if re.match(rb"[A-Za-z][A-Za-z0-9+.\-]*:", lit) or lit.startswith(b"//"):
                    corpus.add("url_fuzz", b"\0" + lit)
                    corpus.add("url_fuzz", b"\1" + lit)
        if name.startswith(("redact", "quoted_url", "failure_texts")):
            # A credential and a text that echoes it, escaped or encoded.
            for lit in literals(path):
                if lit and b"\0" not in lit:
                    corpus.add("redact_fuzz", b"sk-live-0a1b\0" + lit)
                    corpus.add("redact_fuzz", lit[:24] + b"\0" + lit + b" " + lit)
        if name.startswith("score"):
            texts = [lit for lit in literals(path) if lit and json_value(lit) is None]
            for i, (a, b) in enumerate(zip(texts, texts[1:])):
                corpus.add("score_fuzz", bytes([i % 8]) + a + b"\0" + b)

    for path in sorted((ROOT / "core" / "tests" / "data").rglob("*.json")):
        for body in json_bodies(path):
            json_seeds.append((provider_of(str(path.relative_to(ROOT))), body))

    header = (b"level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\t"
              b"left\ttop\twidth\theight\tconf\ttext\n")
    rows = [b"1\t1\t0\t0\t0\t0\t0\t0\t1000\t500\t-1\t", b"2\t1\t1\t0\t0\t0\t10\t10\t900\t400\t-1\t",
            b"3\t1\t1\t1\t0\t0\t100\t50\t400\t100\t-1\t", b"4\t1\t1\t1\t1\t0\t100\t50\t400\t40\t-1\t",
            b"5\t1\t1\t1\t1\t1\t100\t50\t100\t40\t96.5\tHello",
            b"5\t1\t1\t1\t1\t2\t220\t50\t100\t40\t-1\tworld"]
    corpus.add("tesseract_tsv_fuzz", header + b"\n".join(rows) + b"\n")

    for provider, body in json_seeds:
        corpus.add("json_writer_fuzz", body)
        picks = WIRE_RECORDS[provider] if provider else [sum(map(len, WIRE_RECORDS.values())) // 2]
        for index in picks:
            corpus.add("wire_record_fuzz", bytes([index]) + body)
        for index in WEBHOOKS.get(provider, []):
            corpus.add("webhook_fuzz", bytes([index]) + body)

    # Inputs that once failed a target, kept so that every run tries them.
    kept = ROOT / "fuzz" / "seeds"
    for folder in sorted(kept.iterdir()) if kept.is_dir() else []:
        if folder.is_dir():
            for path in sorted(folder.iterdir()):
                corpus.add(folder.name, path.read_bytes())

    for target, count in sorted(corpus.counts.items()):
        print(f"fuzz_seeds: {target}: {count} seeds")


if __name__ == "__main__":
    main()
