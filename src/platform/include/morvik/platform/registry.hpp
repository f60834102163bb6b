// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "morvik/error.hpp"

namespace morvik::platform {

// The registry, backed by files. Each hive is one text file in the form of a registry export:
//
//   [SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\AvPCM_nces_is1]
//   "InstallLocation"="/opt/avest/"
//   "DisplayVersion"="4.2.1"
//
// A line "[key path]" opens a key (paths without the hive name); the lines after it are its string
// values, "name"="value", with \\ and \" as the only escapes. Blank lines and lines starting with
// ';' are ignored; the first line may be the export header "Windows Registry Editor Version 5.00".
// Key paths and value names compare without regard to ASCII letter case. A file that breaks these
// rules anywhere (a half-written one, say) is rejected as a whole.
//
// The machine hive is the file named by MORVIK_MACHINE_REGISTRY, else /etc/morvik/machine.reg; the
// user hive the file named by MORVIK_USER_REGISTRY, else $XDG_CONFIG_HOME/morvik/user.reg
// (~/.config/morvik/user.reg).
//
// On Windows the hives are the system registry's HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (which
// HiveFile names), and a key is read from the 64-bit view, else from the 32-bit view.
enum class Hive { LocalMachine, CurrentUser };

std::string HiveFile(Hive hive);

// One opened key: a snapshot of its string values.
class RegistryKey {
public:
    // The value's text as stored; fails when the key has no such value.
    [[nodiscard]] Result<std::string> GetStringValue(std::string_view name) const;

private:
    friend Result<RegistryKey> OpenRegistryKey(Hive, std::string_view);
    std::map<std::string, std::string> values_;  // by lower-case name
};

// Opens a key for reading. Fails when the hive file is missing, unreadable or malformed, or does not
// hold the key.
Result<RegistryKey> OpenRegistryKey(Hive hive, std::string_view path);

}  // namespace morvik::platform
