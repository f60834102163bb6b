// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/base64.hpp"

#include <algorithm>

#include "base64_codec.hpp"

namespace morvik::core {

namespace {

// Converts bytes to padded Base64 text and back: the text rules are checked and the buffers sized
// here, while the detail codec does the conversion.
bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    if (bytes.empty()) return {};
    // Each started 3-byte group takes four characters: 4 bytes give 4 * (6 / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // The system codecs work in 32-bit lengths; large input goes in whole 3-byte groups.
    constexpr std::size_t kChunk = 3 * (1U << 20);
    std::size_t in = 0;
    std::size_t at = 0;
    while (in < bytes.size()) {
        const std::size_t n = std::min(kChunk, bytes.size() - in);
        // Only the last chunk can end in a partial group, so padding never lands inside the joined
        // text.
        at += detail::EncodeGroups(bytes.substr(in, n), out.data() + at);
        in += n;
    }
    out.resize(at);
    return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
    if (text.empty()) return std::string{};
    if (text.size() % 4 != 0) return fail("base64: length is not a multiple of four");
    if (text.size() > detail::kMaxDecodeText) return fail("base64: text too long");
    // Counting stops at two, so the third '=' of "A===" fails the alphabet check.
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), isAlphabet)) {
        return fail("base64: character outside the alphabet");
    }
    // Room for unpadded text: "QQ==" gets 3 bytes, cut to 1 below.
    std::string out(3 * (text.size() / 4), '\0');
    auto n = detail::DecodeGroups(text, padding, out.data());
    if (!n) return fail("base64: malformed text");
    out.resize(*n);
    return out;
}

}  // namespace morvik::core
