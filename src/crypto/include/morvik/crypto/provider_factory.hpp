// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "morvik/crypto/provider.hpp"

namespace morvik::crypto {

// True for the modes that run the agent on the test provider: exactly "fake" or "keyless"
// (case-sensitive; the caller has already removed blanks from the flag).
bool IsFakeMode(std::string_view mode);

// Builds the utility provider; it lives in its own module and needs the agent's file set.
using UtilityProviderBuilder = std::function<std::unique_ptr<CryptoProvider>()>;

// The one provider of the process for the start-up mode: the test provider for the fake modes,
// the PKCS#11 provider (set up from the environment) for "pkcs11" on Linux, otherwise whatever
// buildUtilityProvider makes (on Windows "pkcs11" too). Fails when that builder is missing or
// builds nothing.
Result<std::unique_ptr<CryptoProvider>> NewProvider(std::string_view mode,
                                                    const UtilityProviderBuilder& buildUtilityProvider);

}  // namespace morvik::crypto
