// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/cert_store.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using morvik::testing::NameString;
using morvik::testing::ToPem;
using ::testing::HasSubstr;

core::TimePoint now() {
    return std::chrono::system_clock::now();
}

TEST(CertDate, FormatAndParseBack) {
    using namespace std::chrono;
    // The day of the month is written without a leading zero while hours, minutes and seconds are
    // padded to two digits: 5 March at 14:07:09 gives "5 Mar" and "14:07:09".
    const auto time = sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9);
    EXPECT_EQ(FormatCertDate(time), "Tue, 5 Mar 2024 14:07:09 UTC");
    EXPECT_EQ(FormatCertDate(sys_days(year(2049) / 12 / 31) + hours(23)), "Fri, 31 Dec 2049 23:00:00 UTC");
    EXPECT_EQ(ParseCertDate("Tue, 5 Mar 2024 14:07:09 UTC").value(), time);
    // One defect per text: nothing at all, no weekday or time, a zone other than UTC, a day past
    // the month's end, an unknown weekday, and text left over after a complete date.
    for (const char* bad : {"", "5 Mar 2024", "Tue, 5 Mar 2024 14:07:09 MSK", "Tue, 32 Mar 2024 14:07:09 UTC",
                            "Xyz, 5 Mar 2024 14:07:09 UTC", "Tue, 5 Mar 2024 14:07:09 UTC extra"}) {
        EXPECT_FALSE(ParseCertDate(bad).has_value()) << bad;
    }
}

TEST(GetDNFromCert, DescribesANationalCertificate) {
    CertSpec spec;
    const auto der = MakeCertificate(spec);
    LogCapture capture;
    const auto cert = getDNFromCert(der);
    ASSERT_TRUE(cert.has_value()) << cert.error().message();
    EXPECT_EQ(cert->Pki, "0aff");  // the loader upper-cases it
    EXPECT_EQ(cert->CommonName, "Иванов Иван Иванович");
    EXPECT_EQ(cert->Organization, "ООО \"Ромашка\"");
    EXPECT_EQ(cert->FIO, "Иванов Иван");
    EXPECT_EQ(cert->SerialNumber, "1F");
    EXPECT_EQ(cert->Unp, "");
    EXPECT_EQ(cert->CertBytes, der);
    // The expiry is checked only for being readable by ParseCertDate, not for a particular moment.
    EXPECT_TRUE(ParseCertDate(cert->DateOfExpiry).has_value()) << cert->DateOfExpiry;
    EXPECT_THAT(capture.Messages(),
                ::testing::ElementsAre("getDNFromCert: Иванов Иван Иванович", "getDNFromCert finished successfully"));
}

// One certificate to be refused. The error text is compared in full, both in the returned error
// and, behind a fixed prefix, in the last log message.
struct RefusalCase {
    std::string name;
    CertSpec spec;
    std::string error;
};

TEST(GetDNFromCert, RefusesUnsuitableCertificates) {
    auto noCn = CertSpec{};
    noCn.commonName = "";
    auto noSki = CertSpec{};
    noSki.ski = "";
    auto foreign = CertSpec{};
    foreign.extraExtensions = {"1.3.6.1.4.1.99999.1"};
    auto arcOnly = CertSpec{};
    // A certificate counts as national by an extension below the 1.2.112 arc. The arc by itself
    // has no further component and is not enough.
    arcOnly.extraExtensions = {"1.2.112"};
    auto otherArc = CertSpec{};
    // 1.2.1120.5 starts with the same characters as 1.2.112 but belongs to another arc, so a plain
    // text prefix match without the closing dot would wrongly accept it.
    otherArc.extraExtensions = {"1.2.1120.5"};
    const RefusalCase cases[] = {
        {"no common name", noCn, "CommonName is empty"},
        {"no key id", noSki, "CommonName: Иванов Иван Иванович, SubjectKeyId is empty"},
        {"foreign", foreign, "CommonName: Иванов Иван Иванович. The certificate is not Belarusian."},
        {"arc itself", arcOnly, "CommonName: Иванов Иван Иванович. The certificate is not Belarusian."},
        {"look-alike arc", otherArc, "CommonName: Иванов Иван Иванович. The certificate is not Belarusian."},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        const auto cert = getDNFromCert(MakeCertificate(c.spec));
        ASSERT_FALSE(cert.has_value()) << c.name;
        EXPECT_EQ(cert.error().message(), c.error) << c.name;
        EXPECT_EQ(capture.Messages().back(), "Error getDNFromCert: " + c.error) << c.name;
    }
}

TEST(GetDNFromCert, NameParts) {
    // FIO is surname, one space, given name. The space stays when a part is absent, so a lone
    // surname ends in a space and with neither part the field is a single space.
    auto surnameOnly = CertSpec{};
    surnameOnly.givenName.reset();
    EXPECT_EQ(getDNFromCert(MakeCertificate(surnameOnly))->FIO, "Иванов ");
    auto neither = CertSpec{};
    neither.surname.reset();
    neither.givenName.reset();
    neither.organization.reset();
    const auto cert = getDNFromCert(MakeCertificate(neither));
    EXPECT_EQ(cert->FIO, " ");
    EXPECT_EQ(cert->Organization, "");
    auto bigSerial = CertSpec{};
    // The explicit length is needed because the literal starts with a zero byte, at which a C
    // string would end. Leading zero bytes are dropped from the serial number: 00 00 AB 01 is
    // shown as AB01.
    bigSerial.serial = std::string("\x00\x00\xab\x01", 4);
    EXPECT_EQ(getDNFromCert(MakeCertificate(bigSerial))->SerialNumber, "AB01");
    auto zero = CertSpec{};
    // A serial of zero consists of leading zeros only, so dropping them leaves an empty text
    // rather than "0" or "00".
    zero.serial = std::string("\x00", 1);
    EXPECT_EQ(getDNFromCert(MakeCertificate(zero))->SerialNumber, "");
}

// One subject and the ASN.1 string type it is encoded in; the record must give back the same UTF-8
// text for any of them.
struct SubjectTextCase {
    std::string name;
    NameString encoding;
    std::string commonName;
    std::string organization;
};

// Subject texts reach the record as UTF-8 whichever string type the certificate encodes them in.
TEST(GetDNFromCert, SubjectTextInEveryStringType) {
    // PrintableString has no Cyrillic letters, so that row uses Latin text. BMPString stores two
    // bytes per character and has to be converted to UTF-8.
    const SubjectTextCase cases[] = {
        {"Cyrillic UTF8String", NameString::Utf8, "Сидорова Ёлка Юрьевна", "ЗАО «Щит»"},
        {"Cyrillic BMPString", NameString::Bmp, "Сидорова Ёлка Юрьевна", "ЗАО «Щит»"},
        {"Latin PrintableString", NameString::Printable, "Sidorova Yolka", "Shield Ltd."},
    };
    for (const auto& c : cases) {
        auto spec = CertSpec{};
        spec.nameString = c.encoding;
        spec.commonName = c.commonName;
        spec.organization = c.organization;
        // The surname is the common name up to its first space, "Sidorova" for "Sidorova Yolka".
        // Searching by bytes is fine in UTF-8, where a space byte never occurs inside a longer
        // character.
        spec.surname = c.commonName.substr(0, c.commonName.find(' '));
        spec.givenName.reset();
        LogCapture capture;
        const auto cert = getDNFromCert(MakeCertificate(spec));
        ASSERT_TRUE(cert.has_value()) << c.name << ": " << cert.error().message();
        EXPECT_EQ(cert->CommonName, c.commonName) << c.name;
        EXPECT_EQ(cert->Organization, c.organization) << c.name;
        EXPECT_EQ(cert->FIO, *spec.surname + " ") << c.name;
        EXPECT_EQ(capture.Messages().front(), "getDNFromCert: " + c.commonName) << c.name;
    }
}

// Bytes that are no certificate are refused with a reason and leave nothing in the list.
TEST(GetDNFromCert, MalformedDerIsRefused) {
    const auto good = MakeCertificate(CertSpec{});
    auto badLength = good;
    badLength[1] = '\x85';  // a length of five bytes, more than there are
    auto badTime = good;
    // 0x17 is the UTCTime tag and 0x0d its length of 13 bytes, so adding 2 lands on the year
    // digits. Two characters replace two, which keeps the enclosing DER lengths right and leaves
    // the time as the only defect.
    badTime.replace(badTime.find("\x17\x0d") + 2, 2, "9x");  // the first UTCTime's year
    // A time that is no time is refused when the certificate is parsed or when its dates are read.
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"one byte", "\x30"},
        {"text", "not a certificate at all"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"bad outer length", badLength},
        {"bad time", badTime},
        {"no tag", std::string(64, '\0')},
    };
    for (const auto& [name, der] : cases) {
        LogCapture capture;
        const auto cert = getDNFromCert(der);
        ASSERT_FALSE(cert.has_value()) << name;
        const auto parseRefusal = ::testing::StartsWith("cannot parse certificate: ");
        if (name == "bad time") {
            EXPECT_THAT(cert.error().message(),
                        ::testing::AnyOf(parseRefusal, ::testing::StartsWith("invalid certificate time: ")));
        } else {
            EXPECT_THAT(cert.error().message(), parseRefusal) << name;
        }
        EXPECT_EQ(capture.Messages().back(), "Error getDNFromCert: " + cert.error().message()) << name;
        // The same bytes go through the appending function too, which has no error to return here;
        // the refusal shows as a list that stays empty.
        CertificateList list;
        AppendSigningCertificates(list, der, now());
        EXPECT_TRUE(list.empty()) << name;
    }
}

// The rules for the entries of any store, fed directly (on Windows the store is the system's).
class StoreEntriesTest : public ::testing::Test {
protected:
    // Taking a Result lets a test add an entry whose reading failed, as fail("no permission")
    // does, next to entries with real bytes.
    void add(const std::string& name, Result<std::string> bytes) {
        entries_.push_back(platform::StoreEntry{name, std::move(bytes)});
    }
    // Starts from an empty list on each call, so the expected numbers begin at 0.
    CertificateList load() const {
        CertificateList list;
        AppendStoreEntries(list, entries_, now());
        return list;
    }

    // Kept in the order of the add calls, which is the order the expected AgentCertId numbers
    // follow.
    std::vector<platform::StoreEntry> entries_;
};

TEST_F(StoreEntriesTest, KeepsValidNationalClientCertificatesNumberedFromZero) {
    auto expired = CertSpec{};
    expired.commonName = "Old Cert";
    expired.notBefore = -std::chrono::hours(24 * 400);
    expired.notAfter = -std::chrono::hours(24);
    auto email = CertSpec{};
    email.commonName = "Mail Only";
    email.usages = {std::string(kEmailProtectionUsage)};
    auto noUsage = CertSpec{};
    noUsage.usages = {};
    auto foreign = CertSpec{};
    foreign.commonName = "Foreign";
    // Without the extra extensions nothing marks the certificate as national, so it is refused
    // although its dates and usages are the defaults.
    foreign.extraExtensions = {};
    auto second = CertSpec{};
    second.commonName = "Петров";
    second.ski = "\x01\x02\x03";
    add("a-expired.der", MakeCertificate(expired));
    add("b-valid.der", MakeCertificate(CertSpec{}));
    add("c-email.der", MakeCertificate(email));
    add("d-no-usage.der", MakeCertificate(noUsage));
    add("e-second.pem", ToPem(MakeCertificate(second)));
    add("f-foreign.der", MakeCertificate(foreign));

    LogCapture capture;
    const auto loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->AgentCertId, "0");
    EXPECT_EQ(loaded[0]->Pki, "0AFF");
    EXPECT_EQ(loaded[1]->AgentCertId, "1");
    EXPECT_EQ(loaded[1]->Pki, "010203");
    EXPECT_EQ(loaded[1]->CommonName, "Петров");

    const auto text = capture.Text();
    EXPECT_THAT(text, HasSubstr("cert Old Cert is old, dateOfExpiry: "));
    // A certificate without the client authentication usage is dropped silently, whereas an
    // expired or a foreign one leaves a message with its common name.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Mail Only")));
    EXPECT_THAT(text, HasSubstr("CommonName: Foreign. The certificate is not Belarusian."));
    EXPECT_THAT(text, HasSubstr("Certificat 0: PKI: 0AFF, Common Name: Иванов Иван Иванович, Organization: "));
    EXPECT_THAT(text, HasSubstr("Serial Number: 1F, Agent Cert Id: 0, "));
}

TEST_F(StoreEntriesTest, BadEntriesAreLoggedAndSkipped) {
    const auto good = MakeCertificate(CertSpec{});
    add("0-empty.cer", "");
    add("1-truncated.der", good.substr(0, good.size() / 2));
    add("2-text.txt", "not a certificate at all");
    // The certificate at the front is complete; the seven extra bytes alone make the entry
    // unacceptable.
    add("3-trailing.der", good + "garbage");
    add("4-unreadable", fail("no permission"));
    // The BEGIN and END lines are in place, so this entry has to be refused for its body and not
    // for a missing PEM frame.
    add("5-bad.pem", "-----BEGIN CERTIFICATE-----\nbm90IERFUg==\n-----END CERTIFICATE-----\n");
    // Two certificates in one PEM file are two entries of the store.
    add("9-bundle.pem", ToPem(good) + ToPem(MakeCertificate(CertSpec{})));

    LogCapture capture;
    const auto loaded = load();
    // Both certificates come from the bundle, numbered 0 and 1; the six entries before it
    // contribute nothing and take no number.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1]->AgentCertId, "1");
    const auto text = capture.Text();
    for (const char* name : {"0-empty.cer", "1-truncated.der", "2-text.txt", "3-trailing.der", "4-unreadable", "5-bad.pem"}) {
        EXPECT_THAT(text, HasSubstr(name));
    }
    EXPECT_THAT(text, HasSubstr("3-trailing.der from the store: trailing data"));
}

TEST_F(StoreEntriesTest, ClientAuthenticationListedTwiceIsTakenTwice) {
    auto twice = CertSpec{};
    // The list gets one element per client authentication usage, not per certificate: three
    // usages, two of them matching, give two elements.
    twice.usages = {std::string(kClientAuthUsage), std::string(kEmailProtectionUsage), std::string(kClientAuthUsage)};
    add("twice.der", MakeCertificate(twice));
    const auto loaded = load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1]->AgentCertId, "1");
}

TEST(CertificateCache, LoadsOnceThenOnEveryReload) {
    std::atomic<int> loads{0};
    // Each load returns a new certificate stamped with the load count, so the common name tells
    // which load a result came from.
    CertificateCache cache([&] {
        ++loads;
        auto cert = std::make_shared<Certificate>();
        cert->AgentCertId = "0";
        cert->CommonName = "load " + std::to_string(loads.load());
        return Outcome<CertificateList>{{cert}, std::nullopt};
    });
    EXPECT_FALSE(cache.FindCert("0").has_value());  // never loads
    EXPECT_EQ(loads, 0);
    // Held across the reload below to show that the reload replaces the cached list instead of
    // changing certificates already given out.
    const auto first = cache.GetCertificates(false);
    EXPECT_EQ(cache.GetCertificates(false).value.size(), 1u);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(cache.GetCertificates(true).value.front()->CommonName, "load 2");
    EXPECT_EQ(first.value.front()->CommonName, "load 1");  // handed-out certificates stay as they were
    EXPECT_EQ(cache.FindCert("0").value()->CommonName, "load 2");
    const auto missing = cache.FindCert("1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "certificate not found");
}

// On a fresh cache a forced reload first fills it, as any first call does, and then loads again
// because a reload was asked for, hence two loads for one call.
TEST(CertificateCache, FirstReloadOfTheProcessLoadsTwice) {
    int loads = 0;
    CertificateCache cache([&] {
        ++loads;
        return Outcome<CertificateList>{};
    });
    cache.GetCertificates(true);
    EXPECT_EQ(loads, 2);
}

TEST(CertificateCache, RacingFirstCallsLoadOnce) {
    // Atomic because the loader may run on whichever calling thread gets there first.
    std::atomic<int> loads{0};
    CertificateCache cache([&] {
        ++loads;
        return Outcome<CertificateList>{{std::make_shared<Certificate>()}, std::nullopt};
    });
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] { EXPECT_EQ(cache.GetCertificates(false).value.size(), 1u); });
    }
    // Destroying a jthread joins it, so after this line all eight calls have finished and the
    // count is final. Reading it earlier could miss a second load still under way.
    callers.clear();
    EXPECT_EQ(loads, 1);
}

TEST(CertificateCache, FailedLoadEmptiesTheCache) {
    // Captured by reference, so flipping it between the two calls turns a working loader into a
    // failing one within the same cache.
    bool failing = false;
    CertificateCache cache([&] {
        if (failing) return Outcome<CertificateList>{{}, ProviderError(Error("store gone"))};
        return Outcome<CertificateList>{{std::make_shared<Certificate>()}, std::nullopt};
    });
    EXPECT_EQ(cache.GetCertificates(false).value.size(), 1u);
    failing = true;
    LogCapture capture;
    const auto reloaded = cache.GetCertificates(true);
    // The certificate from the first load is not kept as a fallback: a failed reload returns an
    // empty list together with the loader's error.
    EXPECT_TRUE(reloaded.value.empty());
    ASSERT_FALSE(reloaded.ok());
    EXPECT_EQ(reloaded.error->message(), "store gone");
    EXPECT_EQ(capture.Messages().back(), "Error loading certificates: store gone");
}

}  // namespace
}  // namespace morvik::crypto
