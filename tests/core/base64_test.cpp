// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace morvik::core {
namespace {

// Checks the Base64 codec in both directions against fixed pairs of raw bytes and text, then
// against malformed text that decoding must refuse, and last against a buffer of just over 7 MiB
// that must come back unchanged.
struct Pair {
    std::string bytes;
    std::string text;
};

// RFC 4648's own examples, and bytes beyond ASCII.
TEST(Base64, EncodesAndDecodesTheStandardExamples) {
    const Pair cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
        auto decoded = DecodeBase64(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64, RefusesAnythingButWellFormedText) {
    // The bad shapes are short, missing or excess padding, white space, a character outside the
    // alphabet, text after the padding, and the URL-safe - and _.
    for (const std::string text : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "Zm9v!A==", "Zg==Zg==", "Zm-_"}) {
        EXPECT_FALSE(DecodeBase64(text)) << text;
    }
}

// Large input goes through the codec in parts; the parts must join without a seam.
TEST(Base64, LargeInputRoundTrips) {
    std::string bytes(7 * 1024 * 1024 + 1, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919U) >> 3U);
    const std::string text = EncodeBase64(bytes);
    // 7340033 bytes make 2446678 groups of three, the last one short, so the padded text has
    // 9786712 characters.
    ASSERT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    auto decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == bytes);
}

}  // namespace
}  // namespace morvik::core
