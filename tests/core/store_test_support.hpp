#pragma once

// Shared by the saved-login store and checker tests: a private folder, a token protector with a
// key file in it, and the log captured into a file there.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "morvik/core/conf_settings.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/data_protection.hpp"

namespace morvik::core::testing {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::shared_ptr<platform::DataProtector> protectorWithKey(const std::filesystem::path& keyFile) {
    return std::make_shared<platform::DataProtector>(
        platform::ProtectionKeyOptions{.trySecretService = false, .keyFilePath = keyFile.string()});
}

// A fresh folder with "auth.json" (not yet created), a key file and a log file.
class StoreFixture {
public:
    StoreFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "logs");
        log::InitLogs(logPath().string());
        protector_ = protectorWithKey(dir_ / "keys" / "user.key");
        store_ = std::make_shared<ConfSettings>(authPath().string(), protector_);
    }
    ~StoreFixture() {
        log::ResetToStderr();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    StoreFixture(const StoreFixture&) = delete;
    StoreFixture& operator=(const StoreFixture&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] std::filesystem::path authPath() const { return dir_ / "auth.json"; }
    [[nodiscard]] std::filesystem::path logPath() const { return dir_ / "logs" / "2024-03-05.csv"; }
    [[nodiscard]] std::string authText() const { return readFile(authPath()); }
    [[nodiscard]] std::string logText() const { return readFile(logPath()); }
    [[nodiscard]] ConfSettings& store() const { return *store_; }
    [[nodiscard]] const std::shared_ptr<ConfSettings>& storePtr() const { return store_; }
    [[nodiscard]] platform::DataProtector& protector() const { return *protector_; }

private:
    std::filesystem::path dir_;
    std::shared_ptr<platform::DataProtector> protector_;
    std::shared_ptr<ConfSettings> store_;
};

}  // namespace morvik::core::testing
