#!/usr/bin/env bash
# Builds with AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer into build-asan/
# (or $KELVRA_ASAN_BUILD_DIR) and runs the tests there. Arguments go to ctest (for example
# -R 'LogTest|AsyncSocket' or -E 'e2e' to run fewer); without any, every test runs.
# Only Qt's and the system libraries' own leaks are suppressed (scripts/lsan.supp).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${KELVRA_ASAN_BUILD_DIR:-$root/build-asan}"
if [ ! -f "$build/build.ninja" ]; then
  # The thread contracts are checked here too; warnings stay warnings (the sanitizers' code
  # generation may add some that the tests' build does not have).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_SANITIZE=ON \
    -DKELVRA_THREAD_CHECKS=ON >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)" | grep -vE '^(\[[0-9]+/[0-9]+\] |ninja: no work to do)' || true
cmake --build "$build" -- -j"$(nproc)" >/dev/null  # fails here when the build does
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@" 2>&1 |
  grep -vE '^\s*(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)'
exit "${PIPESTATUS[0]}"
