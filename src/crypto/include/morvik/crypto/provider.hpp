// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "morvik/crypto/certificate.hpp"
#include "morvik/crypto/provider_error.hpp"
#include "morvik/crypto/software_version.hpp"

namespace morvik::crypto {

// Certificates are handed out shared and never change once a provider has cached them.
using CertificatePtr = std::shared_ptr<const Certificate>;
using CertificateList = std::vector<CertificatePtr>;

// What one key check found out. The check is one trial signature with the typed password: it
// answers "is the key carrier there" and "is the password right" at once, so that a carrier that
// counts wrong attempts is tried once per typed password.
enum class KeyCheckAnswer {
    Ok,              // the trial signature succeeded
    WrongPassword,   // the key refused the password
    CarrierMissing,  // the key carrier is absent
    Failed,          // the trial signature failed for another reason the provider reported
    NotChecked,      // no answer: the check could not run, was cancelled or ran out of time
};

// The answer's name, for a failed test's message.
inline void PrintTo(KeyCheckAnswer answer, std::ostream* out) {
    switch (answer) {
        case KeyCheckAnswer::Ok: *out << "Ok"; return;
        case KeyCheckAnswer::WrongPassword: *out << "WrongPassword"; return;
        case KeyCheckAnswer::CarrierMissing: *out << "CarrierMissing"; return;
        case KeyCheckAnswer::Failed: *out << "Failed"; return;
        case KeyCheckAnswer::NotChecked: *out << "NotChecked"; return;
    }
    *out << "KeyCheckAnswer(" << static_cast<int>(answer) << ")";
}

struct KeyCheck {
    KeyCheckAnswer answer = KeyCheckAnswer::NotChecked;
    std::optional<ProviderError> error;  // why, for Failed and NotChecked

    [[nodiscard]] static KeyCheck Ok() { return {KeyCheckAnswer::Ok, std::nullopt}; }
};

// Everything that touches keys, certificates and signatures. Callers hold a provider through this
// interface and never learn which implementation they have. Every implementation tolerates
// concurrent calls from several tasks; callers take no lock of their own.
//
// Every operation that runs something that may block (a utility process, a token) takes a stop
// token and ends soon after it fires; the provider also ends such a run when its own time limit
// passes. A log text is the utility's own log of the run, decoded to UTF-8; it is returned also when the
// operation failed (empty when the log could not be read).
class CryptoProvider {
public:
    virtual ~CryptoProvider() = default;

    // The cached certificate whose AgentCertId equals id byte for byte; "certificate not found"
    // otherwise. Never loads the store: before the first GetCertificates nothing is found.
    virtual ProviderResult<CertificatePtr> FindCert(const std::string& id) = 0;

    // Full path of the signing utility, or the error "avcmut path not found" beside whatever path
    // the search ended with.
    virtual Outcome<std::string> GetAvcmutPath() = 0;

    // The certificate cache, loaded on the first call and again whenever reload is true. After a
    // failed load the list is empty and the load's error is returned beside it.
    virtual Outcome<CertificateList> GetCertificates(bool reload) = 0;

    // The operating system's and the signing software's versions.
    virtual Outcome<SoftwareVersionStruct> GetVersionSoftware() = 0;

    // One trial signature of inputPath into outputPath with the key keyId and the password; no log
    // is kept. Cancelled, timed out or unable to run, it answers NotChecked, never WrongPassword.
    virtual KeyCheck CheckKey(std::stop_token cancel, const std::string& inputPath, const std::string& outputPath,
                              const std::string& keyId, const std::string& password) = 0;

    // The key id that the operations below take for this certificate: its Pki unless the provider
    // needs more to tell two certificates apart (a renewed certificate on the same key has the
    // same Pki, and the signature must carry the one that was chosen).
    [[nodiscard]] virtual std::string KeyIdOf(const Certificate& cert) const { return cert.Pki; }

    // Whether the key's carrier is there, found out without a password: a provider that can tell
    // (a token's slot list, identity and certificate object) answers Ok, CarrierMissing or
    // NotChecked here and never spends a password attempt on it. None: the provider can only tell
    // through CheckKey.
    virtual std::optional<KeyCheck> CheckCarrier(std::stop_token cancel, const std::string& keyId) {
        (void)cancel;
        (void)keyId;
        return std::nullopt;
    }

    // True when the key's password is typed on its carrier's reader (a reader with its own PIN
    // pad): then nobody types it on this computer, and the password given to the operations is
    // ignored. Answers from what the last certificate load found, without touching the carrier.
    virtual bool PinEnteredOnReader(const std::string& keyId) {
        (void)keyId;
        return false;
    }

    // Keeps what the provider needs to sign again with the key (a token's login) from the next
    // operation that uses it until the returned hold goes, so that a batch costs one password
    // entry; the hold ends it (logged out), and must go before the provider. None: nothing to keep.
    [[nodiscard]] virtual std::shared_ptr<void> HoldKey(const std::string& keyId) {
        (void)keyId;
        return nullptr;
    }

    // True when the signing software itself asks the person for a password that the service did
    // not send (the utility's own window). When false, the agent asks through its own prompt
    // before SignDocument, which would otherwise have nothing to sign with.
    [[nodiscard]] virtual bool PromptsForPassword() const { return true; }

    // Warm-up run of the utility when it has been idle for 15 minutes; failures are ignored.
    virtual void PrepareAvCmUt4() = 0;

    // Signs inputPath into outputPath (PKCS#7 SignedData). On failure the error is a CPError when
    // the utility ran and reported one. When cancel fires, a running utility is terminated.
    virtual Outcome<std::string> SignDocument(std::stop_token cancel, const std::string& inputPath,
                                              const std::string& outputPath, const std::string& logPath,
                                              const std::string& keyId, const std::string& password) = 0;

    // One verification; the verdict is inside the returned log text.
    virtual Outcome<std::string> SignVerify(std::stop_token cancel, const std::string& documentPath,
                                            const std::string& signaturePath, const std::string& logPath) = 0;

    // Stops a running signature (the service logged out).
    virtual ProviderVoidResult StopSign() = 0;

    // Refreshes certificates and revocation lists from the PKI's publication points.
    virtual Outcome<std::string> UpdateCerts(std::stop_token cancel) = 0;
};

}  // namespace morvik::crypto
