// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvik/error.hpp"

namespace morvik::platform {

// Where the per-user key comes from.
struct ProtectionKeyOptions {
    bool trySecretService = true;            // use the Secret Service, when one answers on D-Bus
    std::optional<std::string> keyFilePath;  // fallback key file; default under the user's config folder
};

// Protects small secrets (the service token) for the current user: AES-256-GCM with a per-user key,
// without any prompt. The key is made once and stays the user's key for good, kept by the Secret
// Service when one runs at that first use, else in a key file readable by the user only. The sealed form is binary; callers encode it (Base64) themselves.
// On Windows the data is sealed by DPAPI (CryptProtectData) for the current user, and the options
// play no part.
class DataProtector {
public:
    explicit DataProtector(ProtectionKeyOptions options = {});
    ~DataProtector();
    DataProtector(DataProtector&&) noexcept;
    DataProtector& operator=(DataProtector&&) noexcept;

    Result<std::string> Protect(std::string_view plain);
    // Fails when the data was not sealed by this user's key, or was changed, or the key is unavailable.
    Result<std::string> Unprotect(std::string_view sealed);
    // Fails when this user's key cannot be had now (its keyring is locked or its Secret Service is
    // gone): data that does not open is then not to be taken for anything else.
    VoidResult KeyAvailable();

private:
    struct KeyCache;
    // The key, fetched or created on first use and kept (wiped on destruction) in the object.
    Result<std::string_view> key();
    ProtectionKeyOptions options_;
    std::unique_ptr<KeyCache> cache_;
};

}  // namespace morvik::platform
