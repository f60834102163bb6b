// SPDX-License-Identifier: Apache-2.0
#include "key_carrier.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace avcmut4sim {
namespace fs = std::filesystem;

namespace {

// Finds a signing certificate in a folder by its subject key identifier and loads the private key
// kept beside it. Open checks that the folder exists, Find picks the certificate and returns it
// with the path of its key, and LoadKey opens that path with the password. Certificates and keys
// are handed out in owning pointers, and a failed step gives an empty result.
std::string upper(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

X509Ptr readCertificate(const fs::path& path) {
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    if (bio == nullptr) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The failed PEM read has moved the file position, so the file is rewound before the same
    // bytes are tried as DER.
    if (cert == nullptr) {
        (void)BIO_reset(bio);
        cert = d2i_X509_bio(bio, nullptr);
    }
    BIO_free(bio);
    return X509Ptr(cert);
}

}  // namespace

std::string SubjectKeyIdHex(X509* cert) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
    if (ski == nullptr) return {};
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    const unsigned char* data = ASN1_STRING_get0_data(ski);
    for (int i = 0; i < ASN1_STRING_length(ski); ++i) {
        // High half first, so the byte 0xA7 becomes "A7".
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 0xF];
    }
    return hex;
}

std::string SubjectName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (len >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
            OPENSSL_free(utf8);
            return out;
        }
    }
    // With a null buffer OpenSSL allocates the line itself, hence the OPENSSL_free below.
    char* line = X509_NAME_oneline(name, nullptr, 0);
    std::string out = line != nullptr ? line : "";
    OPENSSL_free(line);
    return out;
}

std::optional<KeyCarrier> KeyCarrier::Open() {
    const char* dir = std::getenv("MORVIK_KEY_CARRIER_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return KeyCarrier(dir);
}

std::optional<KeyCarrier::Entry> KeyCarrier::Find(const std::string& keyId) const {
    std::error_code ec;
    std::vector<fs::path> certs;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        if (entry.path().extension() == ".crt") certs.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the choice repeatable when several
    // certificates carry the same identifier.
    std::ranges::sort(certs);
    for (const auto& path : certs) {
        X509Ptr cert = readCertificate(path);
        if (!cert) continue;
        const std::string ski = SubjectKeyIdHex(cert.get());
        // A certificate without an identifier is skipped first, so an empty keyId matches nothing.
        if (ski.empty() || ski != upper(keyId)) continue;
        auto keyPath = path;
        keyPath.replace_extension(".key");
        // The search goes on past a certificate without a key: if a.crt and b.crt share the
        // identifier and only b.key exists, b is returned.
        if (!fs::exists(keyPath, ec)) continue;
        return Entry{std::move(cert), keyPath.string()};
    }
    return std::nullopt;
}

PkeyPtr KeyCarrier::LoadKey(const std::string& keyPath, const std::string& password) {
    BIO* bio = BIO_new_file(keyPath.c_str(), "rb");
    if (bio == nullptr) return nullptr;
    // An empty password is passed as such: a protected key never opens with it.
    std::vector<char> pass(password.begin(), password.end());
    // With no callback given, OpenSSL reads this argument as a null-terminated passphrase and does
    // not prompt on the terminal.
    pass.push_back('\0');
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass.data());
    OPENSSL_cleanse(pass.data(), pass.size());
    BIO_free(bio);
    return PkeyPtr(key);
}

}  // namespace avcmut4sim
