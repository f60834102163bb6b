// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/conf_settings.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/core/base64.hpp"
#include "morvik/platform/file_io.hpp"
#include "store_test_support.hpp"

namespace morvik::core {
namespace {

using morvik::testing::ReadFile;
using morvik::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::protectorWithKey;

// Exercises a store that keeps one login record as a JSON file, with the token sealed by a user's
// key and written as Base64. The fixture supplies the store, its protector, the file's path and
// the log text, so a test can act through the store and then inspect the file or log directly. The
// cases cover loading, saving, updating and emptying, damaged files, tokens that cannot be opened,
// a key that is away, and readers and writers working at once. The sample token is distinctive, so
// that a search finds it wherever it leaks.
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.sig-XYZ";

// Fills the fields that the store writes and leaves the others at their defaults, so a loaded
// record can be compared with this one as a whole. The Cyrillic text and the quotation marks take
// non-ASCII bytes and JSON escaping through the round trip.
UserDataStruct fullRecord() {
    UserDataStruct data;
    data.Token = kToken;
    data.UserName = "ivanov";
    data.LastSignDate = "2024.03.05 14:07:09";
    data.LastCertUpdate = "2024.03.04 09:00:00";
    data.Certificate.CommonName = "Иванов Иван";
    data.Certificate.Organization = "ООО \"Ромашка\"";
    data.Updater.TimeOffset = "2024.03.19";
    return data;
}

// The stored "Token" value of the file's text.
std::string storedToken(const std::string& fileText) {
    std::smatch m;
    static const std::regex token(R"re(^\{"Token":"([^"]*)")re");
    // The pattern is anchored to compact text with Token as the first key. Any other layout yields
    // the marker text, which then shows up in the failed comparison.
    return std::regex_search(fileText, m, token) ? m[1].str() : std::string("<no token key first>");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own fx.
class ConfSettingsTest : public ::testing::Test {
protected:
    testing::StoreFixture fx;
};

TEST_F(ConfSettingsTest, FirstLoadCreatesAnEmptyObject) {
    ASSERT_FALSE(std::filesystem::exists(fx.authPath()));
    auto data = fx.store().LoadConfig();
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(*data, UserDataStruct{});
    // The first load writes a bare object, not a record with empty fields; keys that are absent
    // read back as empty strings.
    EXPECT_EQ(fx.authText(), "{}");
    const std::string log = fx.logText();
    EXPECT_THAT(log, HasSubstr("Loading config..."));
    EXPECT_THAT(log, HasSubstr("Config file not found, creating new one..."));
    EXPECT_THAT(log, HasSubstr("Loading config successful..."));
    // The log texts are matched to the letter, spelling included, so rewording a message in the
    // store fails here.
    EXPECT_THAT(log, HasSubstr("LoadConfig finished successfuly"));
}

TEST_F(ConfSettingsTest, WritesAllSevenKeysOnOneCompactLine) {
    UserDataStruct data;
    data.Token = kToken;
    data.UserName = "ivanov";
    ASSERT_TRUE(fx.store().Save(data).has_value());

    const std::string text = fx.authText();
    const std::string token = storedToken(text);
    // The sealed token is not known beforehand, so it is read from the file and put into the
    // expected text. The comparison then fixes the order of the keys, the lack of white space, and
    // empty fields being written as "".
    EXPECT_EQ(text, R"({"Token":")" + token +
                        R"(","UserName":"ivanov","LastSignDate":"","LastCertUpdate":"","common_name":"",)"
                        R"("organization":"","updater":{"time_offset":""}})");
    const std::string log = fx.logText();
    EXPECT_THAT(log, HasSubstr("Saving..."));
    EXPECT_THAT(log, HasSubstr("Save successful..."));
    EXPECT_THAT(log, HasSubstr("Save finished successfuly"));

    // An empty token stays an empty string.
    ASSERT_TRUE(fx.store().Save(UserDataStruct{}).has_value());
    EXPECT_EQ(fx.authText(), R"({"Token":"","UserName":"","LastSignDate":"","LastCertUpdate":"","common_name":"",)"
                             R"("organization":"","updater":{"time_offset":""}})");
}

TEST_F(ConfSettingsTest, RoundTripKeepsOnlyTheStoredFields) {
    UserDataStruct data = fullRecord();
    // From here on the test sets fields that must not reach the file: the connection flag and the
    // certificate details beyond its two names.
    data.ChangeIsConnectedStatus(true);
    data.Certificate.SerialNumber = "0A1B2C";
    data.Certificate.DateOfExpiry = "2025.01.01";
    data.Certificate.CertBytes = std::string("\x30\x82\x01\x0a", 4);
    data.Certificate.Pki = "PKI-ID";
    ASSERT_TRUE(fx.store().Save(data).has_value());

    const std::string text = fx.authText();
    // Values are searched for as well as a name, so a field written under another key is found
    // too; "true" stands for the flag's value.
    for (const char* absent : {"0A1B2C", "2025.01.01", "PKI-ID", "isConnected", "true"}) {
        EXPECT_THAT(text, Not(HasSubstr(absent)));
    }
    auto loaded = fx.store().LoadConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Equality with a fresh fullRecord() shows both that the stored fields survived and that the
    // extra ones came back as defaults.
    EXPECT_EQ(*loaded, fullRecord());
    EXPECT_FALSE(loaded->GetIsConnectedStatus());
}

TEST_F(ConfSettingsTest, TokenIsStoredProtectedAndNeverLogged) {
    ASSERT_TRUE(fx.store().Save(fullRecord()).has_value());
    const std::string text = fx.authText();
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    // The middle part is searched for on its own, so a token that was cut or split before being
    // written is noticed as well.
    EXPECT_THAT(text, Not(HasSubstr("c2VjcmV0LXBheWxvYWQ")));

    // The stored value is standard Base64 of data sealed with this user's key.
    const std::string stored = storedToken(text);
    auto sealed = DecodeBase64(stored);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    auto plain = fx.protector().Unprotect(*sealed);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, kToken);

    ASSERT_TRUE(fx.store().LoadConfig().has_value());
    // An update both reads and writes the record, so with the save and load above the log now
    // covers all three paths.
    ASSERT_TRUE(fx.store().Update([](UserDataStruct& d) { d.UserName = "petrov"; }).has_value());
    const std::string log = fx.logText();
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    // The sealed form must stay out of the log too, not just the clear token.
    EXPECT_THAT(log, Not(HasSubstr(stored)));
}

TEST_F(ConfSettingsTest, UnreadableTokenIsTakenAsPlainAndProtectedOnTheNextSave) {
    auto otherUser = protectorWithKey(fx.dir() / "keys" / "other-user.key");
    // Built the same way as a real stored token, so it decodes as Base64 and fails at the
    // unsealing step, because the key differs.
    const std::string otherUsersToken = EncodeBase64(otherUser->Protect("someone else's token").value());
    struct Case {
        const char* name;
        std::string stored;
    };
    const Case cases[] = {
        {"plain token of an earlier version", kToken},
        {"valid Base64 that is not sealed", "QUJDRA=="},
        {"sealed with another user's key", otherUsersToken},
        {"Base64 with white space", "QUJD RA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(fx.authPath(),
                  R"({"Token":")" + c.stored + R"(","UserName":"ivanov","updater":{"time_offset":"2024.03.19"}})");
        auto loaded = fx.store().LoadConfig();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        // When the stored text cannot be opened, that text itself becomes the token, unchanged.
        EXPECT_EQ(loaded->Token, c.stored);
        EXPECT_EQ(loaded->UserName, "ivanov");

        ASSERT_TRUE(fx.store().Save(*loaded).has_value());
        const std::string rewritten = storedToken(fx.authText());
        EXPECT_NE(rewritten, c.stored);
        // One unsealing must give the old text back, which shows that the save sealed it exactly
        // once.
        EXPECT_EQ(fx.protector().Unprotect(DecodeBase64(rewritten).value()).value(), c.stored);
        auto again = fx.store().LoadConfig();
        ASSERT_TRUE(again.has_value());
        // From now on the token opens normally, so a second load gives the same record as the
        // first.
        EXPECT_EQ(*again, *loaded);
    }
    EXPECT_THAT(fx.logText(), HasSubstr("Saved token cannot be unprotected for this user"));
    EXPECT_THAT(fx.logText(), HasSubstr("Saved token is not protected"));
    EXPECT_THAT(fx.logText(), Not(HasSubstr(kToken)));
}

TEST_F(ConfSettingsTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
    WriteFile(fx.authPath(),
              R"({"TOKEN":"","username":"ivanov","lastsigndate":"2024.03.05 14:07:09","Common_Name":"CN",)"
              R"("extra":{"nested":[1,2]},"UPDATER":{"Time_Offset":"2024.03.19","more":true}})");
    // Matching without regard to case must also hold inside the nested updater object, and unknown
    // members are skipped at both levels.
    auto loaded = fx.store().LoadConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->UserName, "ivanov");
    EXPECT_EQ(loaded->LastSignDate, "2024.03.05 14:07:09");
    EXPECT_EQ(loaded->Certificate.CommonName, "CN");
    EXPECT_EQ(loaded->Updater.TimeOffset, "2024.03.19");
    EXPECT_EQ(loaded->LastCertUpdate, "");
}

TEST_F(ConfSettingsTest, BadFileGivesAnErrorAndIsNotRewritten) {
    const std::string cases[] = {
        "",  // after RmSave
        "not json",
        R"({"Token":"abc","UserName":"iv)",  // cut off mid-write by an older version
        "[1,2,3]",
        R"({"UserName":5})",
        R"({"updater":"2024.03.19"})",
    };
    // The cases fail in different ways: no content, no JSON, JSON that is cut off, an array
    // instead of an object, and fields of the wrong type, such as a number for UserName.
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        WriteFile(fx.authPath(), content);
        auto loaded = fx.store().LoadConfig();
        EXPECT_FALSE(loaded.has_value());
        // A failed load must leave the bytes alone. Creating a new record is reserved for a file
        // that does not exist.
        EXPECT_EQ(fx.authText(), content);
        // A change that needs the old content is not applied over an unreadable file.
        auto updated = fx.store().Update([](UserDataStruct& d) { d.UserName = "x"; });
        // Without a second argument, Update gives up when the old record cannot be read; the
        // RmSave test shows the StartEmpty choice.
        EXPECT_FALSE(updated.has_value());
        EXPECT_EQ(fx.authText(), content);
        // A damaged file is kept aside before a later save replaces it; an emptied one is not damage.
        const std::string aside = fx.authPath().string() + ".bad";
        // The empty case must stay first in the table: the later ones leave a .bad file behind,
        // which would make its check for no copy fail.
        if (content.empty()) {
            EXPECT_FALSE(std::filesystem::exists(aside));
        } else {
            EXPECT_EQ(ReadFile(aside), content);
        }
    }
    EXPECT_THAT(fx.logText(), HasSubstr("LoadConfig finished with error:"));
    EXPECT_THAT(fx.logText(), HasSubstr("Saved login cannot be read; the login starts afresh and the file is kept as"));
}

// The copy of an unreadable file is made once: later loads of the same file leave it as it is
// (each load is a look, not a write), and a different damage replaces it.
TEST_F(ConfSettingsTest, TheCopyOfAnUnreadableFileIsWrittenOnce) {
    const std::string aside = fx.authPath().string() + ".bad";
    const auto inode = [&] {
        struct stat st {};
        // Zero stands for "no such file".
        return ::stat(aside.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    WriteFile(fx.authPath(), "not json");
    EXPECT_FALSE(fx.store().LoadConfig().has_value());
    const ino_t first = inode();
    // Without this check, a copy that was never made would give zero both times and the comparison
    // below would pass.
    ASSERT_NE(first, ino_t{0});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fx.store().LoadConfig().has_value());
    // A copy replaced by an identical one has the same text, so the inode number is compared and
    // not just the content.
    EXPECT_EQ(inode(), first) << "the copy was written again";
    EXPECT_EQ(ReadFile(aside), "not json");
    WriteFile(fx.authPath(), "[1,2,3]");
    EXPECT_FALSE(fx.store().LoadConfig().has_value());
    EXPECT_EQ(ReadFile(aside), "[1,2,3]");
}

TEST_F(ConfSettingsTest, RmSaveLeavesAnEmptyFileUntilTheNextSave) {
    ASSERT_TRUE(fx.store().Save(fullRecord()).has_value());
    ASSERT_TRUE(fx.store().RmSave().has_value());
    ASSERT_TRUE(std::filesystem::exists(fx.authPath()));
    // RmSave empties the file but does not delete it. An empty file is an error for LoadConfig,
    // while a missing one is created anew, so the two states must not be mixed up.
    EXPECT_EQ(std::filesystem::file_size(fx.authPath()), 0U);
    EXPECT_THAT(fx.logText(), HasSubstr("Removing save..."));
    EXPECT_THAT(fx.logText(), HasSubstr("Removing save successful..."));
    EXPECT_THAT(fx.logText(), HasSubstr("RmSave finished successfuly"));

    EXPECT_FALSE(fx.store().LoadConfig().has_value());
    // Logging out after the file was emptied still writes a full record.
    auto saved = fx.store().Update([](UserDataStruct& d) { d.LastCertUpdate = "2024.03.05 14:07:09"; },
                                   ConfSettings::IfUnreadable::StartEmpty);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    // The update wrote a whole record over the empty file, so a plain load works again.
    auto loaded = fx.store().LoadConfig();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->LastCertUpdate, "2024.03.05 14:07:09");
}

TEST_F(ConfSettingsTest, SaveReplacesTheFileWithTheUsualPermissionsAndNoLeftovers) {
    // The umask belongs to the whole process and varies between environments. Fixing it at 022
    // makes the expected mode definite: 0666 without the group and other write bits is 0644.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(fx.store().Save(fullRecord()).has_value());
    ASSERT_TRUE(fx.store().RmSave().has_value());
    // The save after RmSave replaces an existing file, while the first one creates it; both ways
    // must end with the same mode.
    ASSERT_TRUE(fx.store().Save(fullRecord()).has_value());
    ::umask(old);

    struct stat st {};
    ASSERT_EQ(::stat(fx.authPath().c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0644U);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fx.dir())) {
        names.push_back(entry.path().filename().string());
    }
    // The exact list of names also proves that no temporary file and no .bad copy is left in the
    // folder.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("auth.json", "keys", "logs"));
}

// Temporary files that interrupted saves of processes no longer running left behind (each holds
// the sealed token) go when the store is opened; those of running processes and other files stay.
TEST_F(ConfSettingsTest, OpeningTheStoreRemovesLeftoversOfInterruptedSaves) {
    // The test's own process serves as the running one, whose temporary files may belong to a save
    // still under way.
    const std::string own = std::to_string(platform::CurrentProcessId());
    const std::string gone = "3999999999";  // no process can have this id
    const std::vector<std::string> stale = {"auth.json." + gone + ".0.tmp", "auth.json." + gone + ".17.tmp"};
    // Each name misses the pattern in one respect: the process is running, the ending differs, the
    // number after the process id is missing or is not a number, or the file belongs to another
    // base name.
    const std::vector<std::string> kept = {"auth.json." + own + ".5.tmp", "auth.json.bak", "auth.json." + gone + ".tmp",
                                           "auth.json." + gone + ".x.tmp", "other.json." + gone + ".1.tmp"};
    for (const auto& name : stale) morvik::testing::WriteFile(fx.dir() / name, "sealed");
    for (const auto& name : kept) morvik::testing::WriteFile(fx.dir() / name, "kept");

    ASSERT_TRUE(platform::ProcessIsRunning(platform::CurrentProcessId()));
    // Were this id in use, the stale files would rightly stay and the checks below would mislead,
    // so it is tested first.
    ASSERT_FALSE(platform::ProcessIsRunning(3999999999UL));
    // Constructing the store does the cleaning; no load or save is called before the checks.
    ConfSettings reopened(fx.authPath().string());
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(fx.dir() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(fx.dir() / name)) << name;
}

TEST_F(ConfSettingsTest, FailuresAreLoggedAndReturned) {
    // The file's folder does not exist, so even the first load fails, as it cannot create its file
    // there.
    ConfSettings nowhere((fx.dir() / "missing-folder" / "auth.json").string(), protectorWithKey(fx.dir() / "k"));
    EXPECT_FALSE(nowhere.LoadConfig().has_value());
    EXPECT_FALSE(nowhere.Save(fullRecord()).has_value());
    EXPECT_FALSE(nowhere.RmSave().has_value());
    // The store must report the missing folder, not create it.
    EXPECT_FALSE(std::filesystem::exists(fx.dir() / "missing-folder"));
    const std::string log = fx.logText();
    EXPECT_THAT(log, HasSubstr("LoadConfig finished with error:"));
    EXPECT_THAT(log, HasSubstr("Save finished with error:"));
    EXPECT_THAT(log, HasSubstr("RmSave finished with error:"));
}

// The user's key kept by a Secret Service that does not answer now: the saved token is neither
// handed out in its sealed form nor sealed over, and opens again once the key is back.
TEST_F(ConfSettingsTest, SavedTokenWaitsForAnUnavailableKey) {
    ASSERT_TRUE(fx.store().Save(fullRecord()).has_value());
    // This text is compared again after the failed update, to show that not one byte was changed.
    const std::string saved = fx.authText();
    // Another protector of the same user whose key is marked as kept by the Secret Service.
    WriteFile(fx.dir() / "keys" / "away.key.keyring", "");
    // The marker file exists but the key file does not, which is how this protector learns that
    // its key is held elsewhere.
    ConfSettings store(fx.authPath().string(), protectorWithKey(fx.dir() / "keys" / "away.key"));

    auto loaded = store.LoadConfig();
    ASSERT_FALSE(loaded.has_value()) << "sealed bytes taken for a token: " << loaded->Token;
    EXPECT_THAT(loaded.error().message(), HasSubstr("the saved token cannot be opened now"));
    // Update has to open the old record first, so it fails before writing, even though the change
    // does not touch the token.
    EXPECT_FALSE(store.Update([](UserDataStruct& d) { d.LastCertUpdate = "2024.03.06 10:00:00"; }).has_value());
    EXPECT_EQ(fx.authText(), saved);
    // Making a new key here would not open the saved token, and later saves would be sealed with a
    // different key.
    EXPECT_FALSE(std::filesystem::exists(fx.dir() / "keys" / "away.key")) << "no second key";
    // The fixture's own store still has its key and opens the token. A failed load falls back to
    // an empty record and shows up as a mismatch.
    EXPECT_EQ(fx.store().LoadConfig().value_or(UserDataStruct{}).Token, kToken);
}

TEST_F(ConfSettingsTest, TokenThatCannotBeProtectedIsNeverWrittenInTheClear) {
    // The key file's folder is a file: no key can be made.
    WriteFile(fx.dir() / "blocker", "");
    ConfSettings store(fx.authPath().string(), protectorWithKey(fx.dir() / "blocker" / "user.key"));
    // An empty token needs no sealing, so this save works without a key. It also puts a known
    // record in place for the next step.
    ASSERT_TRUE(store.Save(UserDataStruct{}).has_value());
    // The whole save is refused, not just the token; the check for the user name below shows that
    // no other field was written either.
    EXPECT_FALSE(store.Save(fullRecord()).has_value());
    EXPECT_THAT(fx.authText(), Not(HasSubstr(kToken)));
    EXPECT_THAT(fx.authText(), Not(HasSubstr("ivanov")));  // the old content stays
}

// A reader that bypasses the store's lock (another process, a crash at any moment) must only ever
// see a whole record: never an empty or a cut-off file.
TEST_F(ConfSettingsTest, ReadersNeverSeeAPartialFile) {
    UserDataStruct big = fullRecord();
    // 64 KiB of user name makes the file large enough that a write in several steps would likely
    // be caught halfway.
    big.UserName = std::string(64 * 1024, 'u');
    // The file must exist before the reader starts, or its first reads would be counted as
    // partial.
    ASSERT_TRUE(fx.store().Save(big).has_value());

    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = ReadFile(fx.authPath());
            // The reader just counts bad reads; the total is checked after the join, when no
            // thread changes it any more.
            if (!DecodeStoredLogin(text).has_value()) ++partial;
        }
    });
    for (int i = 0; i < 30; ++i) {
        // A new date in each round makes every saved record differ from the one before.
        big.LastSignDate = std::to_string(i);
        ASSERT_TRUE(fx.store().Save(big).has_value());
    }
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
}

// Many tasks changing different fields and one shared counter at once: no change may be lost.
TEST_F(ConfSettingsTest, ConcurrentUpdatesNeverLoseAChange) {
    UserDataStruct start = fullRecord();
    start.LastSignDate.clear();  // used as the shared counter
    start.Certificate.Organization.clear();
    ASSERT_TRUE(fx.store().Save(start).has_value());
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = fx.store().Update([&](UserDataStruct& d) {
                    // The counter is read and raised inside the callback, so two updates working
                    // from the same old record would both write the same number and the total
                    // would fall short. An empty field counts as 0.
                    d.LastSignDate = std::to_string(std::stoi(d.LastSignDate.empty() ? "0" : d.LastSignDate) + 1);
                    // Each task owns one letter of the organisation field.
                    d.Certificate.Organization.resize(kThreads, '-');
                    // Thread 0 writes a, thread 7 writes h. The first resize gives eight dashes,
                    // and later ones change nothing.
                    d.Certificate.Organization[static_cast<std::size_t>(t)] = static_cast<char>('a' + t);
                });
                // A failed ASSERT leaves this lambda alone, so the other threads carry on with
                // their rounds.
                ASSERT_TRUE(r.has_value()) << r.error().message();
            }
        });
    }
    // A plain reader at the same time sees whole records only.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(fx.store().LoadConfig().has_value());
    for (auto& th : threads) th.join();

    auto loaded = fx.store().LoadConfig();
    ASSERT_TRUE(loaded.has_value());
    // 8 threads with 15 rounds each must leave exactly 120.
    EXPECT_EQ(loaded->LastSignDate, std::to_string(kThreads * kRounds));
    EXPECT_EQ(loaded->Certificate.Organization, "abcdefgh");
    // Fields that no thread touched must survive all the rewriting, the sealed token among them.
    EXPECT_EQ(loaded->Token, kToken);
    EXPECT_EQ(loaded->Updater.TimeOffset, "2024.03.19");
}

// The file's identity: a save replaces the file (a new inode), a skipped save leaves it.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ConfSettingsTest, AnUpdateThatChangesNothingLeavesTheFileAsItIs) {
    ASSERT_TRUE(fx.store().Save(fullRecord()).has_value());
    const ino_t saved = inodeOf(fx.authPath());
    const std::string text = fx.authText();
    // The same date again, as two signings within one second set it.
    auto same = fx.store().Update([](UserDataStruct& d) { d.LastSignDate = "2024.03.05 14:07:09"; });
    ASSERT_TRUE(same.has_value());
    // An update that skips the write still returns the current record.
    EXPECT_EQ(*same, fullRecord());
    EXPECT_EQ(inodeOf(fx.authPath()), saved) << "nothing changed: the file is not replaced";
    EXPECT_EQ(fx.authText(), text);

    auto later = fx.store().Update([](UserDataStruct& d) { d.LastSignDate = "2024.03.05 14:07:10"; });
    ASSERT_TRUE(later.has_value());
    EXPECT_NE(inodeOf(fx.authPath()), saved) << "a changed date is saved";
    EXPECT_EQ(fx.store().LoadConfig().value().LastSignDate, "2024.03.05 14:07:10");

    // A token kept in the clear by an earlier version is protected by the next update, changed or not.
    WriteFile(fx.authPath(), std::string(R"({"Token":")") + kToken + R"(","UserName":"ivanov"})");
    // The callback changes nothing, yet the file must be written. So comparing the record before
    // and after is not enough to skip a save; the form in which the token is stored counts too.
    ASSERT_TRUE(fx.store().Update([](UserDataStruct&) {}).has_value());
    EXPECT_NE(storedToken(fx.authText()), kToken);
}

TEST_F(ConfSettingsTest, SavedTokenWithControlCharactersIsRefusedAndNotLogged) {
    const std::string injected = "abc\r\nX-Injected: 1";
    // Sealed, and plain as an earlier version stored it (written with JSON escapes).
    for (const std::string& stored :
         {EncodeBase64(fx.protector().Protect(injected).value()), std::string(R"(plain\ttoken\u007f)")}) {
        // The second value reaches the file as JSON escapes, and parsing turns them into a real
        // tab and U+007F. The check must therefore look at the decoded token, not at the text of
        // the file.
        WriteFile(fx.authPath(), R"({"Token":")" + stored + R"(","UserName":"ivanov"})");
        auto loaded = fx.store().LoadConfig();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        // The token alone is dropped; the load succeeds and the other fields are kept.
        EXPECT_EQ(loaded->Token, "");
        EXPECT_EQ(loaded->UserName, "ivanov");
    }
    const std::string log = fx.logText();
    EXPECT_THAT(log, HasSubstr("Saved token is refused (the token contains control characters); it is ignored"));
    EXPECT_THAT(log, Not(HasSubstr("X-Injected")));
    // This also bars the word "plain" from every message logged in this test, so a new log text
    // must avoid it.
    EXPECT_THAT(log, Not(HasSubstr("plain")));
}

TEST(Base64, EncodesAndRejectsMalformedText) {
    const std::pair<std::string, std::string> known[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="},
    };
    for (const auto& [plain, encoded] : known) {
        EXPECT_EQ(EncodeBase64(plain), encoded);
        EXPECT_EQ(DecodeBase64(encoded).value(), plain);
    }
    std::string binary;
    // 7 and 256 have no common factor, so the first 256 bytes already hold every byte value. The
    // length of 1000 leaves one byte over after groups of three, so the padding is exercised too.
    for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
    EXPECT_EQ(DecodeBase64(EncodeBase64(binary)).value(), binary);
    // Besides bad padding and a line end, the list has both URL-safe characters, padding at the
    // front, and two complete texts joined together.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9", "Zg==Zg=="}) {
        EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace morvik::core
