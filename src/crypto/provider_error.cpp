// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/provider_error.hpp"

namespace morvik::crypto {

// Turns a provider error into text: "code: text" for a CPError, otherwise the message of the
// morvik::Error held.
std::string CPError::Error() const {
    return fmt::format("{}: {}", StatusCode, Text);
}

std::string ProviderError::message() const {
    if (const auto* cp = AsCPError()) return cp->Error();
    return std::get<morvik::Error>(value_).message();
}

}  // namespace morvik::crypto
