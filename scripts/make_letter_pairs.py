#!/usr/bin/env python3
"""Prints the table of common letter pairs that core/src/key_shape.cpp keeps
(kCommonPairs): bit b of row a is set when the pair of letters a, b is
common in English words.

A pair is common when at least 100 words of Debian's American English word
list (package wamerican, /usr/share/dict/american-english) contain it; words
with a capital or an apostrophe are left out. A few pairs that computing
words use and the list has too rarely are added by hand.

Run: python3 scripts/make_letter_pairs.py
"""

import collections
import re

WORDS = "/usr/share/dict/american-english"
MIN_WORDS = 100
# dns, udp, gc, gtk, km, kube, xml, object, pdf, http, vm, hexadecimal, zone
COMPUTING = ["dn", "dp", "gc", "gt", "km", "ku", "ml", "oj", "pd", "tp", "vm", "xa", "zo"]


def main():
    counts = collections.Counter()
    with open(WORDS, encoding="utf-8", errors="replace") as f:
        for word in f:
            word = word.strip()
            if re.fullmatch(r"[a-z]+", word):
                for pair in {word[i:i + 2] for i in range(len(word) - 1)}:
                    counts[pair] += 1
    common = {p for p, n in counts.items() if n >= MIN_WORDS} | set(COMPUTING)
    rows = []
    for a in "abcdefghijklmnopqrstuvwxyz":
        mask = sum(1 << (ord(b) - 97) for b in "abcdefghijklmnopqrstuvwxyz" if a + b in common)
        rows.append(f"0x{mask:07x}")
    print(f"// {len(common)} pairs")
    for i in range(0, 26, 6):
        print("    " + ", ".join(rows[i:i + 6]) + ",")


if __name__ == "__main__":
    main()
