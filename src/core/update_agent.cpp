#include "morvik/core/update_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "morvik/core/http_download.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/platform/fd_io.hpp"
#include "morvik/platform/process.hpp"
#include "morvik/platform/trust.hpp"

namespace morvik::core {
namespace {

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
        std::string path = joinPath(dir.empty() ? platform::SystemTempDir() : dir, "agent-update-XXXXXX" + suffix);
        const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // O_EXCL, 0600
        if (fd < 0) return fail(fmt::format("create a file in {}: {}", dir, platform::ErrnoText(errno)));
        return Download(std::move(path), fd);
    }

    Download(Download&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), keep_(std::exchange(other.keep_, true)) {}
    Download& operator=(Download&&) = delete;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() {
        closeFile();
        if (!keep_) ::unlink(path_.c_str());
    }

    // Copies the body of url into the file, then closes it (on every path).
    VoidResult Fetch(const std::string& url) {
        auto got = HttpGet(url, [this](std::string_view chunk) -> VoidResult {
            auto written = platform::WriteAll(fd_, chunk);
            if (!written) return fail(fmt::format("write {}: {}", path_, written.error().message()));
            return {};
        });
        const int closed = closeFile();
        if (!got) return std::unexpected(got.error());
        if (closed != 0) return fail(fmt::format("close {}: {}", path_, platform::ErrnoText(errno)));
        return {};
    }

    void Keep() { keep_ = true; }
    [[nodiscard]] const std::string& Path() const { return path_; }

private:
    Download(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    int closeFile() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

    std::string path_;
    int fd_;
    bool keep_ = false;
};

// The installer's name from the address, when it is a usable file name, helps a person recognise
// the download.
std::string installerSuffix(const std::string& url) {
    const std::string name = UpdateFileName(url);
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    return "-" + name;
}

VoidResult downloadCheckAndRun(const std::string& url, const UpdateOptions& options) {
    auto installer = Download::Create(options.downloadDir, installerSuffix(url));
    if (installer) {
        if (auto got = installer->Fetch(url); !got) installer = std::unexpected(got.error());
    }
    if (!installer) {
        log::error(installer.error());
        return std::unexpected(installer.error());
    }

    VoidResult trusted;
    {
        auto signature = Download::Create(options.downloadDir, ".p7s");
        if (!signature) trusted = std::unexpected(signature.error());
        if (trusted) trusted = signature->Fetch(SignatureUrl(url));
        if (trusted) trusted = platform::VerifyDetachedSignature(installer->Path(), signature->Path(),
                                                                 options.trustedSignersPem);
    }  // the signature is removed here, whatever the result
    if (!trusted) {
        const Error err(fmt::format("installer signature check failed: {}", trusted.error().message()));
        log::error(err);
        return std::unexpected(err);
    }

    // The download was created without execute permission; the checked file may now run.
    if (::chmod(installer->Path().c_str(), 0700) != 0) {
        const Error err(fmt::format("chmod {}: {}", installer->Path(), platform::ErrnoText(errno)));
        log::error(err);
        return std::unexpected(err);
    }
    const std::string& path = installer->Path();
    platform::ProcessSpec spec;
    spec.program = path.find('/') == std::string::npos ? "./" + path : path;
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
}

}  // namespace

UpdateOptions DefaultUpdateOptions() {
    UpdateOptions options;
    options.trustedSignersPem = platform::GetEnv("MORVIK_UPDATE_SIGNERS").value_or(MORVIK_UPDATE_SIGNERS_FILE);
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
