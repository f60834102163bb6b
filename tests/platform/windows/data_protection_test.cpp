// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/data_protection.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

TEST(WindowsDataProtection, RoundTripsAnyBytes) {
    DataProtector protector;
    ASSERT_TRUE(protector.KeyAvailable().has_value());
    for (const std::string& plain : {std::string("token-Пароль"), std::string(), std::string("\0\x01\xff", 3),
                                    std::string(100000, 'x')}) {
        const auto sealed = protector.Protect(plain);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
        if (!plain.empty()) {
            EXPECT_EQ(sealed->find(plain), std::string::npos) << "the token is not in the clear";
        }
        const auto opened = DataProtector().Unprotect(*sealed);  // another protector of the same user
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(WindowsDataProtection, RefusesDataItDidNotSeal) {
    DataProtector protector;
    for (const std::string& junk : {std::string(), std::string("not sealed"), std::string(300, '\x01')}) {
        EXPECT_FALSE(protector.Unprotect(junk).has_value()) << junk.size();
    }
    const auto sealed = protector.Protect("token");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_FALSE(protector.Unprotect(sealed->substr(0, sealed->size() / 2)).has_value());  // cut short
}

// Every byte of the sealed form counts: a change anywhere is refused.
TEST(WindowsDataProtection, RefusesChangedData) {
    // Wine accepts changes to most of the blob's header (flags, description, algorithm fields).
    if (morvik::testing::UnderWine()) GTEST_SKIP() << "Wine's DPAPI does not detect every changed byte; run on Windows";
    DataProtector protector;
    const auto sealed = protector.Protect("token");
    ASSERT_TRUE(sealed.has_value());
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        std::string changed = *sealed;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_FALSE(protector.Unprotect(changed).has_value()) << i << " of " << sealed->size();
    }
}

}  // namespace
}  // namespace morvik::platform
