"""tesk-gateway's last will against Debian's mosquitto broker: a gateway that vanishes
without a word (SIGKILL) is "offline" on PREFIX/status, also for a subscriber that comes
only afterwards: the broker keeps the will as the topic's retained message, in place of
the retained "online".

    gateway_will.py --gateway PATH
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_mqtt import PREFIX, Broker, Gateway, Subscriber, free_port  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from interop_support import Failures  # noqa: E402


def check_will(f, args, work):
    broker = Broker(work, free_port(), "allow_anonymous true")
    log = os.path.join(work, "bus.log")
    with open(log, "w") as out:
        out.write("(1702900000.000000) can0 703#05\n")
    early = Subscriber(broker.port)
    gw = Gateway(args.gateway, "--bus", "replay:" + log, "--mqtt", f"127.0.0.1:{broker.port}", "--topic", PREFIX)
    try:
        f.equal(early.topic("status"), "online", "status 'online' once the gateway is connected")
        gw.process.kill()
        gw.process.wait()
        f.equal(early.topic("status", where=lambda p: p == "offline"), "offline",
                "the broker publishes the will 'offline' when the gateway is killed")
        late = Subscriber(broker.port)
        m = late.wait(lambda m: m[1] == f"{PREFIX}/status", timeout=5)
        f.check(m is not None and m[2] == "offline" and m[3],
                f"a subscriber that comes after the gateway vanished gets the retained 'offline': {m}")
        late.close()
    finally:
        if gw.process.poll() is None:
            gw.process.kill()
            gw.process.wait()
        early.close()
        broker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    args = parser.parse_args()
    f = Failures()
    work = tempfile.mkdtemp(prefix="tesk-gateway-will-")
    os.chmod(work, 0o755)  # mosquitto started as root reads its files as user mosquitto
    try:
        check_will(f, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    f.exit()


if __name__ == "__main__":
    main()
