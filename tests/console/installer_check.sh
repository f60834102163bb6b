#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows console edition's installer under Wine, as a user meets it: scripts/package-windows
# builds and signs two versions with a test CA made here; the older one installs silently into the
# profile of an account whose name is outside ASCII, the installed program answers -h, the newer one
# upgrades it keeping the agent folder, and the uninstaller removes every file and entry of ours
# while a silent uninstall keeps the agent folder.
#
#   installer_check.sh CONSOLE_EXE
#
# Every wait is bounded; on failure what was seen is shown.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
console=$1
[ -f "$console" ] || { echo "installer check: $console is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-installer-check.XXXXXX")
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "installer check: $*" >&2
  [ -f "$work/last.out" ] && { echo "--- output" >&2; cat "$work/last.out" >&2; }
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
) >"$work/last.out" 2>&1 || fail "making the test PKI failed"

export MORVIK_SIGN_PKCS12="$pki/signer.p12" MORVIK_SIGN_PASSWORD='test pass "1"'
for version in 6.7.1 6.7.2; do
  "$root/scripts/package-windows" --program "$console" --version "$version" \
    --out "$work/install-$version.exe" >"$work/last.out" 2>&1 || fail "package-windows $version failed"
  osslsigncode verify -CAfile "$pki/ca.pem" -in "$work/install-$version.exe" >"$work/last.out" 2>&1 ||
    fail "the $version installer's signature does not verify"
done
# Without a certificate nothing unsigned is written by accident.
if MORVIK_SIGN_PKCS12="" "$root/scripts/package-windows" --program "$console" --out "$work/unsigned.exe" \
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
for file in morvik-console.exe uninstall.exe LICENSE.txt; do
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

# The agent folder (logs, saved login) is the user's: an upgrade and a silent uninstall keep it.
folder_name=$(sed -n 's/^MORVIK_AGENT_FOLDER:STRING=//p' "$(dirname "$console")/../../CMakeCache.txt")
agent_folder="$local_app_data/${folder_name:?the build names no agent folder}"
mkdir -p "$agent_folder/logs"
printf 'saved login\n' >"$agent_folder/auth.json"

install 6.7.2 /AUTOSTART
[[ $(reg_value "$run_key" Morvik) == *'\Programs\Morvik\morvik-console.exe"' ]] || fail "/AUTOSTART did not turn the start at logon on"
[ "$(cat "$agent_folder/auth.json")" = "saved login" ] || fail "the upgrade changed the saved login"
# An upgrade that does not ask keeps the start at logon as it was.
install 6.7.2
[ -n "$(reg_value "$run_key" Morvik)" ] || fail "a second upgrade turned the start at logon off"
echo "installer check: upgraded to 6.7.2, agent folder and start at logon kept"

# The uninstaller runs from a copy of itself in the temporary folder: wait for its work to show.
wine "$installed/uninstall.exe" /S >"$work/last.out" 2>&1 || fail "the uninstaller failed ($?)"
gone() { [ ! -e "$installed" ] && [ ! -e "$menu" ]; }
wait_for 60 "the uninstaller to remove the program" gone
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the Apps entry is left after uninstalling"
[ -z "$(reg_value "$run_key" Morvik)" ] || fail "the start at logon is left after uninstalling"
[ "$(cat "$agent_folder/auth.json" 2>/dev/null)" = "saved login" ] || fail "a silent uninstall removed the agent folder"
echo "installer check: uninstalled, nothing of ours left but the agent folder"
echo "installer check: passed"
