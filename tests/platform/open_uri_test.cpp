// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/open_uri.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "morvik/platform/process.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ReadFile;
using morvik::testing::TempDir;

// A private desktop: one "browser" registered as the default for http and https links, which
// records how many arguments it got and the first one.
class OpenUriTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script writes the argument count, a newline and the first argument without a newline
        // of its own. It writes to a temporary name and then renames, so received() can never read
        // half a record.
        const std::string handler = dir_.write("bin/record-link", R"(#!/bin/sh
{ printf '%s\n' "$#"; printf '%s' "$1"; } > ")" + dir_.file("received.tmp") +
                                                                      R"("
mv ")" + dir_.file("received.tmp") + R"(" ")" + dir_.file("received") +
                                                                      R"("
)");
        std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
        // %u in the Exec line stands for a single link, which the tests expect to arrive as
        // exactly one argument.
        dir_.write("data/applications/morvik-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
        dir_.write("config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=morvik-test-browser.desktop\n"
                   "x-scheme-handler/https=morvik-test-browser.desktop\n");
        // Stands in for the system-wide folders, so that browsers installed on the machine are not
        // seen.
        std::filesystem::create_directories(dir_.path() / "empty");
    }

    // Runs OpenUri in a fresh process that sees only the private desktop; returns its exit code.
    int openInPrivateDesktop(const std::string& link, std::string& messages) {
        ProcessSpec spec;
        spec.program = "/bin/sh";
        // The shell joins stderr to stdout, because only stdout is captured and the probe reports
        // its errors on stderr. env drops the bus address, so the session bus named there cannot
        // take part in opening the link.
        spec.args = {"-c",
                     R"(exec "$@" 2>&1)",
                     "sh",
                     "/usr/bin/env",
                     "-u",
                     "DBUS_SESSION_BUS_ADDRESS",
                     "XDG_DATA_HOME=" + dir_.file("data"),
                     "XDG_CONFIG_HOME=" + dir_.file("config"),
                     "XDG_DATA_DIRS=" + dir_.file("empty"),
                     "XDG_CONFIG_DIRS=" + dir_.file("empty"),
                     MORVIK_OPEN_URI_PROBE,
                     link};
        spec.captureStdout = true;
        auto outcome = RunProcess(spec);
        if (!outcome) {
            messages = outcome.error().message();
            // No process exits with -1, so a probe that never started cannot be taken for one that
            // failed.
            return -1;
        }
        messages = outcome->stdoutData;
        return outcome->exitCode;
    }

    // The handler may be started asynchronously: wait a while for what it recorded.
    std::optional<std::string> received() {
        // The wait ends as soon as the file appears; the full 15 seconds pass only when no handler
        // ran.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(dir_.file("received"))) return ReadFile(dir_.file("received"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    TempDir dir_;
};

TEST_F(OpenUriTest, HandsTheLinkUnchangedAsOneArgumentToTheDefaultHandler) {
    // Had a shell seen the first link, $(...) or the backticks would have created the file pwned.
    // The percent escapes must come through undecoded, and the second link adds quotes, a
    // backslash and a plain space.
    const std::string links[] = {
        "https://example.test/a?x=1&y=2;z=$(touch " + dir_.file("pwned") + ")&w=`touch " + dir_.file("pwned") +
            "`&q=%20%22%27%3B|more>out",
        "http://example.test/path%20with%20spaces/'single'\"double\"\\back#frag ment",
    };
    for (const auto& link : links) {
        // Otherwise the second round would read the record of the first link.
        std::filesystem::remove(dir_.file("received"));
        std::string messages;
        ASSERT_EQ(openInPrivateDesktop(link, messages), 0) << messages;
        auto got = received();
        ASSERT_TRUE(got.has_value()) << "the handler never ran for " << link;
        EXPECT_EQ(*got, "1\n" + link);
    }
    // Both links have been handled by now, so one check covers them.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned")));
}

TEST_F(OpenUriTest, SchemeWithoutHandlerIsAnError) {
    std::string messages;
    // 1 is the probe's code for a link that OpenUri refused; 2 would mean wrong usage.
    EXPECT_EQ(openInPrivateDesktop("morvik-unknown-scheme://x", messages), 1);
    EXPECT_NE(messages.find("cannot open link"), std::string::npos) << messages;
}

TEST(OpenUri, RejectsLinksWithoutAScheme) {
    const std::string links[] = {"", "example.test/page", std::string("https://a\0b", 11)};
    for (const auto& link : links) {
        EXPECT_FALSE(OpenUri(link).has_value()) << link;
    }
}

}  // namespace
}  // namespace morvik::platform
