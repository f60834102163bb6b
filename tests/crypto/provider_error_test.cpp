// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/provider_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morvik::crypto {
namespace {

// Checks that provider errors print as code, colon, blank and text, and that only an error built
// from a CPError gives one back.
TEST(CPError, MessageIsCodeColonBlankText) {
    const CPError error{60029, "В считывателе отсутствует носитель личных ключей."};
    EXPECT_EQ(error.Error(), "60029: В считывателе отсутствует носитель личных ключей.");
    // The fmt formatter must give the same text as Error().
    EXPECT_EQ(fmt::format("{}", error), error.Error());
}

TEST(ProviderError, UtilityErrorIsRecognisedByTypeNotByMessage) {
    const ProviderError fromUtility(CPError{60008, "Введён неверный пароль защиты личного ключа."});
    // ASSERT stops the test here on null, since the next line dereferences the pointer.
    ASSERT_NE(fromUtility.AsCPError(), nullptr);
    EXPECT_EQ(fromUtility.AsCPError()->StatusCode, 60008);
    EXPECT_EQ(fromUtility.message(), "60008: Введён неверный пароль защиты личного ключа.");

    // A plain error that merely looks like a utility error stays a plain error.
    const ProviderError plain(Error("60008: Введён неверный пароль защиты личного ключа."));
    EXPECT_EQ(plain.AsCPError(), nullptr);
    // Both messages are identical, so only AsCPError() can tell the two errors apart.
    EXPECT_EQ(plain.message(), fromUtility.message());
    EXPECT_EQ(fmt::format("{}", plain), plain.message());
}

}  // namespace
}  // namespace morvik::crypto
