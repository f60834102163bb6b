// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/refused_pins.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "morvik/core/log.hpp"

namespace morvik::crypto::pkcs11 {

// Remembers which PINs each token has refused, so that a caller can ask before sending one again.
// A PIN is recorded not as text but as an HMAC-SHA256 value under a random key drawn for this
// object, so values from two objects cannot be compared. Refused and Remember both go through
// Digest, and an empty digest means that nothing is found and nothing is recorded. The digest is
// made before the lock is taken, because the lock guards the list and the key does not change
// after construction.
RefusedPins::RefusedPins() : keyed_(RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1) {
    // Without a random key the digests could be matched against guesses: nothing is kept then.
    if (!keyed_) log::error("no random bytes for the record of refused PINs: it stays empty");
}

RefusedPins::~RefusedPins() {
    // A plain memset on memory about to go away may be optimised out; OPENSSL_cleanse is not.
    OPENSSL_cleanse(key_.data(), key_.size());
}

std::string RefusedPins::Digest(const core::Secret& pin) const {
    if (!keyed_) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    const std::string_view text = pin.Text();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, sizeof out, &size) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out), size);
}

bool RefusedPins::Refused(const TokenIdentity& token, const core::Secret& pin) const {
    const std::string mac = Digest(pin);
    if (mac.empty()) return false;
    std::lock_guard lock(lock_);
    const auto it = std::find_if(refused_.begin(), refused_.end(), [&](const auto& entry) { return entry.first == token; });
    return it != refused_.end() && it->second.contains(mac);
}

void RefusedPins::Remember(const TokenIdentity& token, const core::Secret& pin) {
    std::string mac = Digest(pin);
    if (mac.empty()) return;
    std::lock_guard lock(lock_);
    auto it = std::find_if(refused_.begin(), refused_.end(), [&](const auto& entry) { return entry.first == token; });
    if (it == refused_.end()) it = refused_.insert(refused_.end(), {token, {}});
    it->second.insert(std::move(mac));
}

void RefusedPins::Forget(const TokenIdentity& token) {
    std::lock_guard lock(lock_);
    std::erase_if(refused_, [&](const auto& entry) { return entry.first == token; });
}

}  // namespace morvik::crypto::pkcs11
