#pragma once

// The trial-signature checks that batch signing runs on its first document before it signs: is
// the key carrier there, and is the typed password right. A check that cannot be set up (unknown
// certificate, no temporary file) answers false.

#include <string>
#include <string_view>

#include "morvik/core/files.hpp"
#include "morvik/crypto/provider.hpp"

namespace morvik::service {

// False also when the check could not be set up: the user is then asked again.
bool isPasswordCorrect(crypto::CryptoProvider& provider, const core::FilePathes& paths, std::string_view document,
                       const std::string& certId, const std::string& password);

// False also when the check could not be set up: the carrier then counts as present.
bool isKeyMissing(crypto::CryptoProvider& provider, const core::FilePathes& paths, std::string_view document,
                  const std::string& certId, const std::string& password);

}  // namespace morvik::service
