// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "morvik/core/error.hpp"

namespace morvik::core {

// Opens a link in the user's browser. Only http and https links are opened; anything else is
// refused with an error. Failures are logged as "OpenUrl error: <error>".
VoidResult OpenUrl(const std::string& url);

}  // namespace morvik::core
