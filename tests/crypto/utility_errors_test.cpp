// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/utility_errors.hpp"

#include <gtest/gtest.h>

namespace morvik::crypto {
namespace {

struct ExitCase {
    // Holds either an exit code or the failure to start, so both kinds share one table.
    UtilityRun run;
    int code;
    std::string text;
};

TEST(ParseAvCmUt4Error, ExitCodesBecomeTheTableRows) {
    const ExitCase cases[] = {
        {1, 60001, "Неправильные параметры командной строки"},
        {8, 60008, "Введён неверный пароль защиты личного ключа"},
        {14, 60014, "Неверный формат"},
        {19, 60019, "В сообщении нет подходящих подписей "},
        {29, 60029, "В считывателе отсутствует носитель личных ключей."},
        {35, 60035, "Внутренняя ошибка библиотеки."},
        // Codes without a row, and a run that never started, read as the unknown error.
        {2, 60000, "Неизвестная ошибка"},
        {20, 60000, "Неизвестная ошибка"},
        {255, 60000, "Неизвестная ошибка"},
        {137, 60000, "Неизвестная ошибка"},
        {-1, 60000, "Неизвестная ошибка"},
        {fail("cannot start /nowhere/AvCmUt4.exe: No such file or directory"), 60000, "Неизвестная ошибка"},
    };
    for (const auto& c : cases) {
        const auto error = parseAvCmUt4Error(c.run);
        // Stops before the optional is dereferenced below.
        ASSERT_TRUE(error.has_value()) << c.code;
        EXPECT_EQ(*error, (CPError{c.code, c.text}));
    }
}

TEST(ParseAvCmUt4Error, SuccessIsNoError) {
    EXPECT_FALSE(parseAvCmUt4Error(UtilityRun(0)).has_value());
}

// Counting the hits over 0 to 40 catches an added or lost row in that range.
TEST(LookupUtilityError, HasExactlyTheThirtyOneRows) {
    int rows = 0;
    for (int code = 0; code <= 40; ++code) {
        const auto row = LookupUtilityError(std::to_string(code));
        if (!row) continue;
        ++rows;
        EXPECT_EQ(row->StatusCode, 60000 + code);
        EXPECT_FALSE(row->Text.empty());
    }
    EXPECT_EQ(rows, 31);
    // Keys are compared as text, not as numbers: "8" has a row, but "08" and "+8" do not.
    for (const char* missing : {"2", "3", "10", "20", "28", "08", "+8", ""}) {
        EXPECT_FALSE(LookupUtilityError(missing).has_value()) << missing;
    }
    EXPECT_EQ(LookupUtilityError("11")->Text, LookupUtilityError("14")->Text);
}

}  // namespace
}  // namespace morvik::crypto
