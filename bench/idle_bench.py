#!/usr/bin/python3
"""The idle cost of the panel against its floor, in one run, measured from outside.

Runs side by side, on the display of the caller (scripts/bench_idle.sh starts Xvfb):
  floor       an empty GTK+ 2 window with a 20 ms timer (tesk_empty_window)
  reference   the same window with 16 entries that get new numbers every 120 ms: the
              least it costs to show the panel's 16 measured values at 200 TPDOs/s
  lorvex ...  the real lorvex program: no bus; the simulated module not brought up;
              brought up by its own --click Find (the module's default rate, 20 TPDOs/s);
              each with the panes around the panel shown (the default) and hidden
              (--no-bus-view)
  host ...    the same host code in tesk_idle_host, which also sets the TPDO rate in the
              panel (spin button, then "TPDOs per Sec", as a user does) and carries the
              tick probe: no bus; not brought up; brought up at 20 and at 200 TPDOs/s,
              and at 200 with the candump trace written (--trace); brought up at 20 and
              200 with the panes hidden (--no-bus-view)
  tesk-sim    the simulated module as a program of its own, when the build has it: alone,
              and serving one lorvex brought up by --click Find over socketcand (the
              network bus against the in-process one, panes shown and hidden), beside
              its floor (tesk_tcp_send_floor: the module's wake-ups and one loopback TCP
              send each, nothing else)
Every round reads utime + stime from /proc/PID/stat (10 ms clock ticks) and the time on
the processor from /proc/PID/schedstat (nanoseconds) of every process at its start and
end; the figure is CPU ms per second of wall time, and its ratio to the floor of the same
round. The tick share is the processor time inside the plug-in's timer callback; the
wake-ups are the voluntary context switches (/proc/PID/status), the times the main
loop went to sleep and was woken.

Then, on their own: heap allocations after lxpg_init by owner (plug-in, toolkit, host,
GLib's main loop) at 200 TPDOs/s, and the start-up time to the first drawn window,
against the empty window (a GTK module stamps the first expose and the idle after it).
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    """(utime + stime in seconds from /proc/PID/stat, on-CPU seconds from schedstat,
    voluntary context switches: the times the process went to sleep, i.e. its wake-ups)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    stat_s = (int(fields[11]) + int(fields[12])) / CLK_TCK  # fields 14 and 15 of stat(5)
    with open(f"/proc/{pid}/schedstat") as f:
        sched_s = int(f.read().split()[0]) / 1e9
    sleeps = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                sleeps = int(line.split()[1])
    return stat_s, sched_s, sleeps


class Row:
    def __init__(self, name, argv, ready="line", stats=False, settle=0.0, env=None, after_port=None):
        self.after_port = after_port  # a loopback port that must be listening before the start
        self.name = name
        self.argv = argv
        self.ready = ready  # "line": waits for "ready" on stdout; "time": waits `settle` s
        self.stats = stats  # answers SIGUSR1 with a stats line
        self.settle = settle
        self.env = env
        self.proc = None
        self.rounds = []  # dicts of figures per round

    def start(self, env):
        e = dict(env)
        if self.env:
            e.update(self.env)
        if self.after_port:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", self.after_port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"{self.name}: nothing listens on port {self.after_port}")
                    time.sleep(0.05)
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=e)
        self.started = time.monotonic()

    def wait_ready(self, timeout=30):
        if self.ready == "line":
            line = self.proc.stdout.readline()
            if line.strip() != "ready":
                raise RuntimeError(f"{self.name}: did not start: {line!r} {self.proc.stderr.read()}")
        else:
            left = self.settle - (time.monotonic() - self.started)
            if left > 0:
                time.sleep(left)
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name}: exited: {self.proc.stderr.read()}")

    def read_stats(self):
        if not self.stats:
            return None
        self.proc.send_signal(signal.SIGUSR1)
        line = self.proc.stdout.readline()
        if not line.startswith("stats "):
            raise RuntimeError(f"{self.name}: no stats line: {line!r}")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def fmt(values, digits=1):
    if not values:
        return "-"
    med = statistics.median(values)
    return f"{med:.{digits}f} ({min(values):.{digits}f} to {max(values):.{digits}f})"


def before_rows(build, tmp):
    """The same processes from another build (an older tree), for a comparison in the same run."""
    host = f"{build}/bench/tesk_idle_host"
    return [
        Row("before: lorvex, simulated module, not brought up",
            [f"{build}/lorvex", "--bus", "sim", "--session", f"{tmp}/b-sim.ini"], ready="time", settle=3),
        Row("before: lorvex --click Find (20 TPDOs/s, the module's default)",
            [f"{build}/lorvex", "--bus", "sim", "--session", f"{tmp}/b-up.ini", "--click", "Find",
             "--screenshot", f"{tmp}/b-up.png", "--wait", "3600"], ready="time", settle=6),
        Row("before: host, brought up, 20 TPDOs/s",
            [host, "--bus", "sim", "--bring-up", "--rate", "20", "--session", f"{tmp}/b-20.ini"], stats=True),
        Row("before: host, brought up, 200 TPDOs/s",
            [host, "--bus", "sim", "--bring-up", "--rate", "200", "--session", f"{tmp}/b-200.ini"], stats=True),
        Row("before: host, brought up, 200 TPDOs/s, --trace",
            [host, "--bus", "sim", "--bring-up", "--rate", "200", "--session", f"{tmp}/b-200t.ini",
             "--trace", f"{tmp}/b-200t.log"], stats=True),
    ]


FULL_BUS_FRAMES_PER_S = 9009  # 8-byte standard frames at 1 Mbit/s


def write_full_bus_log(path, seconds):
    """A candump log of a full bus of foreign traffic: TPDOs, heartbeats and SDO traffic
    of nodes 40 to 47, none of them the panel's node, for `seconds` seconds."""
    start = 1_700_000_000.0
    step = 1.0 / FULL_BUS_FRAMES_PER_S
    kinds = (0x180, 0x280, 0x380, 0x480, 0x580, 0x600, 0x700)
    with open(path, "w") as f:
        for i in range(int(seconds * FULL_BUS_FRAMES_PER_S)):
            node = 40 + i % 8
            cob = kinds[(i // 8) % len(kinds)] + node
            data = "05" if cob >= 0x700 else f"{i & 0xFFFFFFFF:08X}{(i * 7) & 0xFFFFFFFF:08X}"
            f.write(f"({start + i * step:.6f}) can0 {cob:03X}#{data} R\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def network_rows(build, tmp, tag="", sim_cpu=None):
    """tesk-sim serving one lorvex brought up by --click Find over socketcand, with the
    panes shown and hidden: the network bus beside the in-process rows of the same panel.
    sim_cpu: every tesk-sim and the floor program on that one processor (taskset), so
    that where the scheduler puts them does not differ between them."""
    rows = []
    pin = ["taskset", "-c", str(sim_cpu)] if sim_cpu is not None else []
    tesk_sim = f"{build}/tesk-sim"
    if not os.access(tesk_sim, os.X_OK):
        return rows
    floor = f"{build}/bench/tesk_tcp_send_floor"
    if not tag and os.access(floor, os.X_OK):
        # What the module's traffic costs any server: its 21 wake-ups a second, each one
        # send on loopback TCP to a reader at a 20 ms tick, and nothing else.
        rows.append(Row("floor of tesk-sim: 21 wake-ups/s, one loopback TCP send each", [*pin, floor],
                        ready="time", settle=1))
    for hidden in (False, True):
        port = free_port()
        flag = ["--no-bus-view"] if hidden else []
        label = " --no-bus-view" if hidden else ""
        rows.append(Row(f"{tag}tesk-sim serving lorvex{label}", [*pin, tesk_sim, "--listen", f"127.0.0.1:{port}"],
                        ready="time", settle=0))
        rows.append(Row(f"{tag}lorvex{label} --click Find over socketcand (tesk-sim)",
                        [f"{build}/lorvex", *flag, "--bus", f"socketcand:127.0.0.1:{port}/sim0", "--session",
                         f"{tmp}/{tag[:1]}n{int(hidden)}.ini", "--click", "Find",
                         "--screenshot", f"{tmp}/{tag[:1]}n{int(hidden)}.png", "--wait", "3600"],
                        ready="time", settle=6, after_port=port))
    return rows


def idle_rows(build, tmp, full_bus_seconds=0):
    b = build
    host = f"{b}/bench/tesk_idle_host"
    lorvex = f"{b}/lorvex"
    rows = [
        Row("floor: empty GTK+ 2 window, 20 ms timer", [f"{b}/bench/tesk_empty_window"]),
        Row("reference: window with 16 entries given new numbers every 120 ms",
            [f"{b}/bench/tesk_empty_window", "--entries", "16"]),
        Row("lorvex --bus none", [lorvex, "--bus", "none", "--session", f"{tmp}/l-none.ini"],
            ready="time", settle=3),
        Row("lorvex, simulated module, not brought up", [lorvex, "--bus", "sim", "--session", f"{tmp}/l-sim.ini"],
            ready="time", settle=3),
        Row("lorvex --click Find (20 TPDOs/s, the module's default)",
            [lorvex, "--bus", "sim", "--session", f"{tmp}/l-up.ini", "--click", "Find",
             "--screenshot", f"{tmp}/l-up.png", "--wait", "3600"], ready="time", settle=6),
        Row("lorvex --no-bus-view --bus none",
            [lorvex, "--no-bus-view", "--bus", "none", "--session", f"{tmp}/l-none-h.ini"], ready="time", settle=3),
        Row("lorvex --no-bus-view, simulated module, not brought up",
            [lorvex, "--no-bus-view", "--bus", "sim", "--session", f"{tmp}/l-sim-h.ini"], ready="time", settle=3),
        Row("lorvex --no-bus-view --click Find (20 TPDOs/s)",
            [lorvex, "--no-bus-view", "--bus", "sim", "--session", f"{tmp}/l-up-h.ini", "--click", "Find",
             "--screenshot", f"{tmp}/l-up-h.png", "--wait", "3600"],
            ready="time", settle=6),
        Row("host, no bus", [host, "--bus", "none", "--session", f"{tmp}/h-none.ini"], stats=True),
        Row("host, simulated module, not brought up", [host, "--bus", "sim", "--session", f"{tmp}/h-sim.ini"],
            stats=True),
        Row("host, brought up, 20 TPDOs/s",
            [host, "--bus", "sim", "--bring-up", "--rate", "20", "--session", f"{tmp}/h-20.ini"], stats=True),
        Row("host, brought up, 200 TPDOs/s",
            [host, "--bus", "sim", "--bring-up", "--rate", "200", "--session", f"{tmp}/h-200.ini"], stats=True),
        Row("host --no-bus-view, brought up, 20 TPDOs/s",
            [host, "--no-bus-view", "--bus", "sim", "--bring-up", "--rate", "20", "--session", f"{tmp}/h-20h.ini"],
            stats=True),
        Row("host --no-bus-view, brought up, 200 TPDOs/s",
            [host, "--no-bus-view", "--bus", "sim", "--bring-up", "--rate", "200", "--session", f"{tmp}/h-200h.ini"],
            stats=True),
        Row("host, brought up, 200 TPDOs/s, --trace",
            [host, "--bus", "sim", "--bring-up", "--rate", "200", "--session", f"{tmp}/h-200t.ini",
             "--trace", f"{tmp}/h-200t.log"], stats=True),
    ]
    tesk_sim = f"{b}/tesk-sim"
    if os.access(tesk_sim, os.X_OK):
        # The module alone, serving socketcand on a free loopback port; nobody connects.
        rows.append(Row("tesk-sim alone", [tesk_sim, "--listen", "127.0.0.1:0"], ready="time", settle=2))
        rows += network_rows(b, tmp)
    else:
        print(f"(no {tesk_sim} in this build: the tesk-sim row is left out)", file=sys.stderr)
    # The bus view at a full bus: lorvex with its panes open, a candump log of a full bus
    # of foreign traffic replayed into it in real time (the panel's node stays silent).
    if full_bus_seconds > 0:
        log = f"{tmp}/full-bus.log"
        write_full_bus_log(log, full_bus_seconds)
        rows.append(Row("lorvex, bus view open, full bus (9,009 foreign frames/s replayed)",
                        [lorvex, "--bus", f"replay:{log}", "--session", f"{tmp}/l-full.ini"],
                        ready="time", settle=3))
        rows.append(Row("lorvex --no-bus-view, full bus (9,009 foreign frames/s replayed)",
                        [lorvex, "--no-bus-view", "--bus", f"replay:{log}", "--session", f"{tmp}/l-full-h.ini"],
                        ready="time", settle=3))
    return rows


def run_idle(args, env, tmp, network_only=False):
    if network_only:
        # The empty window stays first: the ratios are to it.
        rows = idle_rows(args.build, tmp)[:1] + network_rows(args.build, tmp, sim_cpu=args.sim_cpu)
        if args.before:
            rows += network_rows(args.before, tmp, "before: ", sim_cpu=args.sim_cpu)
    else:
        # The replayed full bus must outlast the whole measurement.
        full_bus_seconds = 60 + args.warmup + args.rounds * args.seconds
        rows = idle_rows(args.build, tmp, full_bus_seconds)
        if args.before:
            rows += before_rows(args.before, tmp) + network_rows(args.before, tmp, "before: ")
    try:
        for row in rows:
            row.start(env)
        for row in rows:
            row.wait_ready()
        time.sleep(args.warmup)
        for r in range(args.rounds):
            before = {row.name: (proc_cpu(row.proc.pid), row.read_stats()) for row in rows}
            t0 = time.monotonic()
            time.sleep(args.seconds)
            wall = time.monotonic() - t0
            for row in rows:
                (stat0, sched0, sleeps0), s0 = before[row.name]
                stat1, sched1, sleeps1 = proc_cpu(row.proc.pid)
                s1 = row.read_stats()
                fig = {"stat": (stat1 - stat0) * 1000 / wall, "sched": (sched1 - sched0) * 1000 / wall,
                       "wakeups": (sleeps1 - sleeps0) / wall}
                if s0 and s1:
                    fig["tick"] = (s1["tick_cpu_ns"] - s0["tick_cpu_ns"]) / 1e6 / wall
                    fig["ticks"] = (s1["ticks"] - s0["ticks"]) / wall
                    fig["frames"] = (s1["frames"] - s0["frames"]) / wall
                    fig["allocs_tick"] = (s1["allocs_in_tick"] - s0["allocs_in_tick"]) / wall
                row.rounds.append(fig)
            print(f"round {r + 1} of {args.rounds}: {wall:.1f} s", file=sys.stderr)
    finally:
        for row in rows:
            row.stop()
    floor = rows[0]
    print(f"\n### Idle cost: {args.rounds} rounds of {args.seconds:g} s, all side by side\n")
    print("CPU ms/s: median (lowest to highest) over the rounds; ratio: to the floor of the same round.\n")
    print("| Process | CPU ms/s (/proc/PID/stat) | × floor | CPU ms/s (schedstat) | × floor "
          "| wake-ups/s | tick ms/s | ticks/s | frames in/s | allocations in the tick /s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        ratio_stat = [f["stat"] / fl["stat"] for f, fl in zip(row.rounds, floor.rounds) if fl["stat"] > 0]
        ratio_sched = [f["sched"] / fl["sched"] for f, fl in zip(row.rounds, floor.rounds)]
        col = lambda k, d=1: fmt([f[k] for f in row.rounds if k in f], d)
        print(f"| {row.name} | {col('stat')} | {fmt(ratio_stat, 2)} | {col('sched')} | {fmt(ratio_sched, 2)} "
              f"| {col('wakeups', 0)} | {col('tick', 2)} | {col('ticks')} | {col('frames', 0)} | {col('allocs_tick', 0)} |")
    # tesk-sim against its own floor, round by round.
    sim_floor = next((row for row in rows if row.name.startswith("floor of tesk-sim")), None)
    if sim_floor:
        print("\ntesk-sim against its floor (schedstat, the same round): CPU ms/s, × its floor, "
              "us per wake-up\n")
        print("| Process | CPU ms/s | × floor of tesk-sim | wake-ups/s | us per wake-up |")
        print("|---|---|---|---|---|")
        for row in rows:
            if row is not sim_floor and "tesk-sim serving" not in row.name:
                continue
            ratio = [f["sched"] / fl["sched"] for f, fl in zip(row.rounds, sim_floor.rounds) if fl["sched"] > 0]
            per_wake = [f["sched"] * 1000 / f["wakeups"] for f in row.rounds if f["wakeups"] > 0]
            print(f"| {row.name} | {fmt([f['sched'] for f in row.rounds])} | {fmt(ratio, 2)} "
                  f"| {fmt([f['wakeups'] for f in row.rounds])} | {fmt(per_wake)} |")


def run_allocs(args, env, tmp):
    row = Row("allocations", [f"{args.build}/bench/tesk_idle_host", "--bus", "sim", "--bring-up", "--rate", "200",
                              "--classify-allocs", "--session", f"{tmp}/alloc.ini"], stats=True)
    row.start(env)
    try:
        row.wait_ready()
        at_ready = row.read_stats()
        time.sleep(args.seconds)
        end = row.read_stats()
    finally:
        row.stop()
    stacks = row.proc.stderr.read()
    owners = ["plugin", "toolkit", "host", "glib"]
    print(f"\n### Heap allocations on the GUI thread after lxpg_init (200 TPDOs/s)\n")
    print("Set-up: the bring-up (Find) and the rate set in the panel; then "
          f"{args.seconds:g} s of idle time with TPDOs. Counted by owner (bench/alloc_counter.h).\n")
    print("| Owner | set-up | set-up, in the tick | idle | idle, in the tick |")
    print("|---|---|---|---|---|")
    for o in owners:
        print(f"| {o} | {at_ready[o]} | {at_ready[o + '_in_tick']} | {end[o] - at_ready[o]} "
              f"| {end[o + '_in_tick'] - at_ready[o + '_in_tick']} |")
    ticks = end["ticks"] - at_ready["ticks"]
    print(f"\nIdle: {ticks} ticks, {end['frames'] - at_ready['frames']} frames delivered.")
    if "plug-in allocation" in stacks:
        print("\nCall stacks of allocations by the plug-in:\n```\n" + stacks.strip() + "\n```")


def run_startup(args, env, tmp):
    module = f"{args.build}/bench/libtesk_first_draw.so"
    programs = [
        ("empty GTK+ 2 window", [f"{args.build}/bench/tesk_empty_window"]),
        ("empty GTK+ 2 window with a label", [f"{args.build}/bench/tesk_empty_window", "--label"]),
        # Each with a session of its own, and the bus named: the session keeps the bus
        # of the run before.
        ("lorvex --bus none", [f"{args.build}/lorvex", "--bus", "none", "--session", f"{tmp}/s-none.ini"]),
        ("lorvex (simulated module)", [f"{args.build}/lorvex", "--bus", "sim", "--session", f"{tmp}/s-sim.ini"]),
    ]
    if args.before:
        programs.append(("before: lorvex --bus none",
                         [f"{args.before}/lorvex", "--bus", "none", "--session", f"{tmp}/s-before-none.ini"]))
        programs.append(("before: lorvex (simulated module)",
                         [f"{args.before}/lorvex", "--bus", "sim", "--session", f"{tmp}/s-before-sim.ini"]))
    print(f"\n### Start-up: exec to the first drawn window, {args.startup_runs} starts each\n")
    print("The programs take turns, one start each per round. 'Drawn' is the idle after the "
          "first expose of the window; 'whole window' the idle after the last expose that "
          "followed within 100 ms of the one before (parts of the window that come a frame later); "
          "'CPU to drawn' the process's processor time, all its threads, from exec to drawn.\n")
    print("| Program | to gtk_init | to the first expose | to drawn (idle after it) | to the whole window drawn "
          "| CPU to drawn |")
    print("|---|---|---|---|---|---|")
    stamps_of = {name: {"init": [], "expose": [], "drawn": [], "settled": [], "cpu": []} for name, _ in programs}
    for _ in range(args.startup_runs):
        for name, argv in programs:
            log = f"{tmp}/first-draw.txt"
            if os.path.exists(log):
                os.remove(log)
            e = dict(env, GTK_MODULES=module, TESK_FIRST_DRAW_LOG=log)
            t0 = time.monotonic()
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e)
            deadline = t0 + 20
            while not os.path.exists(log) and time.monotonic() < deadline:
                time.sleep(0.002)
            time.sleep(0.01)  # the file is written in one go; let it close
            p.send_signal(signal.SIGTERM)
            p.wait(10)
            with open(log) as f:
                stamps = dict(line.split() for line in f)
            for key in ("init", "expose", "drawn", "settled"):
                stamps_of[name][key].append((float(stamps[key]) - t0) * 1000)
            # The process's CPU time (all its threads) from exec to drawn.
            stamps_of[name]["cpu"].append(float(stamps["cpu_drawn"]) * 1000)
    for name, _ in programs:
        t = stamps_of[name]
        print(f"| {name} | {fmt(t['init'])} ms | {fmt(t['expose'])} ms | {fmt(t['drawn'])} ms "
              f"| {fmt(t['settled'])} ms | {fmt(t['cpu'])} ms |")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build directory (with lorvex and bench/)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=float, default=20, help="length of a round (10 to 60)")
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--startup-runs", type=int, default=10)
    p.add_argument("--only", choices=["idle", "network", "allocs", "startup"], action="append",
                   help="network: only the empty window, tesk-sim serving lorvex over socketcand and "
                        "tesk-sim's floor (with --before, the other build's tesk-sim and lorvex beside)")
    p.add_argument("--before", help="another build directory (an older tree) whose processes run beside")
    p.add_argument("--sim-cpu", type=int, help="with --only network: every tesk-sim and its floor on this processor")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.before:
        args.before = os.path.abspath(args.before)
    if not os.environ.get("DISPLAY"):
        p.error("needs a display: run it through scripts/bench_idle.sh or under xvfb-run -a")
    with tempfile.TemporaryDirectory(prefix="tesk-idle-") as tmp:
        env = dict(os.environ, XDG_CONFIG_HOME=tmp)
        parts = args.only or ["idle", "allocs", "startup"]
        if "idle" in parts:
            run_idle(args, env, tmp)
        elif "network" in parts:
            run_idle(args, env, tmp, network_only=True)
        if "allocs" in parts:
            run_allocs(args, env, tmp)
        if "startup" in parts:
            run_startup(args, env, tmp)


if __name__ == "__main__":
    main()
