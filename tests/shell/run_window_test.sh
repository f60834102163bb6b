#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the window probe in a private Xvfb display with openbox as window manager.
# Usage: run_window_test.sh PROBE ARTIFACT_DIR
set -euo pipefail
probe=$1
artifacts=$2
mkdir -p "$artifacts"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1
# GTK, fontconfig and WebKit keep allocations for the life of the process: under the address
# sanitizer only our own faults count, not their leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# Render in the window itself rather than through a GPU compositing surface, so that the
# screenshot of the display shows the page.
export WEBKIT_DISABLE_COMPOSITING_MODE=1

if command -v openbox >/dev/null; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
fi

timeout 120 "$probe" "$artifacts/window_probe.png"
