#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows console edition's installer under Wine, as a user meets it: scripts/package-windows
# builds and signs two versions with a test CA made here; the older one installs silently into the
# profile of an account whose name is outside ASCII, the installed program answers -h and logs in
# to the dev service, which then offers the newer one as the update: an unsigned, a changed and a
# foreign-signed installer are refused with their reason while the agent keeps running, the real one
# is started, the agent ends, the installer replaces it and the new version connects from the saved
# login. Then the uninstaller removes every file and entry of ours, and a silent uninstall keeps the
# agent folder.
#
#   installer_check.sh CONSOLE_EXE DEVSERVICE
#
# Every wait is bounded; on failure what was seen is shown.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
console=$1
devservice=$2
for program in "$console" "$devservice"; do
  [ -f "$program" ] || { echo "installer check: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-installer-check.XXXXXX")
pids=()
cleanup() {
  exec 2>/dev/null # the shell's notes on the jobs it kills here
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "installer check: $*" >&2
  [ -f "$work/last.out" ] && { echo "--- output" >&2; cat "$work/last.out" >&2; }
  for out in "$work"/agent-*.out; do
    [ -f "$out" ] && { echo "--- $out" >&2; cat "$out" >&2; }
  done
  exit 1
}
wait_for() { # seconds description command...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}

# The test PKI: a CA and a code signer it issued, in a PKCS#12 file with a password.
pki="$work/pki"
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Morvik Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Morvik Test Signer"
  printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile signer.ext -out signer.pem
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout pass:'test pass "1"'
  # A publisher of another CA, with the same name.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign-ca.key -out foreign-ca.pem -days 2 \
    -subj "/CN=Morvik Test CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey rsa:2048 -nodes -keyout foreign.key -out foreign.csr -subj "/CN=Morvik Test Signer"
  openssl x509 -req -in foreign.csr -CA foreign-ca.pem -CAkey foreign-ca.key -set_serial 2 -days 2 \
    -extfile signer.ext -out foreign.pem
) >"$work/last.out" 2>&1 || fail "making the test PKI failed"

export MORVIK_SIGN_PKCS12="$pki/signer.p12" MORVIK_SIGN_PASSWORD='test pass "1"'
for version in 6.7.1 6.7.2; do
  "$root/scripts/package-windows" --program "$console" --version "$version" \
    --out "$work/install-$version.exe" >"$work/last.out" 2>&1 || fail "package-windows $version failed"
  osslsigncode verify -CAfile "$pki/ca.pem" -in "$work/install-$version.exe" >"$work/last.out" 2>&1 ||
    fail "the $version installer's signature does not verify"
done
# The bad updates: unsigned, changed after signing, signed by a foreign publisher.
"$root/scripts/package-windows" --program "$console" --version 6.7.2 --unsigned --out "$work/unsigned.exe" \
  >"$work/last.out" 2>&1 || fail "package-windows --unsigned failed"
osslsigncode sign -certs "$pki/foreign.pem" -key "$pki/foreign.key" -h sha256 -in "$work/unsigned.exe" \
  -out "$work/foreign.exe" >"$work/last.out" 2>&1 || fail "signing the foreign installer failed"
cp "$work/install-6.7.2.exe" "$work/changed.exe"
size=$(stat -c %s "$work/changed.exe")
printf '\x5a' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$work/changed.exe" "$work/install-6.7.2.exe" && fail "the changed installer is unchanged"
# Without a certificate nothing unsigned is written by accident.
if MORVIK_SIGN_PKCS12="" "$root/scripts/package-windows" --program "$console" --out "$work/nothing.exe" \
  >"$work/last.out" 2>&1; then
  fail "package-windows wrote an installer without a signing certificate"
fi

profile="Иван Петров"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" USER="$profile" LOGNAME="$profile"
wineboot --init >"$work/last.out" 2>&1 || fail "wineboot failed"
home="$work/prefix/drive_c/users/$profile"
[ -d "$home" ] || fail "Wine made no profile folder for $profile"
local_app_data="$home/AppData/Local"
installed="$local_app_data/Programs/Morvik"
menu="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Morvik"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Morvik'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

reg_value() { # key name: the value's data
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
install() { # version [options]
  local version=$1
  shift
  wine "$work/install-$version.exe" /S "$@" >"$work/last.out" 2>&1 || fail "installing $version failed ($?)"
  [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "after installing $version the entry says \"$(reg_value "$uninstall_key" DisplayVersion)\""
}

install 6.7.1
for file in morvik-console.exe uninstall.exe LICENSE.txt update-signers.pem; do
  [ -f "$installed/$file" ] || fail "$file is not installed in $installed"
done
[ -f "$menu/Morvik.lnk" ] || fail "no Start-menu entry"
[ "$(reg_value "$uninstall_key" Publisher)" = Morvik ] || fail "the Apps entry names no publisher"
uninstall_string=$(reg_value "$uninstall_key" UninstallString)
[[ $uninstall_string == *'\AppData\Local\Programs\Morvik\uninstall.exe"' ]] || fail "uninstall string $uninstall_string"
size=$(reg_value "$uninstall_key" EstimatedSize)
((size > 0)) || fail "the Apps entry has no size ($size)"
[ -z "$(reg_value "$run_key" Morvik)" ] || fail "the start at logon is on although nobody asked for it"

# The installed program runs from the profile and names itself right in its usage text.
wine "$installed/morvik-console.exe" -h >"$work/last.out" 2>&1 || fail "the installed program does not answer -h"
grep -qF "Usage of C:\\users\\$profile\\AppData\\Local\\Programs\\Morvik\\morvik-console.exe" "$work/last.out" ||
  fail "the usage text does not name the installed program"
echo "installer check: 6.7.1 installed, the program answers -h"

# The dev service, which offers the update and serves the installers.
media="$work/media/agent"
mkdir -p "$media"
"$devservice" --port 0 --media "$work/media" >"$work/service.out" 2>&1 &
pids+=($!)
wait_for 20 "the dev service" grep -q '^port ' "$work/service.out"
port=$(awk '/^port /{print $2; exit}' "$work/service.out")
service="http://127.0.0.1:$port"
control() { curl -fsS --max-time 30 -X POST -H 'Content-Type: application/json' "$service$1" -d "$2"; }

agent_pid=""
start_agent() { # name [flags]
  local name=$1
  shift
  wine "$installed/morvik-console.exe" -noSSL -hst "127.0.0.1:$port" -mode fake "$@" \
    <"${agent_input:-/dev/null}" >"$work/agent-$name.out" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
}
running() { kill -0 "$agent_pid" 2>/dev/null; }
said() { grep -c -- "$2" "$work/agent-$1.out" || true; }
logs() { cat "$local_app_data"/*/logs/*.csv 2>/dev/null || true; }
listening_times() { [ "$(logs | grep -c 'SendCommandCheckVersion finished')" -ge "$1" ]; }

# A login, as the console check does it: the link allowed, the login saved.
start_agent login -nonInteractive
wait_for 60 "the login link" grep -q 'session=' "$work/agent-login.out"
session=$(sed -n 's/.*session=\([0-9a-f]*\).*/\1/p' "$work/agent-login.out" | head -n1)
curl -fsS --max-time 10 -d "session=$session&action=allow" "$service/login" >/dev/null || fail "the login was not allowed"
wait_for 60 "the agent to listen after the login" listening_times 1
kill -9 "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
folder_name=$(sed -n 's/^MORVIK_AGENT_FOLDER:STRING=//p' "$(dirname "$console")/../../CMakeCache.txt")
agent_folder="$local_app_data/${folder_name:?the build names no agent folder}"
[ -f "$agent_folder/auth.json" ] || fail "no saved login in $agent_folder"

# The service offers a newer agent; the person types "update" at the console. The address's query
# holds a way out of the download folder in Windows' separators ("\..\..\evil.exe", "\\" in JSON),
# which the download's name must not follow.
update_url="$service/media/agent/install-Morvik-console.exe?from=\\\\..\\\\..\\\\evil.exe"
control /control/config "{\"version\":{\"min_agent_version\":1,\"actual_agent_version\":99,\"download_agent_url\":\"$update_url\"}}" \
  >/dev/null || fail "the update was not offered"
mkfifo "$work/input"
agent_input="$work/input" start_agent update
exec 3>"$work/input"
wait_for 60 "the update offer" grep -q 'Введите update' "$work/agent-update.out"

refusals=0
for bad in unsigned:"is not signed" changed:"changed after it was signed" foreign:"not one of the trusted signers"; do
  name=${bad%%:*} reason=${bad#*:}
  cp "$work/$name.exe" "$media/install-Morvik-console.exe"
  echo update >&3
  refusals=$((refusals + 1))
  refused() { [ "$(said update 'Не удалось обновить агент:')" -ge "$refusals" ]; }
  wait_for 60 "the $name installer's refusal" refused
  grep 'Не удалось обновить агент:' "$work/agent-update.out" | tail -n1 | grep -qF "$reason" ||
    fail "the $name installer was refused without its reason ($reason)"
  running || fail "the agent ended after refusing the $name installer"
done
# Each download was a file of the agent's temporary folder, named without the query.
grep 'Не удалось обновить агент:' "$work/agent-update.out" | grep -v -- '/temp/agent-update-[A-Za-z0-9]*-install-Morvik-console\.exe ' &&
  fail "an update was downloaded outside the temporary folder or under the address's query"
compgen -G "$local_app_data/*evil*" >/dev/null || compgen -G "$agent_folder/*evil*" >/dev/null &&
  fail "a download left the temporary folder"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = 6.7.1 ] || fail "a refused installer changed the install"
echo "installer check: unsigned, changed and foreign-signed updates refused with their reasons"

cp "$work/install-6.7.2.exe" "$media/install-Morvik-console.exe"
echo update >&3
# The input ends here: under Wine a read of a pipe cannot be cancelled (CancelSynchronousIo does not
# reach it), so an agent whose standard input is an open pipe could not end its reader; a console's
# read can be cancelled, also on Windows.
exec 3>&-
ended() { ! running; }
wait_for 60 "the agent to end for its update" ended
wait "$agent_pid" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "the agent ended with $status after starting its update"
grep -q 'Обновление установлено; агент завершает работу' "$work/agent-update.out" || fail "the agent did not say it started the update"
updated() { [ "$(reg_value "$uninstall_key" DisplayVersion)" = 6.7.2 ]; }
wait_for 90 "the update to install 6.7.2" updated
# The agent seals the login anew when it saves it, so its bytes change: the proof that the update
# kept it is the next start, which connects from it.
[ -s "$agent_folder/auth.json" ] || fail "the update removed the saved login"

# The new version connects from the saved login alone.
start_agent after -nonInteractive
wait_for 60 "the updated agent to listen from the saved login" listening_times 2
grep -q 'session=' "$work/agent-after.out" && fail "the saved login was not used after the update"
kill -9 "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
echo "installer check: updated to 6.7.2 by the agent, which connects from the saved login"
saved_login=$(md5sum <"$agent_folder/auth.json")  # no agent runs from here on

install 6.7.2 /AUTOSTART
[[ $(reg_value "$run_key" Morvik) == *'\Programs\Morvik\morvik-console.exe"' ]] || fail "/AUTOSTART did not turn the start at logon on"
[ "$(md5sum <"$agent_folder/auth.json")" = "$saved_login" ] || fail "the upgrade changed the saved login"
# An upgrade that does not ask keeps the start at logon as it was.
install 6.7.2
[ -n "$(reg_value "$run_key" Morvik)" ] || fail "a second upgrade turned the start at logon off"
echo "installer check: reinstalled 6.7.2, agent folder and start at logon kept"

# The uninstaller runs from a copy of itself in the temporary folder: wait for its work to show.
wine "$installed/uninstall.exe" /S >"$work/last.out" 2>&1 || fail "the uninstaller failed ($?)"
gone() { [ ! -e "$installed" ] && [ ! -e "$menu" ]; }
wait_for 60 "the uninstaller to remove the program" gone
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the Apps entry is left after uninstalling"
[ -z "$(reg_value "$run_key" Morvik)" ] || fail "the start at logon is left after uninstalling"
[ "$(md5sum <"$agent_folder/auth.json" 2>/dev/null)" = "$saved_login" ] || fail "a silent uninstall removed the agent folder"
echo "installer check: uninstalled, nothing of ours left but the agent folder"
echo "installer check: passed"
