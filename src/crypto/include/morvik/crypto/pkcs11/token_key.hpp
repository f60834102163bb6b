// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "morvik/core/secret.hpp"
#include "morvik/error.hpp"

namespace morvik::crypto::pkcs11 {

// A private key on a token, reached through a logged-in session.
struct TokenKeyBinding {
    CK_FUNCTION_LIST* api = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // The key wants a context-specific login right before each signature.
    bool alwaysAuthenticate = false;
    // The PIN for that login; none on a reader with its own PIN pad.
    const core::Secret* pin = nullptr;

    // The first failed call of the last signature, for the caller to report ("" and CKR_OK when none).
    std::string failedCall;
    CK_RV failure = CKR_OK;
};

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// An OpenSSL key with the certificate's public key whose private operation is C_Sign on the token
// (RSA PKCS#1 v1.5 or ECDSA), so that OpenSSL's CMS code signs while the private key stays on the
// token. The binding must outlive the key's use.
Result<EvpPkeyPtr> MakeTokenKey(X509* certificate, TokenKeyBinding* binding);

}  // namespace morvik::crypto::pkcs11
