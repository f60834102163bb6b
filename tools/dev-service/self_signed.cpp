// SPDX-License-Identifier: Apache-2.0
#include "self_signed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvik::devservice {
namespace {

// Creates a P-256 key and a certificate signed with that same key, and writes both as PEM files
// for the server to load. GenerateSelfSigned runs the steps in order: folder, key, certificate
// fields, extensions, signature, files. The OpenSSL objects sit in smart pointers, so each early
// return on an error frees them.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here. The "hash" key identifier is computed from
    // the subject's public key, so the key must be set before extensions are added.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ext still owns and frees its own.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool looksLikeIp(const std::string& host) {
    return !host.empty() && host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
           (host.find('.') != std::string::npos || host.find(':') != std::string::npos);
}

// Opens a file for writing with the given permissions (the key is for the owner only).
Result<std::FILE*> openPrivate(const std::filesystem::path& path, mode_t mode) {
    // The mode given to open applies just to a new file and is cut by the umask; the fchmod below
    // also sets it on a file that already exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail("cannot write " + path.string());
    ::fchmod(fd, mode);
    // From here the FILE owns the descriptor, so fclose closes both.
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        return fail("cannot write " + path.string());
    }
    return file;
}

}  // namespace

Result<CertificateFiles> GenerateSelfSigned(const std::filesystem::path& folder, const std::string& extraHost) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());

    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    if (!key || !cert) return fail("cannot create a key pair");

    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(::time(nullptr)));
    // Starts an hour back, so a client whose clock is slightly slow accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("morvik dev service"),
                               -1, -1, 0);
    // Copies the name, so it must follow the entries added above.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());

    std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    if (!extraHost.empty() && extraHost != "localhost" && extraHost != "127.0.0.1" && extraHost != "::1") {
        altNames += (looksLikeIp(extraHost) ? ",IP:" : ",DNS:") + extraHost;
    }
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), NID_subject_alt_name, altNames)) {
        return fail("cannot add certificate extensions");
    }
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("cannot sign the certificate");

    CertificateFiles files{folder / "cert.pem", folder / "key.pem"};
    auto keyFile = openPrivate(files.privateKey, 0600);
    if (!keyFile) return std::unexpected(keyFile.error());
    bool keyOk = PEM_write_PrivateKey(*keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the condition so that it runs even after a failed write; it also
    // reports errors from flushing.
    keyOk = std::fclose(*keyFile) == 0 && keyOk;
    if (!keyOk) return fail("cannot write " + files.privateKey.string());

    auto certFile = openPrivate(files.certificate, 0644);
    if (!certFile) return std::unexpected(certFile.error());
    bool certOk = PEM_write_X509(*certFile, cert.get()) == 1;
    certOk = std::fclose(*certFile) == 0 && certOk;
    if (!certOk) return fail("cannot write " + files.certificate.string());
    return files;
}

}  // namespace morvik::devservice
