#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives morvik-console from outside, as a user and the service would, against the dev service on
# loopback: a first start logs in through the printed login link (allowed the way the login page's
# button does it) and saves the login; a second start connects from the saved login alone. Each
# start answers a health check, lists the test provider's certificates, signs a document and sends
# its logs as an archive.
#
#   console_check.sh DEVSERVICE CONSOLE [RUNNER [PROFILE]]
#
# RUNNER runs CONSOLE: "wine" for the Windows build, which then runs in a Wine prefix of its own
# (Wine sets the local application-data folder from the prefix, whatever the environment says).
# PROFILE is the Windows account's name there, and so its profile folder: C:\users\PROFILE (Wine
# takes it from $USER when it makes the prefix). Names outside ASCII are usual on real machines.
# Every wait is bounded; on failure the console's output and log are shown.
set -euo pipefail

devservice=$1
console=$2
runner=${3:-}
profile=${4:-}
for program in "$devservice" "$console"; do
  [ -f "$program" ] || { echo "console check: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-console-check.XXXXXX")
pids=()
logs=""
cleanup() {
  exec 2>/dev/null # the shell's notes on the jobs it kills here
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ "$runner" = wine ]; then wineserver -k 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "console check: $*" >&2
  for out in "$work"/console-*.out; do
    [ -f "$out" ] && { echo "--- $out" >&2; cat "$out" >&2; }
  done
  echo "--- log" >&2
  cat $logs 2>/dev/null | tail -40 >&2 || true
  exit 1
}

console_pid=""
wait_for() { # seconds description command...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    # A console that has ended will not do it any more: say so now rather than at the time limit.
    if [ -n "$console_pid" ] && ! kill -0 "$console_pid" 2>/dev/null; then
      fail "the console ended while waiting for $what"
    fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

"$devservice" --port 0 >"$work/service.out" 2>&1 &
pids+=($!)
wait_for 20 "the dev service" grep -q '^port ' "$work/service.out"
port=$(awk '/^port /{print $2; exit}' "$work/service.out")
service="http://127.0.0.1:$port"
control() { curl -fsS --max-time 90 -X POST -H 'Content-Type: application/json' "$service$1" -d "$2"; }

mkdir -p "$work/appdata"
if [ "$runner" = wine ]; then
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -n "$profile" ]; then export USER="$profile" LOGNAME="$profile"; fi
  wineboot --init >"$work/wineboot.out" 2>&1 || fail "wineboot failed: $(cat "$work/wineboot.out")"
  if [ -n "$profile" ]; then
    [ -d "$work/prefix/drive_c/users/$profile" ] || fail "Wine made no profile folder C:\\users\\$profile"
    agent_parent="$work/prefix/drive_c/users/$profile/AppData/Local"
  fi
  logs="$work/prefix/drive_c/users/*/AppData/Local/*/logs/*.csv"
else
  export LocalAppData="$work/appdata"
  logs="$work/appdata/*/logs/*.csv"
fi

start_console() { # name
  $runner "$console" -noSSL -hst "127.0.0.1:$port" -mode fake -nonInteractive \
    >"$work/console-$1.out" 2>&1 &
  console_pid=$!
  pids+=($console_pid)
}

listening_times() { # at least N times since the first start
  # shellcheck disable=SC2086 # the pattern is expanded here
  [ "$(cat $logs 2>/dev/null | grep -c 'SendCommandCheckVersion finished')" -ge "$1" ]
}

# A health check, the certificates and a signature, each answered as the service expects.
serve_commands() { # what
  local answer
  answer=$(control "/control/send?timeout_ms=30000" '{"cmd":"heathcheck"}') || fail "$1: no answer to the health check"
  grep -q '"cmd":"healthy"' <<<"$answer" || fail "$1: health check answered $answer"

  answer=$(control "/control/send?timeout_ms=30000" '{"cmd":"get_certs"}') || fail "$1: no answer to get_certs"
  cert_id=$(python3 -c 'import json,sys; d=json.load(sys.stdin)["answers"][0].get("data") or [{}]; print(d[0].get("agent_cert_id",""))' <<<"$answer")
  [ -n "$cert_id" ] || fail "$1: no certificate listed: $answer"

  local document
  document=$(printf 'Документ %s\n' "$1" | base64 -w0)
  answer=$(control "/control/send?timeout_ms=60000" \
    "{\"cmd\":\"get_signature\",\"document_bytes\":\"$document\",\"agent_cert_id\":\"$cert_id\",\"is_pass_used\":false}") ||
    fail "$1: no answer to get_signature"
  python3 -c '
import json, sys
a = json.load(sys.stdin)["answers"][0]
sys.exit(0 if a.get("status") == "ok" and a.get("signature") else 1)' <<<"$answer" ||
    fail "$1: signing answered $answer"

  # The logs as a zip archive: today's log is in it, with this session's lines.
  answer=$(control "/control/send?timeout_ms=60000" '{"cmd":"get_logs"}') || fail "$1: no answer to get_logs"
  python3 -c '
import base64, io, json, sys, zipfile
a = json.load(sys.stdin)["answers"][0]
if a.get("cmd") != "logs": sys.exit("not a logs answer")
z = zipfile.ZipFile(io.BytesIO(base64.b64decode(a["zip_logs"])))
logs = [n for n in z.namelist() if n.endswith(".csv")]
if not logs: sys.exit("no log in the archive: %s" % z.namelist())
if not any(b"SendCommandCheckVersion finished" in z.read(n) for n in logs): sys.exit("the session is not in the logs")
' <<<"$answer" || fail "$1: the logs archive is wrong: ${answer:0:300}"
  echo "console check: $1: health check, certificates, a signature and the logs answered"
}

# First start: no saved login, so the console prints the login link; the person allows it.
start_console first
wait_for 60 "the login link" grep -q 'session=' "$work/console-first.out"
session=$(sed -n 's/.*session=\([0-9a-f]*\).*/\1/p' "$work/console-first.out" | head -n1)
curl -fsS --max-time 10 -d "session=$session&action=allow" "$service/login" >/dev/null || fail "the login was not allowed"
wait_for 60 "the console to listen after the login" listening_times 1
if [ -n "${agent_parent:-}" ]; then
  # The agent folder and the saved login are inside the profile, under its own name.
  compgen -G "$agent_parent/*/auth.json" >/dev/null || fail "no saved login under $agent_parent"
fi
serve_commands "after the login"
kill -9 "$console_pid"
wait "$console_pid" 2>/dev/null || true
console_pid=""

# Second start: the saved login alone connects it.
start_console second
wait_for 60 "the console to listen from the saved login" listening_times 2
grep -q 'session=' "$work/console-second.out" && fail "the saved login was not used: a login link was printed"
serve_commands "from the saved login"
echo "console check: passed"
