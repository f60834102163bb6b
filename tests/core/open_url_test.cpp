#include "morvik/core/open_url.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"

namespace fs = std::filesystem;

TEST(OpenUrl, OnlyWebLinksReachTheDesktop) {
    const fs::path log = fs::temp_directory_path() / ("morvik-openurl-" + std::to_string(::getpid()) + ".csv");
    morvik::log::InitLogs(log.string());
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "ftp://host/x",
                                "/usr/bin/xterm", "http:/no-authority", "", "sh -c 'rm -rf ~'"}) {
        EXPECT_FALSE(morvik::core::OpenUrl(refused).has_value()) << refused;
    }
    morvik::log::ResetToStderr();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("; error; OpenUrl error: only http and https links are opened; open_url.cpp:"),
              std::string::npos)
        << text.str();
    fs::remove(log);
}
