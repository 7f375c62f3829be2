#!/usr/bin/python3
"""tesk-gateway at a full bus, measured from outside against the rate it publishes.

The bus: tesk-sim serving a socketcand bus with a crate of 15 modules (--nodes 1-15),
each set up over SDO by a python-can client (heartbeat 100 ms, TPDOs at 200 a second,
raw values) and started: 15 x 200 x 3 TPDOs + 150 heartbeats, about 9,150 frames/s,
a full 1 Mbit/s bus of 8-byte frames. On the bus at the same time:
  counter   python-can's socketcand client (Debian's python3-can), counting every frame
            up to the end mark 0x7E1: the independent count of what was on the bus
  gateway   tesk-gateway --bus socketcand:... --mqtt 127.0.0.1:PORT --rate R, publishing
            to Debian's mosquitto on a loopback port
and a python3-paho-mqtt subscriber of PREFIX/# counting what the broker delivers.

For each --rate: the gateway's processor time (utime + stime from /proc/PID/stat, and
the time on the processor from /proc/PID/schedstat) from just before the modules are
started to after they are stopped and the bus is quiet, over the frames it received;
its idle cost (the same bus, quiet, for 2 s) beside it; value messages per second and
node as the subscriber got them over the full-bus seconds; frames lost (the counter's
frames less the gateway's, which it prints at its end); resident memory at the end and
its peak (VmRSS, VmHWM). A lost frame, a gateway that does not end cleanly on SIGTERM,
or a value rate above --rate fails the run.

    bench/gateway_bench.py --build BUILD [--seconds 10] [--rates 1,10,100,1000] [--nodes 15]
"""
import argparse
import os
import queue
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import logging

import can
import paho.mqtt.client as mqtt

CLK_TCK = os.sysconf("SC_CLK_TCK")
PREFIX = "bench/crate"

COUNTER = r"""
import sys, can
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="sim0")
print("ready", flush=True)
frames = 0
while True:
    m = bus.recv()
    if m is None:
        continue
    frames += 1
    if m.arbitration_id == 0x7E1:
        break
print(f"frames {frames}", flush=True)
"""


# python-can logs every read that ends inside a message ("Got incomplete message").
logging.getLogger("can").setLevel(logging.ERROR)


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/schedstat") as f:
        sched = int(f.read().split()[0]) / 1e9
    return (int(fields[11]) + int(fields[12])) / CLK_TCK, sched


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, what):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} does not listen on {port}")
            time.sleep(0.05)


class Subscriber:
    """Counts the messages of PREFIX/# by leaf (values, nmt, ...) with their arrival times."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.arrivals = []  # (time, node, leaf)
        self.status = None
        self.client = mqtt.Client(client_id=f"bench-sub-{os.getpid()}-{time.monotonic_ns()}")
        self.client.on_message = self.on_message
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(PREFIX + "/#", qos=1)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def on_message(self, _client, _userdata, message):
        parts = message.topic.split("/")
        now = time.monotonic()
        with self.lock:
            if parts[-1] == "status":
                self.status = message.payload.decode()
            elif len(parts) == 5 and parts[2] == "node":
                self.arrivals.append((now, int(parts[3]), parts[4]))

    def count(self, leaf, start, end):
        with self.lock:
            return sum(1 for t, _, lf in self.arrivals if lf == leaf and start <= t < end)

    def per_node(self, leaf, start, end):
        counts = {}
        with self.lock:
            for t, node, lf in self.arrivals:
                if lf == leaf and start <= t < end:
                    counts[node] = counts.get(node, 0) + 1
        return counts

    def wait_status(self, text, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if self.status == text:
                    return True
            time.sleep(0.05)
        return False

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Control:
    """A python-can client that sets the modules up: a thread reads the bus all the time,
    since a client that does not read falls behind a full bus, and keeps the SDO answers."""

    def __init__(self, port):
        self.bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="sim0")
        self.answers = queue.Queue()
        self.running = True
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while self.running:
            m = self.bus.recv(0.2)
            if m is not None and 0x581 <= m.arbitration_id <= 0x5FF:
                self.answers.put(m)

    def send(self, identifier, data):
        self.bus.send(can.Message(arbitration_id=identifier, data=bytes(data), is_extended_id=False))

    def download(self, node, index, sub, value, size):
        command = {1: 0x2F, 2: 0x2B, 4: 0x23}[size]
        self.send(0x600 + node, bytes([command, index & 0xFF, index >> 8, sub]) + value.to_bytes(4, "little"))
        end = time.monotonic() + 3
        while time.monotonic() < end:
            try:
                m = self.answers.get(timeout=0.2)
            except queue.Empty:
                continue
            if m.arbitration_id == 0x580 + node:
                if m.data[0] != 0x60:
                    raise RuntimeError(f"node {node} refused 0x{index:04X}: {bytes(m.data).hex()}")
                return
        raise RuntimeError(f"node {node} did not answer the download of 0x{index:04X}")

    def nmt(self, command, node=0):
        self.send(0x000, [command, node])

    def close(self):
        self.running = False
        self.reader.join()
        self.bus.shutdown()


def stop(process, timeout=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def one_round(args, rate, work):
    """One gateway at one --rate: a dict of figures."""
    broker_port, sim_port = free_port(), free_port()
    conf = os.path.join(work, f"mosquitto-{broker_port}.conf")
    with open(conf, "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\n")
    procs = {}
    sub = control = None
    try:
        procs["mosquitto"] = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
        procs["tesk-sim"] = subprocess.Popen(
            [f"{args.build}/tesk-sim", "--listen", f"127.0.0.1:{sim_port}", "--nodes", f"1-{args.nodes}",
             "--boot-delay", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(broker_port, "mosquitto")
        wait_listening(sim_port, "tesk-sim")
        sub = Subscriber(broker_port)
        # python-can logs every read that ends inside a message ("Got incomplete message"): not kept.
        procs["counter"] = subprocess.Popen(["/usr/bin/python3", "-c", COUNTER, str(sim_port)],
                                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if procs["counter"].stdout.readline().strip() != "ready":
            raise RuntimeError("the python-can counter did not start")
        procs["gateway"] = subprocess.Popen(
            [f"{args.build}/tesk-gateway", "--bus", f"socketcand:127.0.0.1:{sim_port}/sim0", "--mqtt",
             f"127.0.0.1:{broker_port}", "--topic", PREFIX, "--rate", f"{rate:g}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not sub.wait_status("online"):
            raise RuntimeError("the gateway did not come online: " + procs["gateway"].stderr.read())
        control = Control(sim_port)
        time.sleep(0.5)
        gw = procs["gateway"].pid
        idle_before = cpu(gw)
        time.sleep(2)
        idle_after = cpu(gw)
        idle_ms_s = (idle_after[1] - idle_before[1]) * 1000 / 2

        for node in range(1, args.nodes + 1):
            control.download(node, 0x1017, 0, 100, 2)  # heartbeat 100 ms
            control.download(node, 0x214F, 0, 200, 2)  # 200 TPDO cycles a second
            control.download(node, 0x2423, 0, 1, 1)  # raw values: TPDO1
            control.download(node, 0x6423, 0, 1, 1)  # TPDOs on
        before = {n: cpu(procs[n].pid) for n in ("gateway", "tesk-sim")}
        control.nmt(0x01)  # start all
        t_start = time.monotonic()
        time.sleep(args.seconds)
        t_stop = time.monotonic()
        control.nmt(0x80)  # all pre-operational: no more TPDOs, SDO still served
        time.sleep(1)
        after = {n: cpu(procs[n].pid) for n in ("gateway", "tesk-sim")}
        mem = memory_kib(gw)
        for node in range(1, args.nodes + 1):
            control.download(node, 0x1017, 0, 0, 2)  # heartbeats off: the bus goes quiet
        control.send(0x7E1, [0] * 8)
        words = procs["counter"].stdout.readline().split()
        bus_frames = int(words[1])
        time.sleep(0.3)
        procs["gateway"].send_signal(15)
        out, err = procs["gateway"].communicate(timeout=15)
        status = procs["gateway"].returncode
        summary = [line for line in out.splitlines() if "frames received" in line]
        if not summary:
            raise RuntimeError(f"the gateway printed no summary (status {status}): {err.strip()!r}")
        gw_frames = int(summary[-1].split()[1])
        published = int(summary[-1].split()[4])
        offline = sub.wait_status("offline", 5)
        values = sub.per_node("values", t_start + 1, t_stop)  # the first second: the modules start
        window = t_stop - t_start - 1
        per_node = [values.get(n, 0) / window for n in range(1, args.nodes + 1)]
        used = {n: ((after[n][0] - before[n][0]), (after[n][1] - before[n][1])) for n in before}
        return {
            "bus_frames": bus_frames,
            "gw_frames": gw_frames,
            "lost": bus_frames - gw_frames,
            # The TPDOs run for t_stop - t_start; the quiet second after has 150 heartbeats.
            "bus_fps": bus_frames / (t_stop - t_start),
            "us_frame_sched": used["gateway"][1] * 1e6 / max(gw_frames, 1),
            "us_frame_stat": used["gateway"][0] * 1e6 / max(gw_frames, 1),
            "ms_s": (used["gateway"][1] * 1000 - idle_ms_s) / (t_stop - t_start),  # less the quiet second
            "idle_ms_s": idle_ms_s,
            "sim_ms_s": used["tesk-sim"][1] * 1000 / (t_stop - t_start),
            "values_node_s": statistics.median(per_node),
            "values_node_s_max": max(per_node),
            "messages_s": sub.count("values", t_start + 1, t_stop) / window,
            "published": published,
            "rss": mem["VmRSS"],
            "hwm": mem["VmHWM"],
            "clean": status == 0 and offline,
            "stderr": err.strip(),
        }
    finally:
        if control is not None:
            control.close()
        if sub is not None:
            sub.close()
        for p in procs.values():
            stop(p)


def fmt(values, digits=1):
    med = statistics.median(values)
    return f"{med:.{digits}f} ({min(values):.{digits}f} to {max(values):.{digits}f})"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--rates", default="1,10,100,1000", help="--rate values of the gateway, comma-separated")
    p.add_argument("--nodes", type=int, default=15, help="modules in the crate (15 at 200 cycles/s: a full bus)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    rates = [float(r) for r in args.rates.split(",")]
    failed = False
    rows = []
    with tempfile.TemporaryDirectory(prefix="tesk-gateway-bench-") as work:
        os.chmod(work, 0o755)  # mosquitto started as root reads its files as user mosquitto
        for rate in rates:
            rounds = []
            for r in range(args.rounds):
                rounds.append(one_round(args, rate, work))
                print(f"--rate {rate:g}: round {r + 1} of {args.rounds}", file=sys.stderr)
            rows.append((rate, rounds))
    print(f"\n### tesk-gateway at a full bus: {args.nodes} modules over socketcand, {args.rounds} rounds of "
          f"{args.seconds:g} s per --rate\n")
    print("| --rate | bus frames/s | lost | gateway CPU ms/s (idle) | us per frame (schedstat) | us per frame (stat) "
          "| value msgs/s per node (max) | value msgs/s, all | RSS KiB (peak) | tesk-sim CPU ms/s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for rate, rounds in rows:
        col = lambda key: [r[key] for r in rounds]  # noqa: E731
        lost = max(col("lost"))
        too_fast = max(col("values_node_s_max")) > rate * 1.1 + 0.5
        unclean = [r["stderr"] for r in rounds if not r["clean"]]
        failed |= lost != 0 or too_fast or bool(unclean)
        print(f"| {rate:g} | {fmt(col('bus_fps'), 0)} | {lost} | {fmt(col('ms_s'))} ({fmt(col('idle_ms_s'))}) "
              f"| {fmt(col('us_frame_sched'), 2)} | {fmt(col('us_frame_stat'), 2)} "
              f"| {fmt(col('values_node_s'), 2)} ({max(col('values_node_s_max')):.2f}) | {fmt(col('messages_s'))} "
              f"| {max(col('rss'))} ({max(col('hwm'))}) | {fmt(col('sim_ms_s'))} |")
        for text in unclean:
            print(f"\n--rate {rate:g}: the gateway did not end cleanly: {text!r}")
        if too_fast:
            print(f"\n--rate {rate:g}: a node's values came faster than the rate")
    if failed:
        print("\nFrames were lost, values came too fast, or the gateway did not end cleanly: the run fails.")
    raise SystemExit(1 if failed else 0)


if __name__ == "__main__":
    main()
