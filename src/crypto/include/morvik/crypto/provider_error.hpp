// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "morvik/error.hpp"

namespace morvik::crypto {

// The code a provider answers when the key's password is locked (too many wrong attempts): the
// utility's table has no row for it, and retyping cannot help, so a batch ends at it.
inline constexpr std::int32_t kLockedPasswordCode = 60036;

// A failure reported by the signing utility: one entry of its error table (codes 60000..60035).
struct CPError {
    std::int32_t StatusCode = 0;
    std::string Text;

    // "60008: Введён неверный пароль защиты личного ключа."
    [[nodiscard]] std::string Error() const;

    friend bool operator==(const CPError&, const CPError&) = default;
};

// What a provider operation fails with: either the utility's own CPError or any other error
// (file system, process start...). Callers that map utility failures ask AsCPError() and never
// parse the message.
class ProviderError {
public:
    ProviderError(CPError error) : value_(std::move(error)) {}        // NOLINT(google-explicit-constructor)
    ProviderError(morvik::Error error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] const CPError* AsCPError() const noexcept { return std::get_if<CPError>(&value_); }
    [[nodiscard]] std::string message() const;

    friend bool operator==(const ProviderError&, const ProviderError&) = default;

private:
    std::variant<morvik::Error, CPError> value_;
};

// A provider result that fails as a whole.
template <class T>
using ProviderResult = std::expected<T, ProviderError>;
using ProviderVoidResult = std::expected<void, ProviderError>;

// A provider result whose value is meaningful also when the operation failed (a log text
// beside the utility's error, the emptied certificate list beside the load error...).
template <class T>
struct Outcome {
    T value{};
    std::optional<ProviderError> error;

    [[nodiscard]] bool ok() const noexcept { return !error.has_value(); }
};

}  // namespace morvik::crypto

template <>
struct fmt::formatter<morvik::crypto::CPError> : fmt::formatter<std::string_view> {
    auto format(const morvik::crypto::CPError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Error(), ctx);
    }
};

template <>
struct fmt::formatter<morvik::crypto::ProviderError> : fmt::formatter<std::string_view> {
    auto format(const morvik::crypto::ProviderError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
