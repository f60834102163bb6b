// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/conf_settings.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "morvik/core/base64.hpp"
#include "morvik/core/json_record.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/token_text.hpp"
#include "morvik/platform/data_protection.hpp"
#include "morvik/platform/file_io.hpp"

namespace morvik::core {

namespace {

// ---- The file's record ----------------------------------------------------------------------

// The record as it stands in the file. It differs from UserDataStruct in two ways: the token is
// in its protected form, and only the certificate's name and organisation are kept.
struct StoredUpdater {
    std::string TimeOffset;
    static constexpr auto fields = std::tuple{json::Field{"time_offset", &StoredUpdater::TimeOffset}};
};

struct StoredLogin {
    std::string Token;
    std::string UserName;
    std::string LastSignDate;
    std::string LastCertUpdate;
    std::string CommonName;
    std::string Organization;
    StoredUpdater Updater;

    static constexpr auto fields = std::tuple{
        json::Field{"Token", &StoredLogin::Token},
        json::Field{"UserName", &StoredLogin::UserName},
        json::Field{"LastSignDate", &StoredLogin::LastSignDate},
        json::Field{"LastCertUpdate", &StoredLogin::LastCertUpdate},
        json::Field{"common_name", &StoredLogin::CommonName},
        json::Field{"organization", &StoredLogin::Organization},
        json::Field{"updater", &StoredLogin::Updater},
    };
};

// ---- Files ----------------------------------------------------------------------------------

constexpr unsigned kFileMode = 0666;  // narrowed by the umask

std::unexpected<Error> systemError(std::string_view what, const std::string& path, const Error& err) {
    return fail(fmt::format("{} {}: {}", what, path, err.message()));
}

// Creates a fresh temporary file beside path. The name is unique within the process (counter) and
// among processes (pid); one left behind by a crashed process with the same pid is skipped.
Result<std::pair<std::string, platform::File>> createTempBeside(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = fmt::format("{}.{}.{}.tmp", path, platform::CurrentProcessId(), counter.fetch_add(1));
        auto file = platform::File::Open(tmp, platform::FileAccess::CreateNew, kFileMode);
        if (file) return std::pair{std::move(tmp), std::move(*file)};
        if (file.error().reason != platform::OpenFailure::Exists) return systemError("create", tmp, file.error().error);
    }
    return fail("create a temporary file beside " + path + ": too many leftovers");
}

// Replaces the file's content as one step: the new content is written and flushed to a temporary
// file beside it, which then takes the file's name. A crash leaves either the old or the new file.
VoidResult replaceFile(const std::string& path, std::string_view content) {
    auto temp = createTempBeside(path);
    if (!temp) return std::unexpected(temp.error());
    auto& [tmpPath, file] = *temp;
    VoidResult result = file.Write(content);
    if (!result) {
        result = systemError("write", tmpPath, result.error());
    } else if (auto flushed = file.Flush(); !flushed) {
        result = systemError("flush", tmpPath, flushed.error());
    }
    if (auto closed = file.Close(); !closed && result) result = systemError("close", tmpPath, closed.error());
    if (result) {
        if (auto replaced = platform::RenameOver(tmpPath, path); !replaced) {
            result = systemError("replace", path, replaced.error());
        }
    }
    if (!result) (void)platform::RemoveFile(tmpPath);
    return result;
}

// Removes the temporary files that saves of a process no longer running left beside path (a crash
// or a kill between their creation and their rename): each holds a copy of the sealed token. Those
// of running processes (this one included) may still be taken into place, and stay.
void removeStaleTemporaries(const std::string& path) {
    const std::filesystem::path target = platform::PathFromUtf8(path);
    const std::string prefix = platform::Utf8FromPath(target.filename()) + ".";
    std::error_code ec;
    std::filesystem::directory_iterator entries(target.parent_path().empty() ? "." : target.parent_path(), ec);
    if (ec) return;
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        const std::string name = platform::Utf8FromPath(entry.path().filename());
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // "<name>.<pid>.<counter>.tmp"
        const std::string_view middle =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        const auto dot = middle.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) continue;
        const std::string_view pidText = middle.substr(0, dot);
        const std::string_view counterText = middle.substr(dot + 1);
        const auto digits = [](std::string_view text) {
            return text.size() <= 19 && text.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (!digits(pidText) || !digits(counterText)) continue;
        const unsigned long long pid = std::stoull(std::string(pidText));
        if (pid == platform::CurrentProcessId() || platform::ProcessIsRunning(static_cast<unsigned long>(pid))) continue;
        if (std::filesystem::remove(entry.path(), ec)) ++removed;
    }
    if (removed > 0) log::infof("Removed {} temporary file(s) of interrupted saves beside {}", removed, path);
}

void logLoadFinished(const Result<UserDataStruct>& result) {
    if (result) {
        log::info("LoadConfig finished successfuly");
    } else {
        log::error("LoadConfig finished with error:", result.error());
    }
}

void logSaveFinished(const VoidResult& result) {
    if (result) {
        log::info("Save finished successfuly");
    } else {
        log::error("Save finished with error:", result.error());
    }
}

}  // namespace

// ---- The file format ------------------------------------------------------------------------

std::string EncodeStoredLogin(const UserDataStruct& stored) {
    const StoredLogin rec{
        .Token = stored.Token,
        .UserName = stored.UserName,
        .LastSignDate = stored.LastSignDate,
        .LastCertUpdate = stored.LastCertUpdate,
        .CommonName = stored.Certificate.CommonName,
        .Organization = stored.Certificate.Organization,
        .Updater = {.TimeOffset = stored.Updater.TimeOffset},
    };
    // Text fields only: encoding cannot fail.
    return json::Encode(rec).value();
}

Result<UserDataStruct> DecodeStoredLogin(std::string_view text) {
    auto rec = json::Decode<StoredLogin>(text);
    if (!rec) return std::unexpected(rec.error());
    UserDataStruct data;
    data.Token = std::move(rec->Token);
    data.UserName = std::move(rec->UserName);
    data.LastSignDate = std::move(rec->LastSignDate);
    data.LastCertUpdate = std::move(rec->LastCertUpdate);
    data.Certificate.CommonName = std::move(rec->CommonName);
    data.Certificate.Organization = std::move(rec->Organization);
    data.Updater.TimeOffset = std::move(rec->Updater.TimeOffset);
    return data;
}

// ---- The store ------------------------------------------------------------------------------

ConfSettings::ConfSettings(std::string filePath, std::shared_ptr<platform::DataProtector> dataProtector)
    : path(std::move(filePath)),
      protector(dataProtector ? std::move(dataProtector) : std::make_shared<platform::DataProtector>()) {
    removeStaleTemporaries(path);
}

ConfSettings::~ConfSettings() = default;

Result<UserDataStruct> ConfSettings::LoadConfig() {
    Result<UserDataStruct> result;
    {
        std::lock_guard lock(mu);
        result = loadLocked();
    }
    logLoadFinished(result);
    return result;
}

VoidResult ConfSettings::Save(const UserDataStruct& data) {
    log::info("Saving...");
    VoidResult result;
    {
        std::lock_guard lock(mu);
        result = saveLocked(data);
    }
    logSaveFinished(result);
    return result;
}

VoidResult ConfSettings::RmSave() {
    log::info("Removing save...");
    VoidResult result;
    {
        std::lock_guard lock(mu);
        result = replaceFile(path, "");
        if (result) {
            log::info("Removing save successful...");
        } else {
            log::error(result.error());
        }
    }
    if (result) {
        log::info("RmSave finished successfuly");
    } else {
        log::error("RmSave finished with error:", result.error());
    }
    return result;
}

Result<UserDataStruct> ConfSettings::Update(const Change& change, IfUnreadable ifUnreadable) {
    std::lock_guard lock(mu);
    auto data = loadLocked();
    logLoadFinished(data);
    // What the file holds, when a save would write it the same way; none when the file is unreadable
    // or holds the token in a form that the save is to protect or drop.
    const std::optional<UserDataStruct> loaded =
        data && !loadedNeedsRewrite ? std::optional<UserDataStruct>(*data) : std::nullopt;
    if (!data) {
        if (ifUnreadable == IfUnreadable::Abort) return data;
        data = UserDataStruct{};
    }
    change(*data);
    log::info("Saving...");
    VoidResult saved;
    if (loaded && *loaded == *data) {
        // The file already holds exactly this: its durable replace (two flushes to the disk) would
        // change nothing. Signings within one second set the same LastSignDate.
        log::info("Save successful...");
    } else {
        saved = saveLocked(*data);
    }
    logSaveFinished(saved);
    if (!saved) return std::unexpected(saved.error());
    return data;
}

Result<UserDataStruct> ConfSettings::loadLocked() {
    log::info("Loading config...");
    loadedNeedsRewrite = false;
    auto file = platform::File::Open(path, platform::FileAccess::ReadWrite);
    if (!file && file.error().reason == platform::OpenFailure::NotFound) {
        log::info("Config file not found, creating new one...");
        if (auto created = replaceFile(path, "{}"); !created) {
            log::error(created.error());
            return std::unexpected(created.error());
        }
        file = platform::File::Open(path, platform::FileAccess::ReadWrite);
    }
    if (!file) {
        auto err = systemError("open", path, file.error().error);
        log::error(err.error());
        return err;
    }
    auto text = file->ReadToEnd();
    if (!text) {
        auto err = systemError("read", path, text.error());
        log::error(err.error());
        return err;
    }
    auto data = DecodeStoredLogin(*text);
    if (!data) {
        auto err = fail("decode " + path + ": " + data.error().message());
        log::error(err.error());
        keepAside(*text);
        return err;
    }
    auto token = revealToken(data->Token);
    if (!token) {
        log::error(token.error());
        return std::unexpected(token.error());
    }
    data->Token = std::move(*token);
    if (auto checked = CheckTokenText(data->Token); !checked) {
        // Never handed on: the user logs in again and the next save replaces it.
        log::warningf("Saved token is refused ({}); it is ignored", checked.error());
        data->Token.clear();
        loadedNeedsRewrite = true;
    }
    log::info("Loading config successful...");
    return data;
}

void ConfSettings::keepAside(const std::string& unreadable) const {
    // An emptied file is the logged-out state, not damage.
    if (unreadable.find_first_not_of(" \t\r\n") == std::string::npos) return;
    const std::string aside = path + ".bad";
    // Kept once: every later load of the same file would otherwise write the same copy again.
    if (auto kept = platform::File::Open(aside, platform::FileAccess::Read)) {
        if (auto text = kept->ReadToEnd(); text && *text == unreadable) return;
    }
    if (auto kept = replaceFile(aside, unreadable); !kept) {
        log::error("Unreadable saved login could not be kept aside:", kept.error());
        return;
    }
    log::warning("Saved login cannot be read; the login starts afresh and the file is kept as", aside);
}

VoidResult ConfSettings::saveLocked(const UserDataStruct& data) {
    UserDataStruct stored = data;
    if (!data.Token.empty()) {
        // Never fall back to the plain token: a save that cannot protect it fails instead.
        auto sealed = protector->Protect(data.Token);
        if (!sealed) {
            auto err = fail("protect the token: " + sealed.error().message());
            log::error(err.error());
            return err;
        }
        stored.Token = EncodeBase64(*sealed);
    }
    if (auto written = replaceFile(path, EncodeStoredLogin(stored)); !written) {
        log::error(written.error());
        return written;
    }
    log::info("Save successful...");
    return {};
}

Result<std::string> ConfSettings::revealToken(const std::string& stored) {
    if (stored.empty()) return stored;
    auto sealed = DecodeBase64(stored);
    if (!sealed) {
        log::warning("Saved token is not protected; it is used as it is and protected on the next save");
        loadedNeedsRewrite = true;
        return stored;
    }
    // Without the user's key nothing can be told about the value: taking it for a plain token would
    // hand the sealed bytes to the page and seal them over the real token at the next save.
    if (auto available = protector->KeyAvailable(); !available) {
        return fail("the saved token cannot be opened now: " + available.error().message());
    }
    auto plain = protector->Unprotect(*sealed);
    if (!plain) {
        log::warningf(
            "Saved token cannot be unprotected for this user ({}); it is used as it is and protected on "
            "the next save",
            plain.error());
        loadedNeedsRewrite = true;
        return stored;
    }
    return std::move(*plain);
}

}  // namespace morvik::core
