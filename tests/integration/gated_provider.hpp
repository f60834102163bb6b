// SPDX-License-Identifier: Apache-2.0
#pragma once

// The test provider with a gate in front of SignDocument: a signing waits until the test opens
// the gate (or the connection's cancellation signal fires, unless the gate is told to ignore it),
// so tests can hold a "long" signing and act while it runs; certificate refreshes can be held the
// same way. Its certificates are loaded up front, as after a "get_certs".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "morvik/crypto/fake_provider.hpp"

namespace morvik::testing {

class GatedProvider final : public crypto::CryptoProvider {
public:
    explicit GatedProvider(bool startOpen = false) : open_(startOpen) { (void)inner_.GetCertificates(false); }

    // The signing outlives its connection, as a utility that is not ended by the signal would.
    void IgnoreCancellation() {
        std::lock_guard lock(mu_);
        ignoreCancel_ = true;
    }
    // Called with the document file's path when a signing reaches the gate.
    void InspectInput(std::function<void(const std::string& inputPath)> inspect) {
        std::lock_guard lock(mu_);
        inspect_ = std::move(inspect);
    }

    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until `count` signings have reached the gate.
    bool WaitSigning(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
    }
    // Holds every certificate refresh at a gate of its own until OpenRefresh().
    void HoldRefresh() {
        std::lock_guard lock(mu_);
        refreshHeld_ = true;
    }
    void OpenRefresh() {
        std::lock_guard lock(mu_);
        refreshHeld_ = false;
        cv_.notify_all();
    }
    // Waits until `count` refreshes have begun.
    bool WaitRefreshing(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return refreshes_ >= count; });
    }
    // Waits until `count` held refreshes have been ended by their stop token.
    bool WaitRefreshesStopped(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return refreshesStopped_ >= count; });
    }
    [[nodiscard]] std::size_t StopSignCalls() const {
        std::lock_guard lock(mu_);
        return stopSignCalls_;
    }

    crypto::ProviderResult<crypto::CertificatePtr> FindCert(const std::string& id) override {
        return inner_.FindCert(id);
    }
    crypto::Outcome<std::string> GetAvcmutPath() override { return inner_.GetAvcmutPath(); }
    crypto::Outcome<crypto::CertificateList> GetCertificates(bool reload) override {
        return inner_.GetCertificates(reload);
    }
    crypto::Outcome<crypto::SoftwareVersionStruct> GetVersionSoftware() override { return inner_.GetVersionSoftware(); }
    crypto::KeyCheck CheckKey(std::stop_token cancel, const std::string& i, const std::string& o,
                              const std::string& k, const std::string& p) override {
        return inner_.CheckKey(std::move(cancel), i, o, k, p);
    }
    void PrepareAvCmUt4() override { inner_.PrepareAvCmUt4(); }
    crypto::Outcome<std::string> SignDocument(std::stop_token cancel, const std::string& in, const std::string& out,
                                              const std::string& log, const std::string& key,
                                              const std::string& password) override {
        {
            // Made before the lock is taken: it runs at once when the signal has already fired.
            std::stop_callback wake(cancel, [this] {
                std::lock_guard inner(mu_);
                cv_.notify_all();
            });
            std::unique_lock lock(mu_);
            if (inspect_) inspect_(in);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_ || (!ignoreCancel_ && cancel.stop_requested()); });
        }
        return inner_.SignDocument(cancel, in, out, log, key, password);
    }
    crypto::Outcome<std::string> SignVerify(std::stop_token cancel, const std::string& d, const std::string& s,
                                            const std::string& l) override {
        return inner_.SignVerify(std::move(cancel), d, s, l);
    }
    crypto::ProviderVoidResult StopSign() override {
        {
            std::lock_guard lock(mu_);
            ++stopSignCalls_;
        }
        return inner_.StopSign();
    }
    // Held refreshes end when the test opens the gate or when their stop token fires.
    crypto::Outcome<std::string> UpdateCerts(std::stop_token cancel) override {
        {
            // Made before the lock is taken: it runs at once when the signal has already fired.
            std::stop_callback wake(cancel, [this] {
                std::lock_guard inner(mu_);
                cv_.notify_all();
            });
            std::unique_lock lock(mu_);
            ++refreshes_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !refreshHeld_ || cancel.stop_requested(); });
            if (refreshHeld_) ++refreshesStopped_;
            cv_.notify_all();
        }
        return inner_.UpdateCerts(std::move(cancel));
    }

private:
    crypto::FakeProvider inner_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_;
    bool ignoreCancel_ = false;
    std::function<void(const std::string&)> inspect_;
    std::size_t waiting_ = 0;
    std::size_t stopSignCalls_ = 0;
    bool refreshHeld_ = false;
    std::size_t refreshes_ = 0;
    std::size_t refreshesStopped_ = 0;
};

}  // namespace morvik::testing
