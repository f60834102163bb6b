// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "morvik/error.hpp"

namespace morvik::platform {

// The system's text for an errno value.
std::string ErrnoText(int err);

// Writes all of data to a descriptor, retrying short and interrupted writes. The error is the
// system's text; callers add what they were writing.
VoidResult WriteAll(int fd, std::string_view data);

}  // namespace morvik::platform
