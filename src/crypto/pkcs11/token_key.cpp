// SPDX-License-Identifier: Apache-2.0
// OpenSSL 3 keeps a key whose RSA or EC_KEY method is not its own on the legacy code path and calls
// that method to sign: the smallest way to put C_Sign under an EVP_PKEY. The method interfaces are
// deprecated in OpenSSL 3 (a provider with its own key management would replace them).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "morvik/crypto/pkcs11/token_key.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <vector>

#include "morvik/core/log.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"
#include "morvik/crypto/pkcs11/token.hpp"
#include "../openssl_error.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

// Signs data (a DigestInfo for RSA, a digest for ECDSA) on the token; records the failed call.
bool tokenSign(TokenKeyBinding& binding, CK_MECHANISM_TYPE type, const unsigned char* data, std::size_t size,
               std::vector<unsigned char>& signature) {
    const auto failed = [&](const char* call, CK_RV rv) {
        if (binding.failure == CKR_OK) {
            binding.failedCall = call;
            binding.failure = rv;
        }
        return false;
    };
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (CK_RV rv = binding.api->C_SignInit(binding.session, &mechanism, binding.key); rv != CKR_OK) {
        return failed("C_SignInit", rv);
    }
    if (binding.alwaysAuthenticate) {
        CK_RV rv = binding.pin ? binding.api->C_Login(binding.session, CKU_CONTEXT_SPECIFIC, PinBytes(*binding.pin),
                                                      PinSize(*binding.pin))
                               : binding.api->C_Login(binding.session, CKU_CONTEXT_SPECIFIC, nullptr, 0);
        if (rv != CKR_OK) {
            // Ends the operation C_SignInit began.
            CK_ULONG none = 0;
            binding.api->C_Sign(binding.session, nullptr, 0, nullptr, &none);
            return failed("C_Login (context-specific)", rv);
        }
    }
    auto length = static_cast<CK_ULONG>(signature.size());
    if (CK_RV rv = binding.api->C_Sign(binding.session, const_cast<unsigned char*>(data), static_cast<CK_ULONG>(size),
                                       signature.data(), &length);
        rv != CKR_OK) {
        return failed("C_Sign", rv);
    }
    signature.resize(length);
    return true;
}

int rsaBindingIndex() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int ecBindingIndex() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// RSA_sign hands the DigestInfo here with PKCS#1 padding asked for; CKM_RSA_PKCS pads it the same way.
int rsaPrivateEncrypt(int size, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    auto* binding = static_cast<TokenKeyBinding*>(RSA_get_ex_data(rsa, rsaBindingIndex()));
    if (binding == nullptr || padding != RSA_PKCS1_PADDING) return -1;
    std::vector<unsigned char> signature(static_cast<std::size_t>(RSA_size(rsa)));
    if (!tokenSign(*binding, CKM_RSA_PKCS, from, static_cast<std::size_t>(size), signature)) return -1;
    std::copy(signature.begin(), signature.end(), to);
    return static_cast<int>(signature.size());
}

// CKM_ECDSA answers r and s, each as long as the group's order.
ECDSA_SIG* ecSignSig(const unsigned char* digest, int digestSize, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
    auto* binding = static_cast<TokenKeyBinding*>(EC_KEY_get_ex_data(ec, ecBindingIndex()));
    if (binding == nullptr) return nullptr;
    const int orderBytes = (EC_GROUP_order_bits(EC_KEY_get0_group(ec)) + 7) / 8;
    std::vector<unsigned char> signature(static_cast<std::size_t>(orderBytes) * 2);
    if (!tokenSign(*binding, CKM_ECDSA, digest, static_cast<std::size_t>(digestSize), signature)) return nullptr;
    if (signature.size() % 2 != 0 || signature.empty()) return nullptr;
    const int half = static_cast<int>(signature.size() / 2);
    BIGNUM* r = BN_bin2bn(signature.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, half, nullptr);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

// Made once and kept for the process: keys refer to them.
const RSA_METHOD* rsaMethod() {
    static RSA_METHOD* method = [] {
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        RSA_meth_set1_name(m, "morvik PKCS#11 token key");
        RSA_meth_set_priv_enc(m, rsaPrivateEncrypt);
        return m;
    }();
    return method;
}

const EC_KEY_METHOD* ecMethod() {
    static EC_KEY_METHOD* method = [] {
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*, const BIGNUM*,
                    EC_KEY*) = nullptr;
        int (*signSetup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        EC_KEY_METHOD_get_sign(m, &sign, &signSetup, nullptr);
        // OpenSSL's own sign() encodes what sign_sig() returns.
        EC_KEY_METHOD_set_sign(m, sign, signSetup, ecSignSig);
        return m;
    }();
    return method;
}

}  // namespace

Result<EvpPkeyPtr> MakeTokenKey(X509* certificate, TokenKeyBinding* binding) {
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    if (publicKey == nullptr) return fail("the certificate's public key cannot be read: " + OpenSslError());
    EvpPkeyPtr key(EVP_PKEY_new());
    switch (EVP_PKEY_get_base_id(publicKey)) {
        case EVP_PKEY_RSA: {
            RSA* rsa = RSAPublicKey_dup(EVP_PKEY_get0_RSA(publicKey));
            if (rsa == nullptr || RSA_set_method(rsa, rsaMethod()) != 1 ||
                RSA_set_ex_data(rsa, rsaBindingIndex(), binding) != 1 || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
                RSA_free(rsa);
                return fail("cannot make the token's RSA key: " + OpenSslError());
            }
            return key;
        }
        case EVP_PKEY_EC: {
            EC_KEY* ec = EC_KEY_dup(EVP_PKEY_get0_EC_KEY(publicKey));
            if (ec == nullptr || EC_KEY_set_method(ec, ecMethod()) != 1 ||
                EC_KEY_set_ex_data(ec, ecBindingIndex(), binding) != 1 || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
                EC_KEY_free(ec);
                return fail("cannot make the token's EC key: " + OpenSslError());
            }
            return key;
        }
        default:
            return fail("the certificate's key is neither RSA nor EC");
    }
}

}  // namespace morvik::crypto::pkcs11
