#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $KELVRA_BUILD_DIR): every
# target, or only the targets named as arguments (run.sh builds only the application).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${KELVRA_BUILD_DIR:-$root/build}"
# KELVRA_CMAKE_OPTIONS: more configuration options (test.sh asks for the tests' build); an
# existing build takes them on.
read -r -a options <<<"${KELVRA_CMAKE_OPTIONS:-}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
elif [ "${#options[@]}" -gt 0 ]; then
  cmake "$build" "${options[@]}" >/dev/null
fi
set +e
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" "${targets[@]}" -- -j"$(nproc)" | grep -vE '^(\[[0-9]+/[0-9]+\] |ninja: no work to do)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then echo "build: failed" >&2; exit "$status"; fi
