#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/, or $TESK_FUZZ_BUILD), and gives each a short
# bounded run from its corpus in fuzz/corpus/<target>/. Any crash, sanitizer report,
# leak or input running longer than 10 s fails the script; the input that did it is
# kept in the build directory under fuzz-artifacts/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     default 10 for each target of fuzz/corpus/
# New inputs the fuzzer finds go to a temporary directory, not into fuzz/corpus/.
#
# The long campaign (bench/RESULTS.md, "Fuzzing campaign"): each target in turn for a
# number of executions, with libFuzzer's fork mode on JOBS processes; the corpus grows
# in the build directory under fuzz-campaign/corpus/<target> (seeded from fuzz/corpus/) and
# is kept from one campaign to the next; each target's log is fuzz-campaign/<target>.log.
#   scripts/fuzz.sh --long [--runs N] [--jobs J] [TARGET...]   default 1e8 runs, 8 jobs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/setup.sh"
tesk_require_packages "${TESK_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev clang libclang-rt-14-dev

usage() {
    echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET] | --long [--runs N] [--jobs J] [TARGET...]" >&2
    exit 2
}
# One target per corpus folder of fuzz/corpus/.
all_targets=()
for dir in "$root"/fuzz/corpus/*/; do all_targets+=("$(basename "$dir")"); done
is_number() { [[ $1 =~ ^[0-9]+$ && $1 -gt 0 ]]; }
long=0
runs=100000000
jobs=8
seconds=10
targets=()
while [ $# -gt 0 ]; do
    case $1 in
    --long) long=1 ;;
    --runs) [ $# -ge 2 ] && is_number "$2" || usage; runs=$2; shift ;;
    --jobs) [ $# -ge 2 ] && is_number "$2" || usage; jobs=$2; shift ;;
    fuzz_*)
        [ $long = 1 ] && [[ " ${all_targets[*]} " == *" $1 "* ]] || usage
        targets+=("$1") ;;
    *) [ $long = 0 ] && is_number "$1" || usage; seconds=$1 ;;
    esac
    shift
done
[ ${#targets[@]} -ne 0 ] || targets=("${all_targets[@]}")
build=${TESK_FUZZ_BUILD:-$root/build-fuzz}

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

if [ $long = 1 ]; then
    campaign="$build/fuzz-campaign"
    echo "Campaign: ${runs} runs per target, ${jobs} jobs; $(nproc) cores," \
        "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
    failed=()
    for target in "${targets[@]}"; do
        mkdir -p "$campaign/corpus/$target"
        cp -n "$root/fuzz/corpus/$target/"* "$campaign/corpus/$target/"
        fork=()
        [ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
        echo "=== $target: $runs runs ==="
        start=$(date +%s)
        if "$build/fuzz/$target" "${fork[@]}" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
            "$campaign/corpus/$target" >"$campaign/$target.log" 2>&1; then
            status=clean
        else
            status=FAILED
            failed+=("$target")
        fi
        # The last status line carries the executions, cov and ft.
        echo "$(grep -E '^#[0-9]+' "$campaign/$target.log" | tail -n 1)"
        echo "$target: $status, $(( $(date +%s) - start )) s," \
            "corpus $(find "$campaign/corpus/$target" -type f | wc -l) files"
    done
    if [ ${#failed[@]} -ne 0 ]; then
        echo "Campaign failed: ${failed[*]} (inputs in $artifacts)" >&2
        exit 1
    fi
    exit 0
fi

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
