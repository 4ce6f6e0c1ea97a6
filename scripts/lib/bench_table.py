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


def read_lines(path):
    return path.read_text().splitlines() if path.exists() else []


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


def saturation_flags(run):
    """What may make a saturated-throughput figure a bound rather than the server's own."""
    flags = []
    if run.get("generator_cpu", 0) > 0.85:
        flags.append("generator saturated")
    if run.get("complete") == 0:
        flags.append("incomplete")
    if run["rate"] >= 0.9 * run.get("ceiling", float("inf")):
        flags.append("at the ceiling")
    return flags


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

    # Propagation: every repetition's percentiles per (mode, clients); the table takes
    # the median over repetitions, the spread is printed under it.
    prop = {}
    for line in read_lines(out / "propagation.txt"):
        kv = key_values(line)
        if "clients" in kv and "p99_us" in kv:
            mode = line.split()[0]
            prop.setdefault((mode, int(kv["clients"])), []).append(
                {k: float(v) / 1000 for k, v in kv.items() if k.endswith("_us")})

    def prop_ms(mode, n, stat):
        values = [r[f"{stat}_us"] for r in prop.get((mode, n), []) if f"{stat}_us" in r]
        return statistics.median(values) if values else None

    fsync = [float(key_values(line)["p99_us"]) / 1000 for line in read_lines(out / "fsync.txt")
             if "p99_us" in key_values(line)]
    fsync_p99 = statistics.median(fsync) if fsync else None
    row("fdatasync of a 300-byte append, results folder's file system, p99 (ms)", fsync_p99, None, None,
        "(floor)", None, "ms")
    labels = {"immediate": "immediate, journal sync", "immediate-off": "immediate, journal off",
              "tick": "tick, journal sync"}
    for n in (10, 100, 1000):
        for mode in ("immediate", "immediate-off", "tick"):
            for stat in ("median", "p99"):
                v_ms, b_ms = prop_ms(mode, n, stat), prop_ms("bare", n, stat)
                target, met = "(figure)", None
                if stat == "p99" and v_ms is not None and b_ms is not None:
                    if mode == "immediate":
                        target, met = "<= 2x bare", v_ms <= 2 * b_ms
                    elif mode == "tick" and n == 1000:
                        target, met = "<= 1000 ms + 2x bare", v_ms <= 1000 + 2 * b_ms
                row(f"propagation {labels[mode]}, N={n}, {stat} (ms) vs bare write loop", v_ms, b_ms,
                    v_ms / b_ms if v_ms is not None and b_ms else None, target, met, "ms")
            if mode == "immediate":
                # A durable answer costs one fdatasync that the bare loop does not pay.
                v_ms, b_ms = prop_ms(mode, n, "p99"), prop_ms("bare", n, "p99")
                limit = 2 * b_ms + fsync_p99 if b_ms is not None and fsync_p99 is not None else None
                ratio_row(f"propagation {labels[mode]}, N={n}, p99 (ms) vs 2x bare + fdatasync p99", v_ms, limit,
                          1.0, "ms", "<= 1x")

    acks = {}
    for line in read_lines(out / "ack.txt"):
        kv = key_values(line)
        if "batches_per_s" in kv:
            acks.setdefault(int(kv["records"]), []).append(kv)
    for n in sorted(acks):
        rate = statistics.median(float(kv["batches_per_s"]) for kv in acks[n])
        p99 = statistics.median(float(kv["p99_us"]) / 1000 for kv in acks[n])
        row(f"durable acknowledgement, batches of {n}, immediate, journal sync (batches/s)", rate, None, None,
            "(figure)", None)
        row(f"durable acknowledgement, batches of {n}, round trip p99 (ms) vs fdatasync p99", p99, fsync_p99,
            p99 / fsync_p99 if fsync_p99 else None, "(figure)", None, "ms")

    through = {}
    for line in read_lines(out / "throughput.txt"):
        parts = line.split()
        if len(parts) > 1 and parts[1] == "throughput":
            kv = key_values(line)
            through[parts[0]] = (float(kv.get("rate", 0)), kv.get("generator_limited") == "1",
                                 kv.get("confirmed_s"))
    tick_rate = through.get("tick", (None, False, None))
    imm_rate = through.get("immediate", (None, False, None))
    off_rate = through.get("immediate-off", (None, False, None))
    row(f"throughput to 100 passive clients, tick, journal sync (records/s, held {tick_rate[2]} s)", tick_rate[0],
        None, None, "(figure)", None, "/s")
    note = " [generator-limited: a lower bound]" if imm_rate[1] else ""
    ratio_row(f"throughput to 100 passive clients, immediate, journal sync (records/s, held {imm_rate[2]} s){note} "
              "vs tick", imm_rate[0], tick_rate[0], 20, "/s", ">= 20x", at_least=True)
    note = " [off generator-limited: its figure is a lower bound]" if off_rate[1] else ""
    ratio_row(f"throughput to 100 passive clients, immediate, journal sync vs journal off "
              f"(records/s, held {off_rate[2]} s){note}", imm_rate[0], off_rate[0], 0.5, "/s", ">= 0.5x",
              at_least=True)

    load = {}
    for line in read_lines(out / "tickload.txt"):
        kv = key_values(line)
        if "passes" in kv:
            load[line.split()[0]] = {k: float(v) for k, v in kv.items()}
    sync, off = load.get("tick", {}), load.get("tick-off", {})
    passes = sync.get("passes", 0)
    if passes > 0:
        more = int(sync.get("passes_more", 0))
        row(f"tick, 1,000 clients x 1 report/s, journal sync: append flushes per pass (mean; "
            f"{more} of {passes:.0f} passes had more than one)", sync.get("append_syncs", 0) / passes, None, None,
            "<= 1 per pass", more == 0 and sync.get("append_syncs", 0) <= passes)
        row("tick, 1,000 clients x 1 report/s, journal sync: emptying flushes per pass (one per save, "
            "every 101st batch)", sync.get("other_syncs", 0) / passes, None, None, "(figure)", None)
    else:
        row("tick, 1,000 clients x 1 report/s, journal sync: append flushes per pass", None, None, None,
            "<= 1 per pass", None)
    cpu = lambda r: r.get("cpu_ms_per_pass") if r.get("cpu_ms_per_pass", -1) >= 0 else None
    ratio_row("tick, 1,000 clients x 1 report/s: server CPU per pass (ms), journal sync vs off", cpu(sync),
              cpu(off), 1.5, "ms", "<= 1.5x")

    # Fan-out: the registry's default queues (value) against the eager ones (baseline).
    fan = {}
    for line in read_lines(out / "fanout.txt"):
        parts = line.split()
        if len(parts) > 2 and parts[2] == "fanout":
            fan[(parts[0], parts[1])] = {k: float(v) for k, v in key_values(line).items()}
    reg_fan = load_benchmarks(out / "fanout-registry.json")
    if reg_fan:
        ms = lambda name: median_of(reg_fan, name, "real_time")
        value = ms("BM_FanOutToClientsThatTakeNothing/clients:2000/eager:0/iterations:10")
        base = ms("BM_FanOutToClientsThatTakeNothing/clients:2000/eager:1/iterations:10")
        row("fan-out in the registry (in process): one 5,000-record batch passed on to 2,000 clients whose output "
            "is full, and the pass over them (ms) vs eager queues", value, base,
            value / base if value is not None and base else None, "<= 20 ms",
            None if value is None else value <= 20, "ms")
    period = next((r.get("period_ms") for r in fan.values() if r.get("period_ms")), 1000.0)
    kinds = {"silent": "that never read", "reading": "that read and drop"}
    for kind in ("silent", "reading"):
        seg, eager = fan.get(("segments", kind)), fan.get(("eager", kind))
        if seg is None and eager is None:
            continue
        seg, eager = seg or {}, eager or {}
        idle = int(seg.get("idle", eager.get("idle", 0)))
        batches = int(seg.get("batches", 0))
        closed = int(seg.get("idle_closed", 0) + eager.get("idle_closed", 0))
        note = f"; {closed} idle clients closed by the server" if closed else ""
        value, base = seg.get("cpu_ms_per_batch"), eager.get("cpu_ms_per_batch")
        row(f"fan-out, tick: server CPU per 5,000-record batch accepted and passed on, {idle:,} never-acknowledging "
            f"clients {kinds[kind]} ({batches} batches{note}) (ms) vs eager queues", value, base,
            value / base if value is not None and base else None, "<= 20 ms", None if value is None else value <= 20,
            "ms")
        value, base = seg.get("quiet_cpu_ms_per_period"), eager.get("quiet_cpu_ms_per_period")
        row(f"fan-out, tick, as long again with no batch arriving: server CPU per period, while the idle clients "
            f"that still take bytes are sent their next 100 records each period (ms) vs eager queues", value, base,
            value / base if value is not None and base else None, "(figure)", None, "ms")
        # In tick mode a report waits for the next pass: one period plus that pass's own work.
        limit = period * 1.1
        for stat, what in (("answer", "its answer"), ("time", "its time message after connecting")):
            value, base = seg.get(f"{stat}_max_ms"), eager.get(f"{stat}_max_ms")
            p50 = seg.get(f"{stat}_p50_ms")
            row(f"fan-out, tick, during that stream: a well-behaved client's wait for {what}, max "
                f"(p50 {fmt(p50)}; {int(seg.get('probes', 0))} rounds) (ms) vs eager queues", value, base,
                value / base if value is not None and base else None,
                f"<= 1 period + 10% ({limit:,.0f} ms)", None if value is None else value <= limit, "ms")

    mem = {}
    for line in read_lines(out / "fanmem.txt"):
        parts = line.split()
        if len(parts) > 1 and parts[1] == "fanmem":
            mem[parts[0]] = {k: float(v) for k, v in key_values(line).items()}
    reg, seg, eager = mem.get("register"), mem.get("segments"), mem.get("eager")
    mib = lambda kb: kb / 1024
    own = mib(reg["rss_after_kb"] - reg["rss_start_kb"]) if reg else None
    keys = int(reg["keys"]) if reg else 200000
    row(f"register's own memory: resident growth of an empty server to {keys:,} keys, no other client (MiB)", own,
        None, None, "(figure)", None, "MiB")

    def extra(run):
        """MiB the run's server holds beyond the register alone with as many keys (the register-only run's
        growth in proportion), unscaled; the note says when the run stopped early."""
        if not run or not reg:
            return None, ""
        reported = run.get("reported", keys)
        register_kb = reg["rss_start_kb"] + (reg["rss_after_kb"] - reg["rss_start_kb"]) * reported / keys
        note = f" [stopped at {int(reported):,} keys, over the memory cap: a lower bound]" if reported < keys else ""
        return mib(run["rss_after_kb"] - register_kb), note

    idle = int(seg["idle"]) if seg else 2000
    seg_extra, seg_note = extra(seg)
    eager_extra, eager_note = extra(eager)
    if eager_extra is not None and eager["idle"] and eager["idle"] != idle:
        eager_note += f" [{int(eager['idle']):,} clients, x{idle / eager['idle']:g}]"
        eager_per = eager_extra * 1024 * 1024 / (eager.get("reported", keys) * eager["idle"])
        eager_extra *= idle / eager["idle"]
    else:
        eager_per = eager_extra * 1024 * 1024 / (eager.get("reported", keys) * idle) if eager_extra else None
    seg_per = seg_extra * 1024 * 1024 / (seg.get("reported", keys) * idle) if seg_extra is not None else None
    seg_capped = bool(seg_note)
    row(f"fan-out memory: queues' extra with {idle:,} never-acknowledging clients after {keys:,} keys{seg_note} "
        f"(MiB) vs eager queues{eager_note}", seg_extra, eager_extra,
        seg_extra / eager_extra if seg_extra is not None and eager_extra else None,
        f"<= 2x register's own ({fmt(2 * own) if own is not None else 'n/a'} MiB)",
        None if seg_extra is None or own is None else (seg_extra <= 2 * own and not seg_capped), "MiB")
    row("fan-out memory: the same per record per never-acknowledging client (bytes) vs eager queues",
        seg_per, eager_per, seg_per / eager_per if seg_per is not None and eager_per else None, "(figure)", None,
        "B")

    sat = {}
    for line in read_lines(out / "saturated.txt"):
        parts = line.split()
        if len(parts) > 1 and parts[1] == "saturated":
            kv = {k: float(v) for k, v in key_values(line).items()}
            sat[(parts[0], int(kv["passive"]))] = kv
    for n in (10, 100, 1000):
        bare, seg, eager = sat.get(("bare", n)), sat.get(("segments", n)), sat.get(("eager", n))
        if bare is None and seg is None and eager is None:
            continue
        rate = lambda r: r["rate"] if r else None
        notes = [f"{impl}: {', '.join(saturation_flags(r))}"
                 for impl, r in (("bare", bare), ("segments", seg), ("eager", eager)) if r and saturation_flags(r)]
        note = f" [{'; '.join(notes)}]" if notes else ""
        value, base, floor = rate(seg), rate(eager), rate(bare)
        row(f"fan-out throughput, immediate, journal off: records/s per passive client, N={n:,}{note} "
            f"vs eager queues", value, base, value / base if value is not None and base else None,
            f">= 50% of bare write loop ({fmt(floor)} /s)",
            None if value is None or floor is None else value >= 0.5 * floor, "/s")

    # The periodic saves under load: propagation with them against the same load
    # without, each journal policy; medians over the rounds.
    saves = {}
    for line in read_lines(out / "saves.txt"):
        parts = line.split()
        if len(parts) < 4 or parts[3] not in ("propagation", "metrics"):
            continue
        kv = {k: float(v) for k, v in key_values(line).items()}
        saves.setdefault((parts[0], parts[1], parts[3]), []).append(kv)

    def saves_med(journal, kind, what, field, scale=1.0, per=None):
        values = [r[field] / (r[per] if per else 1) * scale for r in saves.get((journal, kind, what), [])
                  if field in r and (per is None or r.get(per))]
        return statistics.median(values) if values else None

    for journal in ("off", "sync"):
        if not any(k[0] == journal for k in saves):
            continue
        what = f"saves, 2,000,000 records, 1,000 batches/s, immediate, journal {journal}"
        for stat, label, limit in (("p999_us", "p99.9", 2.0), ("p99_us", "p99", None)):
            with_saves = saves_med(journal, "saves", "propagation", stat, 1e-3)
            without = saves_med(journal, "nosaves", "propagation", stat, 1e-3)
            if limit is None:
                ratio = with_saves / without if with_saves is not None and without else None
                row(f"{what}: propagation {label} (ms) with the periodic saves vs without", with_saves, without,
                    ratio, "(figure)", None, "ms")
            else:
                ratio_row(f"{what}: propagation {label} (ms) with the periodic saves vs without", with_saves,
                          without, limit, "ms", f"<= {limit:g}x")
        share = saves_med(journal, "saves", "metrics", "snapshot_sum_s", 1e3, per="snapshots")
        count = saves_med(journal, "saves", "metrics", "snapshots")
        row(f"{what}: the loop's time per save, the snapshot (ms, mean of {fmt(count)} saves a run)", share, None,
            None, "<= 10 ms", None if share is None else share <= 10, "ms")
        takeup = saves_med(journal, "saves", "metrics", "takeup_sum_s", 1e3, per="takeups")
        row(f"{what}: the loop's time per save, its take-up: the journal emptied up to its mark (ms, mean)", takeup,
            None, None, "(figure)", None, "ms")
        if journal == "sync":
            a = saves_med(journal, "saves", "metrics", "append_sum_s", 1e3, per="appends")
            b = saves_med(journal, "nosaves", "metrics", "append_sum_s", 1e3, per="appends")
            row(f"{what}: journal append (ms, mean) with the periodic saves vs without", a, b,
                a / b if a is not None and b else None, "(figure)", None, "ms")

    # The rows as data too, for scripts/lib/bench_compare.py.
    (out / "table.json").write_text(json.dumps(rows, indent=1) + "\n")
    head = ["figure", "value", "baseline", "ratio", "target", "met?"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = "  ".join("-" * w for w in widths)
    print()
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    print(line)
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print()
    if prop:
        print("propagation p99 (ms) per repetition: median [min..max] (runs)")
        for (mode, n), runs in sorted(prop.items()):
            p99 = [r["p99_us"] for r in runs if "p99_us" in r]
            if p99:
                print(f"  {mode:14} N={n:<5} {statistics.median(p99):7.2f} [{min(p99):.2f}..{max(p99):.2f}]  "
                      + " ".join(f"{v:.2f}" for v in p99))
        if fsync:
            print(f"  fdatasync p99 per repetition: " + " ".join(f"{v:.2f}" for v in fsync))
        print()
    if quick:
        print("Quick mode: fewer repetitions and reports; throughput trials of 3 s and a confirmation run of 10 s "
              "instead of a minute; tick load windows of 10 s instead of 30 s.")
        if fan or mem or sat:
            print("Quick mode, fan-out: 8 large batches instead of 15, no run with clients that read, throughput "
                  "runs of 3 s instead of 8 s, the eager memory run with 100 clients and a memory cap of 1.5 GiB "
                  "instead of 200 and 3 GiB.")
    if (out / "saves-settings").exists():
        print((out / "saves-settings").read_text().strip())
    if (out / "fanout-settings").exists():
        print((out / "fanout-settings").read_text().strip())
    print_peers(out)
    for name in ("load-before", "load-after"):
        if (out / name).exists():
            print(f"{name}: {(out / name).read_text().strip()}")
    print(f"raw results: {out}")


def peers_table(out):
    """The peers part: each figure from this server, the floor (the bare write loop),
    mosquitto QoS 1 and Redis PUBLISH, medians over the interleaved rounds, with the
    ratios server/floor and server/best peer. Returns the rows (also peers-table.json)."""
    runs = {}  # (impl, kind, records or None, n) -> list of key-values, one per round
    for line in read_lines(out / "peers.txt"):
        parts = line.split()
        if len(parts) < 3:
            continue
        impl, kind, kv = parts[0], parts[2], key_values(line)
        if kind == "propagation":
            key = (impl, kind, int(kv.get("records", 1)), int(kv["clients"]))
        elif kind == "saturated":
            key = (impl, kind, None, int(kv["passive"]))
        elif kind in ("rss", "memory", "memrss"):
            key = (impl, kind, None, int(kv["passive"]))
        elif kind in ("ack", "write"):
            key = (impl, "durable", int(kv["records"]), 1)
        elif kind == "fdatasync":
            key = ("floor", "durable", None, 1)
        else:
            continue
        runs.setdefault(key, []).append(kv)
    if not runs:
        return [], []

    def med(impl, kind, records, n, field, scale=1.0):
        values = [float(kv[field]) * scale for kv in runs.get((impl, kind, records, n), []) if field in kv
                  and float(kv[field]) >= 0]
        return statistics.median(values) if values else None

    def rounds(impl, kind, records, n):
        return len(runs.get((impl, kind, records, n), []))

    rows = []
    footnotes = []
    seconds = next((float(kv["seconds"]) for (i, k, _, _), rs in runs.items() if k == "saturated"
                    for kv in rs if "seconds" in kv), 0.0)
    PEER_SAT_S_TEXT = f"{seconds:g} s"

    def row(figure, server, floor, mosq, redis, unit, higher_better=False, notes=""):
        peers = [v for v in (mosq, redis) if v is not None]
        best = (max(peers) if higher_better else min(peers)) if peers else None
        ratio = lambda a, b: f"{a / b:.2f}x" if a is not None and b else "n/a"
        rows.append([figure + notes, fmt(server, unit), fmt(floor, unit), fmt(mosq, unit), fmt(redis, unit),
                     ratio(server, floor), ratio(server, best)])

    impls = ("server", "floor", "mosquitto", "redis")
    for records, what in ((1, "1 record"), (100, "a 100-record batch")):
        for n in (10, 100, 1000):
            for stat in ("median", "p99"):
                values = [med(i, "propagation", records, n, f"{stat}_us", 0.001) for i in impls]
                missing = [i for i in impls if rounds(i, "propagation", records, n) == 0]
                note = f" [no result: {', '.join(missing)}]" if missing else ""
                row(f"propagation of {what} to N={n:,}, {'p50' if stat == 'median' else stat} (ms)", *values,
                    "ms", notes=note)
    for n in (10, 100, 1000):
        values = [med(i, "saturated", None, n, "rate") for i in impls]
        flags = []
        for i in impls:
            rs = runs.get((i, "saturated", None, n), [])
            sat = sum(1 for kv in rs if float(kv.get("generator_cpu", 0)) > 0.85)
            inc = sum(1 for kv in rs if kv.get("complete") == "0")
            if sat or inc:
                what = [f"generator saturated {sat}/{len(rs)}"] if sat else []
                what += [f"incomplete {inc}/{len(rs)}"] if inc else []
                flags.append(f"{i}: {', '.join(what)}")
        if flags:
            footnotes.append(f"records/s, N={n:,}: {'; '.join(flags)}")
        row(f"records/s per acknowledging subscriber, N={n:,}, closed loop 3,000 records ahead", *values, "/s",
            higher_better=True)
    values = [med(i, "rss", None, 1000, "rss_kb", 1 / 1024) for i in impls]
    got = [med(i, "saturated", None, 1000, "rate") for i in impls]
    row(f"resident memory (VmRSS) after the N=1,000 run ({PEER_SAT_S_TEXT}, keys cycling over 100,000) (MiB)",
        *values, "MiB")
    footnotes.append("memory: records each subscriber had in that run (rate x seconds): " + ", ".join(
        f"{i} {fmt(g * seconds if g is not None else None)}" for i, g in zip(impls, got)))
    values = [med(i, "memrss", None, 1000, "rss_kb", 1 / 1024) for i in impls]
    if any(v is not None for v in values):
        row("resident memory (VmRSS) with 1,000 subscribers after 1,000,000 records passed on (keys cycling over "
            "100,000) (MiB)", *values, "MiB")
        server, redis = values[0], values[3]
        met = None if server is None or not redis else server <= 2 * redis
        sent = [med(i, "memory", None, 1000, "sent") for i in impls]
        done = [med(i, "memory", None, 1000, "complete") for i in impls]
        footnotes.append(
            "memory after 1,000,000 records: server/Redis "
            + (f"{server / redis:.2f}x" if server is not None and redis else "n/a")
            + f" (target <= 2x: {'n/a' if met is None else 'yes' if met else 'NO'}); records sent: "
            + ", ".join(f"{i} {fmt(v)}{'' if d == 1 else ' (incomplete)'}" for i, v, d in zip(impls, sent, done)))
    for records in (1, 100):
        server = med("server", "durable", records, 1, "p99_us", 0.001)
        floor = med("floor", "durable", None, 1, "p99_us", 0.001)
        redis = med("redis-aof", "durable", records, 1, "p99_us", 0.001)
        row(f"durable acknowledgement of {records} record(s), round trip p99 (ms): server immediate journal sync, "
            f"floor fdatasync, Redis SET appendfsync always", server, floor, None, redis, "ms")
        server = med("server", "durable", records, 1, "batches_per_s")
        redis = med("redis-aof", "durable", records, 1, "writes_per_s")
        row(f"durable acknowledgements of {records} record(s) per second, one in flight", server, None, None,
            redis, "/s", higher_better=True)
    (out / "peers-table.json").write_text(json.dumps(rows, indent=1) + "\n")
    return rows, footnotes


def print_peers(out):
    rows, footnotes = peers_table(out)
    if not rows:
        return
    head = ["figure (peers)", "server", "floor", "mosquitto QoS 1", "Redis PUBLISH", "server/floor",
            "server/best peer"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print("server: apb-bench-server, immediate, journal off (the durable rows: journal sync); floor: apb-loadgen "
          "bare (the durable rows: fdatasync of a 300-byte append); Redis PUBLISH delivers unacknowledged; the "
          "durable rows' Redis column: a second Redis with appendonly yes, appendfsync always")
    for note in footnotes:
        print(note)
    if (out / "peers-settings").exists():
        print((out / "peers-settings").read_text().strip())
    print()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
