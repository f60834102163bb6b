// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/update_agent.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "morvik/core/http_download.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/platform/file_io.hpp"
#include "morvik/platform/process.hpp"
#include "morvik/platform/trust.hpp"

namespace morvik::core {
namespace {

#ifdef _WIN32
constexpr const char* kPathSeparators = "/\\";
#else
constexpr const char* kPathSeparators = "/";
#endif

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A downloaded file of the agent's own: a fresh name, created exclusively and readable by the user
// only, so that no file already in the folder is ever opened, emptied or deleted. The object
// removes the file unless it is kept.
class Download {
public:
    // The name ends with `suffix` (kept short: it only helps a person recognise the file).
    static Result<Download> Create(const std::string& dir, std::string suffix) {
        constexpr std::size_t kMaxSuffix = 64;
        if (suffix.size() > kMaxSuffix) suffix.erase(0, suffix.size() - kMaxSuffix);
        auto created = platform::File::CreateUnique(
            joinPath(dir.empty() ? platform::SystemTempDir() : dir, "agent-update-"), suffix);
        if (!created) return fail(fmt::format("create a file in {}: {}", dir, created.error()));
        return Download(std::move(created->second), std::move(created->first));
    }

    Download(Download&& other) noexcept
        : path_(std::move(other.path_)), file_(std::move(other.file_)), keep_(std::exchange(other.keep_, true)) {}
    Download& operator=(Download&&) = delete;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() {
        (void)file_.Close();
        if (!keep_) (void)platform::RemoveFile(path_);
    }

    // Copies the body of url into the file, then closes it (on every path).
    VoidResult Fetch(const std::string& url, const HttpLimits& limits) {
        auto got = HttpGet(
            url,
            [this](std::string_view chunk) -> VoidResult {
                auto written = file_.Write(chunk);
                if (!written) return fail(fmt::format("write {}: {}", path_, written.error().message()));
                return {};
            },
            limits);
        const VoidResult closed = file_.Close();
        if (!got) return std::unexpected(got.error());
        if (!closed) return fail(fmt::format("close {}: {}", path_, closed.error()));
        return {};
    }

    void Keep() { keep_ = true; }
    [[nodiscard]] const std::string& Path() const { return path_; }

private:
    Download(std::string path, platform::File file) : path_(std::move(path)), file_(std::move(file)) {}

    std::string path_;
    platform::File file_;
    bool keep_ = false;
};

// The installer's name from the address, when it is a usable file name, helps a person recognise
// the download.
std::string installerSuffix(const std::string& url) {
    std::string name = UpdateFileName(url);
#ifdef _WIN32
    // The query is no part of a Windows file name ('?' is not allowed in one), and "\" separates
    // folders there as "/" does: "…?x=\..\..\evil.exe" must not lead out of the download folder,
    // whose path Windows shortens by every ".." it finds.
    name.erase(std::min(name.find_first_of("?#"), name.size()));
    if (const auto cut = name.find_last_of(kPathSeparators); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.find("..") != std::string::npos || name.find_first_of("<>:\"|*") != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return {};
    }
#endif
    if (name.empty() || name == "." || name == ".." || name.find_first_of(kPathSeparators) != std::string::npos) {
        return {};
    }
    return "-" + name;
}

void tell(const UpdateOptions& options, UpdateStage stage) {
    if (options.onStage) options.onStage(stage);
}

VoidResult downloadCheckAndRun(const std::string& url, const UpdateOptions& options) {
    tell(options, UpdateStage::downloading);
    auto installer = Download::Create(options.downloadDir, installerSuffix(url));
    if (installer) {
        if (auto got = installer->Fetch(url, options.download); !got) installer = std::unexpected(got.error());
    }
    if (!installer) {
        log::error(installer.error());
        return std::unexpected(installer.error());
    }

#ifdef _WIN32
    tell(options, UpdateStage::checking);
    // A Windows installer carries its own code signature: the system's trust policy checks it, and
    // its signer must be the product's own (any publisher Windows trusts is not enough).
    const VoidResult trusted = platform::VerifyPinnedCodeSignature(installer->Path(), options.trustedSignersPem);
#else
    VoidResult trusted;
    {
        auto signature = Download::Create(options.downloadDir, ".p7s");
        if (!signature) trusted = std::unexpected(signature.error());
        if (trusted) trusted = signature->Fetch(SignatureUrl(url), options.download);
        if (trusted) tell(options, UpdateStage::checking);
        if (trusted) trusted = platform::VerifyDetachedSignature(installer->Path(), signature->Path(),
                                                                 options.trustedSignersPem);
    }  // the signature is removed here, whatever the result
#endif
    if (!trusted) {
        const Error err(fmt::format("installer signature check failed: {}", trusted.error().message()));
        log::error(err);
        return std::unexpected(err);
    }

#ifndef _WIN32
    // The download was created without execute permission; the checked file may now run.
    if (auto allowed = platform::MakeExecutable(installer->Path()); !allowed) {
        const Error err(fmt::format("chmod {}: {}", installer->Path(), allowed.error()));
        log::error(err);
        return std::unexpected(err);
    }
#endif
    const std::string& path = installer->Path();
    tell(options, UpdateStage::running);
#ifdef _WIN32
    // The installer replaces this program's files, so it must outlive this program: started on its
    // own (silently: the user asked for the update here) and not waited for. The agent then ends.
    const std::string program = path.find_first_of(kPathSeparators) == std::string::npos ? ".\\" + path : path;
    if (auto started = platform::StartIndependentProcess(program, {"/S"}); !started) {
        log::error(started.error());
        return std::unexpected(started.error());
    }
    log::info("Update installer started:", path);
    installer->Keep();  // it runs from this file; the temporary folder is emptied at the next start
    return {};
#else
    platform::ProcessSpec spec;
    spec.program = path.find_first_of(kPathSeparators) == std::string::npos ? "./" + path : path;
    auto outcome = platform::RunProcess(spec);
    if (!outcome) {
        log::error(outcome.error());
        return std::unexpected(outcome.error());
    }
    if (outcome->exitCode != 0) {
        const Error err(fmt::format("exit status {}", outcome->exitCode));
        log::error(err);
        return std::unexpected(err);
    }
    // A finished installer may have left a process of its own that still reads the file; the
    // temporary folder is emptied at the next start.
    installer->Keep();
    return {};
#endif
}

}  // namespace

UpdateOptions DefaultUpdateOptions() {
    UpdateOptions options;
#ifdef _WIN32
    // The installer puts the product's signers beside the program.
    options.trustedSignersPem = platform::GetEnv("MORVIK_UPDATE_SIGNERS")
                                    .value_or(platform::ProgramFolder().value_or(".") + "\\update-signers.pem");
#else
    options.trustedSignersPem = platform::GetEnv("MORVIK_UPDATE_SIGNERS").value_or(MORVIK_UPDATE_SIGNERS_FILE);
#endif
    options.downloadDir = platform::SystemTempDir();
    return options;
}

std::string UpdateFileName(std::string_view url) {
    if (url.empty()) return ".";
    while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
    if (url == "/") return "/";
    const auto slash = url.find_last_of('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string SignatureUrl(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    if (cut == std::string::npos) return url + ".p7s";
    return url.substr(0, cut) + ".p7s" + url.substr(cut);
}

VoidResult UpdateAgent(const std::string& url, const UpdateOptions& options) {
    log::info("Update agent start");
    VoidResult result = downloadCheckAndRun(url, options);
    if (result) {
        log::info("Update agent done");
    } else {
        log::error("Update agent finish with error:", result.error());
    }
    return result;
}

}  // namespace morvik::core
