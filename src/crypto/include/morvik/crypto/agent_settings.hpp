// SPDX-License-Identifier: Apache-2.0
#pragma once

// The agent's own settings for its providers: each from its environment variable when set, else
// from a value under the agent's registry key in the user's hive, else in the machine's. An empty
// value counts as not set.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvik/platform/registry.hpp"

namespace morvik::crypto {

class AgentSettings {
public:
    // Opens the key (for example "SOFTWARE\Morvik\PKCS11") in each hive that has it, the user's first.
    explicit AgentSettings(std::string_view key);

    // The environment variable when set, else the first hive's value.
    [[nodiscard]] std::optional<std::string> Get(const char* variable, std::string_view valueName) const;

private:
    std::vector<platform::RegistryKey> keys_;
};

}  // namespace morvik::crypto
