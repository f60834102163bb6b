// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/trust.hpp"

#include <sys/stat.h>

#include <memory>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "release_with.hpp"

namespace morvik::platform {

namespace {

// A published signature is a few kilobytes; anything far larger is not one.
constexpr long kMaxSignatureSize = 1024 * 1024;

using BioFree = ReleaseWith<BIO_free>;
using CmsFree = ReleaseWith<CMS_ContentInfo_free>;
using StoreFree = ReleaseWith<X509_STORE_free>;
using X509Free = ReleaseWith<X509_free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// stat follows links, so a link to a regular file passes, while a directory and a missing path
// both give false.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A PEM signature under the "CMS" label or the "PKCS7" label that older tools write.
CMS_ContentInfo* readPemSignature(BIO* bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) return nullptr;
    CMS_ContentInfo* cms = nullptr;
    if (std::string_view(name) == PEM_STRING_CMS || std::string_view(name) == PEM_STRING_PKCS7) {
        // The decoder advances the pointer it is given, so it gets a copy; data must still point
        // at the start of the buffer when it is freed.
        const unsigned char* cursor = data;
        cms = d2i_CMS_ContentInfo(nullptr, &cursor, length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return cms;
}

Result<Cms> readSignature(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("signature file missing: " + path);
    // Checked before parsing: 1,048,576 bytes still pass, one more is refused.
    if (st.st_size > kMaxSignatureSize) return fail("signature file is not a CMS signature: " + path);
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return fail("signature file missing: " + path);

    char start[11] = {};
    const int peeked = BIO_read(bio.get(), start, 10);
    // Both parsers need the ten peeked bytes again. On a file BIO a successful seek returns 0, not
    // 1.
    if (BIO_seek(bio.get(), 0) != 0) return fail("cannot read signature file: " + path);
    // A file shorter than ten bytes cannot match and goes to the DER parser.
    const bool pem = peeked == 10 && std::string_view(start, 10) == "-----BEGIN";
    Cms cms(pem ? readPemSignature(bio.get()) : d2i_CMS_bio(bio.get(), nullptr));
    // The null test must come first, since the type is read from the parsed object. Other CMS
    // kinds, such as enveloped data, are refused here.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return fail("signature file is not a CMS signature: " + path);
    }
    // With no content inside the signature, the bytes to verify can only come from the separate
    // file.
    if (CMS_is_detached(cms.get()) != 1) return fail("signature is not detached: " + path);
    return cms;
}

Result<Store> readTrustedSigners(const std::string& path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return fail("trusted signer certificates missing: " + path);
    Store store(X509_STORE_new());
    if (!store) return fail("out of memory");
    int count = 0;
    while (true) {
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        // The store takes its own reference, so cert may release its one at the end of each round.
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return fail("cannot use trusted certificate");
        ++count;
    }
    if (count == 0) return fail("no trusted signer certificates in " + path);
    // Every listed certificate is an anchor, also a signer's own certificate or an intermediate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // Installers are signed for code signing, not for e-mail: accept any key purpose.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

std::string verifyFailureText() {
    // The newest entry is the one wanted: reading certificates to the end of the PEM file leaves
    // an older error in the queue.
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_CMS) {
        switch (ERR_GET_REASON(err)) {
            case CMS_R_CERTIFICATE_VERIFY_ERROR:
                return "signer not trusted";
            case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
                return "signer certificate missing from the signature";
            case CMS_R_NO_SIGNERS:
                return "signature has no signer";
            default:
                break;
        }
    }
    return "signature does not match";
}

}  // namespace

VoidResult VerifyDetachedSignature(const std::string& filePath, const std::string& signaturePath,
                                   const std::string& trustedSignersPemPath) {
    ERR_clear_error();
    if (!isRegularFile(filePath)) return fail("signed file missing: " + filePath);
    auto cms = readSignature(signaturePath);
    if (!cms) return std::unexpected(cms.error());
    auto store = readTrustedSigners(trustedSignersPemPath);
    if (!store) return std::unexpected(store.error());

    // The file is streamed through the digest, never loaded whole.
    Bio content(BIO_new_file(filePath.c_str(), "rb"));
    if (!content) return fail("signed file missing: " + filePath);
    // No extra certificates are passed, so the signer's own must be inside the signature.
    // CMS_BINARY hashes the bytes as they are, without converting line endings.
    const int ok = CMS_verify(cms->get(), nullptr, store->get(), content.get(), nullptr, CMS_BINARY);
    // The text has to be taken before the queue is emptied below.
    std::string failure = ok == 1 ? std::string() : verifyFailureText();
    ERR_clear_error();
    if (ok != 1) return fail(failure);
    return {};
}

}  // namespace morvik::platform
