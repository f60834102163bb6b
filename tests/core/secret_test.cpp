// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/secret.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using morvik::core::Secret;

namespace {

// Every byte a string may still hold, up to its capacity (a short one keeps them inside the object).
bool allZero(const std::string& s) {
    return std::all_of(s.data(), s.data() + s.capacity(), [](char c) { return c == '\0'; });
}

}  // namespace

// A PIN fits in a string's own buffer, which a move copies and leaves behind: each hand-over of a
// Secret must wipe what it came from, short or long.
TEST(SecretTest, NoHandOverLeavesTheTextBehind) {
    for (const std::string& text : {std::string("4321"), std::string(100, 'p')}) {
        SCOPED_TRACE(text.size());
        std::string typed = text;
        Secret first(std::move(typed));
        EXPECT_TRUE(typed.empty());
        EXPECT_TRUE(allZero(typed));
        EXPECT_EQ(first.Text(), text);

        Secret second(std::move(first));
        EXPECT_TRUE(first.Empty());  // NOLINT(bugprone-use-after-move): the wipe is what is tested
        EXPECT_TRUE(allZero(first.Text()));
        EXPECT_EQ(second.Text(), text);

        Secret third(std::string("old"));
        third = std::move(second);
        EXPECT_TRUE(second.Empty());  // NOLINT(bugprone-use-after-move)
        EXPECT_TRUE(allZero(second.Text()));
        EXPECT_EQ(third.Text(), text);
    }
}
