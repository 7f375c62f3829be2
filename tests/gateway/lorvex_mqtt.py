"""lorvex --mqtt against Debian's mosquitto, with python3-paho-mqtt as the subscriber:
the simulated module brought up by the panel ("Find") arrives on the broker as
tesk-gateway publishes it (NMT state, identity, values by EDS name and unit); the
broker killed and started again mid-run is a line on stderr, lorvex reconnects and the
retained states are back; a broker that cannot be reached and MQTT options without
--mqtt are one line and exit status 2.

    lorvex_mqtt.py --lorvex PATH    (needs a display: DISPLAY, or run under xvfb-run)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from gateway_mqtt import PREFIX, Broker, Subscriber, free_port, one_line  # noqa: E402
from interop_support import Failures, lorvex_env  # noqa: E402


def check_bring_up(f, args, work):
    """Find on the simulated module; the broker goes away and comes back meanwhile."""
    broker = Broker(work, free_port(), "allow_anonymous true")
    sub = Subscriber(broker.port)
    lorvex = subprocess.Popen(
        [args.lorvex, "--bus", "sim", "--mqtt", f"127.0.0.1:{broker.port}", "--topic", PREFIX, "--rate", "4",
         "--screenshot", os.path.join(work, "mqtt.png"), "--click", "Find", "--wait", "16"],
        env=lorvex_env(work), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        f.equal(sub.topic("status", timeout=15), "online", "lorvex says 'online' on PREFIX/status")
        nmt = sub.topic("node/1/nmt", timeout=15, where=lambda p: p["state"] == "Operational")
        f.check(nmt is not None and nmt["code"] == 5 and nmt["node"] == 1, f"node/1/nmt after Find: {nmt}")
        identity = sub.topic("node/1/identity", where=lambda p: "serial" in p and "product_code" in p)
        f.check(identity is not None and identity["vendor_id"] == "0x000005E7"
                and identity["product_code"] == "0x06400003" and identity["device_type"] == "0x000C0191",
                f"node/1/identity from the panel's SDO uploads: {identity}")
        values = sub.topic("node/1/values", where=lambda p: "Vpp measured" in p["values"] and "Vref" in p["values"])
        f.check(values is not None, f"node/1/values arrive: {values}")
        if values:
            v = values["values"]
            f.equal(v["Vpp measured"].get("unit"), "mV", "Vpp measured in mV")
            f.equal(v.get("Mezzanine temperature 1", {}).get("unit"), "degC", "a temperature in degC")
            f.check(abs(v["Vref"].get("time", 0) - time.time()) < 5, "the value's time is the frame's, near now")

        # The broker goes away mid-run and comes back: lorvex reconnects by itself and
        # the retained states are there again for a new subscriber.
        sub.close()
        broker.kill()
        time.sleep(1.5)
        f.check(lorvex.poll() is None, "lorvex goes on while the broker is away")
        broker.start()
        sub = Subscriber(broker.port)
        f.equal(sub.topic("status", timeout=20, where=lambda p: p == "online"), "online",
                "lorvex is back at the restarted broker")
        nmt = sub.topic("node/1/nmt", timeout=5)
        f.check(nmt is not None and nmt["state"] == "Operational", f"the retained NMT state after the return: {nmt}")
        f.check(sub.topic("node/1/identity", timeout=5) is not None, "and the retained identity")

        _, err = lorvex.communicate(timeout=40)
        f.equal(lorvex.returncode, 0, "lorvex exits 0 after the screenshot")
        f.check("MQTT: connection to the broker lost" in err and "MQTT: connected to the broker again" in err,
                f"stderr tells of the broker's loss and return: {err.strip()!r}")
        f.equal(sub.topic("status", where=lambda p: p == "offline"), "offline", "status 'offline' at the end")
    finally:
        if lorvex.poll() is None:
            lorvex.kill()
            lorvex.communicate()
        sub.close()
        broker.stop()


def check_refusals(f, args, work):
    """Exit status 2 with one line, and no window: a broker that is not there, a bad line."""
    port = free_port()  # nothing listens there
    cases = (
        (["--mqtt", f"127.0.0.1:{port}", "--topic", PREFIX], "cannot connect to MQTT broker"),
        (["--topic", PREFIX], "option '--topic' needs '--mqtt'"),
        (["--mqtt", "127.0.0.1"], "no topic prefix"),
        (["--mqtt", "broker.lab", "--topic", PREFIX, "--user", "u", "--password-file", "pw"],
         "would go in the clear"),
    )
    for extra, want in cases:
        run = subprocess.run([args.lorvex, "--bus", "sim", *extra, "--screenshot", os.path.join(work, "x.png")],
                             env=lorvex_env(work), capture_output=True, text=True, timeout=30)
        single, lines = one_line(run.stderr.split("\nTry ")[0])
        f.check(run.returncode == 2 and single and want in run.stderr,
                f"{' '.join(extra)}: exit 2 and one line with {want!r}: {run.returncode} {lines}")
        f.check(not os.path.exists(os.path.join(work, "x.png")), "and no screenshot: lorvex did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lorvex", required=True)
    args = parser.parse_args()
    f = Failures()
    work = tempfile.mkdtemp(prefix="lorvex-mqtt-")
    os.chmod(work, 0o755)  # mosquitto started as root reads its files as user mosquitto
    try:
        check_bring_up(f, args, work)
        check_refusals(f, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    f.exit()


if __name__ == "__main__":
    main()
