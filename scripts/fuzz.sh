#!/usr/bin/env bash
# Builds every libFuzzer target (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting from a
# scratch copy of its seed corpus in fuzz/corpus/<name>/: the repository never gets
# new corpus entries from a run. A crash, a sanitizer report, a leak, an input that
# hangs or a broken property fails the run; the input that did it is kept in
# build-fuzz/artifacts/ and shown in the log.
#
#   scripts/fuzz.sh [target...]      all targets, or only the ones named (e.g. modbus soap)
#   TESSIVAR_FUZZ_SECONDS=N          seconds per target (default 30)
#   TESSIVAR_FUZZ_JOBS=N             targets fuzzed at once (default: the number of cores)
#   TESSIVAR_FUZZ_BUILD=DIR          build folder (default build-fuzz)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSIVAR_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${TESSIVAR_FUZZ_SECONDS:-30}"
jobs="${TESSIVAR_FUZZ_JOBS:-$(nproc)}"

# Largest input each target is given: a little above its largest meaningful seed.
declare -A max_len=(
    [json]=4096 [value]=512 [modbus]=8192 [hid]=8192 [snmp]=4096 [soap]=8192
    [device_list]=8192 [protocol_file]=16384 [settings]=4096 [tcp_request]=4096 [request_framer]=140000 [ups_line]=4096
)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$root"/fuzz/*_fuzzer.cpp; do
        name="$(basename "$source" _fuzzer.cpp)"
        targets+=("$name")
    done
fi

echo "fuzz: building ${#targets[@]} targets in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSIVAR_FUZZ=ON -DTESSIVAR_BUILD_TESTS=OFF -DTESSIVAR_BUILD_GUI=OFF -DTESSIVAR_BUILD_TOOLS=OFF \
    -DTESSIVAR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${targets[@]/%/_fuzzer}"

# Scratch on a memory file system where there is one: the targets write small
# files and SQLite syncs every record, which would dominate on a disk.
base="${TMPDIR:-}"
if [ -z "$base" ]; then
    base=/tmp
    [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
fi
scratch="$(mktemp -d "$base/tessivar-fuzz-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"

# Fake stacks for use-after-return would make every thread the targets start
# costly (the device manager starts a pool per input); the sanitizer stage of the
# test suite keeps that check.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"

# Runs one target; its output goes to $scratch/<name>/log.
run_target() {
    local name="$1"
    local work="$scratch/$name"
    mkdir -p "$work/corpus" "$work/tmp"
    if [ -d "$root/fuzz/corpus/$name" ]; then
        cp -R "$root/fuzz/corpus/$name/." "$work/corpus/"
    fi
    local args=(-max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -timeout=10 -rss_limit_mb=2560
                -print_final_stats=1 -artifact_prefix="$work/")
    [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
    # The target's own scratch home lives in the run's scratch folder too.
    TMPDIR="$work/tmp" "$build/fuzz/${name}_fuzzer" "${args[@]}" "$work/corpus" >"$work/log" 2>&1
}

report() {
    local name="$1" status="$2"
    local log="$scratch/$name/log"
    local runs speed
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    if [ "$status" -eq 0 ]; then
        printf 'fuzz: %-14s ok      %9s runs  %7s/s\n' "$name" "${runs:-?}" "${speed:-?}"
        return 0
    fi
    printf 'fuzz: %-14s FAILED (status %s)\n' "$name" "$status"
    grep -E -A30 'ERROR: |runtime error|property broken|Test unit written' "$log" | head -80 || tail -40 "$log"
    for found in "$scratch/$name"/crash-* "$scratch/$name"/leak-* "$scratch/$name"/timeout-* "$scratch/$name"/oom-*; do
        [ -e "$found" ] || continue
        cp "$found" "$artifacts/${name}-$(basename "$found")"
        echo "fuzz: input kept as $artifacts/${name}-$(basename "$found"); replay: $build/fuzz/${name}_fuzzer <file>"
    done
    return 1
}

echo "fuzz: ${seconds} s per target, ${jobs} at a time"
declare -A pid_of=()
failed=0
wait_one() {
    local done_pid status=0
    wait -n -p done_pid "${!pid_of[@]}" || status=$?
    report "${pid_of[$done_pid]}" "$status" || failed=1
    unset "pid_of[$done_pid]"
}
for name in "${targets[@]}"; do
    while [ ${#pid_of[@]} -ge "$jobs" ]; do
        wait_one
    done
    run_target "$name" &
    pid_of[$!]="$name"
done
while [ ${#pid_of[@]} -gt 0 ]; do
    wait_one
done

if [ "$failed" -ne 0 ]; then
    echo "fuzz: FAILED"
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
