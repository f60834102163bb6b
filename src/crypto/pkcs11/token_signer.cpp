// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/token_signer.hpp"

#include <memory>
#include <optional>

#include <openssl/x509.h>

#include "morvik/core/log.hpp"
#include "morvik/crypto/pkcs11/cms.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"
#include "morvik/crypto/pkcs11/token_key.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

// Ends a visit with an error: the reason is logged, written to the visit's own log and kept as its
// error; the visit is handed back to be returned.
struct VisitFailure {
    TokenVisit& visit;

    TokenVisit operator()(ProviderError error, const std::string& why) const {
        log::error(why);
        visit.log.push_back("Ошибка: " + why);
        visit.error = std::move(error);
        // The member is a reference, so a plain return would copy. The move empties the caller's
        // visit, which is why a failure is returned at once and the visit not used afterwards.
        return std::move(visit);
    }
    // A module call that answered rv.
    TokenVisit Call(std::string_view call, CK_RV rv) const { return (*this)(ErrorForRv(rv), DescribeRv(call, rv)); }
};

// Lets a unique_ptr release a parsed certificate through X509_free, as an OpenSSL object cannot go
// through delete.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// Finds the token, logs in where needed and looks up the private key; a null content then ends the
// visit as a PIN check, while a given one gets a detached signature. Failures leave through
// failWith, so the returned visit holds the log lines so far plus the reason. The abandoned flag
// is read between steps, so it does not interrupt a module call that is already running.
TokenVisit VisitToken(CK_FUNCTION_LIST* api, const TokenCertificate& key, const core::Secret& pin, PinOrigin origin,
                      const std::string* content, const std::atomic<bool>& abandoned, KeptLogins* kept) {
    TokenVisit visit;
    auto& lines = visit.log;
    const VisitFailure failWith{visit};
    const auto failedCall = [&](std::string_view call, CK_RV rv) { return failWith.Call(call, rv); };
    const auto cancelled = [&] { return failWith(CancelledError(), "операция прервана"); };

    lines.emplace_back(content ? "Операция: выработка ЭЦП (отсоединённая подпись)" : "Операция: проверка ПИН-кода");
    lines.push_back("Носитель: " + key.token.Describe());

    auto token = FindToken(api, key.token);
    // Two layers: the outer error is a module call that failed, an empty inner value is a search
    // that worked but found no such token.
    if (!token) return failedCall("C_GetSlotList", token.error());
    if (!*token) return failWith(CarrierMissingError(), "носитель " + key.token.Describe() + " не найден");
    const bool pinPad = (*token)->HasPinPad();
    if (!pinPad && pin.Empty()) {
        // An empty PIN would only use up one of the token's attempts.
        return failWith(WrongPinError(), "ПИН-код не введён");
    }
    // The flag is not read again until after the login, so a cancellation that comes later than
    // this does not hold back the PIN attempt.
    if (abandoned) return cancelled();

    // A batch's login on this token, made with this PIN: nothing to send again.
    bool pinDiffers = false;
    Session* keptSession = kept ? kept->Find(key.token, (*token)->slot, pin, pinPad, pinDiffers) : nullptr;
    if (pinDiffers) {
        return failWith(WrongPinError(), "ПИН-код не совпадает с принятым носителем для пакета: он не отправлен");
    }
    // Filled when the visit opens its own session. It stays empty when a kept one is reused.
    std::optional<Session> own;
    if (keptSession != nullptr) lines.emplace_back("Вход на носитель уже выполнен для пакета");
    // A kept session is already logged in. Otherwise a PIN pad leads to a login even when the
    // token does not set CKF_LOGIN_REQUIRED.
    const bool login = keptSession == nullptr && (((*token)->flags & CKF_LOGIN_REQUIRED) != 0 || pinPad);
    if (login) {
        // The attempts are the person's: none is spent where the token says it cannot help or is the last.
        const CK_FLAGS flags = (*token)->flags;
        if ((flags & CKF_USER_PIN_LOCKED) != 0) {
            return failWith(PinLockedError(), "ПИН-код носителя заблокирован: вход не выполнялся");
        }
        // With one try left, a kept PIN ends the visit here with no C_Login, while a PIN just
        // typed, or one to be typed on the reader, goes on after a warning.
        if ((flags & CKF_USER_PIN_FINAL_TRY) != 0) {
            if (!pinPad && origin == PinOrigin::Kept) {
                return failWith(WrongPinError(),
                                "на носителе осталась последняя попытка ввода ПИН-кода: ПИН-код, который не был "
                                "только что введён, не отправлен");
            }
            lines.emplace_back("Внимание: осталась последняя попытка ввода ПИН-кода");
        } else if ((flags & CKF_USER_PIN_COUNT_LOW) != 0) {
            lines.emplace_back("Внимание: попыток ввода ПИН-кода осталось мало");
        }
    }

    // Opened after the flag checks, so a visit refused by them opens no session.
    if (keptSession == nullptr) {
        auto opened = Session::Open(api, (*token)->slot);
        if (!opened) return failedCall("C_OpenSession", opened.error());
        own.emplace(std::move(*opened));
    }
    // Points into the store or into own, so it has to be set again whenever the session moves
    // between them.
    Session* session = keptSession != nullptr ? keptSession : &*own;
    // A kept session that fails is not kept: the token went away or lost the login.
    struct DropOnFailure {
        KeptLogins* kept;
        const TokenIdentity& token;
        // Stays false on every early return, so a cancellation drops the kept login too. A new
        // successful exit must set it before returning.
        bool succeeded = false;
        ~DropOnFailure() {
            if (kept != nullptr && !succeeded) kept->Drop(token);
        }
    } dropOnFailure{keptSession != nullptr ? kept : nullptr, key.token};
    if (login) {
        if (pinPad) lines.emplace_back("Введите ПИН-код на считывателе");
        // With a PIN pad no PIN is passed: in PKCS #11 a null PIN leaves its entry to the reader.
        if (CK_RV rv = session->LoginUser(pinPad ? nullptr : &pin); rv != CKR_OK) {
            if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
                // Set for these three answers alone, and not with a PIN pad, where the caller's
                // PIN was not the one refused.
                visit.pinRefused = !pinPad;
                // What is left now, read afresh, so that the user knows before typing again.
                if (auto after = FindToken(api, key.token); after && *after) {
                    // If this second lookup fails, the warning is left out and the C_Login error
                    // below is still the one reported.
                    if (((*after)->flags & CKF_USER_PIN_LOCKED) != 0) {
                        lines.emplace_back("Внимание: ПИН-код носителя теперь заблокирован");
                    } else if (((*after)->flags & CKF_USER_PIN_FINAL_TRY) != 0) {
                        lines.emplace_back("Внимание: осталась последняя попытка ввода ПИН-кода");
                    }
                }
            }
            return failedCall("C_Login", rv);
        }
        if (kept != nullptr && session->LoggedIn()) {
            // On success the store holds the session and own has been moved from, so the pointer
            // must switch to the store's copy.
            if (Session* keeping = kept->Keep(key.token, (*token)->slot, pin, std::move(*own))) {
                session = keeping;
                // Armed only now: until the store took the session there was nothing in it to
                // drop.
                dropOnFailure.kept = kept;
                lines.emplace_back("Вход на носитель сохранён до конца пакета");
            } else {
                session = &*own;  // not moved from: nobody holds the token
            }
        }
    }
    if (abandoned) return cancelled();

    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    // A copy, because the attribute needs a non-const pointer. It and privateKey must live through
    // the search, which reads them by address. The shared CKA_ID is what ties the private key to
    // the certificate.
    std::string id = key.id;
    auto keys = session->Find({CK_ATTRIBUTE{CKA_CLASS, &privateKey, sizeof privateKey},
                               CK_ATTRIBUTE{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}});
    if (!keys) return failedCall("C_FindObjects", keys.error());
    if (keys->empty()) return failWith(KeyMissingError(), "на носителе нет личного ключа для сертификата");
    // MakeTokenKey gets this object's address and its failure fields are read after signing, so it
    // must outlive both steps.
    TokenKeyBinding binding;
    binding.api = api;
    binding.session = session->Handle();
    // If several private keys share the ID, the first one found is used.
    binding.key = keys->front();
    binding.pin = pinPad ? nullptr : &pin;
    auto alwaysAuthenticate = session->Attribute(binding.key, CKA_ALWAYS_AUTHENTICATE);
    if (!alwaysAuthenticate) return failedCall("C_GetAttributeValue", alwaysAuthenticate.error());
    // A missing attribute or an empty value counts as false; otherwise the first byte decides,
    // non-zero being true.
    binding.alwaysAuthenticate = *alwaysAuthenticate && !(*alwaysAuthenticate)->empty() && (**alwaysAuthenticate)[0] != 0;

    // The PIN check ends after the key search, so a token that lacks the matching key fails it
    // even when the login went through.
    if (content == nullptr) {
        lines.emplace_back("ПИН-код верен");
        dropOnFailure.succeeded = true;
        return visit;
    }

    // d2i_X509 advances the pointer it is given, so it gets a local one and key.der stays
    // untouched.
    const auto* der = reinterpret_cast<const unsigned char*>(key.der.data());
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &der, static_cast<long>(key.der.size())));
    if (!certificate) return failWith(LibraryError(), "сертификат носителя не читается");
    lines.push_back("Подписант: " + SubjectName(certificate.get()));
    auto tokenKey = MakeTokenKey(certificate.get(), &binding);
    if (!tokenKey) return failWith(LibraryError(), tokenKey.error().message());
    if (abandoned) return cancelled();

    auto signature = SignDetached(certificate.get(), tokenKey->get(), *content);
    if (!signature) {
        // A token call that failed during signing is recorded in the binding and reported first,
        // as it names the call and its code; the library's own message serves when none was
        // recorded.
        if (binding.failure != CKR_OK) return failedCall(binding.failedCall, binding.failure);
        return failWith(LibraryError(), signature.error().message());
    }
    visit.signature = std::move(*signature);
    lines.emplace_back("Подпись выработана успешно");
    dropOnFailure.succeeded = true;
    return visit;
}

// Confirms without a login that the token is present and carries exactly this certificate: objects
// are picked by ID, then compared with key.der byte for byte.
TokenVisit FindCarrier(CK_FUNCTION_LIST* api, const TokenCertificate& key, const std::atomic<bool>& abandoned) {
    TokenVisit visit;
    auto& lines = visit.log;
    const VisitFailure failWith{visit};
    const auto failedCall = [&](std::string_view call, CK_RV rv) { return failWith.Call(call, rv); };

    lines.emplace_back("Операция: проверка носителя личных ключей");
    lines.push_back("Носитель: " + key.token.Describe());
    auto token = FindToken(api, key.token);
    if (!token) return failedCall("C_GetSlotList", token.error());
    if (!*token) return failWith(CarrierMissingError(), "носитель " + key.token.Describe() + " не найден");
    if (abandoned) return failWith(CancelledError(), "операция прервана");

    // A public session: the certificate is a public object, so no PIN is asked for or spent.
    auto session = Session::Open(api, (*token)->slot);
    if (!session) return failedCall("C_OpenSession", session.error());
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::string id = key.id;
    auto certificates = session->Find({CK_ATTRIBUTE{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                       CK_ATTRIBUTE{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}});
    if (!certificates) return failedCall("C_FindObjects", certificates.error());
    // An ID need not be unique on a token, so each match is tried until one has the same bytes.
    for (CK_OBJECT_HANDLE object : *certificates) {
        auto value = session->Attribute(object, CKA_VALUE);
        if (!value) return failedCall("C_GetAttributeValue", value.error());
        // An object without a value is passed over, unlike a failed call, which ends the visit.
        if (*value && **value == key.der) {
            lines.emplace_back("Носитель на месте, сертификат найден");
            return visit;
        }
    }
    // Reached also when the search returned nothing. The error is the same kind as for an absent
    // token; the text tells them apart.
    return failWith(CarrierMissingError(), "на носителе " + key.token.Describe() + " нет сертификата ключа");
}

}  // namespace morvik::crypto::pkcs11
