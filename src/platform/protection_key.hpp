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

    // The stored key of this purpose; empty optional when none is stored (or it is locked).
    std::optional<std::string> Lookup(const std::string& purpose);
    // Stores the key when the default collection is unlocked; false when it could not be stored.
    bool Store(const std::string& purpose, const std::string& key);

private:
    explicit SecretServiceKeyStore(void* service) : service_(service) {}
    void* service_;  // SecretService*
};

}  // namespace morvik::platform::detail
