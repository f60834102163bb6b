// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "morvik/error.hpp"

namespace morvik::platform {

// Hands a link to the desktop's default handler (the browser for http and https), as one
// argument, never through a shell.
VoidResult OpenUri(const std::string& uri);

}  // namespace morvik::platform
