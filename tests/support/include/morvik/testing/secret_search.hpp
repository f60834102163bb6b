// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whether a block of memory still holds a piece of a secret. A copy cut short, or the secret's tail
// left behind by a shorter text written over it, gives most of the secret away, so any window of a
// few bytes of it counts, not only the whole. Allocates nothing: it is called from inside the
// allocation functions of a test.

#include <cstddef>
#include <string_view>

namespace morvik::testing {

inline constexpr std::size_t kSecretWindow = 4;

[[nodiscard]] inline bool HoldsPartOfSecret(std::string_view block, std::string_view secret,
                                            std::size_t window = kSecretWindow) {
    if (secret.size() <= window) return block.find(secret) != std::string_view::npos;
    for (std::size_t at = 0; at + window <= secret.size(); ++at) {
        if (block.find(secret.substr(at, window)) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace morvik::testing
