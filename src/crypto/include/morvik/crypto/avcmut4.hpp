// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "morvik/core/clock.hpp"
#include "morvik/core/files.hpp"
#include "morvik/crypto/cert_store.hpp"
#include "morvik/crypto/provider.hpp"
#include "morvik/crypto/provider_factory.hpp"
#include "morvik/crypto/utility_errors.hpp"
#include "morvik/platform/process.hpp"

namespace morvik::crypto {

inline constexpr char kUtilityFileName[] = "AvCmUt4.exe";

// The uninstall keys of the signing software, searched in this order (machine hive).
inline constexpr const char* kUninstallKeys[] = {
    R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\AvPCM_nces_is1)",
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\AvPCM_nces_is1)",
};

// The utility's command lines (arguments after the program).
std::vector<std::string> SignArguments(const std::string& input, const std::string& output, const std::string& keyId,
                                       const std::string& password, const std::string& logPath);
// The key check: the signing command line, always with "-p", and no log.
std::vector<std::string> CheckArguments(const std::string& input, const std::string& output, const std::string& keyId,
                                        const std::string& password);
std::vector<std::string> VerifyArguments(const std::string& document, const std::string& signature,
                                         const std::string& logPath);
std::vector<std::string> UpdateCertsArguments(const std::string& urlList, const std::string& logPath);
std::vector<std::string> WarmUpArguments();

// The default time limit of one utility run.
inline constexpr std::chrono::milliseconds kDefaultUtilityRunLimit = std::chrono::minutes(10);
// Its setting: whole seconds, from the environment variable, else the value "UtilityRunLimitSeconds"
// under the agent's registry key (the user's hive, then the machine's).
inline constexpr char kUtilitySettingsKey[] = "SOFTWARE\\Morvik";
inline constexpr char kUtilityRunLimitValue[] = "UtilityRunLimitSeconds";
inline constexpr char kUtilityRunLimitVariable[] = "MORVIK_UTILITY_RUN_LIMIT_SECONDS";
// The limit as set; the default when it is not set or not a whole number of seconds from 1 to a day.
std::chrono::milliseconds UtilityRunLimitFromSettings();

// The utility in an installation folder: the folder, one separator, the file name. A folder that
// already ends with a separator ('/' or, as the installer writes it, '\') gets no second one.
std::string UtilityPathIn(const std::string& installFolder);

// What the utility provider can be given besides its three paths; the defaults are the real ones.
struct AvCmUt4Options {
    std::string certStoreDir;  // the certificate store folder (see platform::CertificateStoreDir)
    core::Clock clock = core::SystemClock();
    platform::ProcessSpec osVersionCommand = OsVersionCommand();
    // Brings the window of a process to the front ("no window with pid N found" when it has none).
    std::function<VoidResult(pid_t)> activate;  // default: the X11 search and activation
    // The bring-to-front task waits 1, 1, 2, 3, 4 and 5 of these.
    std::chrono::milliseconds bringToFrontStep = std::chrono::seconds(1);
    // The longest any one utility run may take before it is terminated. Generous: a signature
    // without a password waits for the user to type it into the utility's own window, and a
    // refresh downloads every revocation list of the PKI.
    std::chrono::milliseconds runLimit = kDefaultUtilityRunLimit;
};

// The provider that runs the signing utility AvCmUt4.exe and reads the certificate store.
class AvCmUt4 final : public CryptoProvider {
public:
    AvCmUt4(std::string fileUrlsForUpdateCerts, std::string logFileForUpdateCerts, std::string tempDir,
            AvCmUt4Options options);
    ~AvCmUt4() override;
    AvCmUt4(const AvCmUt4&) = delete;
    AvCmUt4& operator=(const AvCmUt4&) = delete;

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

    // Diagnostics and tests.
    [[nodiscard]] const std::string& AvcmutPathExe() const { return avcmutPathExe_; }
    [[nodiscard]] std::string AvestVersion() const;
    [[nodiscard]] core::TimePoint LastUseTime() const;
    [[nodiscard]] bool IsStartSign() const;
    // True while a signature, verification or refresh holds the provider's lock.
    [[nodiscard]] bool MutexLocked() const { return runLockHeld_.load(); }
    // How many utility processes this provider has started and not yet seen end.
    [[nodiscard]] std::size_t RunningUtilities() const;

private:
    friend std::unique_ptr<AvCmUt4> NewAvCmUt4(const std::string&, const std::string&, const std::string&,
                                               AvCmUt4Options);
    class Run;

    std::shared_ptr<Run> newRun();
    // Runs the utility to its end; terminates it when cancel fires or the run limit passes.
    UtilityRun run(const std::shared_ptr<Run>& handle, std::vector<std::string> args, std::stop_token cancel);
    UtilityRun run(std::vector<std::string> args, std::stop_token cancel) {
        return run(newRun(), std::move(args), std::move(cancel));
    }
    void lockDiagnostic() const;
    // Waits for the utility's turn until it comes or `stop` fires (a cancelled command does not
    // wait behind a long refresh); whether the turn was taken. Without it, a run starts nothing.
    bool takeRunLock(const std::stop_token& stop);
    void releaseRunLock();
    void recordUse();
    std::string readLog(const std::string& path);
    void startBringToFront(std::shared_ptr<Run> handle);
    // Five attempts to bring the run's window to the front, 1 + 1 + 2 + 3 + 4 + 5 steps apart.
    static void bringToFront(std::stop_token stop, const Run& run, std::chrono::milliseconds step,
                             const std::function<VoidResult(pid_t)>& activate);

    Outcome<std::string> lookingInRegedit(std::string& version);
    Outcome<std::string> lookingAtGlobalWindowsPath();

    std::string avcmutPathExe_ = "avcmut4.exe";
    const std::string fileUrlsForUpdateCerts_;
    const std::string logFileForUpdateCerts_;  // kept for the refresh's log; the refresh logs to a temporary file
    const std::string tempDir_;
    AvCmUt4Options options_;

    // The utility's turn, held for the whole of SignDocument, SignVerify and UpdateCerts.
    std::mutex runLock_;
    std::condition_variable_any runFree_;
    bool runBusy_ = false;  // under runLock_
    std::atomic<bool> runLockHeld_{false};

    mutable std::mutex stateLock_;
    bool isStartSign_ = false;
    core::TimePoint lastUseTime_ = core::TimePoint::min();
    std::string avestVersion_;

    // The utility processes this provider started and that are still running.
    mutable std::mutex runsLock_;
    std::vector<std::weak_ptr<Run>> runs_;

    CertificateCache cache_;

    // Bring-to-front tasks still making their attempts; stopped and joined when the provider goes.
    struct Task {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex tasksLock_;
    std::vector<Task> tasks_;
};

// Builds the utility provider and searches for the utility at once; a failed search is logged and
// leaves an empty path, so that every later run fails as the unknown error.
std::unique_ptr<AvCmUt4> NewAvCmUt4(const std::string& fileUrlsForUpdateCerts, const std::string& logFileForUpdateCerts,
                                    const std::string& tempDir, AvCmUt4Options options = {});

// The builder NewProvider takes, for the agent's file set (the certificate store in its folder).
UtilityProviderBuilder AvCmUt4Builder(std::shared_ptr<const core::FilePathes> paths);

}  // namespace morvik::crypto
