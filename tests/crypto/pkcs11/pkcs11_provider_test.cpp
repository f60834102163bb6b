// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11_provider.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/crypto/pkcs11/module.hpp"
#include "morvik/crypto/provider_factory.hpp"
#include "softhsm_tokens.hpp"

namespace morvik::crypto {
namespace {

using morvik::testing::kEcSigner;
using morvik::testing::kRsaSigner;
using morvik::testing::kTokenPin;
using morvik::testing::ReadFile;
using ::testing::HasSubstr;

class Pkcs11ProviderTest : public morvik::testing::SoftHsmTokens {
protected:
    // The listed id of the certificate with this common name.
    static const Certificate& certificateOf(const CertificateList& list, const std::string& commonName) {
        for (const auto& c : list) {
            if (c->CommonName == commonName) return *c;
        }
        // A reference has no empty state to return, so an absent name throws and ends the test.
        // The reference returned refers to a certificate of the list, so callers keep the list
        // alive while they use it.
        throw std::runtime_error("no certificate of " + commonName);
    }
    morvik::testing::TempDir files_;
};

TEST_F(Pkcs11ProviderTest, ModePkcs11BuildsItOnTheModuleOfTheEnvironment) {
    morvik::testing::ScopedEnv module(pkcs11::kModuleVariable, std::string(MORVIK_SOFTHSM_MODULE));
    auto provider = NewProvider(kPkcs11Mode, nullptr);
    ASSERT_TRUE(provider.has_value());
    ASSERT_NE(dynamic_cast<Pkcs11Provider*>(provider->get()), nullptr);
    auto path = (*provider)->GetAvcmutPath();
    EXPECT_TRUE(path.ok());
    EXPECT_EQ(path.value, MORVIK_SOFTHSM_MODULE);
    auto versions = (*provider)->GetVersionSoftware();
    EXPECT_EQ(versions.value.AvestVersion, "Implementation of PKCS11 2.6");
    EXPECT_EQ((*provider)->GetCertificates(false).value.size(), 5U);
    provider->reset();

    // Without a module named, p11-kit's proxy offers every registered module, SoftHSM2 among them.
    module.Set(std::nullopt);
    auto proxied = NewProvider(kPkcs11Mode, nullptr);
    ASSERT_TRUE(proxied.has_value());
    EXPECT_THAT((*proxied)->GetAvcmutPath().value, HasSubstr("p11-kit-proxy.so"));
    EXPECT_EQ((*proxied)->GetCertificates(false).value.size(), 5U);
    proxied->reset();

    // A module that is not there is reported, and the versions say so.
    auto options = SoftHsm();
    options.modulePath = File("none.so");
    Pkcs11Provider missing(options);
    EXPECT_FALSE(missing.GetAvcmutPath().ok());
    EXPECT_EQ(missing.GetVersionSoftware().value.AvestVersion, "cant get avest version");
}

TEST_F(Pkcs11ProviderTest, SignsADocumentFileThatOpensslVerifies) {
    Pkcs11Provider provider(Reader());
    auto listed = provider.GetCertificates(false);
    ASSERT_TRUE(listed.ok());
    const std::string document = files_.write("file.1.dat", std::string(100'000, 'x'));
    for (const char* signer : {kRsaSigner, kEcSigner}) {
        const std::string output = files_.write("out.1.p7s", "");
        auto found = provider.FindCert(certificateOf(listed.value, signer).AgentCertId);
        ASSERT_TRUE(found.has_value());
        auto signedDoc = provider.SignDocument({}, document, output, files_.file("log.1.log"), provider.KeyIdOf(**found), kTokenPin);
        ASSERT_TRUE(signedDoc.ok()) << signedDoc.error->message();
        EXPECT_THAT(signedDoc.value, HasSubstr("Подпись выработана успешно\r\n"));
        EXPECT_EQ(OpensslVerify(std::string(100'000, 'x'), ReadFile(output)), 0);

        auto verified = provider.SignVerify({}, document, output, files_.file("log.2.log"));
        EXPECT_TRUE(verified.ok());
        EXPECT_THAT(verified.value, HasSubstr(std::string("Подписант: ") + signer));
        EXPECT_THAT(verified.value, HasSubstr("Результат проверки: подпись верна"));
    }
    const std::string other = files_.write("other.dat", "y");
    auto tampered = provider.SignVerify({}, other, files_.file("out.1.p7s"), files_.file("log.2.log"));
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error->AsCPError()->StatusCode, 60017);

    auto wrong = provider.SignDocument({}, document, files_.file("out.2.p7s"), files_.file("log.1.log"),
                                       provider.KeyIdOf(certificateOf(listed.value, kEcSigner)), "0000");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error->message(), "60008: Введён неверный пароль защиты личного ключа");
    EXPECT_THAT(wrong.value, HasSubstr("C_Login: CKR_PIN_INCORRECT"));
}

TEST_F(Pkcs11ProviderTest, TheKeyCheckAnswersFromOneLogin) {
    Pkcs11Provider provider(Reader());
    auto listed = provider.GetCertificates(false);
    ASSERT_TRUE(listed.ok());
    const std::string pki = provider.KeyIdOf(certificateOf(listed.value, kRsaSigner));
    const auto check = [&](const std::string& pin) { return provider.CheckKey({}, "", "", pki, pin).answer; };

    // The logins each check made: one for a PIN that was sent, none where the token was gone or
    // its PIN locked (a locked PIN is never sent).
    struct Case {
        const char* flag;
        const char* pin;
        KeyCheckAnswer answer;
        int logins;
    };
    for (const auto& c : {Case{nullptr, kTokenPin, KeyCheckAnswer::Ok, 1},
                          Case{nullptr, "0000", KeyCheckAnswer::WrongPassword, 1},
                          Case{"removed", kTokenPin, KeyCheckAnswer::CarrierMissing, 0},
                          Case{"locked", kTokenPin, KeyCheckAnswer::Failed, 0},
                          Case{"pad-cancelled", kTokenPin, KeyCheckAnswer::NotChecked, 1}}) {
        SetUp();
        if (c.flag) Flag(c.flag);
        const int before = UserLogins();
        EXPECT_EQ(check(c.pin), c.answer) << (c.flag ? c.flag : "") << " " << c.pin;
        EXPECT_EQ(UserLogins() - before, c.logins) << (c.flag ? c.flag : "") << " " << c.pin;
    }
    EXPECT_EQ(provider.CheckKey({}, "", "", "00FF", kTokenPin).answer, KeyCheckAnswer::Failed);

    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_EQ(provider.CheckKey(cancelled.get_token(), "", "", pki, kTokenPin).answer, KeyCheckAnswer::NotChecked);
}

// The carrier check of "check_privkey": slot list, token identity and certificate object, never a
// login, so a card that locks after three wrong PINs survives any number of checks (and a PIN-pad
// reader is never made to ask).
TEST_F(Pkcs11ProviderTest, TheCarrierCheckNeverLogsIn) {
    Pkcs11Provider provider(Reader());
    auto listed = provider.GetCertificates(false);
    ASSERT_TRUE(listed.ok());
    const std::string pki = provider.KeyIdOf(certificateOf(listed.value, kRsaSigner));
    Flag("lock-after", "3");
    struct Case {
        const char* flag;
        KeyCheckAnswer answer;
    };
    for (const auto& c : {Case{nullptr, KeyCheckAnswer::Ok}, Case{"pinpad", KeyCheckAnswer::Ok},
                          Case{"removed", KeyCheckAnswer::CarrierMissing}, Case{"locked", KeyCheckAnswer::Ok}}) {
        SCOPED_TRACE(c.flag ? c.flag : "present");
        if (c.flag) Flag(c.flag, kTokenPin);
        const int before = UserLogins();
        for (int i = 0; i < 5; ++i) {
            auto check = provider.CheckCarrier({}, pki);
            ASSERT_TRUE(check.has_value());
            EXPECT_EQ(check->answer, c.answer);
        }
        EXPECT_EQ(UserLogins(), before);
        if (c.flag) Unflag(c.flag);
    }
    EXPECT_FALSE(std::filesystem::exists(File("reader/locked")));
    EXPECT_EQ(OpenSessions(), 0);
    // Still the right PIN signs: no attempt was spent.
    EXPECT_EQ(provider.CheckKey({}, "", "", pki, kTokenPin).answer, KeyCheckAnswer::Ok);

    EXPECT_EQ(provider.CheckCarrier({}, "00FF")->answer, KeyCheckAnswer::NotChecked);
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_EQ(provider.CheckCarrier(cancelled.get_token(), pki)->answer, KeyCheckAnswer::NotChecked);
}

// A module that hangs in C_Initialize: the provider is made at once (start-up goes on), each call
// that needs the module fails within the load limit naming it, and once the module is done it is used.
TEST_F(Pkcs11ProviderTest, AModuleThatHangsInItsInitialisationDelaysNothing) {
    Flag("hang-initialize");
    auto options = Reader();
    options.loadLimit = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    Pkcs11Provider provider(options);
    // Declared after the provider, so gone first: the worker's stuck call returns before it is joined.
    struct Release {
        ~Release() { Unflag("hang-initialize"); }
    } release;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    auto path = provider.GetAvcmutPath();
    ASSERT_FALSE(path.ok());
    EXPECT_THAT(path.error->message(), HasSubstr(MORVIK_TEST_READER));
    EXPECT_THAT(path.error->message(), HasSubstr("did not finish loading in time"));
    auto listed = provider.GetCertificates(true);
    EXPECT_FALSE(listed.ok());
    EXPECT_TRUE(listed.value.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "each wait is bounded";

    Unflag("hang-initialize");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!provider.GetAvcmutPath().ok() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(provider.GetAvcmutPath().ok());
    EXPECT_EQ(provider.GetCertificates(true).value.size(), 5U);
}

// A module named by its file name alone is found as the dynamic loader or p11-kit would find it:
// SoftHSM2's library is outside the loader's folders and registered with p11-kit.
TEST_F(Pkcs11ProviderTest, AModuleNamedWithoutAFolderIsFound) {
    const std::string name = std::filesystem::path(MORVIK_SOFTHSM_MODULE).filename();
    const auto candidates = pkcs11::ModuleCandidates(name);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), name);
    EXPECT_EQ(pkcs11::ModuleCandidates("/opt/x/module.so"), std::vector<std::string>{"/opt/x/module.so"});

    auto options = SoftHsm();
    options.modulePath = name;
    Pkcs11Provider provider(options);
    auto path = provider.GetAvcmutPath();
    EXPECT_TRUE(path.ok()) << path.error->message();
    EXPECT_EQ(provider.GetCertificates(false).value.size(), 5U);

    options.modulePath = "libno-such-module.so";
    Pkcs11Provider missing(options);
    auto none = missing.GetAvcmutPath();
    ASSERT_FALSE(none.ok());
    EXPECT_THAT(none.error->message(), HasSubstr("cannot load PKCS#11 module libno-such-module.so"));
}

TEST_F(Pkcs11ProviderTest, ARefreshHasNothingToDoForATokenAndSucceeds) {
    Pkcs11Provider provider(SoftHsm());
    auto refreshed = provider.UpdateCerts({});
    EXPECT_TRUE(refreshed.ok());
    EXPECT_THAT(refreshed.value, HasSubstr("обновлять нечего"));
    EXPECT_TRUE(provider.StopSign().has_value());
}

}  // namespace
}  // namespace morvik::crypto
