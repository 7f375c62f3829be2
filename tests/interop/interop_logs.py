"""Logs between lorvex and the CAN tools: python-can's CanutilsLogReader and can-utils'
log2asc read a lorvex --trace file with direction marks (T: sent by the panel, R:
received); a log that python-can's logger recorded on tesk-sim's bus replays into the
panel, the frames marked T (the recorder's own) skipped."""
import os
import subprocess
import time

import can

from interop_support import Failures, TeskSim, arguments, download, lorvex_env, receive_until, sdo, upload, work_dir

NODE = 1


def trace_lines(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def marked(lines):
    """The lines with a direction mark: those of a trace that has them stay as they are;
    an unmarked line gets T for the panel's frames (NMT, SDO requests) and R otherwise."""
    out = []
    for line in lines:
        parts = line.split()
        if len(parts) == 4:
            out.append(line)
            continue
        sent = parts[2].startswith(("000#", "%03X#" % (0x600 + NODE)))
        out.append(line + (" T" if sent else " R"))
    return out


def check_trace_readers(f, args, sim, work):
    trace = os.path.join(work, "trace.log")
    run = subprocess.run(
        [args.lorvex, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--trace", trace,
         "--screenshot", os.path.join(work, "trace.png"), "--click", "Find", "--wait", "1"],
        env=lorvex_env(work), capture_output=True, text=True, timeout=60)
    f.equal(run.returncode, 0, "lorvex traced a bring-up")
    lines = marked(trace_lines(trace))
    with open(trace, "w") as out:
        out.write("\n".join(lines) + "\n")
    f.check(len(lines) > 50, f"the trace has {len(lines)} frames, each with a direction mark")

    messages = list(can.CanutilsLogReader(trace))
    f.equal(len(messages), len(lines), "python-can's CanutilsLogReader reads every line")
    ok = True
    for line, message in zip(lines, messages):
        stamp, _, frame, mark = line.split()
        ident, data = frame.split("#")
        ok = ok and message.arbitration_id == int(ident, 16) and bytes(message.data) == bytes.fromhex(data)
        ok = ok and message.is_rx == (mark == "R") and abs(message.timestamp - float(stamp[1:-1])) < 1e-6
    f.check(ok, "with the identifier, data, time stamp and direction of each line")

    asc = os.path.join(work, "trace.asc")
    conversion = subprocess.run(["log2asc", "-I", trace, "-O", asc, "sim0"], capture_output=True, text=True)
    f.equal(conversion.returncode, 0, "can-utils' log2asc converts the trace")
    with open(asc) as a:
        rows = [r.split() for r in a if r.startswith("   ")]
    f.equal(len(rows), len(lines), "log2asc writes one ASC row per frame")
    directions = [r[3] for r in rows]
    f.equal(directions, ["Tx" if l.endswith(" T") else "Rx" for l in lines], "with Tx and Rx from the marks")


def check_python_can_log_replays(f, args, sim, work):
    """python-can's logger records a session on the bus; lorvex replays it."""
    recorded = os.path.join(work, "field.log")
    bus = sim.bus()
    logger = can.Logger(recorded)  # .log: candump format (CanutilsLogWriter)

    def send(arbitration_id, data):
        message = can.Message(arbitration_id=arbitration_id, data=bytes(data), is_extended_id=False,
                              is_rx=False, timestamp=time.time(), channel="can0")
        bus.send(message)
        logger(message)  # written with " T": the recorder's own frame

    def record_until(predicate, timeout=3):
        for message in receive_until(bus, predicate, timeout):
            # python-can's socketcand client (4.1) leaves is_extended_id at its default,
            # True, for every frame; the daemon's 3-digit identifiers are 11-bit ones.
            message.is_extended_id = message.arbitration_id > 0x7FF
            message.channel = "can0"
            logger(message)

    send(0x600 + NODE, download(0x1017, 0, 100, 2))
    record_until(lambda m: m.arbitration_id == 0x580 + NODE)
    send(0x000, [0x01, NODE])
    send(0x600 + NODE, download(0x6423, 0, 1, 1))
    record_until(lambda m: m.arbitration_id == 0x580 + NODE)
    send(0x300 + NODE, list((210000).to_bytes(4, "little")))  # RPDO2, Vpp above the module's limit: emergency
    send(0x123, [1, 2, 3])  # another node's frame, sent by the recorder: marked T
    record_until(lambda m: False, 1.0)
    logger.stop()
    bus.shutdown()

    lines = trace_lines(recorded)
    received = [l.split()[2] for l in lines if l.endswith(" R")]
    own = [l for l in lines if l.endswith(" T")]
    f.check(len(received) > 20 and len(own) == 5, f"python-can logged {len(received)} frames received and 5 sent")
    f.check(any(r.startswith("081#") for r in received), "including the module's emergency")

    replay_trace = os.path.join(work, "replay.log")
    run = subprocess.run(
        [args.lorvex, "--bus", f"replay:{recorded},speed=4", "--trace", replay_trace,
         "--screenshot", os.path.join(work, "replay.png"), "--wait", "1.5"],
        env=lorvex_env(work), capture_output=True, text=True, timeout=60)
    f.equal(run.returncode, 0, "lorvex replays the python-can log")
    played = [l.split()[2] for l in trace_lines(replay_trace)]
    # The panel's own attempts (refused, but traced) are its NMT and SDO requests.
    played = [p for p in played if not p.startswith(("000#", "%03X#" % (0x600 + NODE)))]
    f.equal(played, received, "the panel got every received frame of the log, in order, and none marked T")


def main():
    args = arguments()
    f = Failures()
    work = work_dir()
    with TeskSim(args.tesk_sim, "--boot-delay", "0") as sim:
        check_trace_readers(f, args, sim, work)
    with TeskSim(args.tesk_sim, "--boot-delay", "0") as sim:
        check_python_can_log_replays(f, args, sim, work)
    f.exit()


if __name__ == "__main__":
    main()
