#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application. With no display, a private Xvfb
# is started first so the window exists.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${KELVRA_BUILD_DIR:-$root/build}"
# The link-quality indicator sends ICMP echoes. Where ping sockets are not allowed for the user's
# group (net.ipv4.ping_group_range), it needs a raw socket: give the executable CAP_NET_RAW so that
# any user who starts it later gets the indicator. Every build replaces the file, so do it each time.
setcap_bin="$(command -v setcap || echo /usr/sbin/setcap)"
if [ -x "$setcap_bin" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO "$setcap_bin" cap_net_raw+ep "$build/src/kelvra" ||
    echo "run: could not grant CAP_NET_RAW; without ping sockets the link-quality indicator stays as it is" >&2
fi
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="/tmp/runtime-$(id -u)"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    echo "run: no display found; started a private Xvfb on $DISPLAY"
    break
  done
fi
"$build/src/kelvra" "$@"
