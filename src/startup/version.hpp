// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <fmt/format.h>

namespace morvik::app {

inline constexpr double kVersionNumber = 6.7;
inline constexpr const char* kBuildNumber = "1085";

// "6.7.1085"
inline std::string VersionString() {
    return fmt::format("{:.1f}.{}", kVersionNumber, kBuildNumber);
}

}  // namespace morvik::app
