#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build with g++, then
# a build with clang++ and AddressSanitizer and UndefinedBehaviorSanitizer, so that
# both compilers stay free of warnings; then a short bounded run of each fuzz target.
# GTK tests run on an Xvfb of this script's own: it picks a free display number itself
# (-displayfd, so that two runs side by side cannot take the same one) and does not
# reset when its last client leaves (-noreset, so that a test connecting meanwhile is
# not refused). ctest runs four tests per core at once, at most 16 (see below).
# Fails on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" "${TESK_TEST_PACKAGES[@]}"

cores=$(nproc)
# Test processes at once: most of a test's time is spent waiting for the plug-in's 20 ms
# tick and the simulated module, not on the processor, so four per core keep the cores
# busy (on 2 cores the suites take half the time of one per core); at most 16, for the
# one X server and the sanitizers' memory.
jobs=$((cores * 4 < 16 ? cores * 4 : 16))

xvfb_pid=
xvfb_dir=$(mktemp -d)
stop_xvfb() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$xvfb_dir"
}
trap stop_xvfb EXIT
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -noreset -nolisten tcp 3>"$xvfb_dir/display" \
        >"$xvfb_dir/log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        if [ -s "$xvfb_dir/display" ] && grep -q '^[0-9]\+$' "$xvfb_dir/display"; then
            export DISPLAY=":$(cat "$xvfb_dir/display")"
            echo "Xvfb on display $DISPLAY"
            return 0
        fi
        if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
        sleep 0.1
    done
    echo "Xvfb did not start:" >&2
    cat "$xvfb_dir/log" >&2
    exit 1
}
start_xvfb

run_suite() {
    local name=$1
    shift
    local build="$root/build/$name"
    echo "=== $name build ==="
    cmake -S "$root" -B "$build" -DTESK_WERROR=ON "$@"
    cmake --build "$build" -j"$cores"
    echo "=== $name tests ==="
    (cd "$build" && ctest --output-on-failure -j"$jobs")
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DTESK_SANITIZE=ON -DTESK_BENCHMARKS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

echo "=== fuzz ==="
TESK_FUZZ_BUILD="$root/build/fuzz" "$root/scripts/fuzz.sh"

echo "All tests passed."
