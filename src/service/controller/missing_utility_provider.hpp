// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "morvik/crypto/provider.hpp"

namespace morvik::service {

// The provider of the utility modes on a build without the utility provider: it reports the
// utility as missing ("avcmut path not found"), so the page asks for the Avest software and every
// operation that needs the utility fails with that error.
std::unique_ptr<crypto::CryptoProvider> MakeMissingUtilityProvider();

}  // namespace morvik::service
