// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvik/core/clock.hpp"
#include "morvik/crypto/pkcs11/module.hpp"
#include "morvik/crypto/pkcs11/refused_pins.hpp"
#include "morvik/crypto/pkcs11/token.hpp"
#include "morvik/crypto/pkcs11/token_signer.hpp"
#include "morvik/crypto/pkcs11/token_worker.hpp"
#include "morvik/crypto/provider.hpp"

namespace morvik::crypto::pkcs11 {

// The environment variables of the settings below (the module's is kModuleVariable).
inline constexpr char kCaBundleVariable[] = "MORVIK_PKCS11_CA_BUNDLE";
inline constexpr char kNationalOnlyVariable[] = "MORVIK_PKCS11_NATIONAL_ONLY";
// The registry key of the settings and its values, in the user's hive and in the machine's.
inline constexpr char kSettingsKey[] = "SOFTWARE\\Morvik\\PKCS11";
inline constexpr char kModuleValue[] = "Module";
inline constexpr char kCaBundleValue[] = "CaBundle";
inline constexpr char kNationalOnlyValue[] = "NationalOnly";

struct Pkcs11Options {
    std::string modulePath;  // empty: p11-kit's proxy
    // List only certificates with an extension under the national arc, as the certificate store does.
    bool requireNationalExtension = true;
    // PEM certificates trusted for verification besides the system's.
    std::string caBundle;
    // How long one visit to a token may take, a PIN typed on a reader's keypad included.
    std::chrono::steady_clock::duration visitLimit = std::chrono::minutes(2);
    // How long loading and initialising the module may take.
    std::chrono::steady_clock::duration loadLimit = std::chrono::seconds(30);
    core::Clock clock = core::SystemClock();
};

// The settings as the agent keeps them: each from its environment variable, else from its value
// under kSettingsKey in the user's registry hive, else in the machine's (an empty one counts as not
// set); unset, each keeps its default. "Module" (MORVIK_PKCS11_MODULE) names the module, "CaBundle"
// (MORVIK_PKCS11_CA_BUNDLE) the CA bundle, and "NationalOnly" (MORVIK_PKCS11_NATIONAL_ONLY) "0"
// lists foreign certificates too.
Pkcs11Options Pkcs11OptionsFromSettings();

// The keys on the tokens of one PKCS#11 module: the certificates that can sign, and the visits that
// check a PIN or sign with them. All token work runs one visit at a time on one worker thread; a
// caller waits for it bounded by its stop token, the time limit and StopAll.
class TokenKeys final : private KeptLogins {
public:
    explicit TokenKeys(Pkcs11Options options);
    ~TokenKeys();
    TokenKeys(const TokenKeys&) = delete;
    TokenKeys& operator=(const TokenKeys&) = delete;

    // The module, loaded on first use and again after a failed load (a module installed later).
    // It is loaded and initialised on the token worker, never on the caller's thread, and waited
    // for at most loadLimit: a module that hangs there fails the call, naming the module.
    Result<std::shared_ptr<Module>> LoadModule();
    // Begins loading the module on the worker without waiting (at start-up).
    void StartLoading();
    [[nodiscard]] std::string ModulePath() const { return modulePath_; }

    // Scans every present token: each certificate with a key, described and filtered as the
    // certificate store's are, numbered from "0" in slot and object order. A token that cannot be
    // read is logged and passed over; only a module or slot list that cannot be read fails. A scan
    // that runs out of time (a module that hangs) fails beside the last good list, which stays.
    // A visit that runs out of time answers 60037, and while the module has not returned from
    // it, every later visit or scan answers so at once instead of waiting out its own limit.
    Outcome<CertificateList> LoadCertificates();

    // One visit to the token of the certificate whose key id is keyId: a PIN check when content is
    // null, else a signature of it. A PIN this token has refused is not sent to it again (60008
    // without a login) until a person types one anew (a JustTyped PIN, which is always sent).
    TokenVisit Visit(std::stop_token cancel, const std::string& keyId, std::string_view pin, PinOrigin origin,
                     std::shared_ptr<const std::string> content);

    // The key id of a listed certificate: the SHA-256 of its DER in upper-case hex, so that two
    // certificates on one key (a renewal, with the same CKA_ID and Pki) are told apart and each
    // signature carries the certificate that was chosen.
    [[nodiscard]] static std::string KeyIdOf(const Certificate& cert);

    // Whether the token of the certificate whose key id is keyId is there with it, without a login.
    TokenVisit CheckCarrier(std::stop_token cancel, const std::string& keyId);

    // Whether the token of the certificate whose key id is keyId had a PIN pad at the last scan.
    [[nodiscard]] bool HasPinPad(const std::string& keyId) const;

    // Keeps the login of the token of keyId from the next visit that logs in until the returned
    // hold (and every other hold on that token) goes, then logs out and closes that session: a
    // batch's key check and signatures then cost one PIN entry. The hold must go before this object.
    [[nodiscard]] std::shared_ptr<void> HoldLogin(const std::string& keyId);

    // Gives up every visit under way or waiting (the service logged out); later visits run.
    void StopAll();

    [[nodiscard]] const Pkcs11Options& Options() const { return options_; }

private:
    // KeptLogins, on the worker.
    Session* Find(const TokenIdentity& token, CK_SLOT_ID slot, const core::Secret& pin, bool pinPad,
                  bool& pinDiffers) override;
    Session* Keep(const TokenIdentity& token, CK_SLOT_ID slot, const core::Secret& pin, Session&& session) override;
    void Drop(const TokenIdentity& token) override;
    [[nodiscard]] bool held(const TokenIdentity& token) const;

    // One job on the worker with the key of keyId, given up on as Visit describes.
    using KeyJob = std::function<TokenVisit(CK_FUNCTION_LIST*, const TokenCertificate&, const std::atomic<bool>&)>;
    TokenVisit visitKey(std::stop_token cancel, const std::string& keyId, const KeyJob& job);
    // On the worker: the module, loaded now unless it was.
    Result<std::shared_ptr<Module>> loadOnWorker();

    Pkcs11Options options_;
    const std::string modulePath_;

    std::mutex moduleLock_;
    std::shared_ptr<Module> module_;

    mutable std::mutex keysLock_;
    std::map<std::string, TokenCertificate> keysById_;  // by KeyIdOf, from the last scan
    CertificateList lastList_;                          // the last scan's list

    RefusedPins refusedPins_;

    // The tokens that batches hold, and how many holds each has.
    mutable std::mutex holdsLock_;
    std::vector<std::pair<TokenIdentity, int>> holds_;
    // The kept logins, touched by the worker only.
    struct KeptLogin {
        TokenIdentity token;
        CK_SLOT_ID slot = 0;
        std::string pinDigest;
        std::optional<Session> session;
    };
    std::list<KeptLogin> kept_;  // a list: a session handed out stays where it is

    std::mutex stopLock_;
    std::stop_source stopAll_;

    TokenWorker worker_;  // last: its thread goes first
};

}  // namespace morvik::crypto::pkcs11
