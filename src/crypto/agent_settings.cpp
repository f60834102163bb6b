// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/agent_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "morvik/core/log.hpp"
#include "morvik/platform/file_io.hpp"

namespace morvik::crypto {

AgentSettings::AgentSettings(std::string_view key) {
    for (const auto hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
        auto opened = platform::OpenRegistryKey(hive, key);
        if (opened) {
            keys_.push_back(std::move(*opened));
        } else if (std::error_code ignored; std::filesystem::exists(platform::PathFromUtf8(platform::HiveFile(hive)), ignored)) {
            log::info("no settings", key, "in", platform::HiveFile(hive) + ":", opened.error().message());
        }
    }
}

std::optional<std::string> AgentSettings::Get(const char* variable, std::string_view valueName) const {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
    for (const auto& key : keys_) {
        // An empty value counts as unset: an empty user value and a machine value of 300 give 300.
        if (auto value = key.GetStringValue(valueName); value && !value->empty()) return std::move(*value);
    }
    return std::nullopt;
}

}  // namespace morvik::crypto
