"""Shared pieces of the interop tests: tesk-sim and lorvex as child processes on free
loopback ports, python-can's socketcand client, and SDO requests built by hand.

Every test is a script run by ctest with /usr/bin/python3 (Debian's python3-can):
    interop_*.py --tesk-sim PATH [--lorvex PATH] [--work DIR]
It prints what it checks and exits 0 when everything held, 1 otherwise.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

import can


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tesk-sim", required=True)
    parser.add_argument("--lorvex")
    return parser.parse_args()


class Failures:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self):
        self.count = 0

    def check(self, condition, what):
        print(("ok    " if condition else "FAIL  ") + what, flush=True)
        if not condition:
            self.count += 1
        return condition

    def equal(self, got, want, what):
        if got == want:
            return self.check(True, what)
        self.check(False, f"{what}: got {got!r}, want {want!r}")
        return False

    def exit(self):
        if self.count:
            print(f"{self.count} check(s) failed", flush=True)
            sys.exit(1)
        print("all checks passed", flush=True)
        sys.exit(0)


class TeskSim:
    """tesk-sim --listen 127.0.0.1:0 with extra options; the port comes from its first line."""

    def __init__(self, path, *extra):
        self.process = subprocess.Popen(
            [path, "--listen", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline()
        if ":" not in line:
            self.process.kill()
            raise RuntimeError("tesk-sim did not start: " + line + self.process.stderr.read())
        self.port = int(line.rsplit(":", 1)[1])

    def bus(self, channel="sim0"):
        return can.Bus(interface="socketcand", host="127.0.0.1", port=self.port, channel=channel)

    def stop(self):
        """SIGTERM; returns the exit status and what it wrote on stderr."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=10)
        return self.process.returncode, err

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def end_lorvex(process):
    """SIGTERM to a lorvex that has not ended yet (killed if it takes over 30 s); what it
    wrote on stderr."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        _, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
    return err


def receive_until(bus, predicate, timeout=5.0):
    """Messages received until predicate(message) holds (that one included), or the time is up."""
    got = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        message = bus.recv(timeout=max(0.0, end - time.monotonic()))
        if message is None:
            continue
        got.append(message)
        if predicate(message):
            break
    return got


def sdo(bus, node, request, timeout=2.0):
    """Sends one SDO request (8 bytes) and returns the data of the node's answer, or None."""
    bus.send(can.Message(arbitration_id=0x600 + node, data=bytes(request), is_extended_id=False))
    answers = receive_until(bus, lambda m: m.arbitration_id == 0x580 + node, timeout)
    if answers and answers[-1].arbitration_id == 0x580 + node:
        return bytes(answers[-1].data)
    return None


def upload(index, sub):
    return [0x40, index & 0xFF, index >> 8, sub, 0, 0, 0, 0]


def download(index, sub, value, size):
    command = {1: 0x2F, 2: 0x2B, 4: 0x23}[size]
    return [command, index & 0xFF, index >> 8, sub] + list(value.to_bytes(4, "little"))


def work_dir():
    return tempfile.mkdtemp(prefix="tesk-interop-")


def lorvex_env(work):
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = work
    return env
