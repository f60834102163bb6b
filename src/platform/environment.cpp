// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace morvik::platform {

std::optional<std::string> GetEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

std::optional<std::string> homeDir() {
    if (auto home = GetEnv("HOME"); home && !home->empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    // A return of 0 with a null result means the user has no entry. The fields of pw point into
    // buf, so the folder is copied before buf goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_dir) {
        return std::string(result->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> LocalAppDataDir() {
    if (auto dir = GetEnv("LocalAppData")) return dir;
    if (auto xdg = GetEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) return xdg;
    if (auto home = homeDir()) return *home + "/.local/share";
    return std::nullopt;
}

// Trailing slashes are dropped, but a lone "/" stays: "/var/tmp//" gives "/var/tmp".
std::string SystemTempDir() {
    std::string dir = GetEnv("TMPDIR").value_or("");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? "/tmp" : dir;
}

std::optional<std::string> ProgramFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::nullopt;
    return self.parent_path().string();
}

std::optional<std::string> CurrentUserName() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    // This asks for the effective user, whereas homeDir asks for the real one.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_name) {
        return std::string(result->pw_name);
    }
    if (auto user = GetEnv("USER"); user && !user->empty()) return user;
    return std::nullopt;
}

}  // namespace morvik::platform
