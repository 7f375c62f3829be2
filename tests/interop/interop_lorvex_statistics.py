"""The bus statistics against a known frame rate: python-can sends 8-byte 11-bit data
frames at 500 frames/s through tesk-sim's socketcand bus for a few seconds; lorvex's
statistics window (Bus > Statistics..., opened and copied from the keyboard with
xdotool, read with xclip) must show that frame rate, and the bus load that the frames'
bits give, counted here from the frames as CAN 2.0 puts them on the wire: the bits from
start of frame to the end of the CRC sequence with their stuff bits (computed from the
frame's bits and its CRC-15), then CRC delimiter, ACK slot and delimiter, end of frame
and intermission (13 bits).
"""
import os
import re
import subprocess
import threading
import time

import can

from interop_desktop import Desktop, XServer
from interop_support import Failures, TeskSim, arguments, end_lorvex, lorvex_env, work_dir

RATE = 500.0  # frames per second
SECONDS = 5.0
# Two shapes in turn: eight zero bytes (a stuff bit after every five zeros of the data)
# and alternating bits, whose only stuff bits are those that its CRC needs.
FRAMES = [(0x2A5, bytes(8)), (0x2A7, bytes.fromhex("55AA55AA55AA55AA"))]
TRAILER_BITS = 1 + 2 + 7 + 3
PROBE = 0x0FF  # python-can's frame that shows lorvex on the bus


def crc15(bits):
    """CAN's CRC-15 (x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1) over a bit sequence."""
    crc = 0
    for bit in bits:
        feedback = bit ^ ((crc >> 14) & 1)
        crc = (crc << 1) & 0x7FFF
        if feedback:
            crc ^= 0x4599
    return crc


def bits_on_wire(identifier, data):
    """The bits a standard data frame takes on the bus, stuff bits included."""
    bits = []

    def put(value, count):
        bits.extend((value >> i) & 1 for i in reversed(range(count)))

    put(0, 1)  # start of frame
    put(identifier, 11)
    put(0, 1)  # RTR: a data frame
    put(0, 2)  # IDE (standard), r0
    put(len(data), 4)
    for byte in data:
        put(byte, 8)
    put(crc15(bits), 15)
    # After five equal bits the transmitter inserts one of the other level, which
    # counts in the next run.
    stuff, run, last = 0, 0, None
    for bit in bits:
        run = run + 1 if bit == last else 1
        last = bit
        if run == 5:
            stuff += 1
            last, run = 1 - bit, 1
    return len(bits) + stuff + TRAILER_BITS


class Sender(threading.Thread):
    def __init__(self, bus):
        super().__init__(daemon=True)
        self.bus = bus
        self.sent = 0
        self.elapsed = 0.0

    def run(self):
        start = time.monotonic()
        total = int(RATE * SECONDS)
        while self.sent < total:
            due = start + self.sent / RATE
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            identifier, data = FRAMES[self.sent % len(FRAMES)]
            self.bus.send(can.Message(arbitration_id=identifier, data=data, is_extended_id=False))
            self.sent += 1
        self.elapsed = time.monotonic() - start


def figures(text):
    """(load %, bit rate, frames/s in, {identifier: (count, rate, period ms)}) from the
    copied statistics, or None when the text is not theirs."""
    load = re.search(r"^Bus load ([0-9.]+) % of ([0-9]+) kbit/s", text, re.MULTILINE)
    rates = re.search(r"^Frames per second: ([0-9]+) in, ([0-9]+) out", text, re.MULTILINE)
    if not load or not rates:
        return None
    rows = {}
    for line in text.splitlines():
        cells = line.split("\t")
        if len(cells) == 6 and re.fullmatch(r"[0-9A-F]{3}", cells[0]):
            rows[int(cells[0], 16)] = (int(cells[1]), float(cells[2]), float(cells[3]) if cells[3] else None)
    return float(load.group(1)), int(load.group(2)) * 1000, int(rates.group(1)), rows


def main():
    args = arguments()
    f = Failures()
    work = work_dir()
    bits = [bits_on_wire(i, d) for i, d in FRAMES]
    mean_bits = sum(bits) / len(bits)
    print(f"the frames take {bits} bits on the wire (unstuffed 111, worst case 135)", flush=True)
    with XServer("1366x768x24") as x, TeskSim(args.tesk_sim, "--boot-delay", "0") as sim:
        desk = Desktop(x)
        lorvex = subprocess.Popen(
            [args.lorvex, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--session",
             os.path.join(work, "session.ini")],
            env=x.env(lorvex_env(work)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sender = sim.bus()
        try:
            main_window = desk.wait_window("^Tesk Engineering$")
            if not f.check(main_window is not None, "lorvex's window is shown"):
                raise RuntimeError("no window")
            window = desk.open_from_menu(main_window, "alt+b", "s", "^Bus statistics$")
            if not f.check(window is not None, "Alt+B S opens the statistics window"):
                raise RuntimeError("no statistics window")
            shown, where = desk.on_screen(window)
            f.check(shown, f"the window lies on the screen ({where})")
            desk.clear_clipboard()
            idle = desk.copy_of(window, ("alt+c",), lambda t: figures(t) is not None)
            f.check(figures(idle) is not None, "Copy as text (Alt+C) puts the statistics on the clipboard")
            f.check("each frame's own stuff bits counted" in idle, "the window says how the load is counted")

            # lorvex is on the bus once python-can's frame shows in its statistics.
            def probed(text):
                got = figures(text)
                return got is not None and PROBE in got[3]
            probe_seen = ""
            end = time.monotonic() + 40
            while not probed(probe_seen) and time.monotonic() < end:
                sender.send(can.Message(arbitration_id=PROBE, data=b"\x01", is_extended_id=False))
                probe_seen = desk.copy_of(window, ("alt+c",), probed, timeout=2.0)
            if not f.check(probed(probe_seen), "lorvex counts python-can's frames"):
                raise RuntimeError("lorvex is not on the bus")
            time.sleep(1.5)  # the probe out of the last second

            # python-can sends on an absolute schedule (late sends catch up, so that
            # the rate over any second stays the one asked for), in a thread of its own
            # while the window is copied half-way through.
            sending = Sender(sender)
            sending.start()
            time.sleep(SECONDS / 2)
            shown = desk.copy_of(window, ("alt+c",), lambda t: (figures(t) or (0, 0, 0, {}))[2] >= RATE / 2,
                                 timeout=SECONDS / 3)
            sending.join()
            sent, elapsed = sending.sent, sending.elapsed
            achieved = (sent - 1) / elapsed
            print(f"python-can sent {sent} frames in {elapsed:.2f} s: {achieved:.0f} frames/s", flush=True)

            live = figures(shown or "")
            if f.check(live is not None and live[2] > 0, "the window showed the frames coming in"):
                load, bit_rate, rate_in, _ = live
                f.check(abs(rate_in - RATE) <= 0.25 * RATE,
                        f"frames per second in: {rate_in} shown, {RATE:.0f} sent")
                expected = RATE * mean_bits / bit_rate * 100
                f.check(abs(load - expected) <= 0.25 * expected,
                        f"bus load {load} % shown, {expected:.2f} % from the frames' bits at {RATE:.0f}/s")
                # Load and rate come from the same window: their ratio is the bits of a
                # frame, whatever the timing (the shown figures are rounded to 0.05 %
                # and 0.5 frames/s).
                per_frame = load / 100 * bit_rate / rate_in
                f.check(abs(per_frame - mean_bits) <= 0.025 * mean_bits,
                        f"{per_frame:.1f} bits a frame in the shown load, {mean_bits} from the frames")

            # Once the frames stopped: every one counted, at its period, and a quiet bus.
            def settled(text):
                got = figures(text)
                return (got is not None and got[0] == 0.0 and got[2] == 0 and
                        all(got[3].get(i, (0,))[0] == (sent + (len(FRAMES) - 1 - k)) // len(FRAMES)
                            for k, (i, _) in enumerate(FRAMES)))
            after = desk.copy_of(window, ("alt+c",), settled, timeout=30.0)
            quiet = figures(after)
            if f.check(quiet is not None, "the statistics after the frames stopped"):
                load, _, rate_in, rows = quiet
                f.equal((load, rate_in), (0.0, 0), "a quiet bus: load 0.0 %, 0 frames/s")
                for k, (identifier, _) in enumerate(FRAMES):
                    want = (sent + (len(FRAMES) - 1 - k)) // len(FRAMES)
                    count, rate, period = rows.get(identifier, (0, None, None))
                    f.equal(count, want, f"{identifier:03X}: every frame sent counted")
                    period_sent = 1000.0 * len(FRAMES) / achieved
                    f.check(period is not None and abs(period - period_sent) <= 0.15 * period_sent,
                            f"{identifier:03X}: mean period {period} ms shown, {period_sent:.2f} ms sent")
            desk.key(window, "Escape")
            f.check(desk.wait_gone("^Bus statistics$"), "Escape closes the statistics window")
        finally:
            sender.shutdown()
            err = end_lorvex(lorvex)
        f.equal(lorvex.returncode, 0, "lorvex exits 0 on SIGTERM")
        f.equal(err, "", "lorvex wrote nothing on stderr")
        status, _ = sim.stop()
        f.equal(status, 0, "tesk-sim exits 0 on SIGTERM")
    f.exit()


if __name__ == "__main__":
    main()
