// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "morvik/core/secret.hpp"

namespace morvik::crypto::pkcs11 {

// A PIN as C_Login takes it: PKCS#11 declares the pointer non-const, and only reads through it.
inline CK_UTF8CHAR_PTR PinBytes(const core::Secret& pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.Text().data()));
}
inline CK_ULONG PinSize(const core::Secret& pin) {
    return static_cast<CK_ULONG>(pin.Text().size());
}

// A token as its token info names it; slot numbers may change between two scans, this does not.
struct TokenIdentity {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;

    [[nodiscard]] std::string Describe() const;  // "label (serial)"
    friend bool operator==(const TokenIdentity&, const TokenIdentity&) = default;
};

// A token present in a slot at the time of the scan.
struct PresentToken {
    CK_SLOT_ID slot = 0;
    TokenIdentity identity;
    CK_FLAGS flags = 0;  // the token info's flags

    [[nodiscard]] bool HasPinPad() const { return (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }
};

// A certificate on a token that may have a key of the same CKA_ID.
struct TokenCertificate {
    TokenIdentity token;
    std::string id;   // CKA_ID
    std::string der;  // CKA_VALUE
    bool pinPad = false;  // the token's reader had a PIN pad when the certificate was read
};

// The tokens present now. Fails only when the slot list cannot be read; a slot whose token cannot
// be described is logged and passed over.
std::expected<std::vector<PresentToken>, CK_RV> PresentTokens(CK_FUNCTION_LIST* api);

// The present token with this identity, if it is still there.
std::expected<std::optional<PresentToken>, CK_RV> FindToken(CK_FUNCTION_LIST* api, const TokenIdentity& identity);

// One session on a token; logged out (when it logged in) and closed when it goes.
class Session {
public:
    static std::expected<Session, CK_RV> Open(CK_FUNCTION_LIST* api, CK_SLOT_ID slot);
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] CK_FUNCTION_LIST* Api() const { return api_; }
    [[nodiscard]] CK_SESSION_HANDLE Handle() const { return handle_; }
    [[nodiscard]] bool LoggedIn() const { return loggedIn_; }

    // One login as the user: with the PIN, or with none when the reader has its own PIN pad. A PIN
    // is sent at most once: CKR_USER_ALREADY_LOGGED_IN (a login left over in this process) is
    // logged out first, since that answer says nothing about the PIN.
    CK_RV LoginUser(const core::Secret* pin);

    // The objects that match every attribute of the template, in the token's order.
    std::expected<std::vector<CK_OBJECT_HANDLE>, CK_RV> Find(std::vector<CK_ATTRIBUTE> attributes) const;
    // An attribute's bytes; none when the object does not have it.
    std::expected<std::optional<std::string>, CK_RV> Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

private:
    Session(CK_FUNCTION_LIST* api, CK_SESSION_HANDLE handle) : api_(api), handle_(handle) {}

    CK_FUNCTION_LIST* api_ = nullptr;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

// Every certificate on the token that may have a key of the same CKA_ID: on a token that shows its
// private objects only after a login, every certificate with a CKA_ID (its key is looked for after
// the login: a visible public key is not required, since many tokens are filled without one);
// elsewhere, those with a private key of their CKA_ID. Certificates without a CKA_ID are passed
// over; a CA's certificate that has one is left to the certificate filter (no client
// authentication).
std::expected<std::vector<TokenCertificate>, CK_RV> CertificatesOn(CK_FUNCTION_LIST* api, const PresentToken& token);

}  // namespace morvik::crypto::pkcs11
