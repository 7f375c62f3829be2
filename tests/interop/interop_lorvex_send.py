"""Send by hand as a user does it: lorvex on tesk-sim's socketcand bus, its window driven
with xdotool by the keyboard alone (Bus > Send frames..., the dialog's mnemonics), and
python-can's socketcand client on the same bus as the independent receiver.

Typed and sent once: an 11-bit frame, a 29-bit frame, and a remote frame, which
socketcand cannot carry: the dialog says why and nothing reaches the bus. Then a
periodic frame every 100 ms, started, left running, stopped. python-can must receive
exactly those frames, the periodic one about as often as the time it ran allows and
none after Stop; lorvex's trace holds each of them marked T, as many as were received.
"""
import os
import re
import subprocess
import threading
import time

import can
import can.interfaces.socketcand.socketcand as socketcand_client

from interop_desktop import Desktop, XServer
from interop_support import Failures, TeskSim, arguments, end_lorvex, lorvex_env, work_dir

PROBE = 0x0FF  # python-can's frame that shows lorvex on the bus
PERIOD_MS = 100
RUN_SECONDS = 3.0
SETTLE_SECONDS = 1.5  # frames already on their way when Stop is pressed


def identifier_width_from_the_wire():
    """python-can's socketcand client (4.1) marks every message it receives extended.
    socketcand writes an 11-bit identifier with 3 hex digits and a 29-bit one with 8:
    the flag is read from that, and the rest is left to python-can."""
    convert = socketcand_client.convert_ascii_message_to_can_message

    def with_width(ascii_message):
        message = convert(ascii_message)
        if message is not None:
            message.is_extended_id = len(ascii_message[len("< frame "):].split(" ", 1)[0]) > 3
        return message

    socketcand_client.convert_ascii_message_to_can_message = with_width


class Receiver(threading.Thread):
    """python-can's client: every message with the time it arrived."""

    def __init__(self, bus):
        super().__init__(daemon=True)
        self.bus = bus
        self.lock = threading.Lock()
        self.messages = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            message = self.bus.recv(timeout=0.05)
            if message is not None:
                with self.lock:
                    self.messages.append((time.monotonic(), message))

    def matching(self, arbitration_id, extended=False):
        with self.lock:
            return [(t, m) for t, m in self.messages
                    if m.arbitration_id == arbitration_id and m.is_extended_id == extended]

    def wait_for(self, arbitration_id, count, extended=False, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.matching(arbitration_id, extended)) >= count:
                return True
            time.sleep(0.05)
        return False


def traced_sent(path):
    """The frames of the trace marked T (sent by lorvex), as ID#DATA in order."""
    frames = []
    with open(path) as trace:
        for line in trace:
            parts = line.split()
            if len(parts) == 4 and parts[3] == "T":
                frames.append(parts[2])
    return frames


def main():
    args = arguments()
    identifier_width_from_the_wire()
    f = Failures()
    work = work_dir()
    trace = os.path.join(work, "send.log")
    session = os.path.join(work, "session.ini")
    with XServer("1366x768x24") as x, TeskSim(args.tesk_sim, "--boot-delay", "0") as sim:
        desk = Desktop(x)
        receiver = Receiver(sim.bus())
        receiver.start()
        lorvex = subprocess.Popen(
            [args.lorvex, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--trace", trace, "--session", session],
            env=x.env(lorvex_env(work)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            main_window = desk.wait_window("^Tesk Engineering$")
            if not f.check(main_window is not None, "lorvex's window is shown"):
                raise RuntimeError("no window")
            # lorvex is on the bus once a frame from python-can reaches its trace.
            probe = sim.bus()
            connected = False
            end = time.monotonic() + 40
            while not connected and time.monotonic() < end:
                probe.send(can.Message(arbitration_id=PROBE, data=b"\x01", is_extended_id=False))
                time.sleep(1.0)
                connected = os.path.exists(trace) and "%03X#01" % PROBE in open(trace).read()
            probe.shutdown()
            if not f.check(connected, "lorvex receives python-can's frames"):
                raise RuntimeError("lorvex is not on the bus")
            # Bus > Send frames... by its mnemonics, as from the keyboard.
            dialog = desk.open_from_menu(main_window, "alt+b", "f", "^Send frames$")
            if not f.check(dialog is not None, "Alt+B F opens the Send frames dialog"):
                raise RuntimeError("no dialog")
            shown, where = desk.on_screen(dialog)
            f.check(shown, f"the dialog lies on the screen ({where})")
            dx, dy, dw, dh = desk.geometry(dialog)
            mx, my, mw, mh = desk.geometry(main_window)
            f.check(dx > mx and dy > my and dx + dw < mx + mw and dy + dh < my + mh,
                    "and over the main window, not in its corner")

            # Typed into Frame (Alt+F selects what is there), sent with Enter.
            desk.key(dialog, "alt+f")
            desk.type(dialog, "123#0102")
            desk.key(dialog, "Return")
            f.check(receiver.wait_for(0x123, 1), "python-can received the 11-bit frame sent with Enter")
            # Kept in the list as well (period 0: once), so that the list has two
            # entries and Start and Stop below must act on the one chosen.
            desk.key(dialog, "alt+a")
            desk.key(dialog, "alt+f")
            desk.type(dialog, "18FF1234#DEADBEEF")
            desk.key(dialog, "alt+s")
            f.check(receiver.wait_for(0x18FF1234, 1, extended=True),
                    "python-can received the 29-bit frame sent with Send once (Alt+S)")

            # A remote frame: socketcand has no way to carry it.
            desk.key(dialog, "alt+f")
            desk.type(dialog, "321#R")
            desk.key(dialog, "alt+s")
            # The reason line is selectable: Tab from the list (Alt+L) back onto it
            # selects it, Ctrl+C copies it.
            desk.clear_clipboard()
            reason = desk.copy_of(dialog, ("alt+l", "shift+Tab", "ctrl+c"), lambda t: t.startswith("not sent"))
            f.equal(reason, "not sent: 321#R: remote frames cannot be sent through socketcand",
                    "the dialog says why the remote frame was not sent")

            # Periodic: Frame, every 100 (Alt+E), Add to list (Alt+A), Start (Alt+T):
            # the entry just added is the one chosen.
            desk.key(dialog, "alt+f")
            desk.type(dialog, "456#A1B2C3")
            desk.key(dialog, "alt+e")
            desk.type(dialog, str(PERIOD_MS))
            desk.key(dialog, "alt+a", "alt+t")
            started = time.monotonic()
            running = f.check(receiver.wait_for(0x456, 1, timeout=20), "the periodic frame reached python-can")
            if running:
                time.sleep(RUN_SECONDS)
            desk.key(dialog, "alt+o")
            stopped = time.monotonic()
            time.sleep(SETTLE_SECONDS)
            settled = len(receiver.matching(0x456))
            time.sleep(2.0 + 5 * PERIOD_MS / 1000.0)
            periodic = receiver.matching(0x456)
            f.equal(len(periodic), settled, "nothing of the periodic frame after Stop (Alt+O)")
            # Against the time from Start to Stop, with a generous bound: timers are late
            # on a loaded machine, never early by much.
            expected = (stopped - started) / (PERIOD_MS / 1000.0)
            f.check(0.4 * expected <= len(periodic) <= 1.2 * expected + 2,
                    f"{len(periodic)} periodic frames in {stopped - started:.1f} s at {PERIOD_MS} ms "
                    f"(about {expected:.0f})")
            if len(periodic) >= 3:
                span = periodic[-1][0] - periodic[0][0]
                mean_ms = 1000.0 * span / (len(periodic) - 1)
                f.check(0.7 * PERIOD_MS <= mean_ms <= 3.0 * PERIOD_MS,
                        f"python-can saw them {mean_ms:.0f} ms apart on average")
            f.check(all(bytes(m.data) == bytes.fromhex("A1B2C3") and not m.is_remote_frame for _, m in periodic),
                    "each periodic frame carries A1 B2 C3")
            desk.key(dialog, "Escape")
            f.check(desk.wait_gone("^Send frames$"), "Escape closes the dialog")
            f.check(desk.open_from_menu(main_window, "alt+b", "f", "^Send frames$") is not None,
                    "and Alt+B F brings it back")
        finally:
            err = end_lorvex(lorvex)
            receiver.done.set()
            receiver.join()
            receiver.bus.shutdown()
        f.equal(lorvex.returncode, 0, "lorvex exits 0 on SIGTERM")
        f.equal(err, "", "lorvex wrote nothing on stderr")

        # python-can: exactly the frames sent, and the module's own (its boot-up).
        by_hand = [(m.arbitration_id, m.is_extended_id, bytes(m.data).hex().upper(), m.is_remote_frame)
                   for _, m in receiver.messages if m.arbitration_id not in (0x701, PROBE)]
        once = [b for b in by_hand if b[0] != 0x456]
        f.equal(once, [(0x123, False, "0102", False), (0x18FF1234, True, "DEADBEEF", False)],
                "python-can received the two frames sent once, as typed, and no remote frame")

        sent = traced_sent(trace)
        f.equal([s for s in sent if not s.startswith("456#")], ["123#0102", "18FF1234#DEADBEEF"],
                "the trace holds the frames sent once, marked T, and not the refused one")
        f.equal(sent.count("456#A1B2C3"), len(receiver.matching(0x456)),
                "the trace holds as many periodic frames marked T as python-can received")
        with open(session) as kept:
            stored = re.search(r"^transmit_list=(.*)$", kept.read(), re.MULTILINE)
        f.equal(stored.group(1) if stored else None, f"123#0102@0;456#A1B2C3@{PERIOD_MS}",
                "the session keeps the list")
        status, err = sim.stop()
        f.equal(status, 0, "tesk-sim exits 0 on SIGTERM")
    f.exit()


if __name__ == "__main__":
    main()
