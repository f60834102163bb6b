// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "morvik/core/clock.hpp"
#include "morvik/crypto/cert_store.hpp"
#include "morvik/crypto/provider.hpp"

namespace morvik::crypto {

// The test provider: answers every operation with canned data (one test certificate, one fixed
// signature file, fixed texts) so that the agent runs without the utility, a key or a certificate.
// It keeps the utility provider's locking, its bookkeeping of the time of last use and its log
// lines, so the rest of the agent behaves and logs as with the real provider.
class FakeProvider final : public CryptoProvider {
public:
    explicit FakeProvider(core::Clock clock = core::SystemClock(),
                          platform::ProcessSpec osVersionCommand = OsVersionCommand());
    ~FakeProvider() override;
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    ProviderResult<CertificatePtr> FindCert(const std::string& id) override;
    Outcome<std::string> GetAvcmutPath() override;
    Outcome<CertificateList> GetCertificates(bool reload) override;
    Outcome<SoftwareVersionStruct> GetVersionSoftware() override;
    KeyCheck CheckKey(std::stop_token cancel, const std::string& inputPath, const std::string& outputPath,
                      const std::string& keyId, const std::string& password) override;
    void PrepareAvCmUt4() override;
    Outcome<std::string> SignDocument(std::stop_token cancel, const std::string& inputPath,
                                      const std::string& outputPath, const std::string& logPath,
                                      const std::string& keyId, const std::string& password) override;
    Outcome<std::string> SignVerify(std::stop_token cancel, const std::string& documentPath,
                                    const std::string& signaturePath, const std::string& logPath) override;
    ProviderVoidResult StopSign() override;
    Outcome<std::string> UpdateCerts(std::stop_token cancel) override;

    // The bookkeeping, for diagnostics. The last-use time is the earliest time point until the
    // first operation that records a use.
    [[nodiscard]] core::TimePoint LastUseTime() const;
    [[nodiscard]] bool IsStartSign() const;

private:
    struct CancelWatcher;

    void recordUse();
    void startSign();
    void endSign();
    void watchCancellation(std::stop_token cancel);

    core::Clock clock_;
    platform::ProcessSpec osVersionCommand_;

    // Held for the whole run of SignDocument, SignVerify and UpdateCerts.
    std::mutex runLock_;

    mutable std::mutex stateLock_;
    bool isStartSign_ = false;
    core::TimePoint lastUseTime_ = core::TimePoint::min();

    // The canned certificates, loaded once even when the first calls race.
    CertificateCache cache_;

    // One per SignDocument whose cancellation signal may still fire; dropped once it fired or
    // can no longer fire, and all unregistered when the provider goes.
    std::mutex watchersLock_;
    std::vector<std::unique_ptr<CancelWatcher>> watchers_;
    // The list is swept of fired watchers when it reaches this size, which then becomes twice what
    // is left: each signing costs constant time, however many one connection has made.
    std::size_t sweepAt_ = 16;
};

}  // namespace morvik::crypto
