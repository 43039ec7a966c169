#!/usr/bin/env python3
"""Writes examples/sample.pdf: a small two-page PDF with large Helvetica text.

The file is written by hand (objects, content streams, cross-reference table),
so no PDF library is needed and the output is the same on every run.

    python3 scripts/make_sample_pdf.py [output path]
"""

import pathlib
import sys

PAGE_WIDTH = 420  # points
PAGE_HEIGHT = 300

# Per page: lines of (font size, text), drawn top to bottom.
PAGES = [
    [
        (30, "Vantorel sample"),
        (20, "Page one of two."),
        (20, "The quick brown fox jumps"),
        (20, "over the lazy dog."),
    ],
    [
        (30, "Second page"),
        (20, "Invoice 4711 total 56.78"),
        (20, "Local OCR works offline."),
    ],
]


def pdf_string(text: str) -> str:
    """A PDF literal string; the texts here are plain ASCII."""
    out = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    return "(" + out + ")"


def content_stream(lines) -> bytes:
    ops = ["BT"]
    y = PAGE_HEIGHT - 60
    for size, text in lines:
        ops.append(f"/F1 {size} Tf")
        ops.append(f"1 0 0 1 36 {y} Tm")
        ops.append(f"{pdf_string(text)} Tj")
        y -= int(size * 1.8)
    ops.append("ET")
    return ("\n".join(ops) + "\n").encode("ascii")


def build_pdf(pages) -> bytes:
    # Object numbers: 1 catalog, 2 page tree, 3 font, then a page object and
    # its content stream for each page.
    page_ids = [4 + 2 * i for i in range(len(pages))]
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: ("<< /Type /Pages /Kids [" + " ".join(f"{p} 0 R" for p in page_ids)
            + f"] /Count {len(pages)} >>").encode("ascii"),
        3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    }
    for page_id, lines in zip(page_ids, pages):
        stream = content_stream(lines)
        objects[page_id] = (
            f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {PAGE_WIDTH} {PAGE_HEIGHT}] "
            f"/Resources << /Font << /F1 3 0 R >> >> /Contents {page_id + 1} 0 R >>"
        ).encode("ascii")
        objects[page_id + 1] = (f"<< /Length {len(stream)} >>\nstream\n".encode("ascii")
                                + stream + b"endstream")

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num in sorted(objects):
        offsets[num] = len(out)
        out += f"{num} 0 obj\n".encode("ascii") + objects[num] + b"\nendobj\n"
    xref = len(out)
    count = max(objects) + 1
    out += f"xref\n0 {count}\n".encode("ascii")
    out += b"0000000000 65535 f \n"
    for num in range(1, count):
        out += f"{offsets[num]:010d} 00000 n \n".encode("ascii")
    out += f"trailer\n<< /Size {count} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode("ascii")
    return bytes(out)


def main() -> None:
    root = pathlib.Path(__file__).resolve().parent.parent
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "examples" / "sample.pdf"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(build_pdf(PAGES))
    print(f"wrote {target}")


if __name__ == "__main__":
    main()
