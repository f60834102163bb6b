// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/cert_store.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;

TEST(CertificateStoreFolder, EntriesInNameOrderWithReadFailuresKept) {
    TempDir dir;
    dir.write("b.der", "B");
    dir.write("a.pem", "A");
    // Ten bytes over the limit, to show that a big entry is cut at kMaxStoreEntryBytes and still
    // counts as read.
    dir.write("c-big", std::string(kMaxStoreEntryBytes + 10, 'x'));
    std::filesystem::create_directories(dir.path() / "sub");
    dir.write("sub/inner.der", "not listed");
    // A link to itself cannot be resolved, yet it must be listed, with a failure in place of its
    // bytes.
    std::filesystem::create_symlink("loop", dir.path() / "loop");
    std::filesystem::create_symlink("b.der", dir.path() / "link-to-b");
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);

    const auto entries = ReadCertificateStore(dir.path().string());
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.pem", "b.der", "c-big", "link-to-b", "loop", "pipe"}));
    EXPECT_EQ((*entries)[0].bytes.value(), "A");
    EXPECT_EQ((*entries)[2].bytes->size(), kMaxStoreEntryBytes);
    EXPECT_EQ((*entries)[3].bytes.value(), "B");
    EXPECT_FALSE((*entries)[4].bytes.has_value());
    EXPECT_FALSE((*entries)[5].bytes.has_value());  // never blocks on a pipe
}

TEST(CertificateStoreFolder, AbsentIsEmptyAndAFileIsAnError) {
    TempDir dir;
    EXPECT_TRUE(ReadCertificateStore(dir.file("absent"))->empty());
    EXPECT_FALSE(ReadCertificateStore(dir.write("file", "x")).has_value());
}

TEST(CertificateStoreFolder, Location) {
    // Unset first, so that a value in the caller's environment cannot hide the default.
    ScopedEnv env("MORVIK_CERT_STORE_DIR", std::nullopt);
    EXPECT_EQ(CertificateStoreDir("/home/u/.local/share/agent"), "/home/u/.local/share/agent/certs");
    env.Set("/srv/store");
    EXPECT_EQ(CertificateStoreDir("/ignored"), "/srv/store");
}

}  // namespace
}  // namespace morvik::platform
