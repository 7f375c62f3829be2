"""lorvex with the real plug-in and tesk-sim as two processes on one socketcand bus,
with python-can's client on the same bus as a recorder: the Find bring-up succeeds, and
the recorder saw the bring-up's frames in the order lorvex traced them."""
import os
import subprocess
import threading

from interop_support import Failures, TeskSim, arguments, lorvex_env, work_dir

NODE = 1


def frame_text(arbitration_id, data):
    return "%03X#%s" % (arbitration_id, bytes(data).hex().upper())


def read_trace(path):
    """The frames of a candump log as ID#DATA, without time stamps and marks."""
    frames = []
    with open(path) as trace:
        for line in trace:
            parts = line.split()
            if len(parts) >= 3:
                frames.append(parts[2])
    return frames


def causal(frames):
    """NMT commands and SDO traffic of the node: each request waits for its answer, so
    their order is the same wherever on the bus they are seen (heartbeats and TPDOs are
    not, they come whenever the node sends them)."""
    keep = ("000#", "%03X#" % (0x600 + NODE), "%03X#" % (0x580 + NODE))
    return [f for f in frames if f.startswith(keep)]


class Recorder(threading.Thread):
    def __init__(self, bus):
        super().__init__(daemon=True)
        self.bus = bus
        self.frames = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            message = self.bus.recv(timeout=0.05)
            if message is not None:
                self.frames.append(frame_text(message.arbitration_id, message.data))


def main():
    args = arguments()
    f = Failures()
    work = work_dir()
    trace = os.path.join(work, "bringup.log")
    shot = os.path.join(work, "bringup.png")
    with TeskSim(args.tesk_sim, "--boot-delay", "0") as sim:
        recorder = Recorder(sim.bus())
        recorder.start()
        run = subprocess.run(
            [args.lorvex, "--bus", f"socketcand:127.0.0.1:{sim.port}/sim0", "--trace", trace,
             "--screenshot", shot, "--click", "Find", "--wait", "3"],
            env=lorvex_env(work), capture_output=True, text=True, timeout=60)
        recorder.done.set()
        recorder.join()
        recorder.bus.shutdown()
        f.equal(run.returncode, 0, "lorvex exits 0 after the scripted Find")
        f.equal(run.stderr, "", "lorvex wrote nothing on stderr")
        f.check(os.path.getsize(shot) > 0, "the screenshot was written")

        traced = read_trace(trace)
        answers = [t for t in traced if t.startswith("581#")]
        f.check(traced and traced[0] == "000#8001", "the bring-up starts with NMT enter pre-operational")
        for want, what in (("581#4300100091010C00", "device type"), ("581#43181001E7050000", "vendor ID"),
                           ("581#4318100203004006", "product code"), ("581#4318100304000100", "revision"),
                           ("581#4318100434120000", "serial number")):
            f.check(want in answers, f"the module answered the {what} read ({want})")
        f.check("000#0101" in traced, "the bring-up starts the node (NMT start remote node)")
        f.check(not any(a.startswith("581#80") for a in answers), "no SDO abort during the bring-up")
        f.check(len(answers) > 20, f"{len(answers)} SDO answers in the bring-up")

        recorded = causal(recorder.frames)
        expected = causal(traced)
        f.equal(recorded[:len(expected)], expected,
                f"python-can recorded the {len(expected)} NMT and SDO frames of the bring-up in order")
        f.check(any(r.startswith("701#") for r in recorder.frames), "and the node's heartbeats")
        status, err = sim.stop()
        f.equal(status, 0, "tesk-sim exits 0 on SIGTERM")
        f.equal(err, "", "tesk-sim wrote nothing on stderr")
    f.exit()


if __name__ == "__main__":
    main()
