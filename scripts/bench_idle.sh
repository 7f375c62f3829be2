#!/usr/bin/env bash
# The idle benchmark: what a running panel costs when nothing happens, against an empty
# GTK+ 2 window with a 20 ms timer, all side by side in one run under one Xvfb; then
# the heap allocations after lxpg_init and the start-up time to the first drawn window.
# Builds build-perf/ (RelWithDebInfo) first. bench/RESULTS.md says what the figures mean.
#   scripts/bench_idle.sh [--rounds N] [--seconds S] [--only idle|allocs|startup]...
# Defaults: 5 rounds of 20 s (about 3 minutes in all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev python3

build="$root/build-perf"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_BENCHMARKS=ON >/dev/null
targets=(lorvex tesk_engineering tesk_idle_host tesk_empty_window tesk_first_draw tesk_tcp_send_floor)
if grep -q 'tesk-sim' "$root/sim/CMakeLists.txt"; then targets+=(tesk-sim); fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

echo "=== machine ==="
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket)' || true
grep MemTotal /proc/meminfo || true
uname -sr
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" /usr/bin/python3 "$root/bench/idle_bench.py" --build "$build" "$@"
