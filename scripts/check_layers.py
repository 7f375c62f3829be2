#!/usr/bin/env python3
"""Reads the include graph of the tree and checks it against the layers.

Each room may include only the rooms listed for it (and itself); the rooms below the
panel may not include GTK. Prints one line per offending include and exits 1, or
prints a summary and exits 0. Usage: check_layers.py [ROOT]
"""
import os
import re
import sys

# Room -> rooms it may include besides itself. Order is bottom to top.
ALLOWED = {
    "base": [],
    "model": ["base"],
    "canopen": ["base", "model"],
    "panel": ["base", "model", "canopen"],
    "plugin": ["base", "model", "canopen", "panel"],
    "platform/ferro": ["base"],
    "sim": ["base", "platform/ferro"],
    "platform/monitor": ["base"],
    # The MQTT gateway: a program on the bus library and the monitor, without GTK.
    "platform/gateway": ["base", "platform/ferro", "platform/monitor"],
    # lorvex's workbench: the GTK views around the panel, on the bus library and the
    # monitor; it knows neither the plug-in nor the host's own files.
    "platform/lorvex/workbench": ["base", "platform/ferro", "platform/monitor"],
    # The stand-in host, on the workbench. It sees the plug-in only through the contract
    # header; its --mqtt is the gateway's own code.
    "platform/lorvex/host": ["base", "platform/ferro", "sim", "platform/monitor", "platform/gateway",
                             "platform/lorvex/workbench", "plugin/host_api.h"],
}
NO_GTK = {"base", "model", "canopen", "platform/ferro", "sim", "platform/monitor", "platform/gateway"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def room_of(path):
    """The room a repository path belongs to: the longest matching room name."""
    best = None
    for room in ALLOWED:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    edges = set()
    files = 0
    for room in ALLOWED:
        top = os.path.join(root, room)
        if not os.path.isdir(top):
            continue
        for dirpath, _, names in os.walk(top):
            for name in names:
                if not name.endswith((".h", ".c", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                if room_of(path) != room:
                    continue  # belongs to a deeper room, checked there
                files += 1
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, target = m.groups()
                        if kind == "<":
                            if room in NO_GTK and target.startswith(("gtk/", "gdk/")):
                                problems.append(f"{path}:{number}: {room} may not include GTK: <{target}>")
                            continue
                        target_room = room_of(target)
                        if target_room is None:
                            if not target.startswith("tests/"):
                                problems.append(f"{path}:{number}: include of unknown room: \"{target}\"")
                            continue
                        if target_room == room:
                            continue
                        allowed = ALLOWED[room]
                        if target_room in allowed or target in allowed:
                            edges.add((room, target_room))
                            continue
                        problems.append(f"{path}:{number}: {room} may not include {target_room}: \"{target}\"")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"layers: {files} files, {len(edges)} room-to-room edges, all downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
