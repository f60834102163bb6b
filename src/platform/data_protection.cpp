// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/data_protection.hpp"

#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "protection_key.hpp"
#include "release_with.hpp"

namespace morvik::platform {

namespace {

// Sealed form: version byte | 12-byte nonce | ciphertext | 16-byte tag. The version byte is
// authenticated too, so it cannot be swapped for another one.
constexpr unsigned char kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr const char* kKeyPurpose = "user-data-key";

using CipherCtxFree = ReleaseWith<EVP_CIPHER_CTX_free>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

Result<std::string> keyFilePath(const ProtectionKeyOptions& options) {
    if (options.keyFilePath) return *options.keyFilePath;
    return detail::DefaultKeyFilePath();
}

// A user has one key for good, kept either in the key file or by the Secret Service (with a mark
// beside the key file saying so). Once it exists it is the key, found in the same place on every
// run; when that place cannot be reached the key is unavailable, and no second key is ever made.
Result<std::string> loadOrCreateKey(const ProtectionKeyOptions& options) {
    auto keyFile = keyFilePath(options);
    if (!keyFile) return std::unexpected(keyFile.error());
    // One process or thread at a time, so that two first runs cannot make two keys.
    auto lock = detail::KeyFolderLock::Take(*keyFile);
    if (!lock) return std::unexpected(lock.error());

    auto fromFile = detail::ReadKeyFile(*keyFile);
    if (!fromFile) return std::unexpected(fromFile.error());
    if (*fromFile) return std::move(**fromFile);

    auto marked = detail::KeyringMarked(*keyFile);
    if (!marked) return std::unexpected(marked.error());
    std::optional<detail::SecretServiceKeyStore> store;
    if (options.trySecretService) store = detail::SecretServiceKeyStore::Connect();
    if (!store) {
        if (*marked) return fail("this user's key is kept by the Secret Service, which does not answer now");
        return detail::ReadOrCreateKeyFile(*keyFile);
    }

    auto found = store->Lookup(kKeyPurpose);
    if (found.key) {
        // A key stored before the mark existed: mark it now, or a run without the service would
        // make another one.
        if (!*marked) {
            if (auto mark = detail::MarkKeyring(*keyFile); !mark) {
                OPENSSL_cleanse(found.key->data(), found.key->size());
                return std::unexpected(mark.error());
            }
        }
        return std::move(*found.key);
    }
    if (found.locked) return fail("this user's key is in a locked keyring of the Secret Service");

    // No key in sight. A locked keyring may hide its items, so a kept key counts as lost (and a
    // new one is made) only when the keyring is open and takes the new one. On a first use the new
    // key goes to the Secret Service when it takes it, else to the key file.
    auto key = detail::NewProtectionKey();
    if (!key) return key;
    if (!*marked) {
        if (auto mark = detail::MarkKeyring(*keyFile); !mark) {
            OPENSSL_cleanse(key->data(), key->size());
            return std::unexpected(mark.error());
        }
    }
    if (store->Store(kKeyPurpose, *key)) {
        auto stored = store->Lookup(kKeyPurpose);
        if (stored.key && *stored.key == *key) {
            OPENSSL_cleanse(stored.key->data(), stored.key->size());
            return key;
        }
    }
    OPENSSL_cleanse(key->data(), key->size());
    if (*marked) return fail("this user's key is kept by the Secret Service, whose keyring is locked");
    // Not taken (a locked default collection, which would prompt): the key file keeps it instead.
    detail::UnmarkKeyring(*keyFile);
    return detail::ReadOrCreateKeyFile(*keyFile);
}

}  // namespace

struct DataProtector::KeyCache {
    std::mutex mutex;
    std::string key;
    ~KeyCache() { OPENSSL_cleanse(key.data(), key.size()); }
};

DataProtector::DataProtector(ProtectionKeyOptions options)
    : options_(std::move(options)), cache_(std::make_unique<KeyCache>()) {}
DataProtector::~DataProtector() = default;
DataProtector::DataProtector(DataProtector&&) noexcept = default;
DataProtector& DataProtector::operator=(DataProtector&&) noexcept = default;

VoidResult DataProtector::KeyAvailable() {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    return {};
}

Result<std::string_view> DataProtector::key() {
    if (!cache_) return fail("data protector was moved from");
    std::lock_guard lock(cache_->mutex);
    if (cache_->key.empty()) {
        auto loaded = loadOrCreateKey(options_);
        if (!loaded) return std::unexpected(loaded.error());
        cache_->key = std::move(*loaded);
    }
    return std::string_view(cache_->key);
}

Result<std::string> DataProtector::Protect(std::string_view plain) {
    auto k = key();
    if (!k) return std::unexpected(k.error());

    std::string sealed(kOverhead + plain.size(), '\0');
    sealed[0] = static_cast<char>(kVersion);
    unsigned char* nonce = bytes(sealed) + 1;
    unsigned char* cipherText = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail("no random data for sealing");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    const bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(*k), nonce, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(sealed), 1) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), cipherText, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), cipherText + len, &tail) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                        cipherText + plain.size()) == 1;
    if (!ok) return fail("sealing data failed");
    return sealed;
}

Result<std::string> DataProtector::Unprotect(std::string_view sealed) {
    if (sealed.size() < kOverhead) return fail("protected data is too short");
    if (static_cast<unsigned char>(sealed[0]) != kVersion) return fail("protected data has an unknown format");
    auto k = key();
    if (!k) return std::unexpected(k.error());

    const unsigned char* nonce = bytes(sealed) + 1;
    const unsigned char* cipherText = nonce + kNonceSize;
    const size_t cipherSize = sealed.size() - kOverhead;
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    std::string plain(cipherSize, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    const bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(*k), nonce, nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(sealed), 1) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipherText, static_cast<int>(cipherSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("protected data was changed or sealed with another key");
    }
    return plain;
}

}  // namespace morvik::platform
