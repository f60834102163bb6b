// SPDX-License-Identifier: Apache-2.0
#include <limits>

#include <openssl/evp.h>

#include "base64_codec.hpp"

namespace morvik::core::detail {

// Encodes and decodes Base64 through OpenSSL's EVP block functions, whose lengths are int; that
// type sets the longest text taken for decoding.
const std::size_t kMaxDecodeText = static_cast<std::size_t>(std::numeric_limits<int>::max());

std::size_t EncodeGroups(std::string_view bytes, char* out) {
    // EVP_EncodeBlock also writes a zero after the text and leaves it out of its count; the next
    // chunk overwrites it, or it falls on the string's own terminator.
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
    return static_cast<std::size_t>(written);
}

std::optional<std::size_t> DecodeGroups(std::string_view text, std::size_t padding, char* out) {
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // For "QUI=" n is 3, and taking off one padding character leaves 2 bytes.
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    return static_cast<std::size_t>(n) - padding;
}

}  // namespace morvik::core::detail
