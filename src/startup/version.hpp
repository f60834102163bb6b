// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <fmt/format.h>

namespace morvik::app {

// The project's version (project(... VERSION major.minor.build) in CMakeLists.txt), which the
// packages carry as well: one number for the program and its package.
inline constexpr double kVersionNumber = MORVIK_VERSION_NUMBER;
inline constexpr const char* kBuildNumber = MORVIK_BUILD_NUMBER;

// "6.7.1085"
inline std::string VersionString() {
    return fmt::format("{:.1f}.{}", kVersionNumber, kBuildNumber);
}

}  // namespace morvik::app
