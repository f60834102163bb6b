// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "morvik/crypto/cert_store.hpp"
#include "morvik/crypto/pkcs11/token_keys.hpp"
#include "morvik/crypto/provider.hpp"
#include "morvik/platform/process.hpp"

namespace morvik::crypto {

// The start-up mode that signs through PKCS#11.
inline constexpr char kPkcs11Mode[] = "pkcs11";

// The provider that signs with smart cards and USB tokens through a PKCS#11 module (p11-kit's proxy
// by default). Its certificates are those on the present tokens that have a key; the key password
// is the token's PIN; signatures are detached CMS SignedData made by OpenSSL while the private key
// stays on the token.
class Pkcs11Provider final : public CryptoProvider {
public:
    explicit Pkcs11Provider(pkcs11::Pkcs11Options options,
                            platform::ProcessSpec osVersionCommand = OsVersionCommand());
    ~Pkcs11Provider() override;
    Pkcs11Provider(const Pkcs11Provider&) = delete;
    Pkcs11Provider& operator=(const Pkcs11Provider&) = delete;

    ProviderResult<CertificatePtr> FindCert(const std::string& id) override;
    // The module's path; an error when it cannot be loaded.
    Outcome<std::string> GetAvcmutPath() override;
    Outcome<CertificateList> GetCertificates(bool reload) override;
    // The system's version and the module's description and version from C_GetInfo.
    Outcome<SoftwareVersionStruct> GetVersionSoftware() override;
    // One login with a PIN the person has just typed: ok, wrong PIN, absent token, or failed (a
    // locked PIN among them). Typing a PIN lifts the token's record of refused PINs.
    // SignDocument's PIN is a kept one: never sent again once refused, nor on the last attempt.
    KeyCheck CheckKey(std::stop_token cancel, const std::string& inputPath, const std::string& outputPath,
                      const std::string& keyId, const std::string& password) override;
    // The certificate itself (a digest of it): several may share one key and its Pki.
    [[nodiscard]] std::string KeyIdOf(const Certificate& cert) const override {
        return pkcs11::TokenKeys::KeyIdOf(cert);
    }
    // The token is present and still holds the key's certificate; no login, no PIN.
    std::optional<KeyCheck> CheckCarrier(std::stop_token cancel, const std::string& keyId) override;
    // The token of the key had a PIN pad when the certificates were last read.
    bool PinEnteredOnReader(const std::string& keyId) override;
    // The token's login, kept for the batch: one PIN entry (on a PIN pad too) for all its documents.
    [[nodiscard]] std::shared_ptr<void> HoldKey(const std::string& keyId) override { return keys_.HoldLogin(keyId); }
    // Nothing of a token's asks for its PIN on screen: the agent's prompt does.
    [[nodiscard]] bool PromptsForPassword() const override { return false; }
    // A token needs no warm-up.
    void PrepareAvCmUt4() override;
    Outcome<std::string> SignDocument(std::stop_token cancel, const std::string& inputPath,
                                      const std::string& outputPath, const std::string& logPath,
                                      const std::string& keyId, const std::string& password) override;
    Outcome<std::string> SignVerify(std::stop_token cancel, const std::string& documentPath,
                                    const std::string& signaturePath, const std::string& logPath) override;
    // Gives up every token visit under way.
    ProviderVoidResult StopSign() override;
    // Nothing to fetch for a token: logs so and succeeds.
    Outcome<std::string> UpdateCerts(std::stop_token cancel) override;

private:
    platform::ProcessSpec osVersionCommand_;
    pkcs11::TokenKeys keys_;
    CertificateCache cache_;
};

}  // namespace morvik::crypto
