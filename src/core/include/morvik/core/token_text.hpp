// SPDX-License-Identifier: Apache-2.0
#pragma once

// The form of a login token. A token travels in the "Authorization" header of the command
// endpoint's handshake, so it must not carry control characters: a CR or LF would end the header
// and let the rest of the token add headers of its own. Tokens are checked where they enter the
// agent (the service's login answer and the saved login) and trusted after that.

#include <algorithm>
#include <string_view>

#include "morvik/core/error.hpp"

namespace morvik::core {

// The error never carries the token itself.
inline VoidResult CheckTokenText(std::string_view token) {
    const bool control = std::ranges::any_of(token, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (control) return fail("the token contains control characters");
    return {};
}

}  // namespace morvik::core
