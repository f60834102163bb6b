// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "morvik/error.hpp"

namespace morvik::crypto {

// The test provider's canned signature, standard Base64 with padding (2268 characters): a detached
// PKCS#7 SignedData of 1700 bytes with one digest algorithm (1.2.112.0.2.0.34.101.31.81), one
// embedded self-signed test certificate and one signer. Its content is never examined.
std::string_view FakeSignatureBase64();

// The same signature as DER bytes.
Result<std::string> FakeSignatureDer();

}  // namespace morvik::crypto
