#!/usr/bin/env bash
# Builds the plug-in, the stand-in host and the simulated module, and opens the panel
# against the simulated module (tesk-sim, the module as a program, is built beside it).
# Any arguments go to lorvex (see lorvex --help), e.g.
#   scripts/run.sh --screenshot panel.png --click Find --wait 6
# Without a display (no $DISPLAY) the host runs on an X server of its own
# (scripts/xvfb_session.sh), which Ctrl+C in this terminal leaves up, so that lorvex
# saves its session and exits 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}"

build="$root/build/run"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_TESTS=OFF -DTESK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target lorvex tesk_engineering tesk-sim

if [ -n "${DISPLAY:-}" ]; then
    exec "$build/lorvex" "$@"
else
    echo "No display: running on a virtual X server (use --screenshot FILE to see the panel)." >&2
    exec "$root/scripts/xvfb_session.sh" -s 1600x1000x24 "$build/lorvex" "$@"
fi
