// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "morvik/core/secret.hpp"
#include "morvik/crypto/pkcs11/token.hpp"
#include "morvik/crypto/provider_error.hpp"

namespace morvik::crypto::pkcs11 {

// What one visit to a token did: the signature when one was made, the lines of its log, and the
// error in the utility's terms (60029 absent token, 60008 wrong PIN, 60036 locked PIN...).
struct TokenVisit {
    std::string signature;
    std::vector<std::string> log;
    std::optional<ProviderError> error;
    // The caller stopped waiting (cancelled, or the time limit passed) before the token answered.
    bool gaveUp = false;
    // The token refused the PIN sent to it (the PIN must not be sent again).
    bool pinRefused = false;
};

// Where a PIN comes from. A PIN that a person has just typed is theirs to spend, even on a token's
// last attempt; any other (the service's, or one kept for the rest of a batch) is never sent on the
// last attempt.
enum class PinOrigin {
    JustTyped,
    Kept,
};

// The logins that batches keep on their tokens, one per token, owned by the token worker (every
// call comes from its thread). A kept login serves every visit to its token with the same PIN, so
// a batch costs one PIN entry, also on a PIN pad.
class KeptLogins {
public:
    virtual ~KeptLogins() = default;
    // The kept logged-in session on this token in this slot; none when there is none. pinDiffers is
    // set when there is one but this PIN is not the PIN it was made with (a token has one user PIN,
    // and that one was accepted: this one is wrong).
    virtual Session* Find(const TokenIdentity& token, CK_SLOT_ID slot, const core::Secret& pin, bool pinPad,
                          bool& pinDiffers) = 0;
    // Takes a session just logged in with pin when a batch holds this token, and returns the kept
    // session; none (and session untouched) when no batch holds it.
    virtual Session* Keep(const TokenIdentity& token, CK_SLOT_ID slot, const core::Secret& pin, Session&& session) = 0;
    // Logs out and closes the kept session of this token (it failed: the token went, or lost the login).
    virtual void Drop(const TokenIdentity& token) = 0;
};

// One visit to the token that holds the key of `key`: finds the token, opens a session, logs in
// once (with the PIN, or on the reader's PIN pad without one), finds the private key, and signs
// `content` when given (a detached CMS SignedData) or only checks that the key can be used when
// not. The session is logged out and closed before it returns. `abandoned` is looked at between
// steps: once set, nothing more is sent to the token.
// The token's PIN flags are read first: a locked PIN is not sent at all (60036), a kept PIN not on
// the last attempt (60008, saying why); the log says when few attempts are left.
// With `kept`, a kept login on the token is used instead of a login of its own, and a visit that
// logs in while a batch holds the token leaves its session there.
TokenVisit VisitToken(CK_FUNCTION_LIST* api, const TokenCertificate& key, const core::Secret& pin, PinOrigin origin,
                      const std::string* content, const std::atomic<bool>& abandoned, KeptLogins* kept = nullptr);

// Whether the token of `key` is present and still holds its certificate (the same CKA_ID and
// value), asked without a login: the slot list, the token's identity and the certificate object.
// Fails as the missing carrier when the token or the certificate is not there.
TokenVisit FindCarrier(CK_FUNCTION_LIST* api, const TokenCertificate& key, const std::atomic<bool>& abandoned);

}  // namespace morvik::crypto::pkcs11
