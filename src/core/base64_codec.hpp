// SPDX-License-Identifier: Apache-2.0
#pragma once

// The system's Base64 codec behind EncodeBase64 and DecodeBase64, which check the text first
// (base64_openssl.cpp on Linux, base64_windows.cpp on Windows).

#include <cstddef>
#include <optional>
#include <string_view>

namespace morvik::core::detail {

// The longest text DecodeGroups takes.
extern const std::size_t kMaxDecodeText;

// Encodes bytes (at most 3 MiB) with padding into out, which has room for it; returns the
// characters written.
std::size_t EncodeGroups(std::string_view bytes, char* out);

// Decodes checked text (alphabet, length a multiple of four, `padding` '=' at the end) into out,
// which has room for 3/4 of its length; returns the bytes, or nothing when the codec refuses it.
std::optional<std::size_t> DecodeGroups(std::string_view text, std::size_t padding, char* out);

}  // namespace morvik::core::detail
