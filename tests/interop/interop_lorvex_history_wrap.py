"""Save log... from a frame history that wraps under the view: lorvex keeps 1,000 frames
(--history 1000) of a bus on which python-can sends numbered frames (the number in the
first four bytes) at 1,000 frames/s through tesk-sim's socketcand bus, so that the ring
goes round every second and overwrites rows between two refreshes of the view. The log
saved (Ctrl+S, the proposed name) is read back with python-can's candump reader and must
hold a run of the frames the ring held, oldest first: the numbers one after the other,
the times in order, never the newest frames in the slots of the oldest.

Then, the bus quiet a while, the view is paused (Space) and the bus goes on for 600
frames more, which take the slots of the oldest paused rows: the log saved now holds
the paused rows that the ring still holds, in order, up to the last frame before the
pause and none that came after it.
"""
import os
import struct
import subprocess
import threading
import time

import can

from interop_desktop import Desktop, XServer
from interop_support import Failures, TeskSim, arguments, end_lorvex, lorvex_env, work_dir

HISTORY = 1000
RATE = 1000.0  # frames per second
NUMBERED = 0x2A5
AFTER_PAUSE = 600  # frames sent once the view is paused
SAVE_TITLE = "^Save the shown frames as a candump log$"


class Sender(threading.Thread):
    """Numbered frames at RATE, on an absolute schedule from each go(): go(n) sends n
    more, stop() ends the current run where it is; idle() waits for the run's end."""

    def __init__(self, bus):
        super().__init__(daemon=True)
        self.bus = bus
        self.sent = 0
        self.limit = 0
        self.ended = False
        self.changed = threading.Condition()

    def go(self, more):
        with self.changed:
            self.limit = self.sent + more
            self.changed.notify_all()

    def stop(self):
        with self.changed:
            self.limit = self.sent
            self.changed.notify_all()

    def end(self):
        with self.changed:
            self.ended = True
            self.limit = self.sent
            self.changed.notify_all()

    def idle(self, timeout):
        end = time.monotonic() + timeout
        with self.changed:
            while self.sent < self.limit and time.monotonic() < end:
                self.changed.wait(0.1)
            return self.sent >= self.limit

    def run(self):
        while True:
            with self.changed:
                while self.sent >= self.limit and not self.ended:
                    self.changed.wait()
                if self.ended:
                    return
                start, first = time.monotonic(), self.sent
            while True:
                with self.changed:
                    n = self.sent
                due = start + (n - first) / RATE
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                # Checked and sent as one step: once stop() returns, no frame follows.
                with self.changed:
                    if self.sent >= self.limit:
                        self.changed.notify_all()
                        break
                    self.bus.send(can.Message(arbitration_id=NUMBERED, data=struct.pack("<II", n, 0),
                                              is_extended_id=False))
                    self.sent += 1


def saved_log(desk, main_window, path, f, what):
    """Save log... by Ctrl+S and Enter on the proposed name; the messages python-can
    reads back from it, or None."""
    if os.path.exists(path):
        os.remove(path)
    desk.key(main_window, "ctrl+s")
    saver = desk.wait_window(SAVE_TITLE)
    if not f.check(saver is not None, f"{what}: Ctrl+S opens the save dialog"):
        return None
    desk.key(saver, "Return")
    f.check(desk.wait_gone(SAVE_TITLE), f"{what}: the save dialog closes on Enter")
    end = time.monotonic() + 20
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(0.5)  # the file written and closed
    if not f.check(os.path.exists(path), f"{what}: Save log... wrote {path}"):
        return None
    return list(can.CanutilsLogReader(path))


def check_held_run(messages, f, what):
    """The saved frames: in time order, at most the history's size, and the numbered
    ones a run with no gap and no jump back. Their numbers."""
    times = [m.timestamp for m in messages]
    f.check(times == sorted(times), f"{what}: the saved frames are in time order")
    f.check(len(messages) <= HISTORY, f"{what}: at most the {HISTORY} frames the history holds ({len(messages)})")
    numbers = [struct.unpack("<I", bytes(m.data[:4]))[0] for m in messages if m.arbitration_id == NUMBERED]
    jumps = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
    f.check(not jumps, f"{what}: the numbered frames follow one another, oldest first "
                       f"({numbers[:1]}..{numbers[-1:]}, breaks: {jumps[:3]})")
    return numbers


def main():
    args = arguments()
    f = Failures()
    work = work_dir()
    logs = os.path.join(work, "logs")
    os.mkdir(logs)
    saved = os.path.join(logs, "lorvex-bus.log")  # the name the save dialog proposes
    with XServer("1366x768x24") as x, TeskSim(args.tesk_sim, "--boot-delay", "0") as sim:
        desk = Desktop(x)
        lorvex = subprocess.Popen(
            [args.lorvex, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--history", str(HISTORY),
             "--session", os.path.join(work, "session.ini")],
            cwd=logs, env=x.env(lorvex_env(work)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        bus = sim.bus()
        sender = Sender(bus)
        try:
            main_window = desk.wait_window("^Tesk Engineering$")
            if not f.check(main_window is not None, "lorvex's window is shown"):
                raise RuntimeError("no window")
            sender.start()
            sender.go(1_000_000)  # until stopped
            time.sleep(3.0)  # the ring round three times

            # Live: the frames that came since the last refresh overwrote the oldest
            # rows; the log holds the rest.
            live = saved_log(desk, main_window, saved, f, "live")
            if live is not None:
                numbers = check_held_run(live, f, "live")
                f.check(len(numbers) >= HISTORY // 4, f"live: a run of the bus's frames was saved ({len(numbers)})")

            # Paused on a full ring, all of it shown: the bus stops a while (every frame
            # through, and a refresh), then the view is paused and the bus sends
            # AFTER_PAUSE frames more, which take the slots of the oldest paused rows.
            # Space pauses the view where the focus is on no entry: the search entry
            # (Ctrl+F), then Tab to its Previous button.
            sender.stop()
            stopped_at = sender.sent
            time.sleep(1.5)
            desk.key(main_window, "ctrl+f", "Tab", "space")
            time.sleep(0.5)
            sender.go(AFTER_PAUSE)
            f.check(sender.idle(AFTER_PAUSE / RATE + 30), f"python-can sent {AFTER_PAUSE} frames after the pause")
            last_sent = sender.sent - 1
            time.sleep(0.5)  # the last of them through the bus
            paused = saved_log(desk, main_window, saved, f, "paused")
            if paused is not None:
                numbers = check_held_run(paused, f, "paused")
                # The ring ends with the last frame sent: of the paused rows it holds
                # those from the HISTORY-th last frame on.
                oldest_held = last_sent + 1 - HISTORY
                f.check(len(numbers) >= (HISTORY - AFTER_PAUSE) * 3 // 4,
                        f"paused: the rows still held were saved ({len(numbers)})")
                f.check(numbers[-1:] == [stopped_at - 1],
                        f"paused: up to the last frame before the pause, {stopped_at - 1}, and none after "
                        f"(the last saved {numbers[-1:]})")
                f.check(numbers[:1] and numbers[0] >= oldest_held,
                        f"paused: only rows the ring still holds (the first saved {numbers[:1]}, "
                        f"the ring from {oldest_held} on)")
            desk.key(main_window, "ctrl+q")
            try:
                lorvex.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            f.check(lorvex.poll() is not None, "Ctrl+Q ends lorvex")
        finally:
            sender.end()
            bus.shutdown()
            err = end_lorvex(lorvex)
        f.equal(lorvex.returncode, 0, "lorvex exits 0")
        f.equal(err, "", "lorvex wrote nothing on stderr")
        status, _ = sim.stop()
        f.equal(status, 0, "tesk-sim exits 0 on SIGTERM")
    f.exit()


if __name__ == "__main__":
    main()
