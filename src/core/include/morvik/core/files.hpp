// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "morvik/core/clock.hpp"
#include "morvik/core/error.hpp"

namespace morvik::core {

// Name of the agent folder under the local application-data folder (a build setting).
std::string AgentFolderName();

// Default publication host of the national PKI (a build setting).
std::string DefaultPkiHost();

// The seven certificate and revocation-list addresses on the PKI host, one per line, without a
// line feed after the last.
std::string CertificateUrlList(const std::string& pkiHost);

// Result of a logs-archive build: the archive path is returned even when the build failed.
struct LogsArchive {
    std::string path;
    VoidResult result;
};

// The agent's files and folders. One object per process, made at start-up; everything but the
// utility path is fixed from then on.
class FilePathes {
public:
    // Computes every path and creates the temporary folder (falling back to the system's).
    static std::shared_ptr<FilePathes> InitBasePathes(const Clock& clock = SystemClock());

    [[nodiscard]] const std::string& GetSettingPath() const { return settingPath_; }
    [[nodiscard]] const std::string& GetLogPath() const { return rootLogPath_; }
    [[nodiscard]] const std::string& GetTempDir() const { return tempDirPath_; }
    [[nodiscard]] const std::string& GetFileSettingsPath() const { return fileSettingsPath_; }
    [[nodiscard]] const std::string& GetFileUrlsForUpdateCertAbsPath() const { return fileUrlsForUpdateCertPath_; }
    [[nodiscard]] const std::string& GetFileLogsAfterUpdateCertAbsPath() const { return fileLogsAfterUpdateCertPath_; }
    [[nodiscard]] const std::string& GetFileAvestLogPath() const { return fileAvestLogPath_; }
    [[nodiscard]] std::string GetAvCMUTPath() const;
    void SetAvCMUTPath(const std::string& path);

    // Empties the temporary folder (never the system's one). Failures are logged.
    void DeleteTempFiles() const;

    // Writes the address list for the certificate refresh.
    VoidResult CreateFileUrlsForUpdateCerts(const std::string& pkiHost = DefaultPkiHost()) const;

    // Builds "logs.zip" in the agent folder from the newest `numberOfFiles` logs, oldest first.
    // Builds are serialised, so two requests at the same moment never corrupt each other.
    LogsArchive GetAllLogsInZip(std::int32_t numberOfFiles) const;

    // Builds the archive and reads it back while no other build can replace it.
    Result<std::string> GetAllLogsInZipBytes(std::int32_t numberOfFiles) const;

private:
    std::string rootLogPath_;
    std::string settingPath_;
    std::string tempDirPath_;
    std::string fileUrlsForUpdateCertPath_;
    std::string fileLogsAfterUpdateCertPath_;
    std::string fileSettingsPath_;
    std::string fileAvestLogPath_;
    std::string avcmut4ExePath_;

    mutable std::mutex avcmutMu_;
    mutable std::mutex zipMu_;

    LogsArchive buildZipLocked(std::int32_t numberOfFiles) const;
};

}  // namespace morvik::core
