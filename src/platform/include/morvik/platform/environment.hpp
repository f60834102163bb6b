// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace morvik::platform {

// Value of an environment variable; empty optional when it is not defined.
std::optional<std::string> GetEnv(const std::string& name);

// The user's local application-data folder: LocalAppData when set, else $XDG_DATA_HOME,
// else ~/.local/share. Empty optional when none of these can be determined.
std::optional<std::string> LocalAppDataDir();

// The system's temporary folder without a trailing slash: $TMPDIR or /tmp.
std::string SystemTempDir();

// The folder of this program's executable file (UTF-8, without a trailing separator); empty
// optional when the system does not say.
std::optional<std::string> ProgramFolder();

// Login name of the user running the process; empty optional when it cannot be determined.
std::optional<std::string> CurrentUserName();

}  // namespace morvik::platform
