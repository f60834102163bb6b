// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

#include "morvik/error.hpp"

namespace morvik::platform {

// The version ("major.minor.micro") of the WebKitGTK 4.1 library the window module needs, as the
// dynamic linker finds it; nullopt when it is not installed.
Result<std::optional<std::string>> InstalledWebKitGtkVersion();

}  // namespace morvik::platform
