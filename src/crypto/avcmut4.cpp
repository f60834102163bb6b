// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/avcmut4.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>

#include "morvik/core/log.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/crypto/agent_settings.hpp"
#include "morvik/crypto/windows1251.hpp"
#include "morvik/platform/cert_store.hpp"
#include "morvik/platform/file_io.hpp"
#include "morvik/platform/registry.hpp"
#include "morvik/platform/x11_windows.hpp"

namespace morvik::crypto {
namespace fs = std::filesystem;

namespace {

constexpr auto kIdleBeforeWarmUp = std::chrono::minutes(15);
constexpr int kBringToFrontAttempts = 5;
// CheckKey reads this exit code and the next as answers about the key, not as failures of the
// utility.
constexpr int kWrongPasswordCode = 8;
constexpr int kNoCarrierCode = 29;
// A run this agent terminated reads as the exit code a terminated process has on the utility's
// home system.
constexpr int kTerminatedExitCode = 1;

#ifdef _WIN32
constexpr std::string_view kPathSeparators = "/\\";
#else
// Outside Windows a backslash is an ordinary character in a file name, so it does not make a name
// a path.
constexpr std::string_view kPathSeparators = "/";
#endif

// Unless the file system says the path does not exist, it counts as existing (an access error too).
bool pathMissing(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(platform::PathFromUtf8(path), ec);
    // Standard libraries differ on whether a missing file also sets ec, so both the error and the
    // status type are read. With access denied the answer is false, and the path is kept as a
    // candidate.
    if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory || path.empty();
    return status.type() == fs::file_type::not_found;
}

// A fresh "log.<random>.log" in the folder, created exclusively and closed.
Result<std::string> createTempLog(const std::string& dir) {
    auto created = platform::File::CreateUnique(dir + "/log.", ".log");
    if (!created) return fail(fmt::format("create {}/log.*.log: {}", dir, created.error().message()));
    return std::move(created->second);
}

std::string describeRun(const UtilityRun& run) {
    return run ? fmt::format("exit status {}", *run) : run.error().message();
}

}  // namespace

std::vector<std::string> SignArguments(const std::string& input, const std::string& output, const std::string& keyId,
                                       const std::string& password, const std::string& logPath) {
    std::vector<std::string> args{"-s", input, "-o", output, "-R", "-M", "-m1", "-T", "-l", keyId};
    // Without a password the -p pair is left out altogether. SignDocument tests the same condition
    // to decide whether to bring the utility's window to the front.
    if (!password.empty()) {
        args.emplace_back("-p");
        args.push_back(password);
    }
    args.emplace_back("-LOG");
    args.push_back(logPath);
    return args;
}

std::vector<std::string> CheckArguments(const std::string& input, const std::string& output, const std::string& keyId,
                                        const std::string& password) {
    // Unlike in signing, -p is passed even when the password is empty. The log goes to the null
    // device, so CheckKey has just the exit code to judge by.
    return {"-s", input, "-o", output, "-R", "-M", "-m1", "-T", "-l", keyId, "-p", password, "-LOG", "NUL"};
}

std::vector<std::string> VerifyArguments(const std::string& document, const std::string& signature,
                                         const std::string& logPath) {
    return {"-F", document, "-v", signature, "-NA", "-LOG", logPath};
}

std::vector<std::string> UpdateCertsArguments(const std::string& urlList, const std::string& logPath) {
    return {"-CDP", urlList, "-LOG", logPath};
}

std::vector<std::string> WarmUpArguments() {
    return {"-CDP", "u.txt", "-LOG", "NUL"};
}

std::string UtilityPathIn(const std::string& installFolder) {
    std::string path = installFolder;
    if (!path.empty() && path.back() == '\\') path.back() = '/';
    if (path.empty() || path.back() != '/') path += '/';
    return path + kUtilityFileName;
}

// One run of the utility: its process once started, and why this agent ended it, if it did. Shared
// by the run itself, its watchdog, the bring-to-front task and StopSign.
class AvCmUt4::Run {
public:
    enum class Ending { None, Cancelled, TimedOut };

    void started(std::unique_ptr<platform::ChildProcess> child) {
        std::lock_guard lock(mutex_);
        child_ = std::move(child);
        pid_ = child_->Pid();
        // terminate() may come between newRun() and this call, when there is no process to end
        // yet. The reason it left behind is acted on here.
        if (ending_ != Ending::None) child_->Terminate();  // cancelled before it could start
    }
    // The first reason given is the one kept.
    void terminate(Ending why) {
        std::lock_guard lock(mutex_);
        if (ending_ == Ending::None) ending_ = why;
        if (child_) child_->Terminate();
    }
    [[nodiscard]] Ending ending() const {
        std::lock_guard lock(mutex_);
        return ending_;
    }
    [[nodiscard]] bool terminated() const { return ending() != Ending::None; }
    [[nodiscard]] pid_t pid() const {
        // Reads 0 until started() has stored the process, which bringToFront takes as "not there
        // yet".
        std::lock_guard lock(mutex_);
        return pid_;
    }
    // The process, for waiting; Terminate() stays safe from other threads meanwhile.
    [[nodiscard]] platform::ChildProcess* child() const {
        // The lock covers fetching the pointer, not the wait that follows; otherwise terminate()
        // would block until the process had ended by itself. The pointer stays valid as long as
        // the caller holds the Run, because run() sets the child once and nothing resets it.
        std::lock_guard lock(mutex_);
        return child_.get();
    }

private:
    // Guards the three fields below, which the waiting thread, the watchdog and StopSign reach at
    // the same time.
    mutable std::mutex mutex_;
    std::unique_ptr<platform::ChildProcess> child_;
    pid_t pid_ = 0;
    Ending ending_ = Ending::None;
};

namespace {

// Terminates a run when the caller's cancellation fires or the run limit passes, whichever comes
// first; released (and joined) as soon as the run ends by itself.
class Watchdog {
public:
    // terminate(true) for a run out of time, terminate(false) for a cancelled one.
    Watchdog(std::stop_token cancel, std::chrono::milliseconds limit, std::function<void(bool)> terminate)
        : thread_([cancel = std::move(cancel), limit, terminate = std::move(terminate)](std::stop_token runEnded) {
              std::mutex mutex;
              std::condition_variable_any wake;
              // Made before the lock is taken: it runs at once when the signal has already fired.
              std::stop_callback onCancel(cancel, [&] {
                  // Taking the mutex closes the gap between the waiter's test of the token and its
                  // going to sleep. Without it the notification could fall into that gap and the
                  // cancellation would go unnoticed until the limit.
                  std::lock_guard lock(mutex);
                  wake.notify_all();
              });
              // Declared after onCancel, so it is released first on the way out. Destroying the
              // callback waits for one in progress, and that one needs this mutex.
              std::unique_lock lock(mutex);
              // Ends on the first of three events: runEnded is stopped by the jthread's
              // destructor, cancel is stopped by the caller, or the limit passes.
              wake.wait_for(lock, runEnded, limit, [&] { return cancel.stop_requested(); });
              // A run that has ended by itself comes first, even if the caller cancelled at the
              // same moment. Between cancellation and the limit, cancellation wins.
              if (runEnded.stop_requested()) return;
              const bool timedOut = !cancel.stop_requested();
              if (timedOut) {
                  log::errorf("AvCmUt4.exe ran longer than {} s and is terminated",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
              }
              terminate(timedOut);
          }) {}

private:
    // Its destructor requests stop and joins, so no terminate call can arrive once the Watchdog is
    // gone.
    std::jthread thread_;
};

}  // namespace

AvCmUt4::AvCmUt4(std::string fileUrlsForUpdateCerts, std::string logFileForUpdateCerts, std::string tempDir,
                 AvCmUt4Options options)
    : fileUrlsForUpdateCerts_(std::move(fileUrlsForUpdateCerts)),
      logFileForUpdateCerts_(std::move(logFileForUpdateCerts)),
      tempDir_(std::move(tempDir)),
      options_(std::move(options)),
      cache_([this] { return initCerstoreCertificates(options_.certStoreDir, options_.clock()); }) {
    // bringToFront calls activate without testing it, so an empty function is replaced here.
    if (!options_.activate) options_.activate = platform::ActivateProcessWindow;
}

AvCmUt4::~AvCmUt4() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksLock_);
        // Moved out so that the joins below happen with tasksLock_ free.
        tasks = std::move(tasks_);
    }
    tasks.clear();  // requests stop and joins
    std::lock_guard lock(runsLock_);
    // The list holds weak pointers, so runs whose last owner is gone are skipped.
    for (const auto& weak : runs_) {
        if (auto r = weak.lock()) r->terminate(Run::Ending::Cancelled);
    }
}

std::unique_ptr<AvCmUt4> NewAvCmUt4(const std::string& fileUrlsForUpdateCerts, const std::string& logFileForUpdateCerts,
                                    const std::string& tempDir, AvCmUt4Options options) {
    std::unique_ptr<AvCmUt4> provider(
        new AvCmUt4(fileUrlsForUpdateCerts, logFileForUpdateCerts, tempDir, std::move(options)));
    provider->lockDiagnostic();
    auto found = provider->GetAvcmutPath();
    // A missing utility does not stop the provider from being made. The error is logged and
    // found.value is stored even so, which may be empty.
    if (found.error) log::error(*found.error);
    provider->avcmutPathExe_ = found.value;
    log::info("avcmutPathExe:", provider->avcmutPathExe_);
    return provider;
}

std::chrono::milliseconds UtilityRunLimitFromSettings() {
    const auto text = AgentSettings(kUtilitySettingsKey).Get(kUtilityRunLimitVariable, kUtilityRunLimitValue);
    if (!text) return kDefaultUtilityRunLimit;
    constexpr long long kDaySeconds = 24 * 60 * 60;
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    // The whole text must be a number in range: "3600" is taken, while "90s" stops at the s, "0"
    // is below the range and "86401" above it. A number too large for long long sets ec. In these
    // cases the default is used.
    if (ec != std::errc() || end != text->data() + text->size() || seconds < 1 || seconds > kDaySeconds) {
        log::warningf("The utility's run limit \"{}\" is not a number of seconds from 1 to {}; {} s are used", *text,
                      kDaySeconds, std::chrono::duration_cast<std::chrono::seconds>(kDefaultUtilityRunLimit).count());
        return kDefaultUtilityRunLimit;
    }
    return std::chrono::seconds(seconds);
}

UtilityProviderBuilder AvCmUt4Builder(std::shared_ptr<const core::FilePathes> paths) {
    return [paths = std::move(paths)]() -> std::unique_ptr<CryptoProvider> {
        AvCmUt4Options options;
        options.certStoreDir = platform::CertificateStoreDir(paths->GetSettingPath());
        // Read when the builder is called, not when it is made, so a later call sees a changed
        // setting.
        options.runLimit = UtilityRunLimitFromSettings();
        return NewAvCmUt4(paths->GetFileUrlsForUpdateCertAbsPath(), paths->GetFileLogsAfterUpdateCertAbsPath(),
                          paths->GetTempDir(), std::move(options));
    };
}

std::string AvCmUt4::AvestVersion() const {
    std::lock_guard lock(stateLock_);
    return avestVersion_;
}

core::TimePoint AvCmUt4::LastUseTime() const {
    std::lock_guard lock(stateLock_);
    return lastUseTime_;
}

bool AvCmUt4::IsStartSign() const {
    std::lock_guard lock(stateLock_);
    return isStartSign_;
}

std::size_t AvCmUt4::RunningUtilities() const {
    std::lock_guard lock(runsLock_);
    std::size_t count = 0;
    // Counts handles still owned, not processes. A run is counted before its process starts, and
    // for as long as its bring-to-front task holds the handle.
    for (const auto& weak : runs_) count += weak.expired() ? 0 : 1;
    return count;
}

void AvCmUt4::recordUse() {
    // The clock is a function supplied through the options, so it is called before the lock is
    // taken.
    const auto now = options_.clock();
    std::lock_guard lock(stateLock_);
    lastUseTime_ = now;
}

void AvCmUt4::lockDiagnostic() const {
    log::warning("Mutex locked:", MutexLocked());
}

bool AvCmUt4::takeRunLock(const std::stop_token& stop) {
    std::unique_lock lock(runLock_);
    if (!runFree_.wait(lock, stop, [&] { return !runBusy_; })) return false;
    runBusy_ = true;
    runLockHeld_ = true;
    return true;
}

void AvCmUt4::releaseRunLock() {
    {
        std::lock_guard lock(runLock_);
        runBusy_ = false;
        runLockHeld_ = false;
    }
    runFree_.notify_one();
}

std::shared_ptr<AvCmUt4::Run> AvCmUt4::newRun() {
    auto handle = std::make_shared<Run>();
    std::lock_guard lock(runsLock_);
    // Finished runs are dropped whenever a new one is added, which keeps the list from growing
    // with the number of operations.
    std::erase_if(runs_, [](const auto& weak) { return weak.expired(); });
    // Registered before the process exists, so that StopSign can also reach a run that is about to
    // start.
    runs_.push_back(handle);
    return handle;
}

// Returns the exit code, or an error if the process could not be started or waited for. Whether
// the run was cut short is read from handle->ending(), since the exit code 1 can also be the
// utility's own.
UtilityRun AvCmUt4::run(const std::shared_ptr<Run>& handle, std::vector<std::string> args, std::stop_token cancel) {
    platform::ProcessSpec spec;
    spec.program = avcmutPathExe_;
    spec.args = std::move(args);
    // The program is run by its path as found, never looked up again.
    if (!spec.program.empty() && spec.program.find_first_of(kPathSeparators) == std::string::npos) {
        spec.program = "./" + spec.program;
    }
    if (cancel.stop_requested()) {
        // Nothing is started for a caller that has already gone.
        for (auto& arg : spec.args) core::Wipe(arg);
        handle->terminate(Run::Ending::Cancelled);
        return kTerminatedExitCode;
    }
    auto child = platform::ChildProcess::Start(spec);
    // The arguments may hold the key password: no copy of it outlives the start.
    for (auto& arg : spec.args) core::Wipe(arg);
    // Tested after the wipe, so that a failed start clears the arguments too.
    if (!child) return std::unexpected(child.error());
    handle->started(std::move(*child));
    Result<platform::ProcessOutcome> outcome;
    {
        // The callback holds its own reference to the handle. The scope ends the watchdog right
        // after the wait, so the ending can no longer be changed by it when it is read below.
        Watchdog watchdog(std::move(cancel), options_.runLimit, [handle](bool timedOut) {
            handle->terminate(timedOut ? Run::Ending::TimedOut : Run::Ending::Cancelled);
        });
        outcome = handle->child()->Wait();
    }
    if (!outcome) return std::unexpected(outcome.error());
    // A terminated process may report different codes on different systems, and they become one
    // value here. An exit code of 0 is kept: the utility had finished its work before the
    // termination took effect.
    if (handle->terminated() && outcome->exitCode != 0) return kTerminatedExitCode;
    return outcome->exitCode;
}

std::string AvCmUt4::readLog(const std::string& path) {
    // An unreadable log gives an empty string and does not turn the operation into a failure.
    // Callers cannot tell it from an empty log.
    auto text = readWindows1251File(path);
    if (!text) {
        log::error("Cant load log from AvCmUt4.exe, path:", path);
        return {};
    }
    log::error("AvCmUt4.exe logs", *text);
    return std::move(*text);
}

void AvCmUt4::startBringToFront(std::shared_ptr<Run> handle) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Captures copies and no pointer to the provider, so the task depends on nothing but its own
    // data and the shared handle.
    auto task = [handle = std::move(handle), step = options_.bringToFrontStep, activate = options_.activate,
                 finished](std::stop_token stop) {
        bringToFront(stop, *handle, step, activate);
        // Set as the last step of the task, so joining a thread marked finished takes no
        // noticeable time.
        finished->store(true);
    };
    std::lock_guard lock(tasksLock_);
    std::erase_if(tasks_, [](const Task& t) { return t.finished->load(); });  // those join at once
    tasks_.push_back(Task{finished, std::jthread(std::move(task))});
}

// Tries to raise the utility's window at growing intervals. With the pauses counted in steps, the
// attempts fall at 1, 2, 4, 7 and 11 steps after the start, and the task ends at 16.
void AvCmUt4::bringToFront(std::stop_token stop, const Run& run, std::chrono::milliseconds step,
                           const std::function<VoidResult(pid_t)>& activate) {
    std::mutex mutex;
    std::condition_variable_any wake;
    // False when the provider is going away.
    const auto pause = [&](int steps) {
        // The predicate stays false, so the wait ends by time or by the stop token alone. The
        // destructor can therefore join without sitting out a long pause.
        std::unique_lock pauseLock(mutex);
        (void)wake.wait_for(pauseLock, stop, step * steps, [] { return false; });
        return !stop.stop_requested();
    };
    if (!pause(1)) return;
    for (int attempt = 1; attempt <= kBringToFrontAttempts; ++attempt) {
        log::warning("SetWindowTop. Attempt", attempt, "of", kBringToFrontAttempts);
        // Read anew for each attempt, because the task is started before the process. An attempt
        // made with 0 is used up like the others.
        const pid_t pid = run.pid();
        if (pid == 0) {
            log::error("PID is 0");
        } else if (auto activated = activate(pid); !activated) {
            log::error(activated.error());
        }
        if (!pause(attempt)) return;
    }
}

ProviderResult<CertificatePtr> AvCmUt4::FindCert(const std::string& id) {
    return cache_.FindCert(id);
}

Outcome<CertificateList> AvCmUt4::GetCertificates(bool reload) {
    return cache_.GetCertificates(reload);
}

Outcome<std::string> AvCmUt4::lookingInRegedit(std::string& version) {
    log::info("2 test Find in regedit");
    Outcome<std::string> result;
    // Holds the reason for the latest key that failed, and this text if there were no keys to try.
    Error last("no uninstall key");
    bool found = false;
    for (const char* keyPath : kUninstallKeys) {
        auto key = platform::OpenRegistryKey(platform::Hive::LocalMachine, keyPath);
        if (!key) {
            last = key.error();
            continue;
        }
        auto folder = key->GetStringValue("InstallLocation");
        // Turns an empty folder into an error, so that the next key is tried.
        if (folder && folder->empty()) folder = fail("path is empty");
        if (!folder) {
            last = folder.error();
            continue;
        }
        // A key counts only with both values. If the first has a folder but no version, the search
        // moves on, and folder and version come from the same key.
        auto displayVersion = key->GetStringValue("DisplayVersion");
        if (!displayVersion) {
            last = displayVersion.error();
            continue;
        }
        log::info("2 test Find in regedit finish success");
        result.value = UtilityPathIn(*folder);
        version = *displayVersion;
        found = true;
        break;
    }
    if (!found) result.error = last;
    if (result.ok()) {
        log::info("lookingInRegedit finish successfully");
    } else {
        log::error("lookingInRegedit finish with error:", *result.error);
    }
    return result;
}

Outcome<std::string> AvCmUt4::lookingAtGlobalWindowsPath() {
    log::info("3 test Look at path windows");
    Outcome<std::string> result;
    if (auto path = platform::FindOnPath(kUtilityFileName)) {
        log::info("3 test Look at path windows finish success");
        result.value = *path;
    } else {
        result.error = ProviderError(Error(fmt::format("{} not found in the folders of PATH", kUtilityFileName)));
        log::error(*result.error);
    }
    if (result.ok()) {
        log::info("lookingAtGlobalWindowsPath finish successfully");
    } else {
        log::error("lookingAtGlobalWindowsPath finish with error:", *result.error);
    }
    return result;
}

// Prefers the folder named in the registry and falls back to PATH when that entry is absent or its
// file is missing. It returns the path without storing it; NewAvCmUt4 does that.
Outcome<std::string> AvCmUt4::GetAvcmutPath() {
    log::info("Starting checking system for avest provider exist...");
    // The counterpart of asking "where": only a diagnostic.
    if (auto onPath = platform::FindOnPath(kUtilityFileName)) {
        log::warning("output:", *onPath);
    } else {
        log::error("could not run command:", fmt::format("{} not found on PATH", kUtilityFileName));
    }

    Outcome<std::string> result;
    std::string version;
    auto registry = lookingInRegedit(version);
    {
        std::lock_guard lock(stateLock_);
        // Stored whether or not the registered file exists. A failed lookup leaves version empty,
        // which replaces an earlier value.
        avestVersion_ = version;
    }
    bool done = false;
    if (registry.ok()) {
        if (!pathMissing(registry.value)) {
            result.value = registry.value;
            done = true;
        } else {
            log::error(registry.value, "path not exist");
        }
    } else {
        log::error(*registry.error);
    }
    if (!done) {
        auto onPath = lookingAtGlobalWindowsPath();
        if (onPath.ok() && !pathMissing(onPath.value)) {
            result.value = onPath.value;
            done = true;
        } else if (onPath.ok()) {
            log::error(onPath.value, "path not exist");
        }
        if (!done) {
            // The value is set beside the error: a path whose file is missing, or empty if PATH
            // had none.
            result.value = onPath.value;
            result.error = ProviderError(Error("avcmut path not found"));
        }
    }
    if (result.ok()) {
        log::info("GetAvcmutPath finish successfully");
    } else {
        log::error("GetAvcmutPath finish with error:", *result.error);
    }
    return result;
}

Outcome<SoftwareVersionStruct> AvCmUt4::GetVersionSoftware() {
    log::info("Checking versions of soft...");
    Outcome<SoftwareVersionStruct> result;
    const std::string version = AvestVersion();
    // An unknown utility version is reported as text and is not an error; a failed read of the
    // system version is. The first field is filled in either case.
    result.value.AvestVersion = version.empty() ? "cant get avest version" : version;
    if (auto os = ReadOsVersionLine(options_.osVersionCommand)) {
        result.value.OsVersion = std::move(*os);
    } else {
        result.error = os.error();
    }
    if (result.ok()) {
        log::info("GetVersionSoftware finish successfully");
    } else {
        log::error("GetVersionSoftware finish with error:", *result.error);
    }
    return result;
}

KeyCheck AvCmUt4::CheckKey(std::stop_token cancel, const std::string& inputPath, const std::string& outputPath,
                           const std::string& keyId, const std::string& password) {
    log::info("Start checking private key carrier and password...");
    auto handle = newRun();
    const UtilityRun outcome = run(handle, CheckArguments(inputPath, outputPath, keyId, password), std::move(cancel));
    KeyCheck check;
    // The ending is looked at before the exit code. A terminated run returns 1, which would
    // otherwise be taken for a failure of the key check, and one that still exited with 0 is
    // reported as not checked.
    if (handle->ending() == Run::Ending::Cancelled) {
        check = {KeyCheckAnswer::NotChecked, ProviderError(Error("the key check was cancelled"))};
    } else if (handle->ending() == Run::Ending::TimedOut) {
        check = {KeyCheckAnswer::NotChecked,
                 ProviderError(Error(fmt::format("the key check took longer than {} s",
                                                 std::chrono::duration_cast<std::chrono::seconds>(options_.runLimit)
                                                     .count())))};
    } else if (!outcome) {
        check = {KeyCheckAnswer::NotChecked, ProviderError(outcome.error())};
    } else if (*outcome == 0) {
        log::info("private key carrier exist");
        log::info("Password correct");
        // For the exit codes, 0 is a good key, 29 a missing carrier and 8 a wrong password, the
        // last two without an error. Another code, such as 5, gives Failed with the parsed error.
        check = KeyCheck::Ok();
    } else if (*outcome == kNoCarrierCode) {
        log::warning("private key carrier missing");
        check = {KeyCheckAnswer::CarrierMissing, std::nullopt};
    } else if (*outcome == kWrongPasswordCode) {
        log::warning("Password not correct");
        check = {KeyCheckAnswer::WrongPassword, std::nullopt};
    } else {
        check = {KeyCheckAnswer::Failed, parseAvCmUt4Error(outcome)};
    }
    if (check.error) log::error("key check:", *check.error);
    recordUse();
    log::info("Finished checking private key carrier and password");
    return check;
}

void AvCmUt4::PrepareAvCmUt4() {
    {
        // Claimed under the lock, so that warm-ups asked for at the same moment run the utility once.
        const auto now = options_.clock();
        std::lock_guard lock(stateLock_);
        // After 14 minutes without use this returns, and after exactly 15 the utility is run.
        if (lastUseTime_ + kIdleBeforeWarmUp > now) return;
        lastUseTime_ = now;
    }
    (void)run(WarmUpArguments(), std::stop_token());
    // Moves the time from the start of the warm-up to its end, so the idle period counts from
    // there.
    recordUse();
}

Outcome<std::string> AvCmUt4::SignDocument(std::stop_token cancel, const std::string& inputPath,
                                           const std::string& outputPath, const std::string& logPath,
                                           const std::string& keyId, const std::string& password) {
    log::info("Signing document started");
    lockDiagnostic();
    // A stop that came while waiting for the turn: the run below then starts nothing.
    const bool turn = takeRunLock(cancel);
    {
        std::lock_guard state(stateLock_);
        isStartSign_ = true;
    }
    log::info("Creating command...");
    auto args = SignArguments(inputPath, outputPath, keyId, password, logPath);

    auto handle = newRun();
    Outcome<std::string> result;
    {
        if (password.empty()) startBringToFront(handle);
        // Ends the utility when the connection this signature belongs to ends meanwhile.
        const UtilityRun outcome = run(handle, std::move(args), std::move(cancel));
        if (handle->ending() == Run::Ending::Cancelled) log::info("Canceling sign document");
        if (auto error = parseAvCmUt4Error(outcome)) {
            log::error("Error while signing document:", describeRun(outcome));
            log::error("Error :", *error);
            result.error = std::move(*error);
        }
    }
    result.value = readLog(logPath);

    recordUse();
    {
        std::lock_guard state(stateLock_);
        isStartSign_ = false;
    }
    if (turn) releaseRunLock();
    lockDiagnostic();
    if (result.ok()) {
        log::info("Signing document finished successfully");
    } else {
        log::error("Signing document finished with error:", *result.error);
    }
    return result;
}

Outcome<std::string> AvCmUt4::SignVerify(std::stop_token cancel, const std::string& documentPath,
                                         const std::string& signaturePath, const std::string& logPath) {
    log::info("SignVerify started");
    lockDiagnostic();
    // A stop that came while waiting for the turn: the run below then starts nothing.
    const bool turn = takeRunLock(cancel);
    log::info("Creating command...");
    Outcome<std::string> result;
    const UtilityRun outcome = run(VerifyArguments(documentPath, signaturePath, logPath), std::move(cancel));
    if (auto error = parseAvCmUt4Error(outcome)) {
        log::error("Error:", *error);
        result.error = std::move(*error);
    }
    result.value = readLog(logPath);
    recordUse();
    if (turn) releaseRunLock();
    lockDiagnostic();
    if (result.ok()) {
        log::info("SignVerify finished successfully");
    } else {
        log::error("SignVerify finished with error:", *result.error);
    }
    return result;
}

ProviderVoidResult AvCmUt4::StopSign() {
    log::info("Stopping sign");
    // Without a signature in progress nothing is ended, and the call still succeeds.
    if (IsStartSign()) {
        log::info("Trying to stop sign");
        // Only the utility processes this agent started: another program's runs are not ours to end.
        std::vector<std::shared_ptr<Run>> running;
        {
            std::lock_guard lock(runsLock_);
            for (const auto& weak : runs_) {
                // Strong references keep the runs alive after the lock is released, so the
                // processes are terminated with runsLock_ free. The list is not limited to
                // signatures: a key check running at the same time is cancelled as well.
                if (auto r = weak.lock()) running.push_back(std::move(r));
            }
        }
        // Asks for the end without waiting for it. SignDocument notices when its own wait returns.
        for (const auto& r : running) r->terminate(Run::Ending::Cancelled);
    }
    recordUse();
    log::info("Stopped sign successfully");
    return {};
}

Outcome<std::string> AvCmUt4::UpdateCerts(std::stop_token cancel) {
    log::info("Starting update cert...");
    lockDiagnostic();
    // A stop that came while waiting for the turn: the run below then starts nothing.
    const bool turn = takeRunLock(cancel);
    Outcome<std::string> result;
    log::info("Creating temp file...");
    auto logPath = createTempLog(tempDir_);
    if (!logPath) {
        log::error(logPath.error());
        result.error = logPath.error();
    } else {
        const UtilityRun outcome = run(UpdateCertsArguments(fileUrlsForUpdateCerts_, *logPath), std::move(cancel));
        if (auto error = parseAvCmUt4Error(outcome)) {
            log::error("Error :", *error);
            result.error = std::move(*error);
        }
        result.value = readLog(*logPath);
        std::error_code ignored;
        fs::remove(platform::PathFromUtf8(*logPath), ignored);
        recordUse();
    }
    if (turn) releaseRunLock();
    lockDiagnostic();
    if (result.ok()) {
        log::info("Finished update cert successfully");
    } else {
        log::error("Error while updating cert:", *result.error);
    }
    return result;
}

}  // namespace morvik::crypto
