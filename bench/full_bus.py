#!/usr/bin/python3
"""A full 1 Mbit/s bus over socketcand, measured from outside, receivers side by side.

One client (tesk_bus_bench --send, lorvex's channel) puts 9,009 numbered frames a second
on tesk-sim's bus for --seconds; tesk-sim relays every frame to the receivers, all on the
bus at the same time:
  channel     lorvex's socketcand channel alone (tesk_bus_bench --receive): the part of
              lorvex that reads the network bus
  python-can  python-can's own socketcand client (Debian's python3-can), can.Bus
              recv() in a loop: the independent peer
  lorvex      the lorvex program itself with the module's plug-in, on the same bus with
              --no-bus-view and --trace (the trace counts what it received), when there
              is a display (--lorvex)
The processor time of each process (utime + stime from /proc/PID/stat and the time on the
processor from /proc/PID/schedstat) is read from the first frame sent to the end mark
received; the figure per frame is that time over the frames received. Every receiver
must get every frame in order: a lost or reordered frame fails the run.

    bench/full_bus.py --build BUILD [--seconds 10] [--rounds 3] [--lorvex] [--before OLD_BUILD]

--before runs the same rounds again with tesk-sim and lorvex of another build (the
sender and the channel's receiver stay those of --build).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

PYTHON_CAN_RECEIVER = r"""
import sys, can
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="sim0")
print("ready", flush=True)
received = out_of_order = 0
while True:
    m = bus.recv()
    if m is None:
        continue
    if m.arbitration_id == 0x7E1:
        break
    if m.arbitration_id != 0x7E0:
        continue
    if int.from_bytes(m.data[4:8], "little") != received:
        out_of_order += 1
    received += 1
print(f"received {received} out_of_order {out_of_order}", flush=True)
import signal
signal.pause()  # measured from outside until it is ended
"""


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/schedstat") as f:
        sched = int(f.read().split()[0]) / 1e9
    return (int(fields[11]) + int(fields[12])) / CLK_TCK, sched


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"tesk-sim does not listen on {port}")
            time.sleep(0.05)


def one_round(args, tmp):
    """One run: (frames sent, {name: (received, out of order)}, {name: CPU ms}, wall s)."""
    port = free_port()
    sim = subprocess.Popen([f"{args.programs}/tesk-sim", "--listen", f"127.0.0.1:{port}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = {"tesk-sim": sim}
    trace = f"{tmp}/lorvex-trace.log"
    try:
        wait_listening(port)
        procs["channel"] = subprocess.Popen([f"{args.build}/bench/tesk_bus_bench", "--receive", str(port)],
                                            stdout=subprocess.PIPE, text=True)
        # python-can logs every read that ends inside a message ("Got incomplete message"): not kept.
        procs["python-can"] = subprocess.Popen(["/usr/bin/python3", "-c", PYTHON_CAN_RECEIVER, str(port)],
                                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for name in ("channel", "python-can"):
            line = procs[name].stdout.readline()
            if line.strip() != "ready":
                raise RuntimeError(f"{name} did not start: {line!r}")
        if args.lorvex:
            if os.path.exists(trace):
                os.remove(trace)
            procs["lorvex"] = subprocess.Popen(
                [f"{args.programs}/lorvex", "--no-bus-view", "--bus", f"socketcand:127.0.0.1:{port}/sim0",
                 "--session", f"{tmp}/s.ini", "--trace", trace],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, XDG_CONFIG_HOME=tmp))
            time.sleep(3)  # its window is up and the bus open
        time.sleep(0.5)
        before = {n: cpu(p.pid) for n, p in procs.items()}
        t0 = time.monotonic()
        sender = subprocess.run([f"{args.build}/bench/tesk_bus_bench", "--send", str(port), str(args.seconds)],
                                capture_output=True, text=True)
        if sender.returncode != 0:
            raise RuntimeError(f"sender: {sender.stderr.strip()}")
        sent = int(sender.stdout.split()[1])
        results = {}
        for name in ("channel", "python-can"):
            words = procs[name].stdout.readline().split()  # the receiver waits after this line
            results[name] = (int(words[1]), int(words[3]))
        if args.lorvex:
            time.sleep(0.3)  # the trace is written every 100 ms
        after = {n: cpu(p.pid) for n, p in procs.items()}
        wall = time.monotonic() - t0
    finally:
        for p in procs.values():
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
    if args.lorvex:
        with open(trace) as f:
            lines = [line for line in f if " 7E0#" in line]
        numbers = [int.from_bytes(bytes.fromhex(line.split("#")[1][8:16]), "little") for line in lines]
        results["lorvex"] = (len(lines), sum(1 for i, n in enumerate(numbers) if n != i))
    used = {n: ((after[n][0] - before[n][0]) * 1000, (after[n][1] - before[n][1]) * 1000) for n in procs}
    return sent, results, used, wall


def fmt(values, digits=1):
    med = statistics.median(values)
    return f"{med:.{digits}f} ({min(values):.{digits}f} to {max(values):.{digits}f})"


def run(args, title=""):
    rounds = []
    with tempfile.TemporaryDirectory(prefix="tesk-full-bus-") as tmp:
        for r in range(args.rounds):
            rounds.append(one_round(args, tmp))
            print(f"round {r + 1} of {args.rounds}", file=sys.stderr)
    failed = False
    names = ["tesk-sim", "channel", "python-can"] + (["lorvex"] if args.lorvex else [])
    print(f"\n### {title}Full bus over socketcand: {args.rounds} rounds of {args.seconds:g} s at 9,009 frames/s\n")
    print("| Process | frames received | lost | out of order | CPU ms/s (schedstat) | us per frame (schedstat) "
          "| us per frame (stat) |")
    print("|---|---|---|---|---|---|---|")
    for name in names:
        per_frame, per_frame_stat, per_s, got, lost, disorder = [], [], [], [], [], []
        for sent, results, used, wall in rounds:
            received, out_of_order = results.get(name, (sent, 0))
            # tesk-sim relays each frame to every receiver: its cost is per frame relayed.
            frames = sent * (len(names) - 1) if name == "tesk-sim" else received
            per_frame.append(used[name][1] * 1000 / max(frames, 1))
            per_frame_stat.append(used[name][0] * 1000 / max(frames, 1))
            per_s.append(used[name][1] / args.seconds)  # per second of the full bus
            got.append(received)
            lost.append(sent - received)
            disorder.append(out_of_order)
            failed |= received != sent or out_of_order != 0
        label = f"{name} (per frame relayed)" if name == "tesk-sim" else name
        print(f"| {label} | {min(got)} | {max(lost)} | {max(disorder)} | {fmt(per_s)} | {fmt(per_frame, 2)} "
              f"| {fmt(per_frame_stat, 2)} |")
    if failed:
        print("\nFrames were lost or reordered: the run fails.")
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--lorvex", action="store_true", help="also lorvex itself (needs a display)")
    p.add_argument("--before", help="another build whose tesk-sim and lorvex run the same rounds")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.programs = args.build
    status = run(args)
    if args.before:
        args.programs = os.path.abspath(args.before)
        status |= run(args, "before: ")
    raise SystemExit(status)


if __name__ == "__main__":
    main()
