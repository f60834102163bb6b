#include "morvik/core/update_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvik/core/http_download.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/platform/fd_io.hpp"
#include "morvik/platform/process.hpp"
#include "morvik/platform/trust.hpp"

namespace morvik::core {
namespace {

// Creates (or empties) path and copies the body of url into it. The file is closed on every path.
VoidResult downloadTo(const std::string& url, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("open {}: {}", path, platform::ErrnoText(errno)));
    auto got = HttpGet(url, [fd, &path](std::string_view chunk) -> VoidResult {
        auto written = platform::WriteAll(fd, chunk);
        if (!written) return fail(fmt::format("write {}: {}", path, written.error().message()));
        return {};
    });
    ::close(fd);
    if (!got) return std::unexpected(got.error());
    return {};
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

VoidResult downloadCheckAndRun(const std::string& url, const UpdateOptions& options) {
    const std::string installer = joinPath(options.downloadDir, UpdateFileName(url));
    if (auto got = downloadTo(url, installer); !got) {
        log::error(got.error());
        return got;
    }

    const std::string signature = installer + ".p7s";
    VoidResult trusted = downloadTo(SignatureUrl(url), signature);
    if (trusted) trusted = platform::VerifyDetachedSignature(installer, signature, options.trustedSignersPem);
    ::unlink(signature.c_str());
    if (!trusted) {
        ::unlink(installer.c_str());
        const Error err(fmt::format("installer signature check failed: {}", trusted.error().message()));
        log::error(err);
        return std::unexpected(err);
    }

    // The download was created without execute permission; the checked file may now run.
    if (::chmod(installer.c_str(), 0755) != 0) {
        const Error err(fmt::format("chmod {}: {}", installer, platform::ErrnoText(errno)));
        log::error(err);
        return std::unexpected(err);
    }
    const std::string program = installer.find('/') == std::string::npos ? "./" + installer : installer;
    platform::ProcessSpec spec;
    spec.program = program;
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
    return {};
}

}  // namespace

UpdateOptions DefaultUpdateOptions() {
    UpdateOptions options;
    options.trustedSignersPem = platform::GetEnv("MORVIK_UPDATE_SIGNERS").value_or(MORVIK_UPDATE_SIGNERS_FILE);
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
