#!/usr/bin/env python3
"""The trials of the cluster lab (scripts/test-cluster): configures the cluster once
it has formed, then per trial runs controllers against the floating address, makes
the fault, and checks that a server answers again, that every record acknowledged
with status 0 is in the new holder's register, and that every controller holds the
latest record of every key once it is served again (APB_CATCH_UP=missed).

    trials.py --lab DIR --loop /dev/loopN [--only poweroff,isolate,kill,dc,split]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
NODES = [1, 2, 3]
VIP = "10.77.0.100"
PORT = 1250
CLUSTER_NAME = "APBLAB"
CONTROLLERS = 8
KEYS_PER_CONTROLLER = 200
RECORDS_PER_BATCH = 40      # more than a write opportunity passes on: every controller has a backlog
BATCH_PERIOD = 0.1          # s between a controller's batches
LOAD_BEFORE = 8.0           # s of reports before the fault
LOAD_AFTER = 8.0            # s of reports after the first TIMESET
FAILOVER_BOUND = 60.0       # s from the fault to a TIMESET on the floating address
CATCH_UP_BOUND = 30.0       # s from the end of the reports until every controller holds all
HEALTHY_BOUND = 180.0       # s for the cluster to have all three nodes and the group again
SPLIT_UNATTENDED = 40.0     # s the split trial waits for a server before the operator's clean-up

LAB = ""
T0 = time.monotonic()


def say(text):
    print(f"== cluster [{time.monotonic() - T0:6.1f} s] {text}", flush=True)


# --- the nodes --------------------------------------------------------------------

def node_pid(i):
    r = subprocess.run([os.path.join(HERE, "lab-node"), "pid", str(i)], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def in_node(i, args, timeout=30, check=False):
    """Runs args inside node i's namespaces; None when the node is off."""
    pid = node_pid(i)
    if pid is None:
        return None
    try:
        r = subprocess.run(["nsenter", "-t", pid, "-m", "-u", "-i", "-n", "-p", "--"] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if check and r.returncode != 0:
        raise RuntimeError(f"node{i}: {' '.join(args)}: {r.stderr.strip()}")
    return r


def cluster_view(exclude=()):
    """What a live node's crm_mon says: online nodes, DC, where each resource runs."""
    for i in NODES:
        if i in exclude:
            continue
        r = in_node(i, ["crm_mon", "-1", "--output-as=xml"], timeout=15)
        if r is None or r.returncode != 0:
            continue
        try:
            root = ET.fromstring(r.stdout)
        except ET.ParseError:
            continue
        view = {"from": i, "online": [], "dc": None, "resources": {}, "failed": []}
        summary = root.find("summary/current_dc")
        if summary is not None and summary.get("present") == "true":
            view["dc"] = summary.get("name")
        if summary is not None:
            view["quorum"] = summary.get("with_quorum") == "true"
        for n in root.findall("nodes/node"):
            if n.get("online") == "true":
                view["online"].append(n.get("name"))
        for res in root.iter("resource"):
            nodes = [n.get("name") for n in res.findall("node")]
            if res.get("active") == "true" and res.get("failed") != "true":
                view["resources"][res.get("id")] = nodes
            if res.get("failed") == "true":
                view["failed"].append(res.get("id"))
        return view
    return None


def wait_for(what, bound, probe, step=0.5):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(f"{what}: not within {bound:.0f} s")


def holder(view):
    nodes = (view or {}).get("resources", {}).get("apb", [])
    return int(nodes[0][len("node"):]) if len(nodes) == 1 else None


def healthy():
    v = cluster_view()
    if not v or sorted(v["online"]) != ["node1", "node2", "node3"] or not v["dc"]:
        return None
    for r in ("fs", "apb", "vip"):
        if len(v["resources"].get(r, [])) != 1:
            return None
    if not (v["resources"]["fs"] == v["resources"]["apb"] == v["resources"]["vip"]):
        return None
    return v


def configure(loop, env):
    state = os.path.join(LAB, "state")
    config = f"""
property cib-bootstrap-options: stonith-enabled=true stonith-action=reboot stonith-timeout=60s \\
    no-quorum-policy=stop cluster-recheck-interval=60s
rsc_defaults rsc-options: resource-stickiness=100
primitive fence-lab stonith:fence_lab \\
    params socket="{LAB}/switch.sock" pcmk_host_list="node1 node2 node3" pcmk_host_check=static-list \\
    op monitor interval=60s
primitive fs ocf:heartbeat:Filesystem \\
    params device="{loop}" directory="{state}" fstype=ext4 \\
    op start timeout=60s op stop timeout=60s op monitor interval=10s timeout=40s
primitive apb ocf:apb:apb-server \\
    params binary="{LAB}/bin/apb-server" admin="{LAB}/bin/apb-admin" state_dir="{state}/apb" \\
    system_dir="{LAB}/etc" password_file="{LAB}/etc/apb-admin-password" computer_name={CLUSTER_NAME} \\
    port={PORT} address=127.0.0.1 environment="{env}" log=/var/log/apb-server.log check_seconds=3 \\
    op start timeout=60s op stop timeout=60s op monitor interval=5s timeout=20s
primitive vip ocf:heartbeat:IPaddr2 \\
    params ip={VIP} cidr_netmask=24 nic=eth0 \\
    op monitor interval=5s timeout=20s
group apb-group fs apb vip
"""
    path = os.path.join(LAB, "cib.crm")
    with open(path, "w") as f:
        f.write(config)
    in_node(1, ["crm", "configure", "load", "update", path], timeout=60, check=True)


# --- controllers -------------------------------------------------------------------

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def message(lines):
    body = "".join(line + "\r\n" for line in lines).encode()
    return body + f"{crc16(body)}\r\nEND\r\n".encode()


class Reader:
    """Cuts whole messages (up to "END") out of the bytes of a connection."""

    def __init__(self, sock):
        self.sock, self.buf, self.lines = sock, b"", []

    def next(self):
        while True:
            while b"\r\n" in self.buf:
                line, self.buf = self.buf.split(b"\r\n", 1)
                self.lines.append(line.decode(errors="replace"))
                if self.lines[-1] == "END":
                    msg, self.lines = self.lines, []
                    return msg
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            self.buf += data


class Controller(threading.Thread):
    """A door controller: reports its own cards from an address of its own, keeps
    what was acknowledged with status 0, acknowledges and keeps what it is sent."""

    def __init__(self, index, trial):
        super().__init__(daemon=True)
        self.index, self.trial = index, trial
        self.source = f"10.77.0.{201 + index}"
        base = (trial * 100 + index + 1) * 1_000_000
        self.keys = [base + k for k in range(KEYS_PER_CONTROLLER)]
        self.acked = {}      # key -> (stamp, mark) acknowledged with status 0
        self.held = {}       # key -> (stamp, mark) received from the server
        self.reporting = True
        self.stop = False
        self.connected = False
        self.stamp = 1000
        self.turn = 0
        self.phase = 0       # 1 from the fault on
        self.old_after_fault = 0  # records of cards reported before the fault, received on a later connection
        self.pending = None  # the batch not yet acknowledged: resent after a reconnect
        self.batch_id = 0
        self.lock = threading.Lock()
        self.errors = []

    def next_batch(self):
        if self.pending is None:
            records = []
            # Half the cards before the fault, the other half after it: what the old
            # holder took last and had not passed on yet is never reported again, so
            # the others get it from the new holder's catch-up or not at all.
            half = len(self.keys) // 2
            cards = self.keys[:half] if self.phase == 0 else self.keys[half:]
            for _ in range(RECORDS_PER_BATCH):
                key = cards[self.turn % len(cards)]
                self.turn += 1
                self.stamp += 1
                # A card's passages through one door alternate in and out.
                mark = 1 + (self.turn // len(cards)) % 2
                records.append((key, self.stamp, mark))
            self.batch_id = self.batch_id % 60000 + 1
            self.pending = (self.batch_id, records)
        return self.pending

    def run(self):
        while not self.stop:
            try:
                self.session()
            except (OSError, ConnectionError, ValueError):
                pass
            self.connected = False
            time.sleep(0.2)

    def session(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((self.source, 0))
            s.settimeout(1.0)
            s.connect((VIP, PORT))
            s.settimeout(3.0)
            reader = Reader(s)
            first = reader.next()
            if first[0] != "TIMESET":
                raise ValueError(f"first message {first[0]}")
            self.connected = True
            fresh = self.phase == 1  # a connection made after the fault
            s.settimeout(0.05)
            due = time.monotonic()
            waiting = None
            while not self.stop:
                now = time.monotonic()
                if waiting and now - waiting[1] > 3.0:
                    raise ConnectionError("no answer")
                if self.reporting and not waiting and now >= due:
                    bid, records = self.next_batch()
                    s.sendall(message(["BEGIN", str(bid)] + [f"{k},{st},{m}" for k, st, m in records]))
                    waiting = (bid, now)
                    due = now + BATCH_PERIOD
                try:
                    msg = reader.next()
                except socket.timeout:
                    continue
                if msg[0] == "ANSWER" and len(msg) == 5:
                    if waiting and int(msg[1]) == waiting[0]:
                        if int(msg[2]) == 0:
                            with self.lock:
                                for k, st, m in self.pending[1]:
                                    self.acked[k] = (st, m)
                            self.pending = None
                        waiting = None
                elif msg[0] == "BEGIN":
                    bid = msg[1]
                    with self.lock:
                        for line in msg[2:-2]:
                            k, st, m = (int(x) for x in line.split(","))
                            if fresh and k % 1_000_000 < KEYS_PER_CONTROLLER // 2:
                                self.old_after_fault += 1
                            if k not in self.held or self.held[k][0] < st:
                                self.held[k] = (st, m)
                    s.sendall(message(["ANSWER", bid, "0"]))


class Probe:
    """The first TIMESET on a fresh connection to the floating address after t."""

    @staticmethod
    def first_timeset(after, bound):
        deadline = after + bound
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.bind(("10.77.0.254", 0))
                    s.settimeout(0.5)
                    s.connect((VIP, PORT))
                    s.settimeout(1.0)
                    if Reader(s).next()[0] == "TIMESET":
                        return time.monotonic()
            except (OSError, ConnectionError, IndexError):
                pass
            time.sleep(0.1)
        return None


# --- the register --------------------------------------------------------------------

def register_of(i):
    r = in_node(i, [os.path.join(LAB, "bin", "apb-admin"), "state-dump",
                    os.path.join(LAB, "state", "apb", "Torvane.dat")], timeout=60)
    if r is not None and r.returncode != 0 and "no such file" in r.stderr:
        return {}  # neither a state file nor a journal: an empty register
    if r is None or r.returncode != 0:
        raise RuntimeError(f"state-dump on node{i}: {r.stderr if r else 'node off'}")
    reg = {}
    for line in r.stdout.splitlines():
        k, st, m = (int(x) for x in line.split(","))
        reg[k] = (st, m)
    return reg


# --- faults --------------------------------------------------------------------

def switch(line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(90)
    s.connect(os.path.join(LAB, "switch.sock"))
    s.sendall((line + "\n").encode())
    reply = s.recv(1024).decode().strip()
    s.close()
    return reply


def isolate(i):
    """Every packet of the node's link dropped, in and out; the link itself stays up."""
    path = os.path.join(LAB, "isolate.nft")
    with open(path, "w") as f:
        f.write("table inet apblab {\n"
                "  chain in { type filter hook input priority -300; policy drop; iif lo accept; }\n"
                "  chain out { type filter hook output priority -300; policy drop; oif lo accept; }\n"
                "}\n")
    return in_node(i, ["nft", "-f", path], check=True)


def kill_server(i):
    pidfile = "/run/resource-agents/apb-server-apb.pid"
    r = in_node(i, ["cat", pidfile], check=True)
    pid = r.stdout.strip()
    in_node(i, ["kill", "-KILL", pid], check=True)


def move_group_to(i):
    in_node(i, ["crm_resource", "--move", "-r", "apb-group", "-N", f"node{i}"], check=True)
    wait_for(f"the group on node{i}", 90, lambda: (holder(healthy()) == i) or None)
    in_node(i, ["crm_resource", "--clear", "-r", "apb-group"], check=True)


class ServerCount(threading.Thread):
    """The most servers of the lab's binary running at one moment, over the trial:
    the host's /proc shows the processes of every node's PID namespace."""

    def __init__(self):
        super().__init__(daemon=True)
        self.binary = os.path.join(LAB, "bin", "apb-server")
        self.most = 0
        self.stop = False

    def count(self):
        n = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{pid}/exe") == self.binary:
                    n += 1
            except OSError:
                pass
        return n

    def run(self):
        while not self.stop:
            self.most = max(self.most, self.count())
            time.sleep(0.2)


def crm(i, args, timeout=60):
    return in_node(i, ["crm"] + args, timeout=timeout, check=True)


def fence_with_dummy(i, dummy):
    """fence_dummy (which fences nothing) in place of the switch, or back."""
    if dummy:
        status = os.path.join(LAB, "fence-dummy.status")
        with open(status, "w") as f:
            f.write("on")
        crm(i, ["configure", "primitive", "fence-dummy", "stonith:fence_dummy", "params", "type=file",
                f"status_file={status}", "pcmk_host_list=node1 node2 node3", "pcmk_host_check=static-list"])
        crm(i, ["resource", "stop", "fence-lab"])
    else:
        crm(i, ["resource", "start", "fence-lab"])
        crm(i, ["resource", "stop", "fence-dummy"])
        wait_for("fence-dummy stopped", 60,
                 lambda: "fence-dummy" not in (cluster_view() or {"resources": {"fence-dummy": 1}})["resources"])
        crm(i, ["configure", "delete", "fence-dummy"])


def lift_isolation(i):
    in_node(i, ["nft", "delete", "table", "inet", "apblab"])


# --- one trial ---------------------------------------------------------------------

def trial(number, name):
    view = wait_for("a healthy cluster", HEALTHY_BOUND, healthy)
    active = holder(view)
    dc = int(view["dc"][len("node"):])
    if name == "dc" and dc != active:
        move_group_to(dc)
        view = wait_for("a healthy cluster", HEALTHY_BOUND, healthy)
        active = holder(view)
    say(f"trial {name}: group on node{active}, DC node{dc}")

    if name == "split":
        other = next(i for i in NODES if i != active)
        fence_with_dummy(other, True)
        wait_for("fence-dummy running", 60, lambda: "fence-dummy" in (cluster_view() or {"resources": {}})["resources"])
    servers = ServerCount()
    servers.start()
    ctrls = [Controller(c, number) for c in range(CONTROLLERS)]
    for c in ctrls:
        c.start()
    wait_for("every controller connected", 30, lambda: all(c.connected for c in ctrls), 0.1)
    time.sleep(LOAD_BEFORE)
    acked_before = sum(c.turn for c in ctrls) - sum(len(c.pending[1]) if c.pending else 0 for c in ctrls)

    fault_at = time.monotonic()
    for c in ctrls:
        c.phase = 1
    if name in ("poweroff", "dc"):
        reply = switch(f"off node{active}")
        if not reply.startswith("ok"):
            raise RuntimeError(f"switch: {reply}")
    elif name in ("isolate", "split"):
        isolate(active)
    elif name == "kill":
        kill_server(active)
    result = {"trial": name, "victim": active, "dc": dc}
    failures = []
    if name == "split":
        # fence_dummy reports the isolated node fenced at once, so the rest start the
        # group while its server still runs; the state folder's lock refuses the second
        # server, and a refused start bans the group from that node. Whether a server
        # answers again without an operator depends on which comes first: the isolated
        # node's own stop (it lost quorum) or the others' starts. Then the operator's
        # clean-up, as after any failed start.
        answered = Probe.first_timeset(fault_at, SPLIT_UNATTENDED)
        result["served_unattended"] = answered is not None
        if answered is None:
            cleanup_at = time.monotonic()
            in_node(next(i for i in NODES if i != active and node_pid(i)), ["crm_resource", "--cleanup"],
                    timeout=60)
            answered = Probe.first_timeset(cleanup_at, FAILOVER_BOUND)
            if answered is not None:
                result["after_cleanup_s"] = round(answered - cleanup_at, 2)
    else:
        answered = Probe.first_timeset(fault_at, FAILOVER_BOUND)
    if answered is None:
        failures.append(f"no TIMESET on {VIP}:{PORT} within {FAILOVER_BOUND:.0f} s of the fault")
    else:
        result["failover_s"] = round(answered - fault_at, 2)
        time.sleep(LOAD_AFTER)

    for c in ctrls:
        c.reporting = False
    # The batch in flight gets its answer (or is resent) before the counts are taken.
    try:
        wait_for("every controller's last batch acknowledged", 20,
                 lambda: all(c.pending is None and c.connected for c in ctrls), 0.2)
    except TimeoutError as e:
        failures.append(str(e))
    acked = {}
    for c in ctrls:
        with c.lock:
            acked.update(c.acked)
    result["keys"] = len(acked)
    result["acknowledged"] = sum(c.turn for c in ctrls) - sum(
        len(c.pending[1]) if c.pending else 0 for c in ctrls)
    result["acknowledged_before"] = acked_before
    result["old_after_fault"] = sum(c.old_after_fault for c in ctrls)

    # Every acknowledged record is in the new holder's register (a later stamp of the
    # key is there when a batch was taken and its answer lost with the old holder).
    # Asked of a node of the partition that stayed: the victim is off or isolated.
    now = cluster_view(exclude=(active,)) or {}
    new = holder(now)
    result["holder"] = new
    reg = {}
    if new is None:
        failures.append("no single holder of the server after the fault")
    else:
        reg = register_of(new)
        missing = [k for k, v in acked.items() if k not in reg or reg[k][0] < v[0]]
        result["checked"] = len(acked)
        if missing:
            failures.append(f"{len(missing)} acknowledged records not in node{new}'s register, e.g. "
                            + ", ".join(f"{k}: {acked[k]} acknowledged, {reg.get(k)} held" for k in missing[:3]))

    # Every controller holds the register's record of every other controller's cards.
    def short():
        out = []
        for c in ctrls:
            with c.lock:
                for k in acked:
                    if k not in c.keys and k in reg and c.held.get(k, (None,))[0] != reg[k][0]:
                        out.append((c.index, k, c.held.get(k), reg[k], acked[k]))
        return out
    caught_from = time.monotonic()
    if reg:
        try:
            wait_for("every controller holding the latest record of every key", CATCH_UP_BOUND,
                     lambda: not short(), 0.2)
            result["caught_up_s"] = round(time.monotonic() - caught_from, 2)
            result["checked_at_controllers"] = sum(1 for c in ctrls for k in acked if k not in c.keys)
        except TimeoutError as e:
            lacking = short()
            failures.append(f"{e}: {len(lacking)} short, e.g. " + ", ".join(
                f"controller {ci} key {k} holds {h}, register {r}, acknowledged {a}"
                for ci, k, h, r, a in lacking[:4]))
    for c in ctrls:
        c.stop = True
    for c in ctrls:
        c.join(5)
    servers.stop = True
    servers.join(5)
    result["most_servers"] = servers.most
    if servers.most > 1:
        failures.append(f"{servers.most} servers ran at one moment")
    if name == "split":
        # The isolated node was never fenced: let it back in, and the switch again.
        lift_isolation(active)
        other = next(i for i in NODES if i != active and node_pid(i))
        fence_with_dummy(other, False)
    live = next((i for i in NODES if node_pid(i)), None)
    if live:
        in_node(live, ["crm_resource", "--cleanup"], timeout=60)
    result["failures"] = failures
    say(f"trial {name}: failover {result.get('failover_s', '-')} s (node{active} to node{new}), "
        f"{result['acknowledged']} records acknowledged ({acked_before} before the fault), "
        f"{result.get('checked', 0)} keys checked in the register, "
        f"{result.get('checked_at_controllers', 0)} at the controllers (caught up in "
        f"{result.get('caught_up_s', '-')} s), at most {servers.most} server(s) at once"
        + ("" if name != "split" else "; served again " + (
            "without an operator" if result.get("served_unattended") else
            f"only after the operator's clean-up ({result.get('after_cleanup_s', '-')} s after it)"))
        + ("" if not failures else "; FAILED: " + "; ".join(failures)))
    return result


def main():
    global LAB
    ap = argparse.ArgumentParser()
    ap.add_argument("--lab", required=True)
    ap.add_argument("--loop", required=True)
    ap.add_argument("--only", default="poweroff,isolate,kill,dc,split")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--results", required=True)
    ap.add_argument("--server-env", default="APB_JOURNAL=sync APB_CATCH_UP=missed")
    args = ap.parse_args()
    LAB = args.lab
    wait_for("the cluster formed (three nodes, a DC)", 120,
             lambda: (lambda v: v and len(v["online"]) == 3 and v["dc"])(cluster_view()), 1.0)
    say("cluster formed; configuring the group")
    configure(args.loop, args.server_env)
    results = []
    names = args.only.split(",")
    for r in range(args.rounds):
        for n, name in enumerate(names, 1):
            try:
                results.append(trial(r * len(names) + n, name))
            except (TimeoutError, RuntimeError, subprocess.SubprocessError) as e:
                say(f"trial {name}: FAILED: {e}")
                results.append({"trial": name, "failures": [str(e)]})
    with open(os.path.join(args.results, "trials.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\nper trial: n, failover from the fault to the first TIMESET (min / median / max), "
          "records acknowledged, keys checked (register / controllers), failures")
    print(f"{'trial':<10}{'n':>3}{'failover s':>22}{'acknowledged':>14}{'checked':>18}{'failed':>8}"
          f"  (split: served again without an operator / after the clean-up)")
    for name in names:
        rs = [r for r in results if r["trial"] == name]
        fo = sorted(r["failover_s"] for r in rs if "failover_s" in r)
        span = f"{fo[0]:.1f} / {statistics.median(fo):.1f} / {fo[-1]:.1f}" if fo else "-"
        ack = sum(r.get("acknowledged", 0) for r in rs)
        chk = f"{sum(r.get('checked', 0) for r in rs)} / {sum(r.get('checked_at_controllers', 0) for r in rs)}"
        extra = ""
        if name == "split":
            extra = (f"  {sum(1 for r in rs if r.get('served_unattended'))} / "
                     f"{sum(1 for r in rs if 'after_cleanup_s' in r)}")
        print(f"{name:<10}{len(rs):>3}{span:>22}{ack:>14}{chk:>18}{sum(1 for r in rs if r['failures']):>8}{extra}")
    return 1 if any(r["failures"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
