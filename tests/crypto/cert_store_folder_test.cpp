// SPDX-License-Identifier: Apache-2.0
// The certificate store folder of Linux read as the agent reads it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/crypto/cert_store.hpp"
#include "morvik/platform/cert_store.hpp"
#include "morvik/testing/support.hpp"
#include "test_certs.hpp"

namespace morvik::crypto {
namespace {

using morvik::testing::CertSpec;
using morvik::testing::kClientAuthUsage;
using morvik::testing::kEmailProtectionUsage;
using morvik::testing::LogCapture;
using morvik::testing::MakeCertificate;
using morvik::testing::ToPem;
using ::testing::HasSubstr;

core::TimePoint now() {
    return std::chrono::system_clock::now();
}

using morvik::testing::TempDir;

// The store is a subfolder of the temporary directory, so a test can also point the loader at a
// path outside it.
class StoreTest : public ::testing::Test {
protected:
    std::string add(const std::string& name, const std::string& bytes) { return dir_.write("store/" + name, bytes); }
    std::string storeDir() const { return dir_.file("store"); }

    TempDir dir_;
};

TEST_F(StoreTest, KeepsValidNationalClientCertificatesNumberedFromZero) {
    // Its validity ran from 400 days ago to one day ago, so the period is well formed and simply
    // over.
    auto expired = CertSpec{};
    expired.commonName = "Old Cert";
    expired.notBefore = -std::chrono::hours(24 * 400);
    expired.notAfter = -std::chrono::hours(24);
    auto email = CertSpec{};
    email.commonName = "Mail Only";
    email.usages = {std::string(kEmailProtectionUsage)};
    auto noUsage = CertSpec{};
    noUsage.usages = {};
    auto second = CertSpec{};
    second.commonName = "Петров";
    second.ski = "\x01\x02\x03";
    // The letter prefixes fix the name order of the entries. The checks expect b-valid as number 0
    // and e-second as number 1, so the refused entries between them use up no number.
    add("a-expired.der", MakeCertificate(expired));
    add("b-valid.der", MakeCertificate(CertSpec{}));
    add("c-email.der", MakeCertificate(email));
    add("d-no-usage.der", MakeCertificate(noUsage));
    add("e-second.pem", ToPem(MakeCertificate(second)));

    // The capture starts right before the load because the checks below want the loader's own
    // messages as the first and the last one.
    LogCapture capture;
    const auto loaded = initCerstoreCertificates(storeDir(), now());
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded.value.size(), 2u);
    EXPECT_EQ(loaded.value[0]->AgentCertId, "0");
    EXPECT_EQ(loaded.value[0]->Pki, "0AFF");
    EXPECT_EQ(loaded.value[1]->AgentCertId, "1");
    EXPECT_EQ(loaded.value[1]->Pki, "010203");
    EXPECT_EQ(loaded.value[1]->CommonName, "Петров");

    const auto text = capture.Text();
    EXPECT_THAT(text, HasSubstr("cert Old Cert is old, dateOfExpiry: "));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Mail Only")));
    EXPECT_THAT(text, HasSubstr("Certificat 0: PKI: 0AFF, Common Name: Иванов Иван Иванович, Organization: "));
    EXPECT_THAT(text, HasSubstr("Serial Number: 1F, Agent Cert Id: 0, "));
    EXPECT_EQ(capture.Count("Found certificates: 2"), 1);
    EXPECT_EQ(capture.Messages().front(), "initCerstoreCertificates started...");
    EXPECT_EQ(capture.Messages().back(), "initCerstoreCertificates finished successfully");
}

TEST_F(StoreTest, BadEntriesAreLoggedAndSkipped) {
    const auto good = MakeCertificate(CertSpec{});
    add("0-empty.cer", "");
    add("1-truncated.der", good.substr(0, good.size() / 2));
    add("2-text.txt", "not a certificate at all");
    add("3-trailing.der", good + "garbage");
    // Padding by the full limit puts the file over kMaxStoreEntryBytes by the certificate's own
    // length, whatever the limit is.
    add("4-huge.der", good + std::string(platform::kMaxStoreEntryBytes, '\0'));
    std::filesystem::create_directories(dir_.path() / "store" / "5-folder");
    // A relative link target is resolved from the link's own folder, so this link leads back to
    // itself and following it fails.
    std::filesystem::create_symlink("6-loop", dir_.path() / "store" / "6-loop");
    std::filesystem::create_symlink("missing", dir_.path() / "store" / "7-dangling");
    // Opening a FIFO for reading normally blocks until a writer appears, and none comes here, so a
    // loader that opened it plainly would hang the test.
    ASSERT_EQ(::mkfifo((dir_.path() / "store" / "8-fifo").c_str(), 0600), 0);
    // Two certificates in one PEM file are two entries of the store.
    add("9-bundle.pem", ToPem(good) + ToPem(MakeCertificate(CertSpec{})));

    LogCapture capture;
    const auto loaded = initCerstoreCertificates(storeDir(), now());
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded.value.size(), 2u);
    const auto text = capture.Text();
    for (const char* name : {"0-empty.cer", "1-truncated.der", "2-text.txt", "3-trailing.der", "4-huge.der", "6-loop",
                             "7-dangling", "8-fifo"}) {
        EXPECT_THAT(text, HasSubstr(name));
    }
    // A subfolder is passed over without a message, unlike the unusable entries above.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("5-folder")));
}

TEST_F(StoreTest, ClientAuthenticationListedTwiceIsTakenTwice) {
    auto twice = CertSpec{};
    // Client authentication stands first and third; each occurrence yields one entry, numbered 0
    // and 1, and the usage between them yields none.
    twice.usages = {std::string(kClientAuthUsage), std::string(kEmailProtectionUsage), std::string(kClientAuthUsage)};
    add("twice.der", MakeCertificate(twice));
    const auto loaded = initCerstoreCertificates(storeDir(), now());
    ASSERT_EQ(loaded.value.size(), 2u);
    EXPECT_EQ(loaded.value[1]->AgentCertId, "1");
}

TEST_F(StoreTest, AbsentFolderIsAnEmptyStoreAndAFileIsNoStore) {
    const auto absent = initCerstoreCertificates(dir_.file("absent"), now());
    EXPECT_TRUE(absent.ok());
    EXPECT_TRUE(absent.value.empty());
    // add returns the path of the file it wrote, so a regular file is given where a folder is
    // expected. That is an error, while an absent folder is a success with an empty list.
    const auto notFolder = initCerstoreCertificates(add("file", "x"), now());
    EXPECT_FALSE(notFolder.ok());
    EXPECT_TRUE(notFolder.value.empty());
}

}  // namespace
}  // namespace morvik::crypto
