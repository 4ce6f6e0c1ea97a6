#!/usr/bin/env python3
"""Prints the figures of two sets of scripts/bench runs side by side (scripts/bench-compare):
per figure the value of every run of A and of B, both medians and B/A. Reads table.json,
which scripts/lib/bench_table.py writes into each results folder."""
import argparse
import json
import re
import statistics
from pathlib import Path


def number(cell):
    """The leading number of a table cell ("1,614 /s" -> 1614.0), or None ("n/a")."""
    m = re.match(r"\s*(-?[\d,]*\.?\d+)", cell)
    return float(m.group(1).replace(",", "")) if m else None


def figures(folder):
    """Figure -> value cell, in the table's order."""
    rows = json.loads((Path(folder) / "table.json").read_text())
    return {r[0]: r[1] for r in rows}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--a", nargs="+", required=True, help="results folders of side A")
    parser.add_argument("--b", nargs="+", required=True, help="results folders of side B")
    args = parser.parse_args()
    a_runs = [figures(f) for f in args.a]
    b_runs = [figures(f) for f in args.b]
    names = list(dict.fromkeys(n for run in a_runs + b_runs for n in run))
    head = ["figure", "A runs", "B runs", "A median", "B median", "B/A"]
    rows = []
    for name in names:
        a = [number(run[name]) for run in a_runs if name in run]
        b = [number(run[name]) for run in b_runs if name in run]
        a = [v for v in a if v is not None]
        b = [v for v in b if v is not None]
        if not a and not b:
            continue
        am = statistics.median(a) if a else None
        bm = statistics.median(b) if b else None
        ratio = f"{bm / am:.2f}" if am and bm is not None else "n/a"
        show = lambda vs: " ".join(f"{v:g}" for v in vs) or "n/a"
        rows.append([name, show(a), show(b), "n/a" if am is None else f"{am:g}",
                     "n/a" if bm is None else f"{bm:g}", ratio])
    widths = [min(100, max(len(r[i]) for r in rows + [head])) for i in range(len(head))]
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    print()
    print("A: " + " ".join(args.a))
    print("B: " + " ".join(args.b))


if __name__ == "__main__":
    main()
