#pragma once

#include <string>

#include "morvik/error.hpp"

namespace morvik::platform {

// Checks a downloaded file against a detached CMS (PKCS#7) signature published beside it
// (DER or PEM), accepting only signers that chain to a certificate in trustedSignersPemPath.
VoidResult VerifyDetachedSignature(const std::string& filePath, const std::string& signaturePath,
                                   const std::string& trustedSignersPemPath);

}  // namespace morvik::platform
