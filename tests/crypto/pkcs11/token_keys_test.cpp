// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/token_keys.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include "morvik/crypto/cert_store.hpp"
#include "morvik/crypto/pkcs11/cms.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"
#include "softhsm_tokens.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

using morvik::testing::kEcSigner;
using morvik::testing::kKeylessSigner;
using morvik::testing::kP12Signer;
using morvik::testing::kRsaSigner;
using morvik::testing::kTokenPin;
using morvik::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class TokenKeysTest : public morvik::testing::SoftHsmTokens {
protected:
    // The key id of the (first) listed certificate with this common name.
    static std::string pkiOf(const CertificateList& list, const std::string& commonName) {
        for (const auto& c : list) {
            if (c->CommonName == commonName) return TokenKeys::KeyIdOf(*c);
        }
        ADD_FAILURE() << "no certificate of " << commonName;
        return {};
    }
    static std::shared_ptr<const std::string> document(std::string text) {
        return std::make_shared<const std::string>(std::move(text));
    }
    static std::optional<std::int32_t> codeOf(const TokenVisit& visit) {
        if (!visit.error) return std::nullopt;
        const CPError* error = visit.error->AsCPError();
        return error ? std::optional(error->StatusCode) : std::optional<std::int32_t>(-1);
    }
};

// The DER of every certificate a CMS signature carries.
std::vector<std::string> embeddedCertificates(const std::string& signature) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(signature.size()));
    std::vector<std::string> ders;
    if (cms == nullptr) return ders;
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(sk_X509_value(certs, i), &der);
        if (size > 0) ders.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
    }
    sk_X509_pop_free(certs, X509_free);
    CMS_ContentInfo_free(cms);
    return ders;
}

std::vector<std::string> commonNames(const CertificateList& list) {
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c->CommonName);
    return names;
}

TEST_F(TokenKeysTest, ListsTheCertificatesWithAKeyAsTheStoreDescribesThem) {
    TokenKeys keys(SoftHsm());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok()) << listed.error->message();
    // The CA's certificate allows no client authentication; the foreign one lacks the national
    // extension. The token filled without public keys shows both its certificates before a login.
    // The RSA key has its certificate and a renewal of it.
    EXPECT_THAT(commonNames(listed.value),
                UnorderedElementsAre(kRsaSigner, kRsaSigner, kEcSigner, kP12Signer, kKeylessSigner));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < listed.value.size(); ++i) {
        const Certificate& listedCert = *listed.value[i];
        EXPECT_EQ(listedCert.AgentCertId, std::to_string(i));
        ids.insert(TokenKeys::KeyIdOf(listedCert));
        std::optional<Certificate> described;
        for (const char* file : {"rsa.der", "rsa-renewed.der", "ec.der", "p12.der", "keyless.der"}) {
            if (ReadFile(File(file)) == listedCert.CertBytes) described = getDNFromCert(listedCert.CertBytes).value();
        }
        ASSERT_TRUE(described.has_value()) << listedCert.CommonName;
        EXPECT_EQ(listedCert.CertBytes, described->CertBytes);
        EXPECT_EQ(listedCert.FIO, described->FIO);
        EXPECT_EQ(listedCert.Organization, described->Organization);
        EXPECT_EQ(listedCert.Pki.size(), 40U);
        EXPECT_EQ(listedCert.Pki, [&] {
            std::string upper = described->Pki;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return upper;
        }());
    }

    EXPECT_EQ(ids.size(), listed.value.size()) << "every certificate has a key id of its own";

    auto options = SoftHsm();
    options.requireNationalExtension = false;
    TokenKeys anyCertificate(options);
    auto all = anyCertificate.LoadCertificates();
    ASSERT_TRUE(all.ok());
    EXPECT_THAT(commonNames(all.value),
                UnorderedElementsAre(kRsaSigner, kRsaSigner, kEcSigner, kP12Signer, kKeylessSigner, "Foreign Signer"));
}

TEST_F(TokenKeysTest, AModuleThatCannotBeLoadedFailsTheList) {
    auto options = SoftHsm();
    options.modulePath = File("no-such-module.so");
    TokenKeys keys(options);
    auto listed = keys.LoadCertificates();
    // The constructor does not report a bad module; the first listing does, with the path in the
    // message and no certificates in the value.
    ASSERT_FALSE(listed.ok());
    EXPECT_THAT(listed.error->message(), HasSubstr("no-such-module.so"));
    EXPECT_TRUE(listed.value.empty());
}

TEST_F(TokenKeysTest, SignsWithTheRsaAndTheEcKeyAndOpensslVerifies) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    for (const char* signer : {kRsaSigner, kEcSigner}) {
        SCOPED_TRACE(signer);
        const std::string text = std::string("документ для ") + signer;
        auto visit = keys.Visit({}, pkiOf(listed.value, signer), kTokenPin, PinOrigin::Kept, document(text));
        ASSERT_FALSE(visit.error) << visit.error->message();
        EXPECT_EQ(OpensslVerify(text, visit.signature), 0) << ReadFile(File("verify/errors"));
        EXPECT_NE(OpensslVerify(text + ".", visit.signature), 0);
        // The utility's form: SHA-256, the signed attributes, the signer's certificate; CAdES-BES's
        // signing-certificate-v2 (id-aa-signingCertificateV2).
        const std::string printed = OpensslPrint(visit.signature);
        for (const char* part : {"sha256", "contentType", "signingTime", "messageDigest", "Morvik Test CA",
                                 "id-smime-aa-signingCertificateV2"}) {
            EXPECT_THAT(printed, HasSubstr(part));
        }
        EXPECT_THAT(printed, ::testing::Not(HasSubstr("eContent: <ABSENT>\n            eContent:")));
        EXPECT_THAT(visit.log, ::testing::Contains(std::string("Подписант: ") + signer));
        EXPECT_EQ(OpenSessions(), 0) << "the session is closed after each visit";
    }
}

// A token filled the PKCS#12 way (certificate and private key, no public key): its certificate is
// listed before the login and signs after it; a certificate whose key is not there answers the
// missing key once logged in.
TEST_F(TokenKeysTest, ATokenWithoutPublicKeyObjectsSignsAfterTheLogin) {
    for (const auto& options : {SoftHsm(), Reader()}) {
        TokenKeys keys(options);
        auto listed = keys.LoadCertificates();
        ASSERT_TRUE(listed.ok());
        auto visit = keys.Visit({}, pkiOf(listed.value, kP12Signer), kTokenPin, PinOrigin::Kept, document("p12"));
        ASSERT_FALSE(visit.error) << visit.error->message();
        EXPECT_EQ(OpensslVerify("p12", visit.signature), 0) << ReadFile(File("verify/errors"));

        auto keyless = keys.Visit({}, pkiOf(listed.value, kKeylessSigner), kTokenPin, PinOrigin::Kept, document("x"));
        EXPECT_EQ(codeOf(keyless), 60007);
        EXPECT_TRUE(keyless.signature.empty());
        EXPECT_THAT(keyless.log, ::testing::Contains(HasSubstr("нет личного ключа")));
        if (options.modulePath == MORVIK_TEST_READER) {
            EXPECT_EQ(OpenSessions(), 0);
        }
    }
}

// Two certificates on one key (a renewal: same CKA_ID, same Pki): each signature carries the one
// that was chosen, not whichever the token shows first.
TEST_F(TokenKeysTest, ARenewedCertificateOnTheSameKeySignsWithTheChosenOne) {
    TokenKeys keys(SoftHsm());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    std::vector<CertificatePtr> renewals;
    for (const auto& c : listed.value) {
        if (c->CommonName == kRsaSigner) renewals.push_back(c);
    }
    ASSERT_EQ(renewals.size(), 2U);
    EXPECT_EQ(renewals[0]->Pki, renewals[1]->Pki);
    for (const auto& chosen : renewals) {
        auto visit = keys.Visit({}, TokenKeys::KeyIdOf(*chosen), kTokenPin, PinOrigin::Kept, document("renewal"));
        ASSERT_FALSE(visit.error) << visit.error->message();
        EXPECT_EQ(OpensslVerify("renewal", visit.signature), 0);
        EXPECT_EQ(embeddedCertificates(visit.signature), std::vector<std::string>{chosen->CertBytes})
            << "signed with certificate " << chosen->AgentCertId;
    }
}

TEST_F(TokenKeysTest, AWrongPinIsTriedOnceAndAnswersTheWrongPassword) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kRsaSigner);

    const int before = UserLogins();
    auto wrong = keys.Visit({}, pki, "0000", PinOrigin::Kept, document("x"));
    EXPECT_EQ(codeOf(wrong), 60008);
    EXPECT_TRUE(wrong.signature.empty());
    EXPECT_EQ(UserLogins(), before + 1);
    EXPECT_THAT(wrong.log, ::testing::Contains("Ошибка: C_Login: CKR_PIN_INCORRECT"));

    // An empty PIN never reaches the token, where it would use up an attempt.
    auto empty = keys.Visit({}, pki, "", PinOrigin::JustTyped, nullptr);
    EXPECT_EQ(codeOf(empty), 60008);
    EXPECT_EQ(UserLogins(), before + 1);

    auto check = keys.Visit({}, pki, kTokenPin, PinOrigin::JustTyped, nullptr);
    EXPECT_FALSE(check.error);
    EXPECT_EQ(UserLogins(), before + 2);
    EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(TokenKeysTest, ALockedPinIsAnErrorOfItsOwn) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kEcSigner);
    Flag("lock-after", "2");
    EXPECT_EQ(codeOf(keys.Visit({}, pki, "0000", PinOrigin::JustTyped, nullptr)), 60008);
    EXPECT_EQ(codeOf(keys.Visit({}, pki, "0001", PinOrigin::JustTyped, nullptr)), 60008);
    // Locked now: the right PIN does not help, and the answer says why.
    auto locked = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("x"));
    EXPECT_EQ(codeOf(locked), kPinLockedCode);
    EXPECT_EQ(locked.error->message(), "60036: ПИН-код носителя личных ключей заблокирован.");
    EXPECT_TRUE(locked.signature.empty());
}

// A card that locks after three wrong PINs and a batch of ten with a wrong PIN from the service:
// one attempt is spent, the other documents answer the wrong PIN without a login.
TEST_F(TokenKeysTest, ARefusedPinIsNeverSentAgainUntilOneIsTyped) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string rsa = pkiOf(listed.value, kRsaSigner);
    const std::string ec = pkiOf(listed.value, kEcSigner);
    Flag("lock-after", "3");
    const int before = UserLogins();
    for (int i = 0; i < 10; ++i) {
        auto visit = keys.Visit({}, rsa, "0000", PinOrigin::Kept, document("doc"));
        EXPECT_EQ(codeOf(visit), 60008);
        EXPECT_TRUE(visit.signature.empty());
        if (i > 0) {
            EXPECT_THAT(visit.log, ::testing::Contains(HasSubstr("повторно он не отправляется")));
        }
    }
    EXPECT_EQ(UserLogins(), before + 1);

    // Another PIN is tried; the refused one stays refused after a good login, until one is typed.
    EXPECT_FALSE(keys.Visit({}, rsa, kTokenPin, PinOrigin::Kept, document("doc")).error);
    EXPECT_EQ(codeOf(keys.Visit({}, rsa, "0000", PinOrigin::Kept, document("doc"))), 60008);
    EXPECT_EQ(UserLogins(), before + 2);
    // Each token keeps its own record.
    EXPECT_EQ(codeOf(keys.Visit({}, ec, "0000", PinOrigin::Kept, document("doc"))), 60008);
    EXPECT_EQ(UserLogins(), before + 3);
    // Typed anew by the person, it is theirs to spend; the log says what is left.
    auto typed = keys.Visit({}, rsa, "0000", PinOrigin::JustTyped, nullptr);
    EXPECT_EQ(codeOf(typed), 60008);
    EXPECT_EQ(UserLogins(), before + 4);
    EXPECT_THAT(typed.log, ::testing::Contains("Внимание: осталась последняя попытка ввода ПИН-кода"));
    EXPECT_FALSE(std::filesystem::exists(File("reader/locked")));
}

// The PIN flags of the token info are read before a login: a locked PIN is never sent, and on the
// last attempt only a PIN the person has just typed is.
TEST_F(TokenKeysTest, TheTokensPinFlagsAreReadBeforeALogin) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kEcSigner);
    Flag("lock-after", "3");
    Flag("wrong-pins", "2\n");
    int logins = UserLogins();
    auto kept = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("last try"));
    EXPECT_EQ(codeOf(kept), 60008);
    EXPECT_THAT(kept.log, ::testing::Contains(HasSubstr("осталась последняя попытка")));
    EXPECT_EQ(UserLogins(), logins);
    auto typed = keys.Visit({}, pki, kTokenPin, PinOrigin::JustTyped, nullptr);
    EXPECT_FALSE(typed.error) << typed.error->message();
    EXPECT_THAT(typed.log, ::testing::Contains("Внимание: осталась последняя попытка ввода ПИН-кода"));
    EXPECT_EQ(UserLogins(), ++logins);

    Flag("wrong-pins", "1\n");
    auto low = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("count low"));
    EXPECT_FALSE(low.error);
    EXPECT_THAT(low.log, ::testing::Contains(HasSubstr("осталось мало")));
    EXPECT_EQ(UserLogins(), ++logins);

    Flag("locked");
    for (PinOrigin origin : {PinOrigin::Kept, PinOrigin::JustTyped}) {
        auto locked = keys.Visit({}, pki, kTokenPin, origin, document("locked"));
        EXPECT_EQ(codeOf(locked), kPinLockedCode);
    }
    EXPECT_EQ(UserLogins(), logins);
}

// While a batch holds the key, one login serves its check and every document (one entry on a PIN
// pad too); another PIN is not sent while the login is kept; the hold's end logs out.
TEST_F(TokenKeysTest, AHeldLoginServesTheWholeBatch) {
    for (const bool pinPad : {false, true}) {
        SCOPED_TRACE(pinPad ? "PIN pad" : "PIN from the computer");
        SetUp();
        if (pinPad) Flag("pinpad", kTokenPin);
        TokenKeys keys(Reader());
        auto listed = keys.LoadCertificates();
        ASSERT_TRUE(listed.ok());
        const std::string pki = pkiOf(listed.value, kRsaSigner);
        const int before = UserLogins();
        {
            auto hold = keys.HoldLogin(pki);
            ASSERT_NE(hold, nullptr);
            EXPECT_FALSE(keys.Visit({}, pki, kTokenPin, PinOrigin::JustTyped, nullptr).error);
            for (int i = 0; i < 4; ++i) {
                auto visit = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("batch"));
                ASSERT_FALSE(visit.error) << visit.error->message();
                EXPECT_EQ(OpensslVerify("batch", visit.signature), 0);
            }
            if (!pinPad) {
                EXPECT_EQ(codeOf(keys.Visit({}, pki, "0000", PinOrigin::Kept, document("x"))), 60008);
            }
            EXPECT_EQ(UserLogins(), before + 1);
            EXPECT_EQ(OpenSessions(), 1);
        }
        EXPECT_EQ(OpenSessions(), 0) << "logged out and closed when the hold goes";
        EXPECT_FALSE(keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("after")).error);
        EXPECT_EQ(UserLogins(), before + 2);
    }
}

TEST_F(TokenKeysTest, ATokenRemovedBetweenTwoDocumentsIsTheMissingCarrier) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kRsaSigner);
    EXPECT_FALSE(keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("first")).error);
    Flag("removed");
    auto second = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("second"));
    EXPECT_EQ(codeOf(second), 60029);
    EXPECT_TRUE(second.signature.empty());
    EXPECT_EQ(codeOf(keys.Visit({}, pki, kTokenPin, PinOrigin::JustTyped, nullptr)), 60029);
    // Put back, it signs again without a new list.
    Unflag("removed");
    EXPECT_FALSE(keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("third")).error);
    EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(TokenKeysTest, RemovedTokenErrorsFromALiveSessionAreTheMissingCarrierToo) {
    // A reader that still lists the token but fails its calls as removed.
    for (CK_RV rv : {CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED, CKR_SLOT_ID_INVALID}) {
        EXPECT_EQ(ErrorForRv(rv).StatusCode, 60029) << RvName(rv);
    }
    // A PIN refused for its form or its length is a wrong PIN like any other, not a failure of the module.
    for (CK_RV rv : {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE}) {
        EXPECT_EQ(ErrorForRv(rv).StatusCode, 60008) << RvName(rv);
    }
    EXPECT_EQ(ErrorForRv(CKR_PIN_LOCKED).StatusCode, kPinLockedCode);
    EXPECT_EQ(ErrorForRv(CKR_GENERAL_ERROR).StatusCode, 60035);
}

TEST_F(TokenKeysTest, ATokenDeletedUnderSoftHsmNeverAnswersOk) {
    // SoftHSM2 keeps a deleted token's slot inside a running process; its calls then fail.
    morvik::testing::TempDir copy;
    std::filesystem::copy(File("tokens"), copy.path() / "tokens", std::filesystem::copy_options::recursive);
    copy.write("softhsm2.conf", "directories.tokendir = " + copy.file("tokens") +
                                    "\nobjectstore.backend = file\nlog.level = ERROR\n");
    morvik::testing::ScopedEnv conf("SOFTHSM2_CONF", copy.file("softhsm2.conf"));
    TokenKeys keys(SoftHsm());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kEcSigner);
    ASSERT_FALSE(keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("first")).error);
    for (const auto& token : std::filesystem::directory_iterator(copy.path() / "tokens")) {
        std::filesystem::remove_all(token.path());
    }
    auto afterDeletion = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("second"));
    ASSERT_TRUE(afterDeletion.error);
    EXPECT_TRUE(afterDeletion.signature.empty());
    EXPECT_FALSE(keys.Visit({}, pki, kTokenPin, PinOrigin::JustTyped, nullptr).error == std::nullopt);
}

TEST_F(TokenKeysTest, TwoSigningsAtOnceBothSucceed) {
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    auto sign = [&](const char* signer) {
        return keys.Visit({}, pkiOf(listed.value, signer), kTokenPin, PinOrigin::Kept, document(std::string("doc ") + signer));
    };
    for (int round = 0; round < 3; ++round) {
        auto rsa = std::async(std::launch::async, sign, kRsaSigner);
        auto ec = std::async(std::launch::async, sign, kEcSigner);
        auto rsaVisit = rsa.get();
        auto ecVisit = ec.get();
        ASSERT_FALSE(rsaVisit.error) << rsaVisit.error->message();
        ASSERT_FALSE(ecVisit.error) << ecVisit.error->message();
        EXPECT_EQ(OpensslVerify(std::string("doc ") + kRsaSigner, rsaVisit.signature), 0);
        EXPECT_EQ(OpensslVerify(std::string("doc ") + kEcSigner, ecVisit.signature), 0);
    }
    EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(TokenKeysTest, APinPadReaderLogsInWithoutAPinAndItsWaitIsBounded) {
    Flag("pinpad", kTokenPin);
    auto options = Reader();
    TokenKeys keys(options);
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kRsaSigner);
    // The reader refuses a PIN from the computer: only a login without one gets through, whatever
    // was typed at the prompt.
    auto signed_ = keys.Visit({}, pki, "typed at the prompt", PinOrigin::Kept, document("on the pad"));
    ASSERT_FALSE(signed_.error) << signed_.error->message();
    EXPECT_EQ(OpensslVerify("on the pad", signed_.signature), 0);
    EXPECT_THAT(signed_.log, ::testing::Contains("Введите ПИН-код на считывателе"));

    // A user who takes long at the pad: cancelled, the caller is back at once.
    Flag("pinpad", std::string(kTokenPin) + "\n1500\n");
    std::stop_source cancel;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto cancelled = keys.Visit(cancel.get_token(), pki, "", PinOrigin::Kept, document("slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(cancelled.gaveUp);
    EXPECT_EQ(codeOf(cancelled), 60024);
    EXPECT_TRUE(cancelled.signature.empty());
}

TEST_F(TokenKeysTest, AVisitPastTheTimeLimitOrAfterStopAllGivesUp) {
    Flag("pinpad", std::string(kTokenPin) + "\n1500\n");
    auto options = Reader();
    options.visitLimit = std::chrono::milliseconds(200);
    {
        TokenKeys keys(options);
        auto listed = keys.LoadCertificates();
        ASSERT_TRUE(listed.ok());
        const std::string pki = pkiOf(listed.value, kEcSigner);
        const auto start = std::chrono::steady_clock::now();
        auto late = keys.Visit({}, pki, "", PinOrigin::Kept, document("late"));
        EXPECT_TRUE(late.gaveUp);
        EXPECT_EQ(codeOf(late), kTokenTimeoutCode) << "a time-out is not the user's cancel";
        EXPECT_THAT(late.log, ElementsAre("Ошибка: носитель не ответил вовремя"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }

    // StopAll gives up a visit waiting behind a slow one; it is latched for visits under way only.
    options.visitLimit = std::chrono::seconds(20);
    TokenKeys keys(options);
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kEcSigner);
    auto slow = std::async(std::launch::async, [&] { return keys.Visit({}, pki, "", PinOrigin::Kept, document("slow")); });
    auto second = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return keys.Visit({}, pki, "", PinOrigin::Kept, document("second"));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    keys.StopAll();
    auto stopped = second.get();
    EXPECT_TRUE(stopped.gaveUp);
    EXPECT_EQ(codeOf(stopped), 60024);
    EXPECT_THAT(stopped.log, ElementsAre("Ошибка: операция прервана"));
    EXPECT_TRUE(slow.get().gaveUp);
}

// A module whose C_Sign never returns: the visit ends at its limit as a time-out, later visits and
// scans answer at once while it is stuck (the list of the last scan stays), and once the module
// returns the token signs again.
TEST_F(TokenKeysTest, AHungModuleTimesOutOnceAndKeepsTheList) {
    auto options = Reader();
    options.visitLimit = std::chrono::seconds(2);
    TokenKeys keys(options);
    // Declared after the keys, so gone first: the stuck call returns before the worker is joined.
    struct Release {
        ~Release() { Unflag("hang-sign"); }
    } release;
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    const std::string pki = pkiOf(listed.value, kRsaSigner);
    Flag("hang-sign");
    auto hung = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("hangs"));
    EXPECT_TRUE(hung.gaveUp);
    EXPECT_EQ(codeOf(hung), kTokenTimeoutCode);
    EXPECT_EQ(hung.error->message(), "60037: Носитель личных ключей не ответил вовремя.");

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto next = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("next"));
        EXPECT_EQ(codeOf(next), kTokenTimeoutCode);
    }
    auto reloaded = keys.LoadCertificates();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "nothing waits out a limit again";
    EXPECT_FALSE(reloaded.ok());
    EXPECT_THAT(commonNames(reloaded.value), ::testing::ContainerEq(commonNames(listed.value)));
    EXPECT_EQ(codeOf(keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("next"))), kTokenTimeoutCode)
        << "the keys of the last scan are still known";

    Unflag("hang-sign");
    TokenVisit again;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        again = keys.Visit({}, pki, kTokenPin, PinOrigin::Kept, document("again"));
    } while (again.error && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(again.error) << again.error->message();
    EXPECT_EQ(OpensslVerify("again", again.signature), 0);
}

TEST_F(TokenKeysTest, AKeyThatWantsALoginBeforeEachSignatureGetsOne) {
    Flag("always-authenticate", kTokenPin);
    TokenKeys keys(Reader());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    for (const char* signer : {kRsaSigner, kEcSigner}) {
        auto visit = keys.Visit({}, pkiOf(listed.value, signer), kTokenPin, PinOrigin::Kept, document("each"));
        ASSERT_FALSE(visit.error) << visit.error->message();
        EXPECT_EQ(OpensslVerify("each", visit.signature), 0);
    }
}

TEST_F(TokenKeysTest, VerificationNamesSignerTimeAndVerdict) {
    TokenKeys keys(SoftHsm());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    auto visit = keys.Visit({}, pkiOf(listed.value, kEcSigner), kTokenPin, PinOrigin::Kept, document("verified"));
    ASSERT_FALSE(visit.error);
    morvik::testing::TempDir dir;
    const std::string doc = dir.write("doc", "verified");
    const std::string sig = dir.write("sig.p7s", visit.signature);
    const std::string other = dir.write("other", "verified?");

    auto good = VerifyDetached(doc, sig, File("ca.pem"));
    EXPECT_FALSE(good.error);
    EXPECT_THAT(good.lines, ::testing::Contains(std::string("Подписант: ") + kEcSigner));
    EXPECT_THAT(good.lines, ::testing::Contains(HasSubstr("Время подписи: ")));
    EXPECT_EQ(good.lines.back(), "Результат проверки: подпись верна");

    struct Case {
        std::string document, signature, bundle;
        std::int32_t code;
    };
    for (const auto& c : {Case{other, sig, File("ca.pem"), 60017}, Case{doc, sig, "", 60025},
                          Case{doc, doc, File("ca.pem"), 60011}, Case{doc, dir.file("none"), "", 60004}}) {
        auto bad = VerifyDetached(c.document, c.signature, c.bundle);
        ASSERT_TRUE(bad.error) << c.code;
        EXPECT_EQ(bad.error->StatusCode, c.code);
    }
}

// A certificate made for client authentication only (as most signing certificates are) is a valid
// document signer: the chain is not checked for e-mail.
TEST_F(TokenKeysTest, AClientAuthenticationOnlySignerIsTrusted) {
    TokenKeys keys(SoftHsm());
    auto listed = keys.LoadCertificates();
    ASSERT_TRUE(listed.ok());
    auto visit = keys.Visit({}, pkiOf(listed.value, kP12Signer), kTokenPin, PinOrigin::Kept, document("client auth"));
    ASSERT_FALSE(visit.error) << visit.error->message();
    morvik::testing::TempDir dir;
    auto verified = VerifyDetached(dir.write("doc", "client auth"), dir.write("sig.p7s", visit.signature), File("ca.pem"));
    EXPECT_FALSE(verified.error) << verified.error->Text;
    EXPECT_EQ(verified.lines.back(), "Результат проверки: подпись верна");
    // Still no trust without the CA.
    auto untrusted = VerifyDetached(dir.file("doc"), dir.file("sig.p7s"), "");
    ASSERT_TRUE(untrusted.error);
    EXPECT_EQ(untrusted.error->StatusCode, 60025);
}

}  // namespace
}  // namespace morvik::crypto::pkcs11
