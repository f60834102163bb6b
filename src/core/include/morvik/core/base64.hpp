// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "morvik/core/error.hpp"

namespace morvik::core {

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string EncodeBase64(std::string_view bytes);

// Accepts only well-formed standard Base64: the alphabet, a length that is a multiple of four and
// at most two '=' at the end. No white space.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace morvik::core
