// SPDX-License-Identifier: Apache-2.0
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_error.hpp"
#include "x509_reader.hpp"

namespace morvik::crypto::x509 {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A text attribute value as UTF-8; none for values that are not strings.
std::optional<std::string> textOf(const ASN1_STRING* value) {
    // The crypt32 reader's isText accepts the same eight types; change both together, or the two
    // systems will list different subject entries.
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
            break;
        default:
            return std::nullopt;
    }
    // OpenSSL allocates the buffer on success, so it is copied and then freed with OPENSSL_free; a
    // negative length leaves nothing to free.
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

Result<core::TimePoint> timeOf(const ASN1_TIME* time) {
    std::tm tm{};
    // A time that does not parse fails this one field: ReadCertificate still returns the
    // certificate with its other fields.
    if (ASN1_TIME_to_tm(time, &tm) != 1) return fail("invalid certificate time: " + OpenSslError());
    // timegm takes the fields as UTC, which is what ASN1_TIME_to_tm gives; mktime would shift them
    // by the local time zone.
    const std::time_t seconds = ::timegm(&tm);
    return std::chrono::time_point_cast<core::TimePoint::duration>(std::chrono::system_clock::from_time_t(seconds));
}

std::string dottedOid(const ASN1_OBJECT* object) {
    char buffer[256];
    const int len = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    // The returned length is that of the whole text even when the buffer cut it short, so a length
    // of 256 or more means a truncated OID; the result is then empty rather than a wrong OID.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(len));
}

int clientAuthUsages(X509* cert) {
    // Without an index argument the lookup gives null when the extension is absent, repeated or
    // malformed, and each of these counts as 0. A list of server, client and client authentication
    // counts as 2.
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    ERR_clear_error();
    if (usages == nullptr) return 0;
    int count = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == NID_client_auth) ++count;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return count;
}

}  // namespace

Result<CertificateFields> ReadCertificate(std::string_view der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const auto* p = start;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return fail(OpenSslError());

    CertificateFields fields;
    // d2i_X509 has moved p just past the certificate while start stayed: 1000 bytes of certificate
    // followed by 20 others give 1000.
    fields.encodedSize = static_cast<std::size_t>(p - start);
    // The subject, like the key id, times and extensions below, still belongs to cert; each value
    // is copied out before cert is freed on return.
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        if (auto text = textOf(X509_NAME_ENTRY_get_data(entry))) {
            fields.subject.push_back({dottedOid(X509_NAME_ENTRY_get_object(entry)), std::move(*text)});
        }
    }
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get())) {
        fields.subjectKeyId = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                                          static_cast<std::size_t>(ASN1_STRING_length(ski)));
    }
    // A BIGNUM keeps its sign apart, and BN_bn2bin writes the magnitude without leading zeros: the
    // encoded bytes 00 8F become the single byte 8F. A serial of zero has no bytes and gives an
    // empty string.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), &BN_free);
    if (serial) {
        fields.serial.resize(static_cast<std::size_t>(BN_num_bytes(serial.get())));
        BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(fields.serial.data()));
    }
    fields.notBefore = timeOf(X509_get0_notBefore(cert.get()));
    fields.notAfter = timeOf(X509_get0_notAfter(cert.get()));
    for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
        fields.extensionOids.push_back(dottedOid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), i))));
    }
    fields.clientAuthUsages = clientAuthUsages(cert.get());
    // The optional parts may have left reports although the certificate itself was read.
    ERR_clear_error();
    return fields;
}

Result<std::vector<std::string>> CertificatesInPem(const std::string& pem) {
    // The BIO reads straight from pem without copying it, so pem must stay unchanged until the
    // loop is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    std::vector<std::string> ders;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509Ptr owned(cert);
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the output itself, hence the OPENSSL_free below; after
        // a failure der is still null, which that call accepts.
        const int len = i2d_X509(cert, &der);
        if (len > 0) ders.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
    }
    const std::string why = OpenSslError();  // also clears the end-of-data report
    if (ders.empty()) return fail("no certificate in PEM file: " + why);
    return ders;
}

}  // namespace morvik::crypto::x509
