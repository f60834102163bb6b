// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "morvik/error.hpp"

namespace morvik::platform {

#ifndef _WIN32
// Checks a downloaded file against a detached CMS (PKCS#7) signature published beside it
// (DER or PEM), accepting only signers that chain to a certificate in trustedSignersPemPath.
VoidResult VerifyDetachedSignature(const std::string& filePath, const std::string& signaturePath,
                                   const std::string& trustedSignersPemPath);
#else
// Checks the code signature (Authenticode) embedded in a downloaded program: signed, unchanged since,
// by a publisher whose chain ends in a root the system trusts. Never shows any dialog.
VoidResult VerifyCodeSignature(const std::string& filePath);

// VerifyCodeSignature, and then the signer's certificate or one of its chain must be one of the
// certificates in trustedSignersPemPath: the product's own publisher, not any that Windows trusts.
VoidResult VerifyPinnedCodeSignature(const std::string& filePath, const std::string& trustedSignersPemPath);
#endif

}  // namespace morvik::platform
