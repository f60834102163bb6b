// SPDX-License-Identifier: Apache-2.0
#pragma once

// A provider for command tests: the test provider's canned answers, with the outcomes a test needs
// to arrange put in by hand (a failing refresh, an empty certificate list, a missing key carrier,
// wrong passwords, a document that fails to sign, verification logs). Records what it was asked.

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <string>
#include <vector>

#include "morvik/crypto/fake_provider.hpp"

namespace morvik::testing {

class ScriptedProvider final : public crypto::CryptoProvider {
public:
    struct Call {
        std::string inputPath;
        std::string outputPath;
        std::string keyId;
        std::string password;
    };

    // ---- What the test arranges (set before the command runs) ----
    bool noCertificates = false;
    bool refreshFails = false;
    // Passwords for which the key check finds no carrier, and passwords it rejects; every other
    // password is right and finds the carrier.
    std::set<std::string> carrierMissingFor;
    // The carrier is absent whatever the password.
    bool carrierAbsent = false;
    std::set<std::string> wrongPasswords;
    // Key checks answer this instead (a check that could not run, or failed otherwise).
    std::optional<crypto::KeyCheck> checkAnswer;
    // Called inside each key check with its cancellation signal (tests hold a check there).
    std::function<void(const std::stop_token&)> onCheck;
    // Passwords for which signing fails with the utility's wrong-password error.
    std::set<std::string> signFailsFor;
    // Passwords for which signing reports success but writes no signature.
    std::set<std::string> signWritesNothingFor;
    // Called at the start of each SignDocument with its 1-based number (tests use it to act
    // between documents).
    std::function<void(int)> onSign;

    // ---- What the provider saw ----
    std::vector<Call> KeyChecks() const { return locked(keyChecks_); }
    std::vector<Call> Signs() const { return locked(signs_); }
    std::vector<std::string> VerifiedSignatures() const { return locked(verified_); }
    int WarmUps() const { return warmUps_.load(); }
    std::vector<bool> Reloads() const { return locked(reloads_); }

    crypto::ProviderResult<crypto::CertificatePtr> FindCert(const std::string& id) override {
        return fake_.FindCert(id);
    }
    crypto::Outcome<std::string> GetAvcmutPath() override { return fake_.GetAvcmutPath(); }
    crypto::Outcome<crypto::CertificateList> GetCertificates(bool reload) override {
        {
            std::lock_guard lock(mu_);
            reloads_.push_back(reload);
        }
        auto certs = fake_.GetCertificates(reload);
        if (noCertificates) certs.value.clear();
        return certs;
    }
    crypto::Outcome<crypto::SoftwareVersionStruct> GetVersionSoftware() override {
        return {crypto::SoftwareVersionStruct{.OsVersion = "\"Test OS\"", .AvestVersion = "1.2.3"}, std::nullopt};
    }
    crypto::KeyCheck CheckKey(std::stop_token cancel, const std::string& in, const std::string& out,
                              const std::string& keyId, const std::string& password) override {
        record(keyChecks_, in, out, keyId, password);
        if (onCheck) onCheck(cancel);
        if (cancel.stop_requested()) {
            return {crypto::KeyCheckAnswer::NotChecked, crypto::ProviderError(Error("the key check was cancelled"))};
        }
        if (checkAnswer) return *checkAnswer;
        if (carrierAbsent || carrierMissingFor.contains(password)) return {crypto::KeyCheckAnswer::CarrierMissing, {}};
        if (wrongPasswords.contains(password)) return {crypto::KeyCheckAnswer::WrongPassword, {}};
        return crypto::KeyCheck::Ok();
    }
    void PrepareAvCmUt4() override {
        ++warmUps_;
        fake_.PrepareAvCmUt4();
    }
    crypto::Outcome<std::string> SignDocument(std::stop_token cancel, const std::string& in, const std::string& out,
                                              const std::string& logPath, const std::string& keyId,
                                              const std::string& password) override {
        const int number = static_cast<int>(record(signs_, in, out, keyId, password));
        if (onSign) onSign(number);
        if (signFailsFor.contains(password)) {
            return {"utility log: wrong password",
                    crypto::CPError{60008, "Введён неверный пароль защиты личного ключа."}};
        }
        if (signWritesNothingFor.contains(password)) return {"utility log: done", std::nullopt};
        return fake_.SignDocument(std::move(cancel), in, out, logPath, keyId, password);
    }
    crypto::Outcome<std::string> SignVerify(std::stop_token cancel, const std::string& document,
                                            const std::string& signature, const std::string& logPath) override {
        std::string content = readAll(signature);
        {
            std::lock_guard lock(mu_);
            verified_.push_back(content);
        }
        fake_.SignVerify(std::move(cancel), document, signature, logPath);
        return {"verified: " + content, std::nullopt};
    }
    crypto::ProviderVoidResult StopSign() override { return fake_.StopSign(); }
    crypto::Outcome<std::string> UpdateCerts(std::stop_token cancel) override {
        auto out = fake_.UpdateCerts(std::move(cancel));
        if (refreshFails) return {"utility log: no route to the PKI host", Error("exit status 1")};
        return out;
    }

private:
    template <class T>
    std::vector<T> locked(const std::vector<T>& v) const {
        std::lock_guard lock(mu_);
        return v;
    }
    std::size_t record(std::vector<Call>& list, const std::string& in, const std::string& out,
                       const std::string& keyId, const std::string& password) {
        std::lock_guard lock(mu_);
        list.push_back(Call{in, out, keyId, password});
        return list.size();
    }
    static std::string readAll(const std::string& path);

    crypto::FakeProvider fake_;
    mutable std::mutex mu_;
    std::vector<Call> keyChecks_, signs_;
    std::vector<std::string> verified_;
    std::vector<bool> reloads_;
    std::atomic<int> warmUps_{0};
};

inline std::string ScriptedProvider::readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace morvik::testing
