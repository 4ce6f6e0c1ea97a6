#!/usr/bin/env python3
"""Prints the figures of two sets of scripts/bench runs side by side (scripts/bench-compare):
per figure the value of every run of A and of B, both medians and B/A, and B/A of the
figure's baseline (where that is a bare loop, the same code on both sides: the machine's
drift between the runs). Reads table.json, which scripts/lib/bench_table.py writes into
each results folder."""
import argparse
import json
import re
import statistics
from pathlib import Path


def number(cell):
    """The leading number of a table cell ("1,614 /s" -> 1614.0), or None ("n/a")."""
    m = re.match(r"\s*(-?[\d,]*\.?\d+)", cell)
    return float(m.group(1).replace(",", "")) if m else None


def figure_name(text):
    """A figure's name without what one run says of itself: the groups in () or [] that
    hold a number ("(p50 547; 27 rounds)", "[stopped at 42,000 keys ...]"), so that the
    same figure of two runs meets under one name."""
    text = re.sub(r"\s*[(\[][^()\[\]]*\d[^()\[\]]*[)\]]", "", text)
    return re.sub(r"\s+", " ", text).strip()


def figures(folder):
    """Figure -> (value cell, baseline cell), in the table's order."""
    rows = json.loads((Path(folder) / "table.json").read_text())
    out = {}
    for r in rows:
        name = figure_name(r[0])
        while name in out:  # two figures alike but for their numbers: keep both
            name += " #2"
        out[name] = (r[1], r[2])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--a", nargs="+", required=True, help="results folders of side A")
    parser.add_argument("--b", nargs="+", required=True, help="results folders of side B")
    args = parser.parse_args()
    a_runs = [figures(f) for f in args.a]
    b_runs = [figures(f) for f in args.b]
    names = list(dict.fromkeys(n for run in a_runs + b_runs for n in run))
    head = ["figure", "A runs", "B runs", "A median", "B median", "B/A", "baseline B/A"]
    rows = []

    def medians(name, cell):
        a = [number(run[name][cell]) for run in a_runs if name in run]
        b = [number(run[name][cell]) for run in b_runs if name in run]
        a = [v for v in a if v is not None]
        b = [v for v in b if v is not None]
        return a, b, statistics.median(a) if a else None, statistics.median(b) if b else None

    for name in names:
        a, b, am, bm = medians(name, 0)
        if not a and not b:
            continue
        _, _, abase, bbase = medians(name, 1)
        ratio = f"{bm / am:.2f}" if am and bm is not None else "n/a"
        base_ratio = f"{bbase / abase:.2f}" if abase and bbase is not None else "n/a"
        show = lambda vs: " ".join(f"{v:g}" for v in vs) or "n/a"
        rows.append([name, show(a), show(b), "n/a" if am is None else f"{am:g}",
                     "n/a" if bm is None else f"{bm:g}", ratio, base_ratio])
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
