// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/trust.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::TempDir;

// A null module means the running executable, so files are found whatever the working directory
// is. From C:\b\suite.exe, the name signed\ca.der gives C:\b\signed\ca.der.
std::filesystem::path besideThisSuite(const std::wstring& name) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(std::wstring(self, n)).parent_path() / name;
}

// Binary mode keeps every byte as it is on disk, which the certificate and the signed program both
// need. A file that cannot be opened gives an empty string, which TrustedTestRoot checks for.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The test CA (made at build time with the signed probes) as a trusted root of the current user,
// for the life of the object. Wine adds it without the confirmation dialog that Windows shows.
class TrustedTestRoot {
public:
    // Replacing an existing entry lets the suite start even if an interrupted run left the
    // certificate in the store.
    TrustedTestRoot() {
        const std::string der = readAll(besideThisSuite(L"signed\\ca.der"));
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
        if (store_ == nullptr || der.empty() ||
            !::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &cert_)) {
            throw std::runtime_error("cannot add the test CA to the ROOT store");
        }
    }
    TrustedTestRoot(const TrustedTestRoot&) = delete;
    TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;
    ~TrustedTestRoot() {
        ::CertDeleteCertificateFromStore(cert_);  // frees the context too
        ::CertCloseStore(store_, 0);
    }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST(WindowsCodeSignature, AcceptsOnlyAnUnchangedSignedProgram) {
    // Stays alive for the whole test, so the refusals below come from the files themselves and not
    // from a missing root.
    const TrustedTestRoot root;
    const std::string signedProgram = besideThisSuite(L"signed\\signed.exe").string();
    const auto trusted = VerifyCodeSignature(signedProgram);
    EXPECT_TRUE(trusted.has_value()) << trusted.error().message();

    const auto unsignedProgram = VerifyCodeSignature(besideThisSuite(L"process_probe.exe").string());
    ASSERT_FALSE(unsignedProgram.has_value());
    EXPECT_NE(unsignedProgram.error().message().find("is not signed"), std::string::npos)
        << unsignedProgram.error().message();

    // One byte of the code changed after signing.
    TempDir dir;
    std::string bytes = readAll(signedProgram);
    // XOR with a nonzero mask is sure to change the byte, for example 0x00 to 0x55, and the length
    // stays the same. The program must be longer than 0x400 (1024) bytes.
    bytes[0x400] = static_cast<char>(bytes[0x400] ^ 0x55);
    const auto changed = dir.write("changed.exe", bytes);
    EXPECT_FALSE(VerifyCodeSignature(changed.string()).has_value());

    EXPECT_FALSE(VerifyCodeSignature(dir.file("missing.exe").string()).has_value());
}

TEST(WindowsCodeSignature, RefusesAPublisherWithoutATrustedRoot) {
    if (morvik::testing::UnderWine()) GTEST_SKIP() << "Wine's WinVerifyTrust does not check the signer's chain; run on Windows";
    const std::string signedProgram = besideThisSuite(L"signed\\signed.exe").string();
    {
        // With the test CA trusted, the refusal concerns this program's own signer. The inner
        // block ends the trust before the last check.
        const TrustedTestRoot root;
        const auto untrusted = VerifyCodeSignature(besideThisSuite(L"signed\\untrusted.exe").string());
        ASSERT_FALSE(untrusted.has_value());
        EXPECT_NE(untrusted.error().message().find("not trusted"), std::string::npos) << untrusted.error().message();
    }
    EXPECT_FALSE(VerifyCodeSignature(signedProgram).has_value());  // the same signature, its root gone
}

}  // namespace
}  // namespace morvik::platform
