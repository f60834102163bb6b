// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/secret.hpp"

#include <utility>

#include "morvik/platform/memory_wipe.hpp"

namespace morvik::core {

void Wipe(std::string& secret) noexcept {
    secret.resize(secret.capacity());  // within the capacity: no allocation
    platform::WipeMemory(secret.data(), secret.size());
    secret.clear();
}

Secret::Secret(std::string&& text) noexcept : text_(std::move(text)) {
    // Moving a short string may copy it, which leaves its characters in the source's own buffer.
    Wipe(text);
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
    Wipe(other.text_);
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        Wipe(text_);
        text_ = std::move(other.text_);
        Wipe(other.text_);
    }
    return *this;
}

Secret::~Secret() {
    Wipe(text_);
}

}  // namespace morvik::core
