#!/usr/bin/env bash
# Builds with AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer into build-asan/
# (or $KELVRA_ASAN_BUILD_DIR) and runs the tests there. Arguments go to ctest (for example
# -R 'LogTest|AsyncSocket' or -E 'e2e' to run fewer); without any, every test runs.
# Only Qt's and the system libraries' own leaks are suppressed (scripts/lsan.supp).
#
# With --thread first: ThreadSanitizer instead, into build-tsan/ (or $KELVRA_TSAN_BUILD_DIR).
# Only what the libraries that are not built with it do is suppressed (scripts/tsan.supp, each
# with its reason). The senders, the capture and the session run on several threads:
#   bash scripts/sanitize.sh --thread -R 'video_senders_test|screen_capture_test|cast_video_test|cast_lifecycle_test'
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
kind=address
if [ "${1:-}" = "--thread" ]; then
  kind=thread
  shift
fi
if [ "$kind" = thread ]; then
  build="${KELVRA_TSAN_BUILD_DIR:-$root/build-tsan}"
  sanitizer=-DKELVRA_TSAN=ON
else
  build="${KELVRA_ASAN_BUILD_DIR:-$root/build-asan}"
  sanitizer=-DKELVRA_SANITIZE=ON
fi
if [ ! -f "$build/build.ninja" ]; then
  # The thread contracts are checked here too; warnings stay warnings (the sanitizers' code
  # generation may add some that the tests' build does not have).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$sanitizer" \
    -DKELVRA_THREAD_CHECKS=ON >/dev/null
fi
jobs="${KELVRA_SANITIZE_JOBS:-$(nproc)}"
cmake --build "$build" -- -j"$jobs" | grep -vE '^(\[[0-9]+/[0-9]+\] |ninja: no work to do)' || true
cmake --build "$build" -- -j"$jobs" >/dev/null  # fails here when the build does
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A race ends the test that shows it (ctest then reports it failed, with the report). Some fixtures
# fork helpers (a private sound server) that start threads in the child: not checked there.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0:die_after_fork=0"
cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 900 "$@" 2>&1 |
  grep -vE '^\s*(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)'
exit "${PIPESTATUS[0]}"
