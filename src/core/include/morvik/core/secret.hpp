// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace morvik::core {

// Overwrites a secret's bytes and empties it. The whole capacity is overwritten: a short string
// keeps its characters inside the object, where a move leaves them behind.
void Wipe(std::string& secret) noexcept;

// A password or PIN on its way from the user to the provider: one buffer, move-only, wiped when
// it goes and when it is moved from, so no copy stays behind in a moved-from object.
class Secret {
public:
    Secret() = default;
    // Takes the text and wipes what the source kept.
    explicit Secret(std::string&& text) noexcept;
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    [[nodiscard]] const std::string& Text() const { return text_; }
    [[nodiscard]] bool Empty() const { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace morvik::core
