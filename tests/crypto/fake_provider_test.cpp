// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/fake_provider.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "morvik/crypto/fake_signature.hpp"
#include "fake_provider_fixture.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::crypto {
namespace {

using namespace std::chrono_literals;
using morvik::testing::ReadFile;
using morvik::testing::TempDir;
using Messages = std::vector<std::string>;

using morvik::testing::FakeProviderTest;
using morvik::testing::ManualClock;

// FindCert does not load anything itself: "1" is unknown before GetCertificates and found after
// it, with no other change in between.
TEST_F(FakeProviderTest, FindCertSearchesOnlyWhatGetCertificatesLoaded) {
    const auto before = provider_.FindCert("1");
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().message(), "certificate not found");
    EXPECT_EQ(before.error().AsCPError(), nullptr);

    // Passing false does not prevent loading here, because nothing has been loaded yet.
    const auto list = provider_.GetCertificates(false);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value.size(), 1U);
    // Of these fields only the last equals "1", the id that FindCert is asked for.
    const Certificate expected{
        "12345",          "Test Common Name", "Test Organization", "31.12.2040",           "01.01.2020",
        "Test Test Test", "123456789",        "test cert bytes",   "11223344556677889900", "1"};
    EXPECT_EQ(*list.value[0], expected);

    const auto found = provider_.FindCert("1");
    ASSERT_TRUE(found.has_value());
    // Comparing pointers shows that the lookup hands out the very object in the list and not an
    // equal copy.
    EXPECT_EQ(found->get(), list.value[0].get());
    // Ids are matched as exact text: "1 " is not trimmed, "01" is not read as a number, and an
    // empty id matches nothing.
    for (const char* other : {"2", "1 ", "01", ""}) {
        const auto missing = provider_.FindCert(other);
        ASSERT_FALSE(missing.has_value()) << other;
        EXPECT_EQ(missing.error().message(), "certificate not found");
    }

    // The first two entries belong to the lookup made before loading. A failed lookup is logged as
    // an error, and the single success line comes from the one lookup that found something.
    EXPECT_EQ(logs_.Entries()[0], (testing::LogEntry{"info", "FindCert: 1"}));
    EXPECT_EQ(logs_.Entries()[1], (testing::LogEntry{"error", "Error find cert: certificate not found"}));
    EXPECT_EQ(logs_.Count("Find cert finished successfully"), 1);
}

TEST_F(FakeProviderTest, LoadsOnFirstCallAndOnEveryReloadKeepingOldCertificates) {
    const auto first = provider_.GetCertificates(true);  // the first call loads, the reload loads again
    // The two start lines stand inside one pair of "Loading certificates" lines: the first load
    // and the requested reload happen within the same call.
    EXPECT_EQ(logs_.Messages(),
              (Messages{"Start loading certificates...", "initCerstoreCertificates started...", "Found certificates: 1",
                        "initCerstoreCertificates finished successfully", "initCerstoreCertificates started...",
                        "Found certificates: 1", "initCerstoreCertificates finished successfully",
                        "Loading certificates finished successfully"}));

    // Without a reload the list comes from memory: the count of loads stays at 2 and the
    // certificate is the same object as before.
    const auto cached = provider_.GetCertificates(false);
    EXPECT_EQ(logs_.Count("initCerstoreCertificates started..."), 2);
    EXPECT_EQ(cached.value[0].get(), first.value[0].get());

    const auto reloaded = provider_.GetCertificates(true);
    EXPECT_EQ(logs_.Count("initCerstoreCertificates started..."), 3);
    ASSERT_EQ(reloaded.value.size(), 1U);
    // The variable first still holds the old certificate, so its address cannot have been reused
    // and a different pointer means a new object. The old one stays readable after the reload,
    // which the next comparison relies on.
    EXPECT_NE(reloaded.value[0].get(), first.value[0].get());
    EXPECT_EQ(*reloaded.value[0], *first.value[0]);
    // Lookups follow the latest load: FindCert returns the reloaded object, not the one handed out
    // earlier.
    EXPECT_EQ(provider_.FindCert("1")->get(), reloaded.value[0].get());
}

TEST_F(FakeProviderTest, SignDocumentWritesTheCannedSignatureAndReplacesAnOldFile) {
    // The old file is longer than the signature on purpose. With 5000 bytes against 1700,
    // overwriting without truncation would leave 3300 bytes of 'x' at the end and the comparison
    // would fail.
    const std::string output = dir_.write("document.pdf.p7s", std::string(5000, 'x'));
    // Moving the clock after the provider was built tells a use stamped during signing from a time
    // taken at construction.
    clock_.Advance(10s);

    const auto result = sign(output);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.value, "Fake sign document output");
    EXPECT_EQ(ReadFile(output), *FakeSignatureDer());  // its form is checked in fake_signature_test
    EXPECT_EQ(provider_.LastUseTime(), clock_.Now());
    EXPECT_FALSE(provider_.IsStartSign());

    // Appending would give 3400 bytes here, twice the signature.
    ASSERT_TRUE(sign(output).ok());
    EXPECT_EQ(ReadFile(output), *FakeSignatureDer()) << "the second signature replaces the file";

    EXPECT_EQ(logs_.Messages(), (Messages{"Signing document started", "Signing document finished successfully",
                                          "Signing document started", "Signing document finished successfully"}));
    // The fixture passes this password to each signature. Text() is the whole log file, so the
    // search covers the other columns as well as the messages.
    EXPECT_EQ(logs_.Text().find("secret-password-1"), std::string::npos);
}

// Signing does not create missing parent folders; opening the output fails. The failure has to
// clear the running flag and give up the lock, or later operations on this provider would block.
TEST_F(FakeProviderTest, SignIntoMissingFolderFailsAndReleasesTheLock) {
    const std::string output = dir_.file("no-such-folder/out.p7s");
    const auto failed = sign(output);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.value, "");
    EXPECT_EQ(failed.error->AsCPError(), nullptr);
#ifdef _WIN32
    // The system's wording after the path can differ with the language of Windows, so only the
    // start is compared: rfind with position 0 matches at the beginning or not at all.
    EXPECT_EQ(failed.error->message().rfind("open " + output + ": ", 0), 0u) << failed.error->message();
#else
    EXPECT_EQ(failed.error->message(), "open " + output + ": No such file or directory");
#endif
    EXPECT_FALSE(provider_.IsStartSign());

    const auto entries = logs_.Entries();
    // One failure leaves three lines: the start, the bare error and the closing line that repeats
    // the error's text.
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[1], (testing::LogEntry{"error", failed.error->message()}));
    EXPECT_EQ(entries[2],
              (testing::LogEntry{"error", "Signing document finished with error: " + failed.error->message()}));

    // The lock was released: the next signature (and the other locked operations) go through.
    EXPECT_TRUE(sign(dir_.file("out.p7s")).ok());
    EXPECT_TRUE(provider_.UpdateCerts({}).ok());
}

// A signature leaves a watcher on its connection's stop token, and the watcher stays after the
// signature has returned. That is why cancelling later still logs, once for each signature made on
// that connection.
TEST_F(FakeProviderTest, CancellationOfTheConnectionIsLoggedOncePerSignature) {
    std::stop_source connection;
    std::stop_source otherConnection;
    ASSERT_TRUE(sign(dir_.file("a.p7s"), connection.get_token()).ok());
    ASSERT_TRUE(sign(dir_.file("b.p7s"), connection.get_token()).ok());
    ASSERT_TRUE(sign(dir_.file("c.p7s"), otherConnection.get_token()).ok());
    EXPECT_EQ(logs_.Count("Canceling sign document"), 0);

    connection.request_stop();
    // Two of the three signatures used this connection, so two watchers fire and the one on
    // otherConnection stays quiet.
    EXPECT_EQ(logs_.Count("Canceling sign document"), 2);
    // A stop source can be stopped only once; a repeated request runs no callbacks, so the count
    // stays at 2.
    connection.request_stop();
    EXPECT_EQ(logs_.Count("Canceling sign document"), 2);

    // A signature on a connection that is already gone notices it at once.
    ASSERT_TRUE(sign(dir_.file("d.p7s"), connection.get_token()).ok());
    // A stop callback registered on a token that is already stopped runs during registration,
    // which takes the count from 2 to 3. The signature succeeds all the same: cancellation is
    // logged but does not end it.
    EXPECT_EQ(logs_.Count("Canceling sign document"), 3);

    otherConnection.request_stop();
    EXPECT_EQ(logs_.Count("Canceling sign document"), 4);
}

TEST(FakeProviderLifetime, WatchersDoNotOutliveTheProvider) {
    TempDir dir;
    testing::LogCapture logs;
    std::stop_source connection;
    {
        // The inner block destroys the provider while the connection lives on. Its watchers must
        // go with it, otherwise the later stop request would call into a destroyed object.
        FakeProvider provider;
        ASSERT_TRUE(provider.SignDocument(connection.get_token(), "", dir.file("a.p7s"), "", "", "").ok());
    }
    connection.request_stop();
    EXPECT_EQ(logs.Count("Canceling sign document"), 0);
}

TEST_F(FakeProviderTest, ChecksAlwaysPassAndRecordTheUse) {
    // The second case passes a wrong password and files that were never created, and still gets
    // Ok: the answer does not depend on the arguments.
    const struct {
        std::string input, output, key, password;
    } cases[] = {{"", "", "", ""}, {dir_.file("in"), dir_.file("out"), "12345", "wrong"}};
    for (const auto& c : cases) {
        // A step before each check gives it a time of its own, so a stamp left by the previous
        // check cannot pass for a new one.
        clock_.Advance(1s);
        EXPECT_EQ(provider_.CheckKey({}, c.input, c.output, c.key, c.password).answer, KeyCheckAnswer::Ok);
        EXPECT_EQ(provider_.LastUseTime(), clock_.Now());
    }
    EXPECT_EQ(logs_.Count("Start checking private key carrier and password..."), 2);
    EXPECT_EQ(logs_.Count("Password correct"), 2);
    EXPECT_EQ(logs_.Count("private key carrier exist"), 2);
    EXPECT_EQ(logs_.Count("Finished checking private key carrier and password"), 2);
    EXPECT_EQ(logs_.Text().find("wrong"), std::string::npos);
}

TEST_F(FakeProviderTest, VerifyAndUpdateGiveCannedTextsAndRecordTheUse) {
    clock_.Advance(5s);
    const auto verified = provider_.SignVerify({}, dir_.file("doc"), dir_.file("doc.p7s"), dir_.file("verify.log"));
    EXPECT_TRUE(verified.ok());
    EXPECT_EQ(verified.value, "");
    EXPECT_EQ(provider_.LastUseTime(), clock_.Now());

    // The second step separates the two stamps: UpdateCerts has to record 10 seconds after the
    // start, not keep the 5 left by SignVerify.
    clock_.Advance(5s);
    const auto updated = provider_.UpdateCerts({});
    EXPECT_TRUE(updated.ok());
    EXPECT_EQ(updated.value, "Fake update certs output");
    EXPECT_EQ(provider_.LastUseTime(), clock_.Now());

    EXPECT_EQ(logs_.Messages(), (Messages{"SignVerify started", "SignVerify finished successfully",
                                          "Starting update cert...", "Finished update cert successfully"}));
}

// One row for the warm-up test. Rows share no state, because a new fixture, and with it a new
// provider and clock, is built for each.
struct WarmUpCase {
    const char* name;
    bool usedBefore;            // an operation recorded a use at the start
    std::chrono::seconds idle;  // time between that start and the warm-up
    bool moves;                 // whether the warm-up moves the time of last use
};

class PrepareAvCmUt4Test : public FakeProviderTest, public ::testing::WithParamInterface<WarmUpCase> {};

// The limit is inclusive: 15 minutes are 900 seconds, so 899 idle seconds leave the last use alone
// and 900 move it to the present. A provider that was never used is warmed up even with no idle
// time.
TEST_P(PrepareAvCmUt4Test, MovesTheLastUseOnlyAfterFifteenIdleMinutes) {
    const auto& c = GetParam();
    if (c.usedBefore) provider_.UpdateCerts({});
    // This must be read before the clock advances: it is the value expected in the rows where the
    // warm-up changes nothing.
    const auto before = provider_.LastUseTime();
    clock_.Advance(c.idle);

    provider_.PrepareAvCmUt4();
    EXPECT_EQ(provider_.LastUseTime(), c.moves ? clock_.Now() : before);
}

// The last argument turns each row's name into part of the test's name, so names must be unique
// and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareAvCmUt4Test,
                         ::testing::Values(WarmUpCase{"NeverUsed", false, 0s, true},
                                           WarmUpCase{"RightAfterUse", true, 0s, false},
                                           WarmUpCase{"JustUnderFifteenMinutes", true, 899s, false},
                                           WarmUpCase{"ExactlyFifteenMinutes", true, 900s, true},
                                           WarmUpCase{"LongIdle", true, 3600s, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(FakeProviderTest, FreshProviderHasNeverBeenUsedAndWarmUpLogsNothing) {
    // TimePoint::min() stands for "never used", and callers can tell it from any time the manual
    // clock gives here.
    EXPECT_EQ(provider_.LastUseTime(), core::TimePoint::min());
    provider_.PrepareAvCmUt4();
    provider_.PrepareAvCmUt4();
    EXPECT_EQ(provider_.LastUseTime(), clock_.Now());
    EXPECT_TRUE(logs_.Entries().empty());
}

TEST_F(FakeProviderTest, VersionsFromTheSystemLine) {
    const auto versions = provider_.GetVersionSoftware();
    ASSERT_TRUE(versions.ok()) << versions.error->message();
    // The system line arrives already wrapped in quotes, so OsVersion begins with a quote
    // character of its own.
    EXPECT_TRUE(versions.value.OsVersion.starts_with("\"")) << versions.value.OsVersion;
    EXPECT_EQ(versions.value.AvestVersion, "1.2.3");
    EXPECT_EQ(logs_.Messages(), (Messages{"Checking versions of soft...", "GetVersionSoftware finish successfully"}));
}

TEST(FakeProviderVersions, SystemLineThatCannotBeReadIsEmptyWithTheError) {
    testing::LogCapture logs;
    // Starting from the regular command and replacing only the program keeps the other settings as
    // they are in normal use.
    platform::ProcessSpec missing = OsVersionCommand();
    missing.program = "/nonexistent/morvik-no-uname";
    FakeProvider provider(core::SystemClock(), missing);

    const auto versions = provider.GetVersionSoftware();
    ASSERT_FALSE(versions.ok());
    EXPECT_EQ(versions.value.OsVersion, "");
    // A failed system line does not discard the rest: the result carries the error and the other
    // version together, so a caller may find usable values even when ok() is false.
    EXPECT_EQ(versions.value.AvestVersion, "1.2.3");
    const auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1],
              (testing::LogEntry{"error", "GetVersionSoftware finish with error: " + versions.error->message()}));
}

}  // namespace
}  // namespace morvik::crypto
