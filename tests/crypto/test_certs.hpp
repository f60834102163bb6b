#pragma once

// Certificates and keys made with OpenSSL for the crypto tests.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvik::testing {

struct CertSpec {
    std::string commonName = "Иванов Иван Иванович";
    std::optional<std::string> surname = "Иванов";
    std::optional<std::string> givenName = "Иван";
    std::optional<std::string> organization = "ООО \"Ромашка\"";
    std::string ski = "\x0a\xff";                                          // raw bytes; empty: no extension
    std::string serial = std::string("\x00\x1f", 2);                       // big-endian bytes
    std::vector<int> usages = {NID_client_auth};                           // extended key usage; empty: no extension
    std::vector<std::string> extraExtensions = {"1.2.112.1.2.1.1.1.1.2"};  // opaque extensions by OID
    std::chrono::seconds notBefore = -std::chrono::hours(24);              // relative to now
    std::chrono::seconds notAfter = std::chrono::hours(24 * 365);
};

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

inline KeyPtr NewKey() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

inline void addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline void addUtf8Entry(X509_NAME* name, int nid, const std::string& value) {
    X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
}

// A self-signed certificate made to spec, as DER.
inline std::string MakeCertificate(const CertSpec& spec, EVP_PKEY* key = nullptr) {
    KeyPtr own;
    if (key == nullptr) {
        own = NewKey();
        key = own.get();
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(spec.serial.data()),
                           static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.notAfter.count()));
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!spec.commonName.empty()) addUtf8Entry(name, NID_commonName, spec.commonName);
    if (spec.surname) addUtf8Entry(name, NID_surname, *spec.surname);
    if (spec.givenName) addUtf8Entry(name, NID_name, *spec.givenName);
    if (spec.organization) addUtf8Entry(name, NID_organizationName, *spec.organization);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    if (!spec.ski.empty()) {
        ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(ski, reinterpret_cast<const unsigned char*>(spec.ski.data()),
                              static_cast<int>(spec.ski.size()));
        X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, ski, 0, X509V3_ADD_DEFAULT);
        ASN1_OCTET_STRING_free(ski);
    }
    if (!spec.usages.empty()) {
        std::string value;
        for (int nid : spec.usages) value += (value.empty() ? "" : ",") + std::string(OBJ_nid2sn(nid));
        addExtension(cert.get(), NID_ext_key_usage, value);
    }
    for (const auto& oid : spec.extraExtensions) {
        ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 1);
        ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, data);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(data);
        ASN1_OBJECT_free(object);
    }
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// The DER certificate as PEM.
inline std::string ToPem(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace morvik::testing
