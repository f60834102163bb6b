// SPDX-License-Identifier: Apache-2.0
// The certificate store of Windows read as the agent reads it.

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/crypto/cert_store.hpp"
#include "morvik/testing/support.hpp"
#include "test_certs.hpp"

namespace morvik::crypto {
namespace {

using morvik::testing::CertSpec;
using morvik::testing::LogCapture;
using morvik::testing::MakeCertificate;
using morvik::testing::NameString;
using ::testing::HasSubstr;

core::TimePoint now() {
    return std::chrono::system_clock::now();
}

// The store of Windows: one of the current user's system stores, here one of the test's own.
TEST(SystemStore, SigningCertificatesOfTheUsersStore) {
    // The process id in the name keeps test processes that run side by side out of each other's
    // store. The name is plain ASCII, which is why it can later be narrowed to std::string one
    // character at a time.
    const std::wstring name = L"MorvikCryptoTest" + std::to_wstring(::GetCurrentProcessId());
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
    ASSERT_NE(store, nullptr);
    auto expired = CertSpec{};
    expired.commonName = "Old Cert";
    // Both offsets are negative, 400 days and 1 day, so this certificate has already run out.
    expired.notBefore = -std::chrono::hours(24 * 400);
    expired.notAfter = -std::chrono::hours(24);
    auto second = CertSpec{};
    second.commonName = "Петров";
    // A BMPString holds two-byte characters, so the expected "Петров" comes out only if the reader
    // converts the name to UTF-8.
    second.nameString = NameString::Bmp;
    second.ski = "\x01\x02\x03";
    for (const auto& der : {MakeCertificate(CertSpec{}), MakeCertificate(expired), MakeCertificate(second)}) {
        // CERT_STORE_ADD_NEW fails when the certificate is already in the store, so leftovers
        // under the same name would show up here.
        EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    }
    ::CertCloseStore(store, 0);

    LogCapture capture;
    const auto loaded = initCerstoreCertificates(std::string(name.begin(), name.end()), now());
    ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG,
                    name.c_str());
    // The store was deleted just before this line, so an ASSERT that leaves the test early leaves
    // no store behind for the user.
    ASSERT_TRUE(loaded.ok()) << loaded.error->message();
    ASSERT_EQ(loaded.value.size(), 2u);
    std::vector<std::string> names{loaded.value[0]->CommonName, loaded.value[1]->CommonName};
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Иванов Иван Иванович", "Петров"));
    // The ids follow the position in the returned list, and the expired certificate uses none up:
    // three were stored, and the two that remain are "0" and "1" in whichever order the store gave
    // them.
    EXPECT_EQ(loaded.value[0]->AgentCertId, "0");
    EXPECT_EQ(loaded.value[1]->AgentCertId, "1");
    EXPECT_THAT(capture.Text(), HasSubstr("cert Old Cert is old, dateOfExpiry: "));
    EXPECT_EQ(capture.Count("Found certificates: 2"), 1);
}

}  // namespace
}  // namespace morvik::crypto
