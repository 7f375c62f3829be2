#!/usr/bin/env bash
# The soak run: the stand-in host with the plug-in and the simulated HV module at its
# highest TPDO rate, faults injected on a schedule (tests/soak/soak.cpp), for MINUTES
# minutes (default 10). Two runs side by side, each under xvfb-run:
#  - a RelWithDebInfo build (build-perf/), which also judges the resident size;
#  - an AddressSanitizer + UndefinedBehaviorSanitizer build (build-perf-sanitize/), in
#    which any sanitizer report ends the run with a failure.
# Both must pass. Their output goes to build-perf*/soak.log.
#   scripts/soak.sh [MINUTES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev

minutes=${1:-10}
plain="$root/build-perf"
sanitize="$root/build-perf-sanitize"

cmake -S "$root" -B "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$plain" -j"$(nproc)" --target soak tesk_engineering
cmake -S "$root" -B "$sanitize" -DCMAKE_BUILD_TYPE=Debug -DTESK_SANITIZE=ON -DTESK_BENCHMARKS=OFF >/dev/null
cmake --build "$sanitize" -j"$(nproc)" --target soak tesk_engineering

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run() {
    xvfb-run -a -s "-screen 0 1600x1000x24" "$1/tests/soak/soak" --minutes "$minutes" >"$1/soak.log" 2>&1
}
echo "Soaking for $minutes minutes (plain and sanitized builds side by side) ..."
run "$plain" & plain_pid=$!
run "$sanitize" & sanitize_pid=$!
status=0
wait "$plain_pid" || status=1
wait "$sanitize_pid" || status=1

for build in "$plain" "$sanitize"; do
    echo "=== $(basename "$build") ==="
    tail -n 25 "$build/soak.log"
done
if [ "$status" -ne 0 ]; then
    echo "Soak failed (logs: $plain/soak.log, $sanitize/soak.log)." >&2
    exit 1
fi
echo "Soak passed."
