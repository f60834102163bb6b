// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/token_keys.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "morvik/core/log.hpp"
#include "morvik/crypto/agent_settings.hpp"
#include "morvik/crypto/cert_store.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

// Hands the work on tokens to a worker and waits for it within limits, so that a hanging module
// does not hold the caller for good. LoadCertificates fills keysById_, which visits, HasPinPad and
// HoldLogin look up: a key id is unknown until a reading has found it. Visit screens the PIN
// against refusedPins_ before it goes through visitKey. HoldLogin counts holds per token, and
// while one exists Find and Keep let visits share a logged-in session. Separate locks guard the
// key table, the module, the holds and the stop source; kept_ has none and is left to the worker.
struct Scan {
    CertificateList certificates;
    std::map<std::string, TokenCertificate> keysById;
    std::optional<Error> error;
};

}  // namespace

// The id is the SHA-256 of the certificate's bytes as 64 upper-case hex digits, so it depends
// neither on the slot nor on the token. If the digest fails, cert.Pki stands in.
std::string TokenKeys::KeyIdOf(const Certificate& cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(cert.CertBytes.data(), cert.CertBytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return cert.Pki;
    }
    std::string hex;
    // The width of two keeps leading zeros: byte 10 becomes 0A.
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02X}", digest[i]);
    return hex;
}

Pkcs11Options Pkcs11OptionsFromSettings() {
    const AgentSettings settings(kSettingsKey);
    Pkcs11Options options;
    options.modulePath = settings.Get(kModuleVariable, kModuleValue).value_or("");
    options.caBundle = settings.Get(kCaBundleVariable, kCaBundleValue).value_or("");
    // Just the exact value 0 turns the requirement off; a missing setting leaves it on.
    options.requireNationalExtension = settings.Get(kNationalOnlyVariable, kNationalOnlyValue) != "0";
    return options;
}

// The path is read from options_ because the parameter has been moved from by then, so options_
// must be declared before modulePath_ in the class.
TokenKeys::TokenKeys(Pkcs11Options options)
    : options_(std::move(options)), modulePath_(ModulePathFor(options_.modulePath)) {}

TokenKeys::~TokenKeys() {
    StopAll();
}

// Returns the module at once if it is loaded, otherwise waits for the worker up to loadLimit or
// until StopAll.
Result<std::shared_ptr<Module>> TokenKeys::LoadModule() {
    {
        std::lock_guard lock(moduleLock_);
        if (module_) return module_;
    }
    std::stop_token everything;
    {
        std::lock_guard lock(stopLock_);
        everything = stopAll_.get_token();
    }
    // Not under moduleLock_: a module that hangs in its initialisation must not hold every caller.
    auto loaded = worker_.Run<Result<std::shared_ptr<Module>>>(
        everything, options_.loadLimit, [this](const std::atomic<bool>&) { return loadOnWorker(); });
    if (!loaded) {
        return fail(fmt::format("PKCS#11 module {} did not finish loading in time", modulePath_));
    }
    return std::move(*loaded);
}

Result<std::shared_ptr<Module>> TokenKeys::loadOnWorker() {
    {
        // Checked again on the worker: another request may have finished the load after the caller
        // looked.
        std::lock_guard lock(moduleLock_);
        if (module_) return module_;
    }
    auto loaded = Module::Load(modulePath_);
    // A failure is not stored, so the next request tries to load again.
    if (!loaded) {
        log::error(loaded.error());
        return std::unexpected(loaded.error());
    }
    std::lock_guard lock(moduleLock_);
    module_ = *loaded;
    return module_;
}

void TokenKeys::StartLoading() {
    // Nobody waits for this result, and loadOnWorker logs a failure itself. Later calls find
    // module_ set or load it themselves.
    worker_.Start([this] { (void)loadOnWorker(); });
}

Outcome<CertificateList> TokenKeys::LoadCertificates() {
    Outcome<CertificateList> result;
    auto module = LoadModule();
    if (!module) {
        result.error = module.error();
        return result;
    }
    const auto now = options_.clock();
    const bool requireNational = options_.requireNationalExtension;
    // The job captures values and nothing from this frame, because it may still be running after
    // the wait has been given up.
    auto scanned = worker_.Run<Scan>({}, options_.visitLimit, [api = (*module)->Api(), now, requireNational](
                                                                  const std::atomic<bool>&) {
        Scan scan;
        auto tokens = PresentTokens(api);
        if (!tokens) {
            scan.error = Error(DescribeRv("C_GetSlotList", tokens.error()));
            return scan;
        }
        for (const auto& token : *tokens) {
            auto certificates = CertificatesOn(api, token);
            if (!certificates) {
                log::warning("token", token.identity.Describe(), "cannot be read:",
                             RvName(certificates.error()));
                continue;
            }
            for (auto& onToken : *certificates) {
                const std::size_t before = scan.certificates.size();
                AppendSigningCertificates(scan.certificates, onToken.der, now, requireNational);
                // One DER value may add no certificate or several, so the ids are made for just
                // the entries appended since before. If two tokens carry the same certificate,
                // try_emplace keeps the first token for its id.
                for (std::size_t i = before; i < scan.certificates.size(); ++i) {
                    scan.keysById.try_emplace(KeyIdOf(*scan.certificates[i]), onToken);
                }
            }
        }
        log::info("Found certificates:", scan.certificates.size());
        return scan;
    });
    // Here the caller gets an error and a list together. The other failures return an error with
    // no list, and leave keysById_ and lastList_ as they were.
    if (!scanned) {
        // A module that hangs says nothing about the certificates: the last list stays.
        result.error = Error("the tokens did not answer in time: the certificates of the last reading are kept");
        std::lock_guard lock(keysLock_);
        result.value = lastList_;
        return result;
    }
    if (scanned->error) {
        result.error = *scanned->error;
        return result;
    }
    std::lock_guard lock(keysLock_);
    // Table and list are replaced under one lock, so both come from the same reading. The list is
    // copied to lastList_ before it is moved into the result.
    keysById_ = std::move(scanned->keysById);
    lastList_ = scanned->certificates;
    result.value = std::move(scanned->certificates);
    return result;
}

TokenVisit TokenKeys::visitKey(std::stop_token cancel, const std::string& keyId, const KeyJob& job) {
    std::optional<TokenCertificate> key;
    {
        // The entry is copied out so that keysLock_ is not held during the visit, while a new
        // reading may replace the table.
        std::lock_guard lock(keysLock_);
        if (auto it = keysById_.find(keyId); it != keysById_.end()) key = it->second;
    }
    if (!key) {
        TokenVisit visit;
        visit.log.push_back("Ошибка: нет ключа с идентификатором " + keyId);
        visit.error = KeyMissingError();
        return visit;
    }
    auto module = LoadModule();
    if (!module) {
        TokenVisit visit;
        visit.log.push_back("Ошибка: " + module.error().message());
        visit.error = LibraryError();
        return visit;
    }

    if (worker_.Stuck()) {
        // A call into the module is still out past its limit: this one would only wait behind it.
        TokenVisit visit;
        visit.gaveUp = true;
        visit.error = TimeoutError();
        visit.log.emplace_back("Ошибка: носитель не отвечает: прошлое обращение к нему ещё не закончилось");
        log::error("token visit not started: the module has not returned from an earlier call");
        return visit;
    }

    // Given up when the caller cancels or StopAll is called.
    std::stop_source giveUp;
    std::stop_token everything;
    {
        std::lock_guard lock(stopLock_);
        everything = stopAll_.get_token();
    }
    // Both callbacks refer to giveUp, so they are declared after it and destroyed before it. If a
    // stop was requested earlier, the callback runs at once and the visit starts out given up.
    std::stop_callback onCancel(cancel, [&giveUp] { giveUp.request_stop(); });
    std::stop_callback onStopAll(everything, [&giveUp] { giveUp.request_stop(); });

    auto visited = worker_.Run<TokenVisit>(
        giveUp.get_token(), options_.visitLimit,
        [api = (*module)->Api(), key = std::move(*key), job](const std::atomic<bool>& abandoned) {
            return job(api, key, abandoned);
        });
    if (visited) return std::move(*visited);
    TokenVisit visit;
    visit.gaveUp = true;
    // An empty result does not say why the wait ended; the stop state tells a cancellation from a
    // timeout.
    const bool stopped = giveUp.stop_requested();
    visit.error = stopped ? CancelledError() : TimeoutError();
    visit.log.push_back(stopped ? "Ошибка: операция прервана" : "Ошибка: носитель не ответил вовремя");
    log::error(stopped ? "token visit cancelled" : "token visit timed out");
    return visit;
}

// Looks up the token first, since refusals are recorded per token and not per key: a PIN refused
// for one key is held back for the others on that token too. An unknown key id passes through here
// and is reported by visitKey.
TokenVisit TokenKeys::Visit(std::stop_token cancel, const std::string& keyId, std::string_view pin, PinOrigin origin,
                            std::shared_ptr<const std::string> content) {
    // The worker may outlive this call (given up): the PIN goes with the last of the two.
    auto secret = std::make_shared<const core::Secret>(std::string(pin));
    std::optional<TokenIdentity> token;
    {
        std::lock_guard lock(keysLock_);
        if (auto it = keysById_.find(keyId); it != keysById_.end()) token = it->second.token;
    }
    if (token && !secret->Empty()) {
        if (origin == PinOrigin::JustTyped) {
            // A PIN typed just now is sent even if it was refused before. This clears every
            // refusal recorded for the token, not only the one for this PIN.
            refusedPins_.Forget(*token);
        } else if (refusedPins_.Refused(*token, *secret)) {
            TokenVisit visit;
            visit.log.push_back("Носитель: " + token->Describe());
            visit.log.emplace_back("Ошибка: носитель уже отверг этот ПИН-код: повторно он не отправляется");
            log::error("the token refused this PIN before: not sent again");
            visit.error = WrongPinError();
            return visit;
        }
    }
    TokenVisit visit = visitKey(std::move(cancel), keyId,
                                [this, secret, origin, content](CK_FUNCTION_LIST* api, const TokenCertificate& key,
                                                                const std::atomic<bool>& abandoned) {
                                    return VisitToken(api, key, *secret, origin, content.get(), abandoned, this);
                                });
    // Recorded after the visit, so that the same PIN from another origin is stopped above and does
    // not use up one more of the token's attempts.
    if (visit.pinRefused && token) refusedPins_.Remember(*token, *secret);
    return visit;
}

TokenVisit TokenKeys::CheckCarrier(std::stop_token cancel, const std::string& keyId) {
    return visitKey(std::move(cancel), keyId, FindCarrier);
}

bool TokenKeys::HasPinPad(const std::string& keyId) const {
    std::lock_guard lock(keysLock_);
    const auto it = keysById_.find(keyId);
    return it != keysById_.end() && it->second.pinPad;
}

// Returns null for an unknown key id. The deleter uses this object, so the hold has to be released
// before the object is destroyed.
std::shared_ptr<void> TokenKeys::HoldLogin(const std::string& keyId) {
    std::optional<TokenIdentity> token;
    {
        std::lock_guard lock(keysLock_);
        if (auto it = keysById_.find(keyId); it != keysById_.end()) token = it->second.token;
    }
    if (!token) return nullptr;
    {
        std::lock_guard lock(holdsLock_);
        auto it = std::find_if(holds_.begin(), holds_.end(), [&](const auto& h) { return h.first == *token; });
        if (it == holds_.end()) {
            holds_.emplace_back(*token, 1);
        } else {
            // Holds on one token are counted: with two of them, the first release brings the count
            // to 1 and keeps the login, and the second brings it to 0 and drops it.
            ++it->second;
        }
    }
    // Points at this object only to be a hold: the deleter ends the hold, it frees nothing.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, token = *token](void*) {
        bool last = false;
        {
            std::lock_guard lock(holdsLock_);
            auto it = std::find_if(holds_.begin(), holds_.end(), [&](const auto& h) { return h.first == token; });
            if (it != holds_.end() && --it->second == 0) {
                // Removed before the drop is queued, so that held() already says no and Keep
                // stores no new login for the finished batch.
                holds_.erase(it);
                last = true;
            }
        }
        if (!last) return;
        // Logged out on the worker, where the session lives, before the batch's answer goes; a
        // worker held by a module that hangs does it once it is free.
        const auto dropped = worker_.Run<bool>({}, std::chrono::seconds(5), [this, token](const std::atomic<bool>&) {
            Drop(token);
            return true;
        });
        // Dropping twice does no harm: the second call finds no entry.
        if (!dropped) worker_.Start([this, token] { Drop(token); });
    });
}

bool TokenKeys::held(const TokenIdentity& token) const {
    std::lock_guard lock(holdsLock_);
    return std::any_of(holds_.begin(), holds_.end(), [&](const auto& h) { return h.first == token; });
}

// Must run on the worker, as kept_ is used without a lock. The pointer returned leads into kept_
// and is good only while that entry stays there.
Session* TokenKeys::Find(const TokenIdentity& token, CK_SLOT_ID slot, const core::Secret& pin, bool pinPad,
                         bool& pinDiffers) {
    pinDiffers = false;
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const KeptLogin& k) { return k.token == token; });
    if (it == kept_.end()) return nullptr;
    if (!held(token) || it->slot != slot || !it->session) {
        // Its batch has ended, or the token moved to another slot: that login is of no use now.
        kept_.erase(it);
        return nullptr;
    }
    // A different digest sets pinDiffers and leaves the login in place, so the caller can tell
    // this case from having no login. With a pin pad the comparison is skipped.
    if (!pinPad && it->pinDigest != refusedPins_.Digest(pin)) {
        pinDiffers = true;
        return nullptr;
    }
    return &*it->session;
}

Session* TokenKeys::Keep(const TokenIdentity& token, CK_SLOT_ID slot, const core::Secret& pin, Session&& session) {
    // On this path the session has not been moved from: the caller still owns it, and its
    // destructor will log out and close.
    if (!held(token)) return nullptr;
    // Keeps the list at one login per token, which the lookup in Find relies on when it takes the
    // first match.
    Drop(token);
    KeptLogin& login = kept_.emplace_back(KeptLogin{token, slot, refusedPins_.Digest(pin), std::nullopt});
    login.session.emplace(std::move(session));
    log::info("token", token.Describe(), "stays logged in for the batch");
    return &*login.session;
}

void TokenKeys::Drop(const TokenIdentity& token) {
    // The sizes are compared so that a drop that finds nothing logs nothing.
    const auto before = kept_.size();
    std::erase_if(kept_, [&](const KeptLogin& k) { return k.token == token; });  // logs out and closes
    if (kept_.size() != before) log::info("token", token.Describe(), "logged out: the batch has ended");
}

void TokenKeys::StopAll() {
    std::lock_guard lock(stopLock_);
    stopAll_.request_stop();
    // A stop source cannot be reset. A fresh one lets later visits run, while those that took
    // their token earlier still see the stop; stopLock_ keeps a reader from getting in between.
    stopAll_ = std::stop_source();
}

}  // namespace morvik::crypto::pkcs11
