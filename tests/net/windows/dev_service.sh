#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Starts or stops the Linux dev service with TLS on loopback for the secure WebSocket case.
#   dev_service.sh start SERVICE DIR   - writes DIR/cert.pem, DIR/port and DIR/pid
#   dev_service.sh stop DIR
# Without a built service, start says so and leaves no port file: the case then skips.
set -u
case "$1" in
start)
  service=$2 dir=$3
  rm -rf "$dir" && mkdir -p "$dir"
  if [ ! -x "$service" ]; then
    echo "no dev service at $service (build the Linux preset first): the secure case will skip"
    exit 0
  fi
  "$service" --tls --cert-dir "$dir" --port 0 >"$dir/out" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  # Up to 20 s for it to print its port.
  for _ in $(seq 200); do
    port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$dir/out")
    if [ -n "$port" ]; then
      echo "$port" >"$dir/port"
      exit 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/out"
  kill "$(cat "$dir/pid")" 2>/dev/null
  exit 1
  ;;
stop)
  dir=$2
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null
  exit 0
  ;;
esac
echo "usage: dev_service.sh start SERVICE DIR | stop DIR" >&2
exit 2
