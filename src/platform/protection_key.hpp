// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal to morvik_platform: where DataProtector keeps its per-user key.

#include <cstddef>
#include <optional>
#include <string>

#include "morvik/error.hpp"

namespace morvik::platform::detail {

inline constexpr std::size_t kProtectionKeySize = 32;  // AES-256

// Random key bytes from OpenSSL's generator.
Result<std::string> NewProtectionKey();

// The key file: default place under the user's config folder ($XDG_CONFIG_HOME or ~/.config).
Result<std::string> DefaultKeyFilePath();
// The key stored in the file; empty optional when the file does not exist.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path);
// Reads the key file, creating it with a new key first when it does not exist. The file appears
// complete and at once (written aside, then linked into place), so processes racing to create it
// all end up with the key of whichever came first.
Result<std::string> ReadOrCreateKeyFile(const std::string& path);

// Holds an exclusive lock on the key file's folder (created, private, when missing), so that one
// process or thread at a time looks for the key and creates it.
class KeyFolderLock {
public:
    static Result<KeyFolderLock> Take(const std::string& keyFilePath);
    KeyFolderLock(KeyFolderLock&& other) noexcept;
    KeyFolderLock& operator=(KeyFolderLock&&) = delete;
    KeyFolderLock(const KeyFolderLock&) = delete;
    KeyFolderLock& operator=(const KeyFolderLock&) = delete;
    ~KeyFolderLock();

private:
    explicit KeyFolderLock(int fd) : fd_(fd) {}
    int fd_;
};

// A mark beside the key file, holding no secret, that says the user's key is kept by the Secret
// Service: without it, a run that finds no Secret Service could not tell a first run from a key
// it cannot reach, and would make a second key.
Result<bool> KeyringMarked(const std::string& keyFilePath);
VoidResult MarkKeyring(const std::string& keyFilePath);
void UnmarkKeyring(const std::string& keyFilePath);

// What the Secret Service holds for a purpose.
struct KeyringLookup {
    std::optional<std::string> key;  // the key, when stored and readable
    bool locked = false;             // a key is stored, but its keyring is locked
};

// The user's Secret Service, used only when one is already running on the session bus and answers
// promptly; it is never started and never made to prompt.
class SecretServiceKeyStore {
public:
    // Empty optional when no usable Secret Service is there.
    static std::optional<SecretServiceKeyStore> Connect();
    SecretServiceKeyStore(SecretServiceKeyStore&& other) noexcept;
    SecretServiceKeyStore& operator=(SecretServiceKeyStore&& other) noexcept;
    SecretServiceKeyStore(const SecretServiceKeyStore&) = delete;
    SecretServiceKeyStore& operator=(const SecretServiceKeyStore&) = delete;
    ~SecretServiceKeyStore();

    // The stored key of this purpose, or whether one is stored but locked.
    KeyringLookup Lookup(const std::string& purpose);
    // Stores the key when the default collection is unlocked; false when it could not be stored.
    bool Store(const std::string& purpose, const std::string& key);

private:
    explicit SecretServiceKeyStore(void* service) : service_(service) {}
    void* service_;  // SecretService*
};

}  // namespace morvik::platform::detail
