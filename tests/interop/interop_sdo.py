"""python-can's socketcand client on tesk-sim --listen: the module's answers to SDO
requests built here, byte for byte; its heartbeat and TPDOs; the bus shared with a
second client; a clean exit on SIGTERM."""
import can

from interop_support import Failures, TeskSim, arguments, download, receive_until, sdo, upload

NODE = 5


def main():
    args = arguments()
    f = Failures()
    with TeskSim(args.tesk_sim, "--node-id", str(NODE), "--serial", "0xCAFE0042", "--boot-delay", "0") as sim:
        bus = sim.bus()
        watcher = sim.bus()

        # Identity: 0x1000 and 0x1018 sub 1 to 4, expedited uploads of 4 bytes (0x43).
        identity = [
            ((0x1000, 0), bytes([0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00])),
            ((0x1018, 1), bytes([0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0x00, 0x00])),
            ((0x1018, 2), bytes([0x43, 0x18, 0x10, 0x02, 0x03, 0x00, 0x40, 0x06])),
            ((0x1018, 3), bytes([0x43, 0x18, 0x10, 0x03, 0x04, 0x00, 0x01, 0x00])),
            ((0x1018, 4), bytes([0x43, 0x18, 0x10, 0x04, 0x42, 0x00, 0xFE, 0xCA])),
        ]
        for (index, sub), want in identity:
            f.equal(sdo(bus, NODE, upload(index, sub)), want, f"upload 0x{index:04X} sub {sub}")

        # A setpoint of channel 7 (0x2411 sub 7, 16 bits) written and read back.
        f.equal(sdo(bus, NODE, download(0x2411, 7, 1234, 2)), bytes([0x60, 0x11, 0x24, 0x07, 0, 0, 0, 0]),
                "download 0x2411 sub 7 = 1234 confirmed")
        f.equal(sdo(bus, NODE, upload(0x2411, 7)), bytes([0x4B, 0x11, 0x24, 0x07, 0xD2, 0x04, 0, 0]),
                "upload 0x2411 sub 7 gives 1234 (0x04D2)")

        # An object the module does not have: abort 0x06020000.
        f.equal(sdo(bus, NODE, upload(0x5FFF, 0)), bytes([0x80, 0xFF, 0x5F, 0x00, 0x00, 0x00, 0x02, 0x06]),
                "upload 0x5FFF aborts with 0x06020000")

        # The second client saw the requests of the first and the answers, in order.
        seen = receive_until(watcher, lambda m: m.arbitration_id == 0x580 + NODE and m.data[0] == 0x80, 5)
        ids = [m.arbitration_id for m in seen]
        f.equal(ids, [0x600 + NODE, 0x580 + NODE] * 8, "a second client sees both directions in bus order")
        f.equal(bytes(seen[0].data), bytes(upload(0x1000, 0)), "and the request's bytes as sent")

        # The PDO configuration read from the node, as a CANopen tool reads it: each
        # TPDO's COB-ID (bit 30: no remote request), transmission type and mapping.
        tpdos = {
            1: (0x180, [0x50010108, 0x50010218, 0x50010308, 0x50010418]),
            2: (0x280, [0x50020120, 0x50020208]),
            3: (0x380, [0x64020120, 0x64020220]),
            4: (0x480, [0x64020420, 0x24050110, 0x24050208, 0x20110008]),
        }
        def read(index, sub):
            """The value of an expedited upload, or the answer itself when it is none."""
            answer = sdo(bus, NODE, upload(index, sub))
            if answer is None or answer[0] & 0xF3 != 0x43:
                return answer
            return int.from_bytes(answer[4:8 - ((answer[0] >> 2) & 3)], "little")

        for number, (base, mapping) in tpdos.items():
            comm, mapped = 0x1800 + number - 1, 0x1A00 + number - 1
            f.equal(read(comm, 1), 0x40000000 | (base + NODE), f"TPDO{number} COB-ID (0x{comm:04X} sub 1)")
            f.equal(read(comm, 2), 0xFE, f"TPDO{number} transmission type")
            f.equal(read(mapped, 0), len(mapping), f"TPDO{number} number of mapped objects")
            got = [read(mapped, i + 1) for i in range(len(mapping))]
            f.equal(got, mapping, f"TPDO{number} mapping (0x{mapped:04X})")
        f.equal(sdo(bus, NODE, download(0x1800, 1, 0x185, 4)), bytes([0x80, 0x00, 0x18, 0x01, 0x02, 0x00, 0x01, 0x06]),
                "a write to the TPDO1 COB-ID aborts with 0x06010002 (read-only)")

        # A Vpp setpoint beyond what the output reaches (the EDS's HighLimit 200000 mV) is refused.
        f.equal(sdo(bus, NODE, download(0x6412, 1, 200001, 4)), bytes([0x80, 0x12, 0x64, 0x01, 0x31, 0x00, 0x09, 0x06]),
                "download 0x6412 sub 1 = 200001 aborts with 0x06090031 (value too high)")

        # Heartbeat every 50 ms: pre-operational (0x7F).
        f.equal(sdo(bus, NODE, download(0x1017, 0, 50, 2))[0], 0x60, "heartbeat producer 0x1017 = 50 ms")
        beats = receive_until(bus, lambda m: m.arbitration_id == 0x700 + NODE, 2)
        f.check(beats and beats[-1].arbitration_id == 0x700 + NODE and bytes(beats[-1].data) == b"\x7f",
                "heartbeat 0x705 with state 0x7F (pre-operational)")

        # Operational, TPDOs on: TPDO3 (temperatures) and TPDO4 (Vpp, Vref, Vpow, output) arrive.
        bus.send(can.Message(arbitration_id=0x000, data=[0x01, NODE], is_extended_id=False))
        f.equal(sdo(bus, NODE, download(0x6423, 0, 1, 1))[0], 0x60, "TPDOs enabled (0x6423 = 1)")
        got = receive_until(bus, lambda m: m.arbitration_id == 0x480 + NODE, 3)
        ids = {m.arbitration_id for m in got}
        f.check(0x380 + NODE in ids and 0x480 + NODE in ids, "TPDO3 0x385 and TPDO4 0x485 arrive")
        tpdo4 = got[-1]
        f.equal(len(tpdo4.data), 8, "TPDO4 carries 8 bytes")
        beats = receive_until(bus, lambda m: m.arbitration_id == 0x700 + NODE, 2)
        f.check(beats and bytes(beats[-1].data) == b"\x05", "heartbeat now says operational (0x05)")

        bus.shutdown()
        watcher.shutdown()
        status, err = sim.stop()
        f.equal(status, 0, "tesk-sim exits 0 on SIGTERM")
        f.equal(err, "", "and wrote nothing on stderr")
    f.exit()


if __name__ == "__main__":
    main()
