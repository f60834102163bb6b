// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace avcmut4sim {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The subject key identifier in upper-case hexadecimal (empty when the certificate has none).
std::string SubjectKeyIdHex(X509* cert);

// The subject's common name (UTF-8), or the whole subject line when it has none.
std::string SubjectName(X509* cert);

// The key carrier: a folder (MORVIK_KEY_CARRIER_DIR) of NAME.crt certificates, each beside its
// password-protected private key NAME.key (encrypted PKCS#8 PEM).
class KeyCarrier {
public:
    // None when the variable is unset or the folder is absent: no carrier in the reader.
    static std::optional<KeyCarrier> Open();

    struct Entry {
        X509Ptr cert;
        std::string keyPath;
    };
    // The certificate whose subject key identifier equals keyId (case-insensitive).
    [[nodiscard]] std::optional<Entry> Find(const std::string& keyId) const;

    // The private key, or none when the password does not open it.
    static PkeyPtr LoadKey(const std::string& keyPath, const std::string& password);

private:
    explicit KeyCarrier(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace avcmut4sim
