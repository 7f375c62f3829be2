"""A long log of a full bus looked at as an engineer does it, by the keyboard alone:
python-can's candump writer makes the log (a bus at 9,009 frames/s of other nodes' PDOs,
SDO traffic and heartbeats, with a node's bring-up in the middle of it: NMT
pre-operational, its boot-up state, the identity read by SDO); lorvex opens it from the
File menu (Ctrl+O and the file chooser), the search (Ctrl+F) finds the bring-up's
identity requests and answers far down the history, View > Copy selected rows puts them
on the clipboard (read with xclip) with the log's own times, an id/mask rule in the IDs
entry filters the whole history, and Save log... (Ctrl+S) writes the filtered part,
which python-can's candump reader must find to be exactly the log's frames that the
rule matches.

lorvex runs in the log's folder, where both choosers open: the log is chosen from the
list and the save takes the proposed name, as a user does who keeps logs beside each
other (a path typed into GTK+ 2's chooser runs its completion, which leaks under the
sanitizer run).
"""
import io
import os
import subprocess
import time

import can

from interop_desktop import Desktop, XServer
from interop_support import Failures, arguments, end_lorvex, lorvex_env, work_dir

RATE = 9009.0  # frames per second: a full bus at 1 Mbit/s
BEFORE = 90_000  # frames of the other nodes before the bring-up
AFTER = 90_000  # and after it
START = 1_700_000_000.0
NODE = 1
RULE = "580:7F8"  # id/mask: 0x580 to 0x587, the SDO answers of nodes 0 to 7


def rule_matches(identifier):
    return identifier & 0x7F8 == 0x580


def other_nodes_frame(k):
    """The k-th frame of the bus around the bring-up: PDOs of nodes 20 to 27, SDO answers
    of nodes 5 and 8 (one matched by the rule, one not) and of node 33, heartbeats."""
    kinds = [
        (0x180 + 20 + k % 8, bytes([k & 0xFF, (k >> 8) & 0xFF, 0, 0, 0x11, 0x22, 0x33, 0x44])),
        (0x280 + 20 + k % 8, bytes([(k >> 16) & 0xFF, 1, 2, 3])),
        (0x585, bytes([0x43, 0x00, 0x10, 0x00, k & 0xFF, 0, 0, 0])),
        (0x588, bytes([0x43, 0x00, 0x10, 0x00, k & 0xFF, 0, 0, 0])),
        (0x5A1, bytes([0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0])),
        (0x700 + 20 + k % 8, bytes([0x05])),
    ]
    # Mostly PDOs; every 50th frame an SDO answer, every 200th a heartbeat.
    if k % 200 == 199:
        return kinds[5]
    if k % 50 == 49:
        return kinds[2 + (k // 50) % 3]
    return kinds[k % 2]


def bring_up():
    """The master's and the node's frames of a bring-up: NMT pre-operational, the node's
    heartbeat in that state, and the identity (0x1000, 0x1018 sub 1 to 4) read by SDO."""
    frames = [(0x000, bytes([0x80, NODE])), (0x700 + NODE, bytes([0x7F]))]
    for index, sub, value in [(0x1000, 0, 0x000C0191), (0x1018, 1, 0x000005E7), (0x1018, 2, 0x06400003),
                              (0x1018, 3, 0x00010004), (0x1018, 4, 0x00001234)]:
        at = [index & 0xFF, index >> 8, sub]
        frames.append((0x600 + NODE, bytes([0x40] + at + [0, 0, 0, 0])))
        frames.append((0x580 + NODE, bytes([0x43] + at) + value.to_bytes(4, "little")))
    return frames


def write_log(path):
    """The log through python-can's own candump writer; the frames as (time text, id, data)."""
    frames = [other_nodes_frame(k) for k in range(BEFORE)] + bring_up() + \
             [other_nodes_frame(BEFORE + k) for k in range(AFTER)]
    writer = can.CanutilsLogWriter(path, channel="can0")
    written = []
    for n, (identifier, data) in enumerate(frames):
        stamp = START + n / RATE
        writer.on_message_received(can.Message(timestamp=stamp, arbitration_id=identifier, data=data,
                                               is_extended_id=False, channel="can0"))
        written.append((identifier, data))
    writer.stop()
    # The times as the file has them, so that the copied rows can be held against them.
    with open(path) as f:
        times = [line.split(")", 1)[0] + ")" for line in f if line.startswith("(")]
    return [(t, i, d) for t, (i, d) in zip(times, written)]


def candump_frame(identifier, data):
    return "%03X#%s" % (identifier, data.hex().upper())


def main():
    args = arguments()
    f = Failures()
    work = work_dir()
    logs = os.path.join(work, "logs")
    os.mkdir(logs)
    log = os.path.join(logs, "fullbus.log")
    frames = write_log(log)
    print(f"python-can wrote {len(frames)} frames, {os.path.getsize(log) // 1024} KiB, to {log}", flush=True)
    request_at = BEFORE + 2 + 2  # 0x1018 sub 1: after NMT, heartbeat and the 0x1000 pair
    request, answer = frames[request_at], frames[request_at + 1]
    saved = os.path.join(logs, "lorvex-bus.log")  # the name the save dialog proposes
    env = lorvex_env(work)
    # Under AddressSanitizer: whole stacks for allocations made through GLib (built
    # without frame pointers), so that tests/lsan.supp can tell GTK's own leak in the
    # file chooser's icons from lorvex's.
    if env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
    with XServer("1920x1080x24") as x:
        desk = Desktop(x)
        lorvex = subprocess.Popen(
            [args.lorvex, "--bus", "none", "--session", os.path.join(work, "session.ini")],
            cwd=logs, env=x.env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            main_window = desk.wait_window("^Tesk Engineering$")
            if not f.check(main_window is not None, "lorvex's window is shown"):
                raise RuntimeError("no window")

            # File > Open log... by its accelerator, the path typed into the chooser.
            desk.key(main_window, "ctrl+o")
            chooser = desk.wait_window("^Open a candump log$")
            if not f.check(chooser is not None, "Ctrl+O opens the file chooser"):
                raise RuntimeError("no chooser")
            # The folder's one file: the list's first row, then Enter; again while the
            # chooser is still reading the folder (on a loaded machine the keys can come
            # before the list has its row).
            # The chooser goes once the log has been read in (its unmapping reaches the
            # server after that), so each try waits long enough for the reading.
            end = time.monotonic() + 60
            closed = False
            while not closed and time.monotonic() < end:
                try:
                    desk.key(chooser, "Home", "Return")
                except RuntimeError:  # gone between the check and the keys
                    pass
                closed = desk.wait_gone("^Open a candump log$", timeout=15.0)
            f.check(closed, "the chooser closes on Enter")

            # The search over the whole history: the bring-up's identity request and
            # answer are found 90,000 frames down, one after the other with Enter. The
            # log is read in slices after the chooser closes, so Enter is pressed again
            # until the first of them is found.
            desk.key(main_window, "ctrl+f")
            desk.type(main_window, "upload 0x1018 sub 1")
            desk.clear_clipboard()
            lines = {candump_frame(i, d): (what, stamp) for what, (stamp, i, d) in
                     (("request", request), ("answer", answer))}

            def search(wanted, timeout):
                """Enter in the search entry, then the found row copied, until one of
                the wanted lines is on the clipboard; that text, or ''."""
                end = time.monotonic() + timeout
                while time.monotonic() < end:
                    desk.key(main_window, "Return")
                    copied = desk.copy_of(main_window, ("alt+v", "o"), lambda t: any(w in t for w in wanted),
                                          timeout=3.0)
                    if any(w in copied for w in wanted):
                        return copied
                return ""

            found = []
            wanted = list(lines)
            for _ in range(2):
                copied = search(wanted, 60.0)
                line = next((w for w in wanted if w in copied), None)
                if not f.check(line is not None, f"the search finds one of {wanted} (copied: {copied.strip()!r})"):
                    break
                what, stamp = lines[line]
                found.append(what)
                f.check(copied.startswith(stamp), f"the copied {what} has the log's time {stamp}")
                f.check("0x1018 sub 1" in copied, f"the copied {what} has its decoded text")
                # Its first column, the candump line, is read back by python-can's reader.
                row = next(r for r in copied.splitlines() if line in r)
                column = row.split("\t")[0]
                back = list(can.CanutilsLogReader(io.StringIO(column + "\n")))
                _, identifier, data = request if what == "request" else answer
                f.check(len(back) == 1 and back[0].arbitration_id == identifier and bytes(back[0].data) == data,
                        f"python-can's log reader reads the copied {what}'s first column {column!r} as its frame")
                wanted.remove(line)
            f.equal(found, ["request", "answer"], "Enter finds the request first, then the answer")

            # The IDs entry is two fields before the search entry; the rule applies to
            # the whole history, and Save log... writes what it shows.
            desk.key(main_window, "shift+Tab", "shift+Tab")
            desk.type(main_window, RULE)
            desk.key(main_window, "Return")
            time.sleep(1.0)  # the filter goes through the history
            desk.key(main_window, "ctrl+s")
            saver = desk.wait_window("^Save the shown frames as a candump log$")
            if not f.check(saver is not None, "Ctrl+S opens the save dialog"):
                raise RuntimeError("no save dialog")
            desk.key(saver, "Return")
            f.check(desk.wait_gone("^Save the shown frames as a candump log$"), "the save dialog closes on Enter")
            end = time.monotonic() + 20
            while not os.path.exists(saved) and time.monotonic() < end:
                time.sleep(0.1)
            time.sleep(0.5)
            if f.check(os.path.exists(saved), f"Save log... wrote {saved}"):
                got = [(m.arbitration_id, bytes(m.data)) for m in can.CanutilsLogReader(saved)]
                want = [(i, d) for _, i, d in frames if rule_matches(i)]
                where = [n for n, (_, i, _) in enumerate(frames) if rule_matches(i)]
                f.check(where[0] < BEFORE // 10 and where[-1] > len(frames) - AFTER // 10,
                        f"the rule matches frames all through the log ({len(want)}, frames {where[0]} to {where[-1]})")
                f.equal(len(got), len(want), f"the saved log holds every frame that {RULE} matches")
                f.check(got == want, "and exactly those frames, in the log's order")
                with open(saved) as s:
                    saved_times = [line.split(")", 1)[0] + ")" for line in s if line.startswith("(")]
                want_times = [t for t, i, _ in frames if rule_matches(i)]
                f.check(saved_times == want_times, "at the log's times")
            desk.key(main_window, "ctrl+q")
            try:
                lorvex.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            f.check(lorvex.poll() is not None, "Ctrl+Q ends lorvex")
        finally:
            err = end_lorvex(lorvex)
        f.equal(lorvex.returncode, 0, "lorvex exits 0")
        f.equal(err, "", "lorvex wrote nothing on stderr")
    f.exit()


if __name__ == "__main__":
    main()
