// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/trust.hpp"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "morvik/platform/process.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::TempDir;

// A small PKI made once for the suite with the openssl tool: a CA, a code signer issued by it, a
// self-signed signer nobody trusts, and signatures over one file.
class TrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        std::string content;
        // Makes 1,988,890 bytes of numbers, with a bare newline after every multiple of 16 and a
        // space after the others.
        for (int i = 0; i < 300000; ++i) content += std::to_string(i) + (i % 16 == 0 ? "\n" : " ");
        dir_->write("installer.bin", content);
        // Same length, with only the last byte changed from a space to "!", so comparing sizes or
        // reading just the beginning would not notice.
        dir_->write("changed.bin", content.substr(0, content.size() - 1) + "!");
        dir_->write("signer.ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
        dir_->write("garbage.p7s", "this is not a signature\n");
        dir_->write("empty-trust.pem", "no certificates here\n");

        // The order matters: the CA has to exist before it can issue signer.pem, and both signers
        // before they sign. "-binary" keeps the bytes as they are; without it openssl would turn
        // line ends into CRLF before hashing, and the signature would not fit the file on disk.
        // The rogue certificate has the signer's name but its own key, so a match by name alone
        // would wrongly accept it.
        const char* steps[] = {
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=Morvik-Test-CA -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign",
            "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.csr "
            "-subj /CN=Morvik-Test-Signer",
            "x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile signer.ext "
            "-out signer.pem",
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout rogue.key -out rogue.pem -days 2 "
            "-subj /CN=Morvik-Test-Signer",
            "cms -sign -binary -in installer.bin -signer signer.pem -inkey signer.key -outform DER -out sig.der",
            "cms -sign -binary -in installer.bin -signer signer.pem -inkey signer.key -outform PEM -out sig.pem",
            "smime -sign -binary -in installer.bin -signer signer.pem -inkey signer.key -outform PEM -out sig-p7.pem",
            "cms -sign -binary -in installer.bin -signer rogue.pem -inkey rogue.key -outform DER -out rogue.der",
            "cms -sign -binary -nodetach -in signer.ext -signer signer.pem -inkey signer.key -outform DER "
            "-out attached.der",
        };
        for (const char* step : steps) {
            ProcessSpec spec;
            spec.program = "/bin/sh";
            // The steps contain no quotes, so the shell simply splits them at the spaces. openssl
            // reports problems on stderr, which is merged into the captured output for the failure
            // message below.
            spec.args = {"-c", std::string("exec openssl ") + step + " 2>&1"};
            spec.captureStdout = true;
            spec.workingDir = dir_->path().string();
            auto outcome = RunProcess(spec);
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
            ASSERT_EQ(outcome->exitCode, 0) << "openssl " << step << "\n" << outcome->stdoutData;
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // Does not check that the file exists; the cases with missing files rely on this.
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Static because SetUpTestSuite runs before any fixture object exists. Being a pointer, it
    // lets the folder be created there and removed in TearDownTestSuite, not at program start and
    // exit.
    static inline std::unique_ptr<TempDir> dir_;
};

struct TrustCase {
    const char* what;
    const char* file;
    const char* signature;
    const char* trusted;
    // Holds the beginning of the expected message, so the rest of the message may vary.
    const char* error;  // nullptr: accepted
};

TEST_F(TrustTest, AcceptsOnlyUnchangedFilesSignedByTrustedSigners) {
    // In the fourth case the list holds only signer.pem, which is not self-signed: listing a
    // signer's own certificate is enough, without its issuer. The seventh case lists a certificate
    // with the same name but another key, and that must not count.
    const TrustCase cases[] = {
        {"DER signature, CA trusted", "installer.bin", "sig.der", "ca.pem", nullptr},
        {"PEM signature, CA trusted", "installer.bin", "sig.pem", "ca.pem", nullptr},
        {"PEM signature with PKCS7 label", "installer.bin", "sig-p7.pem", "ca.pem", nullptr},
        {"signer's own certificate trusted", "installer.bin", "sig.der", "signer.pem", nullptr},
        {"changed file", "changed.bin", "sig.der", "ca.pem", "signature does not match"},
        {"signer of the same name, not issued by the CA", "installer.bin", "rogue.der", "ca.pem", "signer not trusted"},
        {"trusted certificate of another signer", "installer.bin", "sig.der", "rogue.pem", "signer not trusted"},
        {"signature missing", "installer.bin", "missing.p7s", "ca.pem", "signature file missing"},
        {"signature is garbage", "installer.bin", "garbage.p7s", "ca.pem", "signature file is not a CMS signature"},
        {"a certificate instead of a signature", "installer.bin", "ca.pem", "ca.pem",
         "signature file is not a CMS signature"},
        {"signature carries the content", "installer.bin", "attached.der", "ca.pem", "signature is not detached"},
        {"trusted certificates missing", "installer.bin", "sig.der", "missing.pem",
         "trusted signer certificates missing"},
        {"trusted file without certificates", "installer.bin", "sig.der", "empty-trust.pem",
         "no trusted signer certificates"},
        {"signed file missing", "missing.bin", "sig.der", "ca.pem", "signed file missing"},
    };
    for (const auto& c : cases) {
        auto result = VerifyDetachedSignature(file(c.file), file(c.signature), file(c.trusted));
        if (c.error == nullptr) {
            // The text after << is evaluated only if the check fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_TRUE(result.error().message().starts_with(c.error))
                << c.what << ": got \"" << result.error().message() << "\"";
        }
    }
}

TEST_F(TrustTest, TrustedFileMayListSeveralCertificates) {
    // PEM blocks carry their own begin and end lines, so files can simply be joined. The CA comes
    // second: sig.der needs the second certificate and rogue.der the first, so a reader that took
    // only one of them would fail a check.
    const std::string bundle = dir_->write(
        "bundle.pem", morvik::testing::ReadFile(file("rogue.pem")) + morvik::testing::ReadFile(file("ca.pem")));
    EXPECT_TRUE(VerifyDetachedSignature(file("installer.bin"), file("sig.der"), bundle).has_value());
    EXPECT_TRUE(VerifyDetachedSignature(file("installer.bin"), file("rogue.der"), bundle).has_value());
}

}  // namespace
}  // namespace morvik::platform
