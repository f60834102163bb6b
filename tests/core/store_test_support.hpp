// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared by the saved-login store and checker tests: a private folder, a token protector with a
// key file in it, and the log captured into a file there.

#include <filesystem>
#include <memory>
#include <string>

#include "morvik/core/conf_settings.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/data_protection.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::core::testing {

inline std::shared_ptr<platform::DataProtector> protectorWithKey(const std::filesystem::path& keyFile) {
    return std::make_shared<platform::DataProtector>(
        platform::ProtectionKeyOptions{.trySecretService = false, .keyFilePath = keyFile.string()});
}

// A fresh folder with "auth.json" (not yet created), a key file and a log file.
class StoreFixture {
public:
    StoreFixture() {
        std::filesystem::create_directories(dir() / "logs");
        log::InitLogs(logPath().string());
        protector_ = protectorWithKey(dir() / "keys" / "user.key");
        store_ = std::make_shared<ConfSettings>(authPath().string(), protector_);
    }
    ~StoreFixture() { log::ResetToStderr(); }
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path authPath() const { return dir() / "auth.json"; }
    [[nodiscard]] std::filesystem::path logPath() const { return dir() / "logs" / "2024-03-05.csv"; }
    [[nodiscard]] std::string authText() const { return morvik::testing::ReadFile(authPath()); }
    [[nodiscard]] std::string logText() const { return morvik::testing::ReadFile(logPath()); }
    [[nodiscard]] ConfSettings& store() const { return *store_; }
    [[nodiscard]] const std::shared_ptr<ConfSettings>& storePtr() const { return store_; }
    [[nodiscard]] platform::DataProtector& protector() const { return *protector_; }

private:
    morvik::testing::TempDir dir_;
    std::shared_ptr<platform::DataProtector> protector_;
    std::shared_ptr<ConfSettings> store_;
};

}  // namespace morvik::core::testing
