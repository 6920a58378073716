#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The tests' build: warnings are errors and the thread contracts are checked.
KELVRA_CMAKE_OPTIONS="-DKELVRA_WERROR=ON -DKELVRA_THREAD_CHECKS=ON" bash "$root/scripts/build.sh"
build="${KELVRA_BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@" 2>&1 | grep -vE '^\s*(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' 
exit "${PIPESTATUS[0]}"
