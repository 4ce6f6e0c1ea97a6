#!/usr/bin/env python3
"""Prints the table of scripts/bench from the raw results in one results directory:
figure, value, baseline (from the same run), ratio, target, met?"""
import json
import re
import statistics
import sys
from pathlib import Path


def load_benchmarks(path):
    """Name -> list of runs (repetitions) of a Google Benchmark JSON file."""
    runs = {}
    try:
        data = json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return runs
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return runs


def median_of(runs, name, field):
    values = [r[field] for r in runs.get(name, []) if field in r]
    return statistics.median(values) if values else None


def key_values(line):
    return {k: v for k, v in re.findall(r"(\w+)=([\w.]+)", line)}


def fmt(v, unit=""):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        text = f"{v:,.0f}"
    elif abs(v) >= 10:
        text = f"{v:.1f}"
    else:
        text = f"{v:.2f}"
    return f"{text} {unit}".strip()


def main(out):
    out = Path(out)
    settings = (out / "settings").read_text().strip() if (out / "settings").exists() else ""
    quick = "quick=1" in settings
    rows = []

    def row(figure, value, baseline, ratio, target, met, unit="", base_unit=None):
        rows.append([figure, fmt(value, unit), fmt(baseline, base_unit if base_unit is not None else unit),
                     "n/a" if ratio is None else f"{ratio:.2f}x", target,
                     "n/a" if met is None else ("yes" if met else "NO")])

    def ratio_row(figure, value, baseline, limit, unit, target_text, at_least=False):
        ratio = value / baseline if value is not None and baseline else None
        met = None if ratio is None else (ratio >= limit if at_least else ratio <= limit)
        row(figure, value, baseline, ratio, target_text, met, unit)

    reg = load_benchmarks(out / "register.json")
    umap = "BM_MapUpsert<std::unordered_map<int64_t, TAPBInfoItem>>"
    for update, limit, what in ((0, 1.5, "new keys"), (1, 3.0, "updates")):
        ratio_row(f"register MergeAndPrune 1M, {what} (ns/record) vs unordered_map upsert",
                  median_of(reg, f"BM_MergeAndPrune/update:{update}/iterations:3", "ns_per_record"),
                  median_of(reg, f"{umap}/update:{update}/iterations:3", "ns_per_record"), limit, "ns",
                  f"<= {limit}x")
    mem = load_benchmarks(out / "register-memory.json")
    mapmem = load_benchmarks(out / "map-memory.json")
    per_record = median_of(mem, "BM_RegisterResidentBytes/iterations:1", "bytes_per_record")
    map_per_record = median_of(mapmem, "BM_UnorderedMapResidentBytes/iterations:1", "bytes_per_record")
    row("register memory at 1M records (resident bytes/record) vs unordered_map", per_record, map_per_record,
        per_record / map_per_record if per_record and map_per_record else None, "<= 48 B",
        None if per_record is None else per_record <= 48, "B")

    sf = load_benchmarks(out / "statefile.json")
    ms = lambda name: median_of(sf, f"{name}/iterations:10/real_time", "real_time")
    ratio_row("SaveStateFile 1M records (ms) vs one write+fsync+rename", ms("BM_SaveStateFile"),
              ms("BM_BareWriteFsyncRename"), 1.3, "ms", "<= 1.3x")
    ratio_row("LoadStateFile 1M records (ms) vs read + std::map build", ms("BM_LoadStateFile"),
              ms("BM_ReadIntoStdMap"), 0.5, "ms", "<= 0.5x")

    tick = load_benchmarks(out / "tick.json")
    for name, label, target in (
            ("BM_TickIdleClients/clients:1000/iterations:300", "1,000 idle clients", None),
            ("BM_TickIdleClients/clients:10000/iterations:300", "10,000 idle clients", 1.0),
            ("BM_TickOutstandingRecords/clients:1000/records:1000/iterations:300",
             "1,000 clients x 1,000 outstanding", None)):
        cpu_us = median_of(tick, name, "cpu_time")
        cpu_ms = cpu_us / 1000 if cpu_us is not None else None
        pct = cpu_ms / 1000 * 100 if cpu_ms is not None else None
        row(f"tick CPU time, {label} (ms) vs 1000 ms period", cpu_ms, 1000, None if pct is None else pct / 100,
            "< 1% of period" if target else "(figure)",
            None if target is None or pct is None else pct < target, "ms")

    prop = {}
    if (out / "propagation.txt").exists():
        for line in (out / "propagation.txt").read_text().splitlines():
            mode = line.split()[0]
            kv = key_values(line)
            if "clients" in kv:
                prop[(mode, int(kv["clients"]))] = {k: float(v) for k, v in kv.items() if k.endswith("_us")}
    for n in (10, 100, 1000):
        bare = prop.get(("bare", n), {})
        for mode in ("immediate", "tick"):
            got = prop.get((mode, n), {})
            for stat in ("median", "p99"):
                v = got.get(f"{stat}_us")
                b = bare.get(f"{stat}_us")
                v_ms = v / 1000 if v is not None else None
                b_ms = b / 1000 if b is not None else None
                target, met = "(figure)", None
                if n == 1000 and stat == "p99" and v_ms is not None and b_ms is not None:
                    if mode == "immediate":
                        target, met = "<= 2x bare", v_ms <= 2 * b_ms
                    else:
                        target, met = "<= 1000 ms + 2x bare", v_ms <= 1000 + 2 * b_ms
                row(f"propagation {mode}, N={n}, {stat} (ms) vs bare write loop", v_ms, b_ms,
                    v_ms / b_ms if v_ms is not None and b_ms else None, target, met, "ms")

    through = {}
    if (out / "throughput.txt").exists():
        for line in (out / "throughput.txt").read_text().splitlines():
            parts = line.split()
            if len(parts) > 1 and parts[1] == "throughput":
                kv = key_values(line)
                through[parts[0]] = (float(kv.get("rate", 0)), kv.get("generator_limited") == "1",
                                     kv.get("confirmed_s"))
    tick_rate = through.get("tick", (None, False, None))
    imm_rate = through.get("immediate", (None, False, None))
    row(f"throughput to 100 passive clients, tick (records/s, held {tick_rate[2]} s)", tick_rate[0], None, None,
        "(figure)", None, "/s")
    note = " [generator-limited: a lower bound]" if imm_rate[1] else ""
    ratio_row(f"throughput to 100 passive clients, immediate (records/s, held {imm_rate[2]} s){note} vs tick",
              imm_rate[0], tick_rate[0], 20, "/s", ">= 20x", at_least=True)

    head = ["figure", "value", "baseline", "ratio", "target", "met?"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = "  ".join("-" * w for w in widths)
    print()
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    print(line)
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print()
    if quick:
        print("Quick mode: fewer repetitions and reports; throughput trials of 3 s and a confirmation run of 10 s "
              "instead of a minute.")
    for name in ("load-before", "load-after"):
        if (out / name).exists():
            print(f"{name}: {(out / name).read_text().strip()}")
    print(f"raw results: {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
