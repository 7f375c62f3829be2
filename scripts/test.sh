#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build with g++, then
# a build with clang++ and AddressSanitizer and UndefinedBehaviorSanitizer, so that
# both compilers stay free of warnings; then a short bounded run of each fuzz target.
# GTK tests run under xvfb-run. Fails on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" "${TESK_TEST_PACKAGES[@]}"

cores=$(nproc)
# Test processes at once: most of a test's time is spent waiting for the plug-in's 20 ms
# tick and the simulated module, not on the processor, so four per core keep the cores
# busy (on 2 cores the suites take half the time of one per core); at most 16, for the
# one X server and the sanitizers' memory. -noreset: without it the X server resets
# whenever its last client leaves, and a test that connects meanwhile finds no display.
jobs=$((cores * 4 < 16 ? cores * 4 : 16))
run_suite() {
    local name=$1
    shift
    local build="$root/build/$name"
    echo "=== $name build ==="
    cmake -S "$root" -B "$build" -DTESK_WERROR=ON "$@"
    cmake --build "$build" -j"$cores"
    echo "=== $name tests ==="
    (cd "$build" && xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" ctest --output-on-failure -j"$jobs")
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
