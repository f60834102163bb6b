// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/data_protection.hpp"

#include <windows.h>
#include <dpapi.h>

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

TEST(WindowsDataProtection, RoundTripsAnyBytes) {
    DataProtector protector;
    ASSERT_TRUE(protector.KeyAvailable().has_value());
    // The explicit length 3 keeps the leading null byte, at which a plain C string would already
    // end.
    for (const std::string& plain : {std::string("token-Пароль"), std::string(), std::string("\0\x01\xff", 3),
                                    std::string(100000, 'x')}) {
        const auto sealed = protector.Protect(plain);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
        // An empty string is found at position 0 of any text, so the search would fail for it.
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
        // Flipping the lowest bit guarantees a different byte, and the fresh copy in each round
        // keeps it to one change at a time.
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_FALSE(protector.Unprotect(changed).has_value()) << i << " of " << sealed->size();
    }
}

// Data of the same user sealed by another program (no entropy, or entropy of its own) is not a
// token of ours, and what this program seals cannot be opened without its entropy.
TEST(WindowsDataProtection, RefusesDataSealedWithoutTheProgramsEntropy) {
    const auto blob = [](std::string_view bytes) {
        return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    };
    const auto seal = [&](std::string_view plain, std::optional<std::string_view> entropy) {
        DATA_BLOB in = blob(plain);
        DATA_BLOB extra = blob(entropy.value_or(std::string_view()));
        DATA_BLOB out{0, nullptr};
        std::string sealed;
        if (::CryptProtectData(&in, L"other", entropy ? &extra : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                               &out)) {
            sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
            ::LocalFree(out.pbData);
        }
        return sealed;
    };
    struct Case {
        const char* what;
        std::optional<std::string_view> entropy;
    };
    for (const Case& c : {Case{"no entropy", std::nullopt}, Case{"empty entropy", std::string_view()},
                          Case{"another program's entropy", std::string_view("other program")},
                          Case{"a longer entropy", std::string_view("morvik user data!")},
                          Case{"a shorter entropy", std::string_view("morvik user dat")}}) {
        const std::string sealed = seal("token", c.entropy);
        ASSERT_FALSE(sealed.empty()) << c.what << ": " << ::GetLastError();
        const auto opened = DataProtector().Unprotect(sealed);
        EXPECT_FALSE(opened.has_value()) << c.what << " was taken for a token: " << opened.value_or("");
    }

    const auto ours = DataProtector().Protect("token");
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    DATA_BLOB in = blob(*ours);
    DATA_BLOB out{0, nullptr};
    const BOOL openedWithout =
        ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (openedWithout) ::LocalFree(out.pbData);
    EXPECT_FALSE(openedWithout) << "sealed without the program's entropy";
}

}  // namespace
}  // namespace morvik::platform
