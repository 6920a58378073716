#!/usr/bin/env bash
# Installs what is missing, builds the application (only the kelvra executable: no tests, fakes or
# benchmarks), and starts it. With no display, a private Xvfb is started first so the window exists.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" kelvra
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
# The desktop's menus: a .desktop file in the user's applications folder that starts this build,
# with the application's icon.
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data_home/applications" "$data_home/icons/hicolor/256x256/apps"
cp "$root/resources/images/icon_Kelvra_app.png" "$data_home/icons/hicolor/256x256/apps/kelvra.png"
binary="$build/src/kelvra"
sed "s|@KELVRA_BINARY@|${binary//|/\\|}|" "$root/resources/kelvra.desktop.in" >"$data_home/applications/kelvra.desktop"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="/tmp/runtime-$(id -u)"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
fi
# What this script starts for the run, ended when it ends.
started_pids=()
trap 'for p in "${started_pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    started_pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    echo "run: no display found; started a private Xvfb on $DISPLAY"
    break
  done
fi
# The cast's sound goes through a null sink named "VoriReruv" of the user's sound server (PulseAudio,
# or PipeWire's PulseAudio service); the application only finds it by name. Add it when it is
# missing. Where no sound server runs (a headless machine), start a private PulseAudio with that
# sink for this run. Without either, the application casts without sound.
sink="VoriReruv"
if timeout 5 pactl info >/dev/null 2>&1; then
  if ! timeout 5 pactl list short sinks 2>/dev/null | awk -v s="$sink" '$2 == s { found = 1 } END { exit !found }'; then
    if timeout 5 pactl load-module module-null-sink "sink_name=$sink" "sink_properties=device.description=$sink" \
        >/dev/null 2>&1; then
      echo "run: added the null sink $sink to the sound server for the cast's sound"
    else
      echo "run: the null sink $sink could not be added; casts will carry no sound" >&2
    fi
  fi
elif command -v pulseaudio >/dev/null 2>&1; then
  sound_dir="$XDG_RUNTIME_DIR/kelvra-sound"
  mkdir -p -m 700 "$sound_dir"
  rm -f "$sound_dir/native"
  # Its own home and runtime folder: nothing of the user's sound settings is read or written.
  HOME="$sound_dir" XDG_CONFIG_HOME="$sound_dir" XDG_RUNTIME_DIR="$sound_dir" \
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
      --high-priority=no --log-target=stderr \
      -L "module-null-sink sink_name=$sink rate=44100 channels=2 sink_properties=device.description=$sink" \
      -L "module-native-protocol-unix socket=$sound_dir/native auth-anonymous=1" >"$sound_dir/pulseaudio.log" 2>&1 &
  started_pids+=($!)
  for _ in $(seq 100); do
    PULSE_SERVER="unix:$sound_dir/native" timeout 5 pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if PULSE_SERVER="unix:$sound_dir/native" timeout 5 pactl info >/dev/null 2>&1; then
    export PULSE_SERVER="unix:$sound_dir/native"
    echo "run: no sound server found; started a private PulseAudio with the null sink $sink"
  else
    echo "run: no sound server, and a private one did not start (see $sound_dir/pulseaudio.log); casts will carry no sound" >&2
  fi
else
  echo "run: no sound server; casts will carry no sound" >&2
fi

"$build/src/kelvra" "$@"
