"""tesk-gateway against Debian's mosquitto broker, with tesk-sim as the bus and
python-can and python3-paho-mqtt as the peers: the node's states, identity and values
arrive with their names, units and times, also for a crate of 8 modules on one bus;
the values keep to the rate; a heartbeat
that stops is reported lost; the broker killed and started again has the retained
states right after the gateway's return; a password file and TLS; a wrong password
and a wrong CA are one line and exit status 2; SIGTERM leaves the status "offline";
--scan finds modules that send no heartbeat while another master works undisturbed;
the bus topic follows the bus: up, down, up again, and ended at the end of a replay;
after an NMT reset a subscriber that comes late reads the state of now: pre-operational
with the boot-up's time, the heartbeat's period as it is, lost with the state unknown;
a late subscriber reads all 64 channels of every node of a crate within two TPDO
cycles, raw and, once a module changes its value mode, calibrated too.

    gateway_mqtt.py --tesk-sim PATH --gateway PATH
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import can
import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from interop_support import Failures, TeskSim, download, sdo, upload  # noqa: E402

NODE = 3
PREFIX = "lab/crate1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on a loopback port with the given extra configuration lines."""

    def __init__(self, work, port, *lines):
        self.port = port
        self.conf = os.path.join(work, f"mosquitto-{port}.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\n")
            for line in lines:
                f.write(line + "\n")
        self.start()

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    raise RuntimeError("mosquitto did not start: " + self.process.stderr.read())
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not listen")

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class Subscriber:
    """A paho client that keeps every message of PREFIX/# with the time it arrived."""

    def __init__(self, port, tls_ca=None, user=None, password=None):
        self.messages = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id=f"test-sub-{os.getpid()}-{time.monotonic_ns()}")
        if user:
            self.client.username_pw_set(user, password)
        if tls_ca:
            self.client.tls_set(ca_certs=tls_ca)
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(PREFIX + "/#", qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def on_message(self, _client, _userdata, message):
        with self.lock:
            self.messages.append((time.time(), message.topic, message.payload.decode(), message.retain))

    def mark(self):
        """Where the messages received so far end: wait(start=mark()) looks only at later ones."""
        with self.lock:
            return len(self.messages)

    def wait(self, predicate, timeout=8.0, start=0):
        """The first message (time, topic, payload, retained) for which predicate holds, or None."""
        end = time.monotonic() + timeout
        seen = start
        while time.monotonic() < end:
            with self.lock:
                current = self.messages[seen:]
                seen = len(self.messages)
            for m in current:
                if predicate(m):
                    return m
            time.sleep(0.05)
        return None

    def topic(self, leaf, timeout=8.0, where=lambda p: True, start=0):
        """The JSON (or text) payload of the first message on PREFIX/leaf matching `where`."""
        def match(m):
            if m[1] != f"{PREFIX}/{leaf}":
                return False
            try:
                payload = json.loads(m[2])
            except ValueError:
                payload = m[2]
            return where(payload)
        m = self.wait(match, timeout, start)
        if m is None:
            return None
        try:
            return json.loads(m[2])
        except ValueError:
            return m[2]

    def count(self, topic, since):
        with self.lock:
            return sum(1 for t, tp, _, _ in self.messages if tp == topic and t >= since)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Gateway:
    def __init__(self, path, *args):
        self.process = subprocess.Popen([path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, timeout=15):
        """Waits for it to end by itself; (status, stderr)."""
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
            return None, err
        return self.process.returncode, err

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.finish()

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def start_node(bus, heartbeat_ms=100):
    """What a master would do: heartbeat on, identity read, node started, TPDOs on."""
    sdo(bus, NODE, download(0x1017, 0, heartbeat_ms, 2))
    for index, sub in ((0x1000, 0), (0x1018, 1), (0x1018, 2), (0x1018, 3), (0x1018, 4)):
        sdo(bus, NODE, upload(index, sub))
    bus.send(can.Message(arbitration_id=0x000, data=[0x01, NODE], is_extended_id=False))
    sdo(bus, NODE, download(0x6423, 0, 1, 1))


def one_line(err):
    lines = [line for line in err.splitlines() if line.strip()]
    return len(lines) == 1, lines


def check_live(f, args, work):
    """Values, states, rate, heartbeat loss, broker restart, SIGTERM."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    with TeskSim(args.tesk_sim, "--node-id", str(NODE), "--serial", "0xCAFE0042", "--boot-delay", "0") as sim:
        bus = sim.bus()
        sub = Subscriber(broker.port)
        record = os.path.join(work, "values.csv")
        gw = Gateway(args.gateway, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt",
                     f"127.0.0.1:{broker.port}", "--topic", PREFIX, "--rate", "4", "--record", record,
                     "--record-node", str(NODE))
        f.equal(sub.topic("status"), "online", "status 'online' once the gateway is connected")
        start_node(bus)

        nmt = sub.topic(f"node/{NODE}/nmt", where=lambda p: p["state"] == "Operational")
        f.check(nmt is not None and nmt["code"] == 5 and nmt["node"] == NODE, f"node/{NODE}/nmt: Operational (5)")
        identity = sub.topic(f"node/{NODE}/identity", where=lambda p: "serial" in p and "device_type" in p)
        f.check(identity is not None and identity["serial"] == "0xCAFE0042" and identity["vendor_id"] == "0x000005E7"
                and identity["product_code"] == "0x06400003" and identity["device_type"] == "0x000C0191",
                f"node/{NODE}/identity from the SDO answers: {identity}")
        values = sub.topic(f"node/{NODE}/values",
                           where=lambda p: "Vpp measured" in p["values"] and "Mezzanine temperature 1" in p["values"])
        f.check(values is not None, f"node/{NODE}/values arrive: {values}")
        if values:
            v = values["values"]
            vpp = v.get("Vpp measured", {})
            f.equal(vpp.get("unit"), "mV", "Vpp measured has its unit mV")
            f.check(isinstance(vpp.get("value"), int), "and an integer value")
            f.equal(v.get("Vpow", {}).get("unit"), "V", "Vpow in V")
            f.equal(v.get("Mezzanine temperature 1", {}).get("unit"), "degC", "a temperature in degC")
            f.check(abs(vpp.get("time", 0) - time.time()) < 5, "the value's time is the frame's, near now")
            f.equal(vpp.get("pdo"), "TPDO4", "and names its PDO")

        # Rate: TPDOs come far more often than 4 a second; the values are coalesced.
        since = time.time()
        time.sleep(2.5)
        n = sub.count(f"{PREFIX}/node/{NODE}/values", since)
        # The upper bound is the rate; the lower one only that values keep coming, with
        # room for a loaded machine (a sanitizer build beside a parallel test run).
        f.check(2 <= n <= 12, f"about 4 value messages a second at --rate 4: {n} in 2.5 s")

        # Heartbeat off: lost after three periods; on again: alive.
        sdo(bus, NODE, download(0x1017, 0, 0, 2))
        lost = sub.topic(f"node/{NODE}/heartbeat", where=lambda p: p["state"] == "lost")
        f.check(lost is not None and 60 <= lost["period_ms"] <= 250, f"heartbeat lost after it stopped: {lost}")
        sdo(bus, NODE, download(0x1017, 0, 100, 2))
        f.check(sub.topic(f"node/{NODE}/heartbeat", where=lambda p: p["state"] == "alive") is not None,
                "and alive again when it returns")

        # The broker goes away; meanwhile the node is stopped. Once it is back, the
        # retained states are the latest ones.
        rss_before = gw.rss_kib()
        sub.close()
        broker.kill()
        bus.send(can.Message(arbitration_id=0x000, data=[0x02, NODE], is_extended_id=False))
        time.sleep(3)
        rss_after = gw.rss_kib()
        f.check(rss_after - rss_before < 4096, f"memory while the broker is away: {rss_before} -> {rss_after} KiB")
        broker.start()
        sub = Subscriber(broker.port)
        f.equal(sub.topic("status", timeout=40), "online", "the gateway is back at the restarted broker")
        m = sub.wait(lambda m: m[1] == f"{PREFIX}/node/{NODE}/nmt", timeout=5)
        f.check(m is not None and json.loads(m[2])["state"] == "Stopped",
                f"the retained NMT state is the latest: Stopped ({m})")
        fresh = Subscriber(broker.port)
        m = fresh.wait(lambda m: m[1] == f"{PREFIX}/node/{NODE}/identity", timeout=5)
        f.check(m is not None and m[3] and json.loads(m[2]).get("serial") == "0xCAFE0042",
                "a new subscriber gets the retained identity at once")
        fresh.close()

        status, err = gw.stop()
        f.equal(status, 0, "SIGTERM: exit status 0")
        f.check("lost" in err and "again" in err, f"stderr told of the broker's loss and return: {err.strip()!r}")
        f.equal(sub.topic("status", where=lambda p: p == "offline"), "offline", "status 'offline' after SIGTERM")
        with open(record) as csv:
            header = csv.readline()
            rows = csv.readlines()
        f.check("Vpp measured [mV]" in header and len(rows) > 5, f"--record wrote the node's PDOs ({len(rows)} rows)")
        sub.close()
        bus.shutdown()
    broker.stop()


def retained(port, leaf):
    """What a subscriber that comes now reads on PREFIX/leaf: (payload, retained) or (None, None)."""
    late = Subscriber(port)
    m = late.wait(lambda m: m[1] == f"{PREFIX}/{leaf}", timeout=5)
    late.close()
    return (json.loads(m[2]), m[3]) if m else (None, None)


def check_reset(f, args, work):
    """An NMT reset of the module, by python-can frames as a master sends them, and a
    subscriber that comes late each time: it reads the node pre-operational with the
    boot-up's time and the heartbeat's period forgotten; the period learned again with
    a later heartbeat's time; and, the heartbeat stopped, lost and the state unknown."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    nmt_leaf, beat_leaf = f"node/{NODE}/nmt", f"node/{NODE}/heartbeat"
    with TeskSim(args.tesk_sim, "--node-id", str(NODE), "--boot-delay", "0") as sim:
        bus = sim.bus()
        sub = Subscriber(broker.port)
        gw = Gateway(args.gateway, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt",
                     f"127.0.0.1:{broker.port}", "--topic", PREFIX)
        f.equal(sub.topic("status"), "online", "reset: the gateway is online")
        start_node(bus)
        f.check(sub.topic(nmt_leaf, where=lambda p: p["state"] == "Operational") is not None
                and sub.topic(beat_leaf, where=lambda p: p["period_ms"] > 0) is not None,
                "reset: operational first, with a heartbeat period")

        mark = sub.mark()
        while bus.recv(0) is not None:
            pass
        bus.send(can.Message(arbitration_id=0x000, data=[0x81, NODE], is_extended_id=False))  # reset node
        boot_seen = None
        end = time.monotonic() + 5
        while boot_seen is None and time.monotonic() < end:
            frame = bus.recv(0.5)
            if frame is not None and frame.arbitration_id == 0x700 + NODE and frame.data[:1] == b"\x00":
                boot_seen = time.time()
        f.check(boot_seen is not None, "reset: the module sent its boot-up message")
        sub.topic(nmt_leaf, where=lambda p: "boot_up" in p, start=mark)
        time.sleep(0.6)  # over three of the old periods: a period kept would make it lost
        nmt, kept = retained(broker.port, nmt_leaf)
        f.check(kept and nmt is not None and nmt["state"] == "Pre-operational" and nmt["code"] == 127
                and abs(nmt["boot_up"] - boot_seen) < 2 and nmt["time"] == nmt["boot_up"],
                f"reset: a late subscriber reads pre-operational since the boot-up: {nmt}")
        beat, kept = retained(broker.port, beat_leaf)
        f.check(kept and beat is not None and beat["state"] == "alive" and beat["period_ms"] == 0
                and nmt is not None and beat["last_heard"] == nmt["boot_up"],
                f"reset: and the heartbeat alive, heard at the boot-up, its period forgotten: {beat}")

        # The master turns the heartbeat on again (a reset set it to 0).
        mark = sub.mark()
        sdo(bus, NODE, download(0x1017, 0, 100, 2))
        sub.topic(beat_leaf, where=lambda p: p["period_ms"] > 0, start=mark)
        time.sleep(0.5)
        beat, kept = retained(broker.port, beat_leaf)
        f.check(kept and beat is not None and beat["state"] == "alive" and 60 <= beat["period_ms"] <= 250
                and nmt is not None and beat["last_heard"] > nmt["boot_up"] + 0.1,
                f"reset: the period learned again, with a heartbeat later than the boot-up: {beat}")

        mark = sub.mark()
        sdo(bus, NODE, download(0x1017, 0, 0, 2))
        sub.topic(beat_leaf, where=lambda p: p["state"] == "lost", start=mark)
        beat, _ = retained(broker.port, beat_leaf)
        nmt, kept = retained(broker.port, nmt_leaf)
        f.check(beat is not None and beat["state"] == "lost", f"reset: the heartbeat stopped is lost: {beat}")
        f.check(kept and nmt is not None and nmt["state"] == "unknown" and nmt["code"] is None
                and nmt["last_state"] == "Pre-operational",
                f"reset: and the late subscriber reads no NMT state, only the last one: {nmt}")
        status, _ = gw.stop()
        f.equal(status, 0, "reset: clean exit")
        sub.close()
        bus.shutdown()
    broker.stop()


def check_crate(f, args, work):
    """A crate of 8 modules on one socketcand bus: every node's state, identity and values."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    nodes = range(1, 9)
    with TeskSim(args.tesk_sim, "--nodes", "1-8", "--serial", "0x100", "--boot-delay", "0") as sim:
        bus = sim.bus()
        sub = Subscriber(broker.port)
        gw = Gateway(args.gateway, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt",
                     f"127.0.0.1:{broker.port}", "--topic", PREFIX, "--mqtt-version", "5")
        f.equal(sub.topic("status"), "online", "crate: the gateway is online")
        for node in nodes:
            sdo(bus, node, download(0x1017, 0, 200, 2))
            sdo(bus, node, upload(0x1018, 4))
            sdo(bus, node, download(0x6423, 0, 1, 1))
        bus.send(can.Message(arbitration_id=0x000, data=[0x01, 0x00], is_extended_id=False))  # start all
        for node in nodes:
            nmt = sub.topic(f"node/{node}/nmt", where=lambda p: p["state"] == "Operational")
            identity = sub.topic(f"node/{node}/identity", timeout=5)
            values = sub.topic(f"node/{node}/values", where=lambda p: "Vref" in p["values"])
            f.check(nmt is not None and nmt["node"] == node, f"crate node {node}: Operational")
            f.equal(identity and identity.get("serial"), f"0x{0x100 + node - 1:08X}", f"crate node {node}: its serial")
            f.check(values is not None and values["values"]["Vref"]["unit"] == "mV" and values["node"] == node,
                    f"crate node {node}: Vref in mV")
        status, _ = gw.stop()
        f.equal(status, 0, "crate: clean exit")
        sub.close()
        bus.shutdown()
    broker.stop()


def check_channels(f, args, work):
    """node/N/channels: the module sends its 64 channels multiplexed, two raw values in
    each TPDO1 (value mode 1) or one calibrated value in each TPDO2 (mode 2), at the rate
    of 0x214F; a subscriber that comes late reads every channel of every node within
    twice the cycle that the module takes to send them all."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    nodes = (1, 2, 3)
    with TeskSim(args.tesk_sim, "--nodes", "1-3", "--boot-delay", "0") as sim:
        bus = sim.bus()
        sub = Subscriber(broker.port)
        gw = Gateway(args.gateway, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt",
                     f"127.0.0.1:{broker.port}", "--topic", PREFIX)
        f.equal(sub.topic("status"), "online", "channels: the gateway is online")
        rates = {}
        for node in nodes:
            sdo(bus, node, download(0x214F, 0, 40, 2))
            sdo(bus, node, download(0x6423, 0, 1, 1))
            rate, mode = sdo(bus, node, upload(0x214F, 0)), sdo(bus, node, upload(0x2423, 0))
            rates[node] = int.from_bytes(rate[4:6], "little") if rate else 0
            f.check(rates[node] > 0 and mode is not None and mode[4] == 1,
                    f"channels: node {node} sends {rates[node]} TPDOs a second, raw ({mode and mode[4]})")
        # Raw: two channels a transmission; calibrated: one.
        cycle = max(64 / 2 / r for r in rates.values() if r) if any(rates.values()) else 1.0
        started = time.time()
        bus.send(can.Message(arbitration_id=0x000, data=[0x01, 0x00], is_extended_id=False))  # start all
        f.check(sub.topic("node/1/channels", timeout=5) is not None, "channels: the first message comes")

        def whole(kind):
            return lambda p: all(v is not None for v in p.get(kind, [None])) and len(p[kind]) == 64

        late = Subscriber(broker.port)
        # Two cycles from the subscription for every node, and the half second between
        # two messages at --rate 2.
        deadline = time.monotonic() + 2 * cycle + 0.5
        for node in nodes:
            p = late.topic(f"node/{node}/channels", timeout=max(0.1, deadline - time.monotonic()), where=whole("raw"))
            f.check(p is not None, f"channels: a late subscriber reads all 64 raw channels of node {node} "
                                   f"within {2 * cycle:.1f} s, two cycles of {rates[node]} TPDOs a second")
            if p is None:
                continue
            now = time.time()
            f.check(p["node"] == node and all(isinstance(v, int) for v in p["raw"])
                    and all(started - 1 < t <= now + 1 for t in p["raw_time"]) and p["latest"] == max(p["raw_time"]),
                    f"channels: node {node}: integer raw values, each with its time, latest the newest: {p}")
            f.check(len(p["calibrated"]) == 64 and all(v is None for v in p["calibrated"])
                    and all(t is None for t in p["calibrated_time"]),
                    f"channels: node {node}: no calibrated value before the module sends one")
        values = late.topic("node/1/values", where=lambda p: "Vpp measured" in p["values"])
        f.check(values is not None, f"channels: node/1/values go on beside them: {values}")

        # Node 2 changes to calibrated values (one channel a TPDO2): they fill in, the raw
        # ones stay as they came last.
        switched = time.time()
        sdo(bus, 2, download(0x2423, 0, 2, 1))
        p = late.topic("node/2/channels", timeout=2 * 64 / rates[2] + 0.5 if rates[2] else 1, where=whole("calibrated"),
                       start=late.mark())
        f.check(p is not None and p.get("calibrated_unit") == "V"
                and all(isinstance(v, (int, float)) for v in p["calibrated"])
                and min(p["calibrated_time"]) > switched - 0.5 and all(v is not None for v in p["raw"])
                and max(p["raw_time"]) < min(p["calibrated_time"]) + 0.5,
                f"channels: calibrated values in V for all 64 after the mode change, the raw ones kept: {p}")
        status, _ = gw.stop()
        f.equal(status, 0, "channels: clean exit")
        late.close()
        sub.close()
        bus.shutdown()
    broker.stop()


def check_scan(f, args, work):
    """--scan: modules that send no boot-up and no heartbeat are found and published with
    their serials; a stopped one is not; another master reading node 2 all the while gets
    its own answers, undisturbed."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    with TeskSim(args.tesk_sim, "--nodes", "1-4", "--serial", "0x200", "--no-bootup", "--stop-heartbeat") as sim:
        bus = sim.bus()
        time.sleep(0.3)
        bus.send(can.Message(arbitration_id=0x000, data=[0x02, 4], is_extended_id=False))  # stop node 4
        f.check(sdo(bus, 4, upload(0x1000, 0), timeout=0.5) is None, "scan: node 4 is stopped")
        sub = Subscriber(broker.port)
        # The other master reads node 2 at a bring-up's pace from before the gateway
        # starts until after its scan is done; an answer counts from its own request on.
        wrong = []
        reads = 0
        gw = None
        end = time.monotonic() + 3.0  # the scan takes about 1.7 s
        while time.monotonic() < end:
            while bus.recv(0) is not None:
                pass
            answer = sdo(bus, 2, upload(0x1018, 2))
            reads += 1
            if answer is None or answer[0] != 0x43 or answer[1:4] != bytes([0x18, 0x10, 2]):
                wrong.append(answer.hex(" ") if answer else None)
            if gw is None and reads == 5:
                gw = Gateway(args.gateway, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt",
                             f"127.0.0.1:{broker.port}", "--topic", PREFIX, "--scan")
            time.sleep(0.02)
        f.check(reads > 20 and not wrong, f"scan: the other master's {reads} reads of node 2 answered right: {wrong}")
        for node in (1, 2, 3):
            identity = sub.topic(f"node/{node}/identity", where=lambda p: "serial" in p)
            f.equal(identity and identity.get("serial"), f"0x{0x200 + node - 1:08X}", f"scan: silent node {node} found")
        f.check(sub.topic("node/4/identity", timeout=0.5) is None, "scan: the stopped node 4 answers no SDO")
        status, err = gw.stop()
        f.equal(status, 0, "scan: clean exit")
        f.check("scan: 3 of 127 node-ids answer SDO" in err, f"scan: the count on stderr: {err.strip()}")
        sub.close()
        bus.shutdown()
    broker.stop()


def start_sim_on(path, port):
    """tesk-sim --listen on a given loopback port, so that it can come back on the same one."""
    process = subprocess.Popen([path, "--listen", f"127.0.0.1:{port}", "--boot-delay", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.strip().endswith(f":{port}"):
        process.kill()
        raise RuntimeError("tesk-sim did not start: " + line + process.stderr.read())
    return process


def check_bus_state(f, args, work):
    """PREFIX/bus, retained: up when the bus opens, down when the socketcand server goes
    away, up again when it is back; ended at the end of a replay."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    port = free_port()
    bus_name = f"socketcand:127.0.0.1:{port}/sim0"
    sim = start_sim_on(args.tesk_sim, port)
    sub = Subscriber(broker.port)
    gw = Gateway(args.gateway, "--bus", bus_name, "--mqtt", f"127.0.0.1:{broker.port}", "--topic", PREFIX)
    try:
        up = sub.topic("bus", where=lambda p: p["state"] == "up")
        f.check(up is not None and up["bus"] == bus_name and up["text"] == "open" and abs(up["time"] - time.time()) < 10,
                f"bus: up and open at the start: {up}")
        mark = sub.mark()
        sim.kill()
        sim.wait()
        down = sub.topic("bus", where=lambda p: p["state"] == "down", start=mark)
        f.check(down is not None and down["bus"] == bus_name and down["text"] != "",
                f"bus: down, with the reason, when the server goes away: {down}")
        fresh = Subscriber(broker.port)
        m = fresh.wait(lambda m: m[1] == f"{PREFIX}/bus", timeout=5)
        f.check(m is not None and m[3] and json.loads(m[2])["state"] == "down",
                f"bus: a new subscriber gets the retained 'down' at once: {m}")
        fresh.close()
        mark = sub.mark()
        sim = start_sim_on(args.tesk_sim, port)
        again = sub.topic("bus", timeout=20, where=lambda p: p["state"] == "up", start=mark)
        f.check(again is not None and again["text"] == "connected again", f"bus: up again when it is back: {again}")
        status, _ = gw.stop()
        f.equal(status, 0, "bus: clean exit")
    finally:
        if gw.process.poll() is None:
            gw.process.kill()
            gw.process.wait()
        if sim.poll() is None:
            sim.kill()
            sim.wait()

    log = os.path.join(work, "short.log")
    with open(log, "w") as out:
        out.write("(1702900000.000000) can0 703#05\n(1702900000.100000) can0 703#05\n")
    mark = sub.mark()
    gw = Gateway(args.gateway, "--bus", "replay:" + log, "--mqtt", f"127.0.0.1:{broker.port}", "--topic", PREFIX)
    ended = sub.topic("bus", where=lambda p: p["state"] == "ended", start=mark)
    f.check(ended is not None and ended["bus"] == "replay:" + log and "2 frames played" in ended["text"],
            f"bus: ended at the end of a replay, with what was played: {ended}")
    status, _ = gw.stop()
    f.equal(status, 0, "bus: the replay's gateway exits cleanly")
    sub.close()
    broker.stop()


def check_password(f, args, work):
    """A password file: the right one connects (MQTT 5 too), a wrong one is one line, exit 2."""
    passwords = os.path.join(work, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "crate1", "s3cret"], check=True,
                   stdout=subprocess.DEVNULL)
    os.chmod(passwords, 0o644)
    broker = Broker(work, free_port(), "allow_anonymous false", f"password_file {passwords}")
    good = os.path.join(work, "good.password")
    bad = os.path.join(work, "bad.password")
    for path, text in ((good, "s3cret\n"), (bad, "guess\n")):
        with open(path, "w") as fp:
            fp.write(text)
        os.chmod(path, 0o600)
    with TeskSim(args.tesk_sim, "--node-id", str(NODE), "--boot-delay", "0") as sim:
        common = ["--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt", f"127.0.0.1:{broker.port}",
                  "--topic", PREFIX, "--user", "crate1"]
        for version in ("3.1.1", "5"):
            gw = Gateway(args.gateway, *common, "--password-file", bad, "--mqtt-version", version)
            status, err = gw.finish()
            single, lines = one_line(err)
            f.check(status == 2 and single and "refused" in err and "guess" not in err,
                    f"MQTT {version}, wrong password: exit 2 and one line: {lines}")
        sub = Subscriber(broker.port, user="crate1", password="s3cret")
        for version in ("3.1.1", "5"):
            start = sub.mark()
            gw = Gateway(args.gateway, *common, "--password-file", good, "--mqtt-version", version)
            f.equal(sub.topic("status", where=lambda p: p == "online", start=start), "online",
                    f"MQTT {version}, right password: online")
            status, err = gw.stop()
            f.check(status == 0 and err == "", f"and a clean exit ({status}, {err!r})")
        sub.close()
        gw = Gateway(args.gateway, *common[:-2])
        status, err = gw.finish()
        f.check(status == 2 and "refused" in err, f"no user at a broker that wants one: exit 2 ({err.strip()!r})")
    broker.stop()


def make_ca(work, name):
    """A CA and a server certificate for 127.0.0.1 signed by it, made by openssl."""
    ca_key, ca = os.path.join(work, f"{name}-ca.key"), os.path.join(work, f"{name}-ca.crt")
    key, csr, crt = (os.path.join(work, f"{name}-server.{e}") for e in ("key", "csr", "crt"))
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", f"/CN={name} test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    ext = os.path.join(work, f"{name}.ext")
    with open(ext, "w") as fp:
        fp.write("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", crt, "-days", "2", "-extfile", ext], **quiet)
    os.chmod(key, 0o644)  # mosquitto may run as another user
    return ca, crt, key


def check_tls(f, args, work):
    """TLS with a CA made here: the right CA connects, another CA is one line and exit 2."""
    ca, crt, key = make_ca(work, "lab")
    other_ca, _, _ = make_ca(work, "other")
    broker = Broker(work, free_port(), "allow_anonymous true", f"cafile {ca}", f"certfile {crt}", f"keyfile {key}")
    with TeskSim(args.tesk_sim, "--node-id", str(NODE), "--boot-delay", "0") as sim:
        common = ["--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--mqtt", f"127.0.0.1:{broker.port}",
                  "--topic", PREFIX]
        sub = Subscriber(broker.port, tls_ca=ca)
        gw = Gateway(args.gateway, *common, "--cafile", ca)
        f.equal(sub.topic("status", where=lambda p: p == "online"), "online", "TLS with the broker's CA: online")
        status, _ = gw.stop()
        f.equal(status, 0, "and a clean exit")
        sub.close()
        gw = Gateway(args.gateway, *common, "--cafile", other_ca)
        status, err = gw.finish()
        single, lines = one_line(err)
        f.check(status == 2 and single and "TLS" in err, f"a wrong CA: exit 2 and one line: {lines}")
    broker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tesk-sim", required=True)
    parser.add_argument("--gateway", required=True)
    args = parser.parse_args()
    f = Failures()
    work = tempfile.mkdtemp(prefix="tesk-gateway-")
    os.chmod(work, 0o755)  # mosquitto started as root reads its files as user mosquitto
    try:
        check_live(f, args, work)
        check_reset(f, args, work)
        check_crate(f, args, work)
        check_channels(f, args, work)
        check_scan(f, args, work)
        check_bus_state(f, args, work)
        check_password(f, args, work)
        if shutil.which("openssl"):
            check_tls(f, args, work)
        else:
            f.check(False, "openssl is needed for the TLS checks (scripts/setup.sh installs it)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    f.exit()


if __name__ == "__main__":
    main()
