#include "morvik/core/base64.hpp"

#include <algorithm>
#include <limits>

#include <openssl/evp.h>

namespace morvik::core {

namespace {

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // OpenSSL works in int lengths; the store only encodes small values, so split large input
    // into whole 3-byte groups to stay within range anyway.
    constexpr std::size_t kChunk = 3 * (1U << 20);
    std::size_t in = 0;
    std::size_t at = 0;
    while (in < bytes.size()) {
        const std::size_t n = std::min(kChunk, bytes.size() - in);
        const int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n));
        in += n;
        at += static_cast<std::size_t>(written);
    }
    out.resize(at);
    return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
    if (text.empty()) return std::string{};
    if (text.size() % 4 != 0) return fail("base64: length is not a multiple of four");
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("base64: text too long");
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), isAlphabet)) {
        return fail("base64: character outside the alphabet");
    }
    std::string out(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return fail("base64: malformed text");
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace morvik::core
