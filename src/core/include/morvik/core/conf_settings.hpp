// SPDX-License-Identifier: Apache-2.0
#pragma once

// The saved login: one record in "auth.json", read and written whole under the store's lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morvik/core/error.hpp"
#include "morvik/core/certificate.hpp"

namespace morvik::platform {
class DataProtector;
}

namespace morvik::core {

// The user's pause of update notices.
struct UpdaterSettings {
    std::string TimeOffset;  // local date "2024.03.19" until which notices are paused; empty: none

    friend bool operator==(const UpdaterSettings&, const UpdaterSettings&) = default;
};

// The saved login as callers see it: the token in plain text.
struct UserDataStruct {
    std::string Token;
    std::string UserName;
    std::string LastSignDate;    // local "2024.03.05 14:07:09"
    std::string LastCertUpdate;  // local "2024.03.05 14:07:09"
    // Only CommonName and Organization are kept in the file.
    core::Certificate Certificate;
    UpdaterSettings Updater;

    // Whether the agent is connected; lives in memory only.
    void ChangeIsConnectedStatus(bool connected) { isConnected = connected; }
    [[nodiscard]] bool GetIsConnectedStatus() const { return isConnected; }

    friend bool operator==(const UserDataStruct&, const UserDataStruct&) = default;

private:
    bool isConnected = false;
};

// The file's text for a record whose token is already in its stored (protected, Base64) form:
// one compact line, all seven keys in their order, no trailing line feed.
std::string EncodeStoredLogin(const UserDataStruct& stored);
// Reads the file's text; the token stays in its stored form.
Result<UserDataStruct> DecodeStoredLogin(std::string_view text);

// The saved-login store. Every operation takes the lock, reads or writes the file, and releases
// it; there is no cache. A save replaces the file through a temporary file beside it, so the file
// is never left half-written.
class ConfSettings {
public:
    // What Update does when the file cannot be read.
    enum class IfUnreadable {
        Abort,       // change and save nothing; the error is returned
        StartEmpty,  // apply the change to an empty record and save it
    };
    using Change = std::function<void(UserDataStruct&)>;

    // The token is protected with the given protector; without one, the user's default key.
    explicit ConfSettings(std::string path, std::shared_ptr<platform::DataProtector> protector = nullptr);
    ~ConfSettings();
    ConfSettings(const ConfSettings&) = delete;
    ConfSettings& operator=(const ConfSettings&) = delete;

    // Reads the record; creates the file with "{}" when it does not exist.
    Result<UserDataStruct> LoadConfig();
    // Replaces the file's content with the record.
    VoidResult Save(const UserDataStruct& data);
    // Empties the file; it stays, with no content.
    VoidResult RmSave();

    // Load, change and save under one hold of the lock, so that concurrent changes of different
    // callers never overwrite each other. Returns the record as saved.
    Result<UserDataStruct> Update(const Change& change, IfUnreadable ifUnreadable = IfUnreadable::Abort);

    [[nodiscard]] const std::string& Path() const { return path; }

private:
    Result<UserDataStruct> loadLocked();
    VoidResult saveLocked(const UserDataStruct& data);
    // Copies a file that cannot be decoded to "<path>.bad" (one copy, the latest), so that the next
    // save does not destroy what support may need to look at.
    void keepAside(const std::string& unreadable) const;
    // The token as callers see it, from its stored form; fails only when the user's key is unavailable.
    Result<std::string> revealToken(const std::string& stored);

    std::mutex mu;
    std::string path;
    std::shared_ptr<platform::DataProtector> protector;
    // Set by the last load (under mu) when the file holds the token in a form that the next save
    // changes: plain, sealed for another user, or refused.
    bool loadedNeedsRewrite = false;
};

}  // namespace morvik::core
