// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/fake_provider.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "morvik/core/log.hpp"
#include "morvik/crypto/fake_signature.hpp"
#include "morvik/platform/file_io.hpp"

namespace morvik::crypto {
namespace {

constexpr auto kIdleBeforeWarmUp = std::chrono::minutes(15);

// The dates are plain display text, not in the form ParseCertDate accepts. FindCert finds this
// certificate under the id "1" once the list has been loaded.
CertificatePtr makeTestCertificate() {
    auto cert = std::make_shared<Certificate>();
    cert->Pki = "12345";
    cert->CommonName = "Test Common Name";
    cert->Organization = "Test Organization";
    cert->DateOfExpiry = "31.12.2040";
    cert->DateOfIssue = "01.01.2020";
    cert->FIO = "Test Test Test";
    cert->Unp = "123456789";
    cert->CertBytes = "test cert bytes";
    cert->SerialNumber = "11223344556677889900";
    cert->AgentCertId = "1";
    return cert;
}

// The counterpart of reading the certificate store: always the one test certificate, built anew so
// that certificates handed out earlier stay as they were.
CertificateList cannedLoad() {
    log::info("initCerstoreCertificates started...");
    CertificateList list{makeTestCertificate()};
    log::info("Found certificates:", list.size());
    log::info("initCerstoreCertificates finished successfully");
    return list;
}

// Replaces the file at path with the canned signature.
VoidResult writeCannedSignature(const std::string& path) {
    // The file is emptied before the signature is decoded, so a failure in either later step
    // leaves no earlier content behind.
    auto file = platform::File::Open(path, platform::FileAccess::CreateOrEmpty);
    if (!file) return fail(fmt::format("open {}: {}", path, file.error().error.message()));
    const auto der = FakeSignatureDer();
    VoidResult written = der ? file->Write(*der) : VoidResult(std::unexpected(der.error()));
    // Only a failed write gets the path added; a decoding error is passed on as it is.
    if (!written && der) written = fail(fmt::format("write {}: {}", path, written.error().message()));
    // A failed close may mean the bytes never reached the file: that is no success.
    if (auto closed = file->Close(); !closed && written) {
        written = fail(fmt::format("close {}: {}", path, closed.error().message()));
    }
    return written;
}

}  // namespace

// Logs the cancellation of the connection a signature belongs to. There is no process to
// terminate: the canned signature is written at once.
struct FakeProvider::CancelWatcher {
    struct OnCancel {
        std::atomic<bool>* fired;
        void operator()() const noexcept {
            log::info("Canceling sign document");
            fired->store(true);
        }
    };

    // A token that is already stopped runs the callback right here, inside the constructor, so
    // done() may be true as soon as the watcher exists.
    explicit CancelWatcher(std::stop_token cancel) : token(std::move(cancel)), callback(token, OnCancel{&fired}) {}

    // Finished when the cancellation has been logged, or when it can no longer come because the
    // last stop source is gone.
    [[nodiscard]] bool done() const { return fired.load() || !token.stop_possible(); }

    std::stop_token token;
    // Must stay declared before callback, which may write to it while being constructed.
    std::atomic<bool> fired{false};
    std::stop_callback<OnCancel> callback;  // last: unregistered (or waited for) before the rest goes
};

FakeProvider::FakeProvider(core::Clock clock, platform::ProcessSpec osVersionCommand)
    : clock_(std::move(clock)),
      osVersionCommand_(std::move(osVersionCommand)),
      cache_([] {
          Outcome<CertificateList> canned;
          canned.value = cannedLoad();
          return canned;
      }) {}

FakeProvider::~FakeProvider() = default;

core::TimePoint FakeProvider::LastUseTime() const {
    std::lock_guard lock(stateLock_);
    return lastUseTime_;
}

bool FakeProvider::IsStartSign() const {
    std::lock_guard lock(stateLock_);
    return isStartSign_;
}

// The clock is read before locking, so that code supplied by the caller does not run under
// stateLock_.
void FakeProvider::recordUse() {
    const auto now = clock_();
    std::lock_guard lock(stateLock_);
    lastUseTime_ = now;
}

void FakeProvider::startSign() {
    std::lock_guard lock(stateLock_);
    isStartSign_ = true;
}

// Clears the flag and records the use under a single lock, so no reader gets in between the two
// changes.
void FakeProvider::endSign() {
    const auto now = clock_();
    std::lock_guard lock(stateLock_);
    lastUseTime_ = now;
    isStartSign_ = false;
}

void FakeProvider::watchCancellation(std::stop_token cancel) {
    if (!cancel.stop_possible()) return;  // a signal that can never fire needs no watcher
    // Kept on the heap because the callback holds the address of fired, which must not move when
    // watchers_ grows.
    auto watcher = std::make_unique<CancelWatcher>(std::move(cancel));
    std::lock_guard lock(watchersLock_);
    if (watcher->done()) return;
    watchers_.push_back(std::move(watcher));
    // Sweeping only at a threshold of twice the survivors keeps the average cost low: with 20
    // watchers left the next sweep comes at 40, with 3 left at 16. Destroying a watcher may wait
    // for its callback, which is no deadlock as the callback does not take watchersLock_.
    if (watchers_.size() >= sweepAt_) {
        std::erase_if(watchers_, [](const auto& w) { return w->done(); });
        sweepAt_ = std::max<std::size_t>(16, 2 * watchers_.size());
    }
}

ProviderResult<CertificatePtr> FakeProvider::FindCert(const std::string& id) { return cache_.FindCert(id); }

Outcome<std::string> FakeProvider::GetAvcmutPath() {
    log::info("Starting checking system for avest provider exist...");
    Outcome<std::string> result{"avcmut4.exe", std::nullopt};
    log::info("GetAvcmutPath finish successfully");
    return result;
}

Outcome<CertificateList> FakeProvider::GetCertificates(bool reload) { return cache_.GetCertificates(reload); }

// The operating system version comes from a real command. If that fails, the error is set but the
// fixed AvestVersion is still filled in.
Outcome<SoftwareVersionStruct> FakeProvider::GetVersionSoftware() {
    log::info("Checking versions of soft...");
    Outcome<SoftwareVersionStruct> result;
    result.value.AvestVersion = "1.2.3";
    if (auto os = ReadOsVersionLine(osVersionCommand_)) {
        result.value.OsVersion = std::move(*os);
        log::info("GetVersionSoftware finish successfully");
    } else {
        result.error = os.error();
        log::error("GetVersionSoftware finish with error:", *result.error);
    }
    return result;
}

// Cancellation is looked at once, on entry; the paths, key and password are ignored. The use is
// recorded either way.
KeyCheck FakeProvider::CheckKey(std::stop_token cancel, const std::string&, const std::string&, const std::string&,
                                const std::string&) {
    log::info("Start checking private key carrier and password...");
    KeyCheck check = KeyCheck::Ok();
    if (cancel.stop_requested()) {
        check = {KeyCheckAnswer::NotChecked, ProviderError(Error("the key check was cancelled"))};
        log::error("key check:", *check.error);
    } else {
        log::info("private key carrier exist");
        log::info("Password correct");
    }
    recordUse();
    log::info("Finished checking private key carrier and password");
    return check;
}

void FakeProvider::PrepareAvCmUt4() {
    const auto now = clock_();
    std::lock_guard lock(stateLock_);
    // After a last use at 10:00, a call at 10:14 changes nothing and one at 10:15 moves the time
    // on.
    if (lastUseTime_ + kIdleBeforeWarmUp > now) return;
    lastUseTime_ = now;
}

Outcome<std::string> FakeProvider::SignDocument(std::stop_token cancel, const std::string&,
                                                const std::string& outputPath, const std::string&, const std::string&,
                                                const std::string&) {
    log::info("Signing document started");
    // Waits for any signature, verification or refresh in progress, and is taken before the
    // signing flag is set.
    std::unique_lock run(runLock_);
    startSign();
    watchCancellation(std::move(cancel));

    Outcome<std::string> result;
    if (auto written = writeCannedSignature(outputPath); written) {
        result.value = "Fake sign document output";
    } else {
        log::error(written.error());
        result.error = written.error();
    }

    // Must come before the unlock: otherwise the next signature could set the flag and this call
    // would then clear it.
    endSign();
    run.unlock();
    if (result.ok()) {
        log::info("Signing document finished successfully");
    } else {
        log::error("Signing document finished with error:", *result.error);
    }
    return result;
}

Outcome<std::string> FakeProvider::SignVerify(std::stop_token, const std::string&, const std::string&,
                                              const std::string&) {
    log::info("SignVerify started");
    {
        // Nothing is verified; the lock makes the call wait its turn behind a running signature.
        std::lock_guard run(runLock_);
        recordUse();
    }
    log::info("SignVerify finished successfully");
    return {};
}

// Does not take runLock_, so it returns without waiting for a running signature, which carries on
// to its end.
ProviderVoidResult FakeProvider::StopSign() {
    log::info("Stopping sign");
    if (IsStartSign()) log::info("Trying to stop sign");
    log::info("Sign stopped");
    recordUse();
    log::info("Stopped sign successfully");
    return {};
}

Outcome<std::string> FakeProvider::UpdateCerts(std::stop_token) {
    log::info("Starting update cert...");
    {
        std::lock_guard run(runLock_);
        recordUse();
    }
    log::info("Finished update cert successfully");
    return {"Fake update certs output", std::nullopt};
}

}  // namespace morvik::crypto
