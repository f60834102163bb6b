// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/update_agent.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/testing/fixture_servers.hpp"
#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace morvik::core;
using morvik::testing::ReadFile;

TEST(UpdateFileName, LastElementOfTheUrl) {
    struct Case {
        const char* url;
        const char* name;
    };
    // Trailing slashes are dropped before the last element is taken. The query is not split off
    // first, so a slash inside it counts too: "get?next=/x/setup" gives "setup". An empty URL
    // gives "." and one of slashes only gives "/", neither of which can name a file.
    const Case cases[] = {
        {"https://host/dl/setup.sh", "setup.sh"},
        {"https://host/dl/agent/", "agent"},
        {"https://host/dl/agent///", "agent"},
        {"https://host/get?file=a.exe", "get?file=a.exe"},
        {"https://host/get?next=/x/setup", "setup"},
        {"", "."},
        {"/", "/"},
        {"////", "/"},
        {"setup", "setup"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateFileName(c.url), c.name) << c.url;
}

// The suffix belongs to the path, so it goes in front of a query: "get?f=1" becomes "get.p7s?f=1",
// not "get?f=1.p7s".
TEST(SignatureUrl, BesideThePath) {
    EXPECT_EQ(SignatureUrl("https://h/a/setup.sh"), "https://h/a/setup.sh.p7s");
    EXPECT_EQ(SignatureUrl("https://h/get?f=1"), "https://h/get.p7s?f=1");
}

namespace {

// Returns the raw status of std::system, which callers compare only with 0, the value for a
// command that succeeded.
int sh(const std::string& command) {
    return std::system(command.c_str());
}

// Serves a folder over loopback HTTP for the life of the fixture.
class UpdateAgentTest : public ::testing::Test {
protected:
    // The folders must exist first: openssl writes its keys into pki_, the server is given
    // served_, and the log file lies under the same root.
    void SetUp() override {
        served_ = root_ / "served";
        download_ = root_ / "download";
        pki_ = root_ / "pki";
        for (const auto& d : {served_, download_, pki_}) fs::create_directories(d);
        makeSigners();
        startServer();
        logFile_ = root_ / "log.csv";
        morvik::log::InitLogs(logFile_.string());
    }
    // Runs before the members are destroyed, so the log has left its file and the server is gone
    // by the time the temporary folder goes.
    void TearDown() override {
        morvik::log::ResetToStderr();
        server_.reset();
    }

    // Builds two identities: "signer", whose certificate is issued by the test CA, and "rogue",
    // which is self-signed. Since options() trusts ca.pem alone, a signature by rogue can be
    // mathematically valid and still has to be refused.
    void makeSigners() {
        const std::string p = pki_.string();
        const std::string quiet = " >/dev/null 2>&1";
        ASSERT_EQ(sh("cd " + p +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                     "-out ca.pem -days 2"
                     " -subj /CN=Morvik-Test-CA" +
                     quiet),
                  0);
        ASSERT_EQ(sh("cd " + p +
                     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signer.key -out "
                     "signer.csr"
                     " -subj /CN=Morvik-Test-Signer" +
                     quiet),
                  0);
        ASSERT_EQ(sh("cd " + p +
                     " && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                     " -out signer.pem -days 2" +
                     quiet),
                  0);
        ASSERT_EQ(sh("cd " + p +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout rogue.key "
                     "-out rogue.pem"
                     " -days 2 -subj /CN=Rogue" +
                     quiet),
                  0);
    }

    // An installer that leaves a mark in the download folder and exits with the given status.
    void publish(const std::string& name, int exitStatus, const std::string& signer = "signer") {
        const fs::path file = served_ / name;
        // The unnamed stream is closed at the end of this statement, so the whole script is on
        // disk before openssl reads it. The script finds its own folder through $0, so the mark
        // lands wherever the installer was run from, and it is written before the exit, so even a
        // failing installer leaves one.
        std::ofstream(file) << "#!/bin/sh\necho installed > \"$(dirname \"$0\")/installed-" << name << "\"\nexit "
                            << exitStatus << "\n";
        const std::string p = pki_.string();
        // Signs the bytes as they stand (-binary stops line-ending conversion) and writes a
        // detached DER signature to "<name>.p7s", the address SignatureUrl derives. A change to
        // the script after this point breaks the match.
        ASSERT_EQ(
            sh("openssl cms -sign -binary -in " + file.string() + " -signer " + p + "/" + signer + ".pem -inkey " + p +
               "/" + signer + ".key -outform DER -out " + file.string() + ".p7s >/dev/null 2>&1"),
            0);
    }

    void startServer() {
        // The server is held in an optional because it can only be built once served_ has been set
        // and created.
        server_.emplace(served_, MORVIK_HTTP_FIXTURE);
        ASSERT_GT(server_->Port(), 0);
    }

    UpdateOptions options() const {
        UpdateOptions o;
        // The test CA is the trust anchor, so "signer" is accepted through its issuer and not by
        // being listed itself.
        o.trustedSignersPem = (pki_ / "ca.pem").string();
        o.downloadDir = download_.string();
        return o;
    }
    std::string url(const std::string& path) const { return server_->Url(path); }
    std::string log() const { return ReadFile(logFile_); }

    // Names in the download folder, the installers' marks left out.
    std::vector<std::string> downloaded() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(download_)) {
            const std::string name = e.path().filename().string();
            if (!name.starts_with("installed-")) names.push_back(name);
        }
        // Directory iteration has no fixed order; sorting keeps the result stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of declaration matters: root_ is initialised from tmp_, and as members are
    // destroyed in reverse, the folder outlives everything that uses it.
    morvik::testing::TempDir tmp_;
    const fs::path root_ = tmp_.path();
    fs::path served_, download_, pki_, logFile_;
    std::optional<morvik::testing::FolderServer> server_;
};

}  // namespace

TEST_F(UpdateAgentTest, SignedInstallerRunsAndSucceeds) {
    publish("setup.sh", 0);
    std::vector<UpdateStage> stages;
    UpdateOptions o = options();
    o.onStage = [&](UpdateStage stage) { stages.push_back(stage); };
    const auto result = UpdateAgent(url("setup.sh"), o);
    ASSERT_TRUE(result.has_value()) << result.error().message() << "\n" << log();
    // The exact sequence matters: checking must come before running, so no installer starts before
    // its signature has been looked at.
    EXPECT_EQ(stages, (std::vector{UpdateStage::downloading, UpdateStage::checking, UpdateStage::running}));
    EXPECT_TRUE(fs::exists(download_ / "installed-setup.sh"));
    // Only the installer stays, under a name of its own, for its user only; the signature is gone.
    const auto kept = downloaded();
    ASSERT_EQ(kept.size(), 1U) << ::testing::PrintToString(kept);
    // Only the two ends of the name are checked, as the part between them is chosen by the update.
    EXPECT_TRUE(kept[0].starts_with("agent-update-") && kept[0].ends_with("-setup.sh")) << kept[0];
    // owner_all is mode 0700: the user may run the file, and group and others have no access at
    // all.
    EXPECT_EQ(fs::status(download_ / kept[0]).permissions(), fs::perms::owner_all);
    const std::string text = log();
    EXPECT_NE(text.find("; info; Update agent start; ;"), std::string::npos);
    EXPECT_NE(text.find("; info; Update agent done; ;"), std::string::npos);
}

TEST_F(UpdateAgentTest, RedirectIsFollowed) {
    publish("setup.sh", 0);
    fs::create_directories(served_ / "redirect");
    // The signature sits beside the redirect target's address as the service publishes it.
    fs::copy_file(served_ / "setup.sh.p7s", served_ / "redirect" / "setup.sh.p7s");
    ASSERT_TRUE(UpdateAgent(url("redirect/setup.sh"), options()).has_value()) << log();
    // The mark's name was written into the script by publish, so it does not depend on the address
    // the installer was fetched from.
    EXPECT_TRUE(fs::exists(download_ / "installed-setup.sh"));
}

TEST_F(UpdateAgentTest, RefusedDownloadsAreDeletedAndNeverRun) {
    struct Case {
        const char* name;
        const char* why;
    };
    publish("tampered.sh", 0);
    // Appended after signing, so the published signature no longer covers the file's bytes.
    std::ofstream(served_ / "tampered.sh", std::ios::app) << "echo extra\n";
    publish("rogue.sh", 0, "rogue");
    // Written by hand because publish would also create a signature. It leaves the same kind of
    // mark, so a wrongful run would be noticed.
    std::ofstream(served_ / "unsigned.sh") << "#!/bin/sh\ntouch \"$(dirname \"$0\")/installed-unsigned.sh\"\n";
    for (const Case& c : {Case{"tampered.sh", "changed after signing"}, Case{"rogue.sh", "untrusted signer"},
                          Case{"unsigned.sh", "no signature published"}}) {
        const auto result = UpdateAgent(url(c.name), options());
        EXPECT_FALSE(result.has_value()) << c.why;
        EXPECT_THAT(downloaded(), ::testing::IsEmpty()) << c.why << ": the refused file must be deleted";
        EXPECT_FALSE(fs::exists(download_ / ("installed-" + std::string(c.name)))) << c.why << ": must never run";
    }
    // Looked for once after the loop, so it shows that at least one refusal was logged this way,
    // not that all three were.
    EXPECT_NE(log().find("; error; Update agent finish with error: installer signature check failed"),
              std::string::npos)
        << log();
}

TEST_F(UpdateAgentTest, FailingInstallerIsAnError) {
    // The signature is good, so the update gets as far as running the script, and the error can
    // only come from exit status 3.
    publish("fails.sh", 3);
    const auto result = UpdateAgent(url("fails.sh"), options());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::exists(download_ / "installed-fails.sh")) << "it ran";
    // An installer that failed is removed, while one that succeeded is kept, as
    // SignedInstallerRunsAndSucceeds expects.
    EXPECT_THAT(downloaded(), ::testing::IsEmpty());
    EXPECT_NE(log().find("; error; Update agent finish with error: exit status 3; update_agent.cpp:"),
              std::string::npos)
        << log();
}

TEST_F(UpdateAgentTest, BadDownloadsFailCleanly) {
    // The installer itself is properly signed and would succeed, so each failure below is due to
    // the address used.
    publish("setup.sh", 0);
    // A transfer cut off midway (of the installer, then of its signature), a URL of slashes only,
    // and a host that refuses connections: nothing downloaded stays behind.
    for (const std::string& bad : {url("broken/setup.sh"), url("sigcut/setup.sh"), std::string("////"),
                                   std::string("http://127.0.0.1:1/x")}) {
        const auto result = UpdateAgent(bad, options());
        EXPECT_FALSE(result.has_value()) << bad;
        EXPECT_THAT(downloaded(), ::testing::IsEmpty()) << bad;
    }
    // Checked after all the addresses: none of them, not even the one where only the signature was
    // cut off, may have led to a run.
    EXPECT_FALSE(fs::exists(download_ / "installed-setup.sh"));
    EXPECT_EQ(log().find("Update agent done"), std::string::npos);
}

// Files already in the folder (a user's, or one named like the installer or its signature) are
// never opened, emptied or deleted, whatever becomes of the update.
TEST_F(UpdateAgentTest, ExistingFilesAreNeverTouched) {
    publish("setup.sh", 0);
    publish("rogue.sh", 0, "rogue");
    // The names are picked to collide with the addresses below: "setup.sh", its signature and
    // "rogue.sh" match published files, "notes.txt" is requested but not published, and "x" is the
    // last element of the address that refuses connections.
    const std::vector<std::string> own = {"notes.txt", "setup.sh", "setup.sh.p7s", "rogue.sh", "x"};
    // Each file holds its own name, so a swap between files would show as well as an overwrite.
    for (const auto& name : own) std::ofstream(download_ / name) << "the user's " << name;
    // Covers success, an untrusted signer, both cut-off transfers, a missing file and a refused
    // connection. The result is discarded because only the user's files matter here.
    for (const std::string& address : {url("setup.sh"), url("rogue.sh"), url("broken/setup.sh"), url("sigcut/setup.sh"),
                                       url("notes.txt"),
                                       std::string("http://127.0.0.1:1/x")}) {
        (void)UpdateAgent(address, options());
        for (const auto& name : own) {
            EXPECT_EQ(ReadFile(download_ / name), "the user's " + name) << address << ": " << name;
        }
    }
}

// A refused request (404) ends at its status: its body is never taken for an installer and no
// signature is fetched or checked.
TEST_F(UpdateAgentTest, ARefusedRequestEndsAtItsStatus) {
    std::vector<UpdateStage> stages;
    UpdateOptions o = options();
    o.onStage = [&](UpdateStage stage) { stages.push_back(stage); };
    const auto result = UpdateAgent(url("missing.sh"), o);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr("HTTP status 404")) << result.error().message();
    // A single stage shows that the update stopped before checking began.
    EXPECT_EQ(stages, std::vector{UpdateStage::downloading});
    EXPECT_THAT(downloaded(), ::testing::IsEmpty());

    // The same request made directly through HttpGet: with successOnly set, the sink must not
    // receive a byte of the error page, which the count of 0 proves.
    std::size_t bodyBytes = 0;
    const auto got = HttpGet(
        url("missing.sh"),
        [&](std::string_view chunk) -> morvik::VoidResult {
            bodyBytes += chunk.size();
            return {};
        },
        HttpLimits{.successOnly = true});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(bodyBytes, 0U) << "the 404 page reached the sink";
}

// A download that stops sending, or one that never ends, fails within its limits.
TEST_F(UpdateAgentTest, StalledAndEndlessDownloadsEndWithinTheirLimits) {
    publish("setup.sh", 0);
    struct Case {
        const char* path;
        HttpLimits limits;
        const char* why;
    };
    // Each case lets one limit decide. The stalled transfer has 60 s overall, so the 1 s without
    // data must end it. The dripping one has to get past the same 1 s stall limit, which takes
    // data that keeps arriving, and is ended by the overall 1500 ms. The expected message tells
    // which limit fired.
    const Case cases[] = {
        {"stall/setup.sh", {.overall = std::chrono::seconds(60), .stall = std::chrono::seconds(1), .successOnly = true},
         "nothing received for 1 s"},
        {"drip/setup.sh",
         {.overall = std::chrono::milliseconds(1500), .stall = std::chrono::seconds(1), .successOnly = true},
         "timed out after 1500 milliseconds"},
    };
    for (const Case& c : cases) {
        UpdateOptions o = options();
        o.download = c.limits;
        // A steady clock, so that a change of the system time cannot distort the measured
        // duration.
        const auto started = std::chrono::steady_clock::now();
        const auto result = UpdateAgent(url(c.path), o);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.why)) << result.error().message();
        // The fixture would go on for 60 s; a generous bound for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.path;
        EXPECT_THAT(downloaded(), ::testing::IsEmpty()) << c.path;
    }
    EXPECT_FALSE(fs::exists(download_ / "installed-setup.sh"));
}
