// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "morvik/crypto/provider_error.hpp"
#include "morvik/error.hpp"

namespace morvik::crypto::pkcs11 {

// A detached CMS SignedData over content, DER, in the form the signing utility writes: SHA-256,
// signed attributes (content type, signing time, message digest and capabilities) and the
// signer's certificate; a CAdES-BES signature, so the signed attributes also carry the ESS
// signing-certificate-v2 of that certificate.
Result<std::string> SignDetached(X509* certificate, EVP_PKEY* key, std::string_view content);

// One verification: the lines of its log (signer, signing time, verdict) and the failure, in the
// utility's terms, when the signature does not hold.
struct Verification {
    std::vector<std::string> lines;
    std::optional<CPError> error;
};

// Checks the signature over the document, then the signer's chain against the system's trusted
// certificates and, when given, a bundle of CA certificates (PEM).
Verification VerifyDetached(const std::string& documentPath, const std::string& signaturePath,
                            const std::string& caBundle);

// The lines of a log as one text, each ended by CR LF as in the utility's logs.
std::string JoinLog(const std::vector<std::string>& lines);

// The subject's common name (UTF-8), else the whole name on one line.
std::string SubjectName(X509* certificate);

}  // namespace morvik::crypto::pkcs11
