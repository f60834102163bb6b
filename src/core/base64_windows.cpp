// SPDX-License-Identifier: Apache-2.0
#include "base64_codec.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <limits>
#include <string>

namespace morvik::core::detail {

const std::size_t kMaxDecodeText = std::numeric_limits<DWORD>::max() / 2;

std::size_t EncodeGroups(std::string_view bytes, char* out) {
    // The count includes room for a terminating zero, which the codec writes; the caller's buffer
    // is exact, so the text goes through a buffer one character longer.
    DWORD size = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    const auto* in = reinterpret_cast<const BYTE*>(bytes.data());
    const auto length = static_cast<DWORD>(bytes.size());
    if (!::CryptBinaryToStringA(in, length, flags, nullptr, &size) || size == 0) return 0;
    std::string text(size, '\0');
    if (!::CryptBinaryToStringA(in, length, flags, text.data(), &size)) return 0;
    text.resize(size);
    std::copy(text.begin(), text.end(), out);
    return text.size();
}

std::optional<std::size_t> DecodeGroups(std::string_view text, std::size_t /*padding*/, char* out) {
    DWORD size = static_cast<DWORD>(3 * (text.size() / 4));
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(out), &size, nullptr, nullptr)) {
        return std::nullopt;
    }
    return size;
}

}  // namespace morvik::core::detail
