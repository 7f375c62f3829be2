#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo, in build-perf/) and runs them: the protocol
# benchmarks (receive path, SDO codec, exchange bookkeeping), then the end-to-end
# figures in the stand-in host with the simulated module under xvfb-run (bring-up and
# read-out ticks, idle cost, memory over a long run), a long candump log read (Open log,
# the replay's start, against grep -c and python-can), then the socketcand bus between
# lorvex's channel and tesk-sim (9,009 frames per second, tesk-sim's idle cost). Prints
# the machine and every figure; the JSON of each run goes to build-perf/bench-results/. bench/RESULTS.md says
# what the figures mean.
#   scripts/bench.sh [--quick]     --quick: shorter idle and long runs (3 s and 20 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev

idle_seconds=10
long_run_seconds=120
bus_seconds=10
if [ "${1:-}" = "--quick" ]; then
    idle_seconds=3
    long_run_seconds=20
    bus_seconds=3
fi

build="$root/build-perf"
results="$build/bench-results"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target tesk_bench tesk_host_bench tesk_bus_bench tesk-sim tesk_engineering \
    lorvex_monitor_bench lorvex_view_bench lorvex_log_read_bench lorvex tesk-gateway
mkdir -p "$results"

echo "=== machine ==="
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket)' || true
grep MemTotal /proc/meminfo || true
uname -sr

failed=0
# Shows the result lines of a run; a benchmark that reports an error fails the script.
show() {
    grep -E '^BM_' "$1" | grep -Ev '_(mean|stddev|cv) ' || true
    if grep -q 'ERROR OCCURRED' "$1"; then failed=1; fi
}

echo "=== protocol (median of 5 repetitions) ==="
"$build/bench/tesk_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/protocol.json" --benchmark_out_format=json >"$results/protocol.txt" 2>&1
show "$results/protocol.txt"

echo "=== bus view path: decoder, rows, node list, recorder (median of 5 repetitions) ==="
"$build/bench/lorvex_monitor_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/monitor.json" --benchmark_out_format=json >"$results/monitor.txt" 2>&1
show "$results/monitor.txt"

echo "=== a long candump log: Open log's reading, the replay's start, grep -c and python-can's reader ==="
if ! "$build/bench/lorvex_log_read_bench" --lines 2000000 >"$results/log-read.txt" 2>&1; then failed=1; fi
grep -E '^(\||Opened )' "$results/log-read.txt" || cat "$results/log-read.txt"

# One kind of host per process: each group runs on its own.
host_bench() {
    local name=$1
    shift
    xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bench/tesk_host_bench" \
        --benchmark_out="$results/host-$name.json" --benchmark_out_format=json "$@" \
        --idle-seconds "$idle_seconds" --long-run-seconds "$long_run_seconds" >"$results/host-$name.txt" 2>&1
    show "$results/host-$name.txt"
}
echo "=== stand-in host with the simulated module ==="
host_bench operations --benchmark_filter='BM_FindBringUp|BM_ReadAll'
host_bench idle-no-bus --benchmark_filter='BM_IdleNoBus'
host_bench idle --benchmark_filter='BM_IdleNoTraffic|BM_IdleTpdo200'
host_bench memory --benchmark_filter='BM_MemoryLongRun'
echo "=== socketcand bus between lorvex's channel and tesk-sim ==="
"$build/bench/tesk_bus_bench" --benchmark_out="$results/bus.json" --benchmark_out_format=json \
    --seconds "$bus_seconds" >"$results/bus.txt" 2>&1
show "$results/bus.txt"
echo "=== full bus through tesk-sim to lorvex and python-can's socketcand client ==="
if ! xvfb-run -a -s "-screen 0 1366x768x24" /usr/bin/python3 "$root/bench/full_bus.py" --build "$build" --lorvex \
    --seconds "$bus_seconds" --rounds 3 >"$results/full-bus.txt" 2>&1; then failed=1; fi
grep -E '^\|' "$results/full-bus.txt" || cat "$results/full-bus.txt"

echo "=== tesk-gateway at a full bus (15 modules over socketcand, mosquitto on loopback) ==="
if ! /usr/bin/python3 "$root/bench/gateway_bench.py" --build "$build" --seconds "$bus_seconds" --rounds 3 \
    >"$results/gateway.txt" 2>&1; then failed=1; fi
grep -E '^\|' "$results/gateway.txt" || cat "$results/gateway.txt"

# The bus view at a full bus: one host per process, on a 1366x768 screen.
view_bench() {
    local name=$1
    shift
    xvfb-run -a -s "-screen 0 1366x768x24" "$build/bench/lorvex_view_bench" \
        --benchmark_out="$results/view-$name.json" --benchmark_out_format=json "$@" \
        --seconds "$idle_seconds" >"$results/view-$name.txt" 2>&1
    show "$results/view-$name.txt"
}
echo "=== bus view at a full bus (9,009 foreign frames/s) ==="
view_bench shown --benchmark_filter='BM_FullBusViewShown'
view_bench hidden --benchmark_filter='BM_FullBusViewHidden'
view_bench no-foreign --benchmark_filter='BM_NoForeignTraffic'
echo "Results (text and JSON) in $results"
if [ "$failed" -ne 0 ]; then
    echo "A benchmark reported an error (see the ERROR OCCURRED lines above)." >&2
    exit 1
fi
