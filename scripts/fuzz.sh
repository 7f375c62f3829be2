#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/, or $TESK_FUZZ_BUILD), and gives each a short
# bounded run from its corpus in fuzz/corpus/<target>/. Any crash, sanitizer report,
# leak or input running longer than 10 s fails the script; the input that did it is
# kept in the build directory under fuzz-artifacts/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     default 15 (about a minute and a half for all six)
# New inputs the fuzzer finds go to a temporary directory, not into fuzz/corpus/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev clang libclang-rt-14-dev

seconds=${1:-15}
build=${TESK_FUZZ_BUILD:-$root/build-fuzz}
targets=(fuzz_receive fuzz_sdo_transfer fuzz_session fuzz_command_line fuzz_eds fuzz_frame_decoder)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_FUZZ=ON -DTESK_SANITIZE=ON -DTESK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# halt_on_error and abort_on_error: every report ends the run with a failure. A small
# quarantine keeps the resident size of long runs down.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:quarantine_size_mb=64"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    echo "=== $target: ${seconds} s ==="
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        "$work/$target" "$root/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target.log" || true
    else
        tail -n 40 "$work/$target.log"
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "Fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
    exit 1
fi
echo "All fuzz targets ran clean."
