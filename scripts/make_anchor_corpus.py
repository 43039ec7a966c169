#!/usr/bin/env python3
"""Writes core/tests/data/anchors/anchors.txt: real documentation anchors,
one a line, that the key-shape test must read as words.

Sources (all on a Debian 12 machine, all under permissive licences):
  - the ids of the Node.js API documentation pages (nodejs package,
    /usr/share/doc/nodejs/api/*.html; MIT);
  - the Python 3.11 standard library (/usr/lib/python3.11; PSF licence):
    "module-<name>" for each public module, the qualified name of each
    public class, function, method and class attribute, as its reference
    documentation anchors them, and the GitHub-style slug of the first line
    of each docstring;
  - the C API of Python 3.11 (/usr/include/python3.11; PSF licence): each
    public function and data name its headers export, as "c.<name>";
  - the section ids docutils makes from the headings of the pip and
    setuptools documentation (/usr/share/doc/python3-pip,
    /usr/share/doc/python3-setuptools; MIT).

Run from the repository root: python3 scripts/make_anchor_corpus.py
The output is sorted and without duplicates, so a rerun on the same
machine writes the same file.
"""

import ast
import glob
import gzip
import html
import os
import re
import sys
import unicodedata

OUT = "core/tests/data/anchors/anchors.txt"
NODE_DOCS = "/usr/share/doc/nodejs/api"
STDLIB = "/usr/lib/python3.11"
C_HEADERS = "/usr/include/python3.11"
RST_DOCS = ["/usr/share/doc/python3-pip", "/usr/share/doc/python3-setuptools"]

# Ids of the page frame rather than of the text.
NODE_FRAME = {"content", "column1", "column2", "intro", "toc", "gtoc", "apicontent",
              "theme-toggle-btn", "toc-picker", "gtoc-picker", "alt-docs", "options-picker"}


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as f:
        return f.read()


def github_slug(text):
    # As GitHub makes heading anchors: lower case, punctuation dropped,
    # each space a hyphen.
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def docutils_id(text):
    # docutils.nodes.make_id: ASCII letters and digits, runs of anything
    # else one hyphen, no hyphen or digit in front.
    text = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode().lower()
    text = re.sub(r"[^a-z0-9]+", "-", text).strip("-")
    return re.sub(r"^[-0-9]+", "", text)


def node_ids():
    out = set()
    for path in sorted(glob.glob(os.path.join(NODE_DOCS, "*.html"))):
        if os.path.basename(path) == "all.html":
            continue
        for m in re.finditer(r'\sid="([^"]+)"', read_text(path)):
            anchor = html.unescape(m.group(1))
            if anchor not in NODE_FRAME and not anchor.startswith("api-section-"):
                out.add(anchor)
    return out


def public(name):
    return not name.startswith("_")


def stdlib_modules():
    for root, dirs, files in os.walk(STDLIB):
        rel = os.path.relpath(root, STDLIB)
        parts = [] if rel == "." else rel.split(os.sep)
        # Tests, private packages and installed third-party code are no
        # part of the documented library.
        if any(p in ("test", "tests", "idle_test", "__pycache__", "site-packages",
                     "dist-packages", "lib-dynload") or p.startswith("_") or "-" in p
               for p in parts):
            dirs[:] = []
            continue
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(".py") or f.startswith("test_"):
                continue
            stem = f[:-3]
            if stem == "__init__":
                if not parts:
                    continue
                name = ".".join(parts)
            elif public(stem):
                name = ".".join(parts + [stem])
            else:
                continue
            yield name, os.path.join(root, f)


def first_line(doc):
    line = doc.strip().split("\n", 1)[0].strip()
    return line if 2 <= len(line.split()) and len(line) <= 80 else None


def stdlib_anchors():
    names, slugs = set(), set()
    for module, path in stdlib_modules():
        try:
            tree = ast.parse(read_text(path))
        except SyntaxError:
            continue
        names.add("module-" + module)

        def visit(body, prefix):
            for node in body:
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    if not public(node.name):
                        continue
                    qual = prefix + "." + node.name
                    names.add(qual)
                    doc = ast.get_docstring(node)
                    line = doc and first_line(doc)
                    if line:
                        slugs.add(github_slug(line))
                    if isinstance(node, ast.ClassDef):
                        visit(node.body, qual)
                elif isinstance(node, (ast.Assign, ast.AnnAssign)) and prefix != module:
                    targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                    for t in targets:
                        if isinstance(t, ast.Name) and public(t.id):
                            names.add(prefix + "." + t.id)

        visit(tree.body, module)
        doc = ast.get_docstring(tree)
        line = doc and first_line(doc)
        if line:
            slugs.add(github_slug(line))
    return names | slugs


def c_api_ids():
    out = set()
    decl = re.compile(r"PyAPI_(?:FUNC|DATA)\([^)]*\)\s*\**\s*([A-Za-z][A-Za-z0-9_]*)")
    for path in sorted(glob.glob(os.path.join(C_HEADERS, "**", "*.h"), recursive=True)):
        for m in decl.finditer(read_text(path)):
            out.add("c." + m.group(1))
    return out


def rst_ids():
    out = set()
    underline = re.compile(r"^([=\-~^\"'`#*+.:_])\1{2,}\s*$")
    for base in RST_DOCS:
        for path in sorted(glob.glob(os.path.join(base, "**", "*.rst*"), recursive=True)):
            lines = read_text(path).split("\n")
            for i in range(1, len(lines)):
                title = lines[i - 1].strip()
                if (underline.match(lines[i]) and title and not underline.match(lines[i - 1])
                        and len(lines[i].strip()) >= len(title)):
                    anchor = docutils_id(title)
                    if anchor:
                        out.add(anchor)
    return out


def main():
    anchors = node_ids() | stdlib_anchors() | c_api_ids() | rst_ids()
    anchors = sorted(a for a in anchors if a and a.isprintable() and " " not in a)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(anchors) + "\n")
    print(f"{len(anchors)} anchors, {os.path.getsize(OUT)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
