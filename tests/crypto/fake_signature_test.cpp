// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/fake_signature.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace morvik::crypto {
namespace {

// These tests check the built-in signature in two forms: as Base64 text, then as DER parsed by
// OpenSSL into a PKCS#7 structure. The structural test descends from the outer signed-data type to
// the digest, certificate and signer, and finally encodes the tree again. Its ASSERT checks come
// before the accesses that depend on them, so a wrong count stops the test before element 0 is
// read.
constexpr const char* kBeltHashOid = "1.2.112.0.2.0.34.101.31.81";

struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};

std::string oidText(const ASN1_OBJECT* oid) {
    char buf[128];
    // The final 1 asks for dotted numbers even where OpenSSL has a name for the identifier, so the
    // result compares directly with the constant.
    const int n = OBJ_obj2txt(buf, sizeof buf, oid, 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void expectBeltHashWithNullParameters(const X509_ALGOR* alg) {
    const ASN1_OBJECT* oid = nullptr;
    int paramType = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(&oid, &paramType, &param, alg);
    EXPECT_EQ(oidText(oid), kBeltHashOid);
    EXPECT_EQ(paramType, V_ASN1_NULL);
}

TEST(FakeSignature, Base64TextShape) {
    const auto text = FakeSignatureBase64();
    // 1700 DER bytes make 567 groups of three, the last one padded, and 567 * 4 = 2268 characters.
    // The prefix decodes to 30 82 06 A0, a sequence of 1696 bytes plus its 4-byte header, again
    // 1700.
    EXPECT_EQ(text.size(), 2268U);
    EXPECT_TRUE(text.starts_with("MIIGoAYJKoZIhvcNAQcC"));
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string_view::npos);
}

TEST(FakeSignature, IsDetachedSignedDataWithOneCertificateAndOneSigner) {
    const auto der = FakeSignatureDer();
    ASSERT_TRUE(der.has_value()) << der.error().message();
    ASSERT_EQ(der->size(), 1700U);

    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der->size())));
    ASSERT_NE(p7, nullptr);
    // d2i_PKCS7 moves the cursor past what it consumed, so it must stop exactly at the end of the
    // buffer.
    EXPECT_EQ(cursor, reinterpret_cast<const unsigned char*>(der->data()) + der->size()) << "trailing bytes";

    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    const PKCS7_SIGNED* sd = p7->d.sign;
    EXPECT_EQ(ASN1_INTEGER_get(sd->version), 1);

    ASSERT_EQ(sk_X509_ALGOR_num(sd->md_algs), 1);
    expectBeltHashWithNullParameters(sk_X509_ALGOR_value(sd->md_algs, 0));

    EXPECT_EQ(OBJ_obj2nid(sd->contents->type), NID_pkcs7_data);
    EXPECT_EQ(PKCS7_get_detached(p7.get()), 1);

    ASSERT_EQ(sk_X509_num(sd->cert), 1);
    X509* cert = sk_X509_value(sd->cert, 0);

    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    expectBeltHashWithNullParameters(signer->digest_alg);
    // The signer names the embedded certificate.
    EXPECT_EQ(X509_NAME_cmp(signer->issuer_and_serial->issuer, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(signer->issuer_and_serial->serial, X509_get0_serialNumber(cert)), 0);

    // Strict DER: encoding the parsed structure again gives the same bytes.
    unsigned char* again = nullptr;
    // Given a null pointer, i2d_PKCS7 allocates the buffer itself, hence the OPENSSL_free below.
    const int againLength = i2d_PKCS7(p7.get(), &again);
    ASSERT_GT(againLength, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again), static_cast<std::size_t>(againLength)), *der);
    OPENSSL_free(again);
}

}  // namespace
}  // namespace morvik::crypto
