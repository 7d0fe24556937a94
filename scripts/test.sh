#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the whole suite, then the
# whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# threaded core tests under ThreadSanitizer, then every fuzz target for a bounded
# time. Any failure or sanitizer report fails the run.
#
#   TESSIVAR_QUICK=1 scripts/test.sh   only the plain build and suite (for development)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

stage "install"
scripts/install-deps.sh

stage "build"
scripts/build.sh "$root/build"
stage "tests"
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout 600

if [ "${TESSIVAR_QUICK:-0}" = "1" ]; then
    exit 0
fi

# Sanitizer reports end the test process with a failure status.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"

# Sanitizer trees are built at -O1 with line tables only: reports keep their
# stacks, and the build takes a fraction of the time.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
                 -DTESSIVAR_BUILD_GUI=OFF -DTESSIVAR_BUILD_BENCH=OFF)

stage "build with AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh "$root/build-asan" -DTESSIVAR_SANITIZE=address,undefined "${sanitizer_flags[@]}"
stage "tests with AddressSanitizer + UndefinedBehaviorSanitizer"
# The Windows cross-check builds with mingw and runs under wine: nothing of it is sanitized.
ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" --timeout 900 \
    -E '^(autosave\.windows_cross_check|core\.windows_syntax_check|windows\.stage)$'

stage "build with ThreadSanitizer"
scripts/build.sh "$root/build-tsan" -DTESSIVAR_SANITIZE=thread "${sanitizer_flags[@]}"
stage "threaded core tests with ThreadSanitizer"
ctest --test-dir "$root/build-tsan" --output-on-failure --parallel "$jobs" --timeout 900 \
    -R '^(DeviceManager|SingleDevice|DataMonitor|TcpService|Modbus|Snmp|Hid|AlarmHistory|AlarmMail)'

if [ -x "$root/scripts/fuzz.sh" ]; then
    stage "fuzzing"
    scripts/fuzz.sh
fi
stage "done"
