// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/token.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "morvik/core/log.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"
#include "morvik/crypto/pkcs11/module.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

// Objects are fetched this many at a time.
constexpr CK_ULONG kFindBatch = 32;

// Only the pointer is stored: the value must stay alive until the PKCS#11 call that reads the
// attribute has returned.
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG size) {
    return CK_ATTRIBUTE{type, value, size};
}

}  // namespace

std::string TokenIdentity::Describe() const {
    return fmt::format("{} ({})", label, serial);
}

std::expected<std::vector<PresentToken>, CK_RV> PresentTokens(CK_FUNCTION_LIST* api) {
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    // The list may grow between the two calls (a reader plugged in): ask again then, a few times.
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    // Each round asks for the count and then for the slots. If 2 are announced and a third appears
    // before the second call, CKR_BUFFER_TOO_SMALL starts another round; after five such rounds
    // that code goes to the caller.
    for (int attempt = 0; attempt < 5 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
        if (rv = api->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) return std::unexpected(rv);
        slots.resize(count);
        rv = api->C_GetSlotList(CK_TRUE, slots.data(), &count);
    }
    if (rv != CKR_OK) return std::unexpected(rv);
    // The second call may report fewer slots than the first. With 3 announced and 2 returned, the
    // unused third element must not be queried as a slot.
    slots.resize(count);
    std::vector<PresentToken> tokens;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (CK_RV infoRv = api->C_GetTokenInfo(slot, &info); infoRv != CKR_OK) {
            // Removed since the list was read, or unreadable: not a token to sign with.
            log::warning(fmt::format("slot {}:", slot), DescribeRv("C_GetTokenInfo", infoRv));
            continue;
        }
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        PresentToken token;
        token.slot = slot;
        token.flags = info.flags;
        // PKCS#11 pads these fields to a fixed width and does not end them with a null, so the
        // size has to be passed along.
        token.identity.label = PaddedText(info.label, sizeof info.label);
        token.identity.manufacturer = PaddedText(info.manufacturerID, sizeof info.manufacturerID);
        token.identity.model = PaddedText(info.model, sizeof info.model);
        token.identity.serial = PaddedText(info.serialNumber, sizeof info.serialNumber);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Reads the tokens afresh and matches by identity, because a token may have moved to another slot.
// An error means the list could not be read; an empty optional means the token is not there.
std::expected<std::optional<PresentToken>, CK_RV> FindToken(CK_FUNCTION_LIST* api, const TokenIdentity& identity) {
    auto tokens = PresentTokens(api);
    if (!tokens) return std::unexpected(tokens.error());
    for (auto& token : *tokens) {
        if (token.identity == identity) return std::optional<PresentToken>(std::move(token));
    }
    return std::optional<PresentToken>();
}

std::expected<Session, CK_RV> Session::Open(CK_FUNCTION_LIST* api, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // Without CKF_RW_SESSION the session is read-only; PKCS#11 requires CKF_SERIAL_SESSION in any
    // case.
    if (CK_RV rv = api->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); rv != CKR_OK) {
        return std::unexpected(rv);
    }
    return Session(api, handle);
}

// The source is left with an invalid handle and no login, so its destructor does nothing and the
// session is logged out and closed once.
Session::Session(Session&& other) noexcept
    : api_(other.api_), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)),
      loggedIn_(std::exchange(other.loggedIn_, false)) {}

Session::~Session() {
    if (handle_ == CK_INVALID_HANDLE) return;
    // The logout needs a handle that is still open, so it comes before the close. PKCS#11 shares
    // the login state among an application's sessions on a token, so this ends the login for the
    // others too.
    if (loggedIn_) {
        if (CK_RV rv = api_->C_Logout(handle_); rv != CKR_OK) log::warning(DescribeRv("C_Logout", rv));
    }
    if (CK_RV rv = api_->C_CloseSession(handle_); rv != CKR_OK) log::warning(DescribeRv("C_CloseSession", rv));
}

// A null pin passes a null pointer to C_Login, which asks the token to take the PIN by its own
// means, such as a pin pad.
CK_RV Session::LoginUser(const core::Secret* pin) {
    const auto login = [&] {
        return pin ? api_->C_Login(handle_, CKU_USER, PinBytes(*pin), PinSize(*pin))
                   : api_->C_Login(handle_, CKU_USER, nullptr, 0);
    };
    CK_RV rv = login();
    // In this state the token has not checked the PIN given here. Logging out first makes the
    // second attempt a real check; its result is returned whatever it is.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        log::warning("the token was still logged in: logging out before the login");
        api_->C_Logout(handle_);
        rv = login();
    }
    // Set just for a login made here, which is the one the destructor has to undo.
    loggedIn_ = rv == CKR_OK;
    return rv;
}

std::expected<std::vector<CK_OBJECT_HANDLE>, CK_RV> Session::Find(std::vector<CK_ATTRIBUTE> attributes) const {
    if (CK_RV rv = api_->C_FindObjectsInit(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
        rv != CKR_OK) {
        return std::unexpected(rv);
    }
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    // An empty batch ends the search, not a short one: 70 objects arrive as 32, 32 and 6, and a
    // fourth call returns 0.
    for (;;) {
        CK_OBJECT_HANDLE batch[kFindBatch];
        CK_ULONG count = 0;
        rv = api_->C_FindObjects(handle_, batch, kFindBatch, &count);
        if (rv != CKR_OK || count == 0) break;
        found.insert(found.end(), batch, batch + count);
    }
    // Called after a failed fetch as well, since a search left active would block the next one on
    // this session. The error of the fetch takes precedence over the one from here.
    const CK_RV finalRv = api_->C_FindObjectsFinal(handle_);
    if (rv != CKR_OK) return std::unexpected(rv);
    if (finalRv != CKR_OK) return std::unexpected(finalRv);
    return found;
}

std::expected<std::optional<std::string>, CK_RV> Session::Attribute(CK_OBJECT_HANDLE object,
                                                                      CK_ATTRIBUTE_TYPE type) const {
    // With a null pointer the first call only reports the length; the second fills a buffer of
    // that size.
    CK_ATTRIBUTE query = attribute(type, nullptr, 0);
    CK_RV rv = api_->C_GetAttributeValue(handle_, object, &query, 1);
    // Tested before the general error check: an attribute that is absent or may not be revealed is
    // an empty optional, not a failure of the call.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
        query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return std::optional<std::string>();
    }
    if (rv != CKR_OK) return std::unexpected(rv);
    std::string value(query.ulValueLen, '\0');
    query.pValue = value.data();
    if (rv = api_->C_GetAttributeValue(handle_, object, &query, 1); rv != CKR_OK) return std::unexpected(rv);
    value.resize(query.ulValueLen);
    return std::optional<std::string>(std::move(value));
}

// Works without a login and pairs certificates with private keys by CKA_ID. One failed read gives
// up the whole token instead of returning a partial list.
std::expected<std::vector<TokenCertificate>, CK_RV> CertificatesOn(CK_FUNCTION_LIST* api, const PresentToken& token) {
    auto session = Session::Open(api, token.slot);
    if (!session) return std::unexpected(session.error());

    // The CKA_IDs of the keys the token shows without a login.
    const auto idsOf = [&](CK_OBJECT_CLASS objectClass) -> std::expected<std::set<std::string>, CK_RV> {
        auto objects = session->Find({attribute(CKA_CLASS, &objectClass, sizeof objectClass)});
        if (!objects) return std::unexpected(objects.error());
        std::set<std::string> ids;
        for (CK_OBJECT_HANDLE object : *objects) {
            auto id = session->Attribute(object, CKA_ID);
            if (!id) return std::unexpected(id.error());
            // Empty ids are left out, otherwise unrelated objects that both lack an id would seem
            // to belong together.
            if (*id && !(*id)->empty()) ids.insert(**id);
        }
        return ids;
    };
    auto keyIds = idsOf(CKO_PRIVATE_KEY);
    if (!keyIds) return std::unexpected(keyIds.error());
    // A token that wants a login may hide its private keys until then, and many are filled with
    // no public-key object beside them (the PKCS#12 way): there a certificate with a CKA_ID may
    // have its key, and the login of the signature finds out.
    const bool keysMayBeHidden = (token.flags & CKF_LOGIN_REQUIRED) != 0;

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    auto certificates = session->Find({attribute(CKA_CLASS, &certificateClass, sizeof certificateClass),
                                       attribute(CKA_CERTIFICATE_TYPE, &x509, sizeof x509)});
    if (!certificates) return std::unexpected(certificates.error());
    std::vector<TokenCertificate> paired;
    for (CK_OBJECT_HANDLE object : *certificates) {
        auto id = session->Attribute(object, CKA_ID);
        if (!id) return std::unexpected(id.error());
        // With a visible key of id 01, a certificate of id 02 is skipped, unless the token
        // requires a login: then it is kept, as its key may be hidden. A certificate without an id
        // is dropped in both cases.
        if (!*id || (*id)->empty() || !(keysMayBeHidden || keyIds->contains(**id))) continue;
        auto value = session->Attribute(object, CKA_VALUE);
        if (!value) return std::unexpected(value.error());
        if (!*value || (*value)->empty()) continue;
        paired.push_back(TokenCertificate{token.identity, std::move(**id), std::move(**value), token.HasPinPad()});
    }
    return paired;
}

}  // namespace morvik::crypto::pkcs11
