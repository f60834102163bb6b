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

Result<std::string> loadOrCreateKey(const ProtectionKeyOptions& options) {
    std::optional<detail::SecretServiceKeyStore> store;
    if (options.trySecretService) {
        store = detail::SecretServiceKeyStore::Connect();
        if (store) {
            if (auto key = store->Lookup(kKeyPurpose)) return std::move(*key);
        }
    }

    std::string keyFile;
    if (options.keyFilePath) {
        keyFile = *options.keyFilePath;
    } else {
        auto path = detail::DefaultKeyFilePath();
        if (!path) return std::unexpected(path.error());
        keyFile = std::move(*path);
    }
    // A key file made earlier (while no Secret Service ran) stays the key: data sealed with it
    // must remain readable.
    auto existing = detail::ReadKeyFile(keyFile);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::move(**existing);

    if (store) {
        auto key = detail::NewProtectionKey();
        if (!key) return key;
        if (store->Store(kKeyPurpose, *key)) {
            // Another process may have stored its own key at the same moment: use what is there.
            auto stored = store->Lookup(kKeyPurpose);
            if (stored) OPENSSL_cleanse(key->data(), key->size());
            return stored ? std::move(*stored) : std::move(*key);
        }
        OPENSSL_cleanse(key->data(), key->size());
    }
    return detail::ReadOrCreateKeyFile(keyFile);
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
