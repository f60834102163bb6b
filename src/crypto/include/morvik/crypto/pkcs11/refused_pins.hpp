// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morvik/core/secret.hpp"
#include "morvik/crypto/pkcs11/token.hpp"

namespace morvik::crypto::pkcs11 {

// The PINs each token has refused, so that none is sent to it again: every wrong PIN spends one of
// the card's few attempts, and the same PIN will be refused again. Only a keyed digest of each PIN
// is kept (HMAC-SHA-256 under a key made at random for this record and never stored), never the
// PIN. A token's record is forgotten when a person types a PIN for it anew.
class RefusedPins {
public:
    RefusedPins();
    ~RefusedPins();
    RefusedPins(const RefusedPins&) = delete;
    RefusedPins& operator=(const RefusedPins&) = delete;

    [[nodiscard]] bool Refused(const TokenIdentity& token, const core::Secret& pin) const;
    void Remember(const TokenIdentity& token, const core::Secret& pin);
    void Forget(const TokenIdentity& token);

    // The keyed digest of a PIN (empty when no key could be made), to compare PINs by.
    [[nodiscard]] std::string Digest(const core::Secret& pin) const;

private:

    std::array<unsigned char, 32> key_{};
    const bool keyed_;
    mutable std::mutex lock_;
    std::vector<std::pair<TokenIdentity, std::set<std::string>>> refused_;
};

}  // namespace morvik::crypto::pkcs11
