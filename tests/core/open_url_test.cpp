// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/open_url.hpp"

#include <string>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/testing/support.hpp"

// Feeds OpenUrl strings that are not http or https links and expects an error for each, including
// the empty string and "http:/no-authority", which has the right scheme but one slash. The log
// goes to a file so that the refusal text can be searched afterwards.
TEST(OpenUrl, OnlyWebLinksReachTheDesktop) {
    const morvik::testing::TempDir dir;
    const std::string log = dir.file("openurl.csv");
    morvik::log::InitLogs(log);
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "ftp://host/x",
                                "/usr/bin/xterm", "http:/no-authority", "", "sh -c 'rm -rf ~'"}) {
        EXPECT_FALSE(morvik::core::OpenUrl(refused).has_value()) << refused;
    }
    morvik::log::ResetToStderr();
    const std::string text = morvik::testing::ReadFile(log);
    EXPECT_NE(text.find("; error; OpenUrl error: only http and https links are opened; open_url.cpp:"),
              std::string::npos)
        << text;
}
