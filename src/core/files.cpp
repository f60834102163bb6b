// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/files.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "morvik/core/dir_listing.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/platform/file_io.hpp"

namespace morvik::core {
namespace {

namespace fs = std::filesystem;

// Reads a whole regular file; the error names the failing step.
Result<std::string> readWhole(const std::string& path) {
    auto file = platform::File::Open(path, platform::FileAccess::ReadNoLink);
    if (!file) return fail(fmt::format("open {}: {}", path, file.error().error));
    // The kind is asked of the opened file and not of its path, so what is checked is what is
    // read, even if the name passes to another file meanwhile.
    auto info = file->Info();
    if (!info) return fail(fmt::format("read {}: {}", path, info.error()));
    if (!info->regular) return fail(fmt::format("read {}: not a regular file", path));
    auto content = file->ReadToEnd();
    if (!content) return fail(fmt::format("read {}: {}", path, content.error()));
    return content;
}

// Writes data into a file (created or emptied first), closing it on every path.
VoidResult writeWhole(const std::string& path, platform::FileAccess access, unsigned createMode,
                      std::string_view data) {
    auto file = platform::File::Open(path, access, createMode);
    if (!file) return fail(fmt::format("open {}: {}", path, file.error().error));
    return file->Write(data);
}

std::string zipErrorText(zip_t* archive) {
    // Returned as a copy, since libzip's text belongs to the archive and goes away with it.
    return zip_strerror(archive);
}

// Sets the date and time fields of every member to zero, in the central directory and in each
// local header. libzip always stores a real date (zero would be normalised), so the archive is
// mended after it is written; the fields are outside every checksum.
VoidResult clearMemberTimes(const std::string& path) {
    auto read = readWhole(path);
    if (!read) return std::unexpected(read.error());
    std::string bytes = std::move(*read);
    const auto u16 = [&](std::size_t at) {
        // ZIP numbers are little-endian: the bytes 0x34 0x12 give 0x1234. Without the unsigned
        // char cast, a byte from 0x80 up would be sign-extended where char is signed and spoil the
        // upper bits.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8U;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16U; };
    // Swaps bytes one for one, so the length stays the same and the offsets stored in the archive
    // still hold.
    const auto zero = [&](std::size_t at, std::size_t count) { bytes.replace(at, count, count, '\0'); };

    // The end record stands last, so the search runs from the back. Its fixed part is 22 bytes,
    // with the member count at 10 and the directory's offset at 16.
    const std::size_t eocd = bytes.rfind(std::string_view("PK\5\6", 4));
    if (eocd == std::string::npos || eocd + 22 > bytes.size()) return fail("archive without a central directory");
    const std::uint32_t members = u16(eocd + 10);
    std::size_t at = u32(eocd + 16);
    for (std::uint32_t i = 0; i < members; ++i) {
        // The bounds test must stay in front, because u32 reads without checking.
        if (at + 46 > bytes.size() || u32(at) != 0x02014b50U) return fail("damaged central directory");
        zero(at + 12, 4);
        const std::size_t local = u32(at + 42);
        if (local + 30 > bytes.size() || u32(local) != 0x04034b50U) return fail("damaged local header");
        zero(local + 10, 4);
        // An entry is 46 fixed bytes, then name, extra field and comment, whose lengths are read
        // here: a 14-byte name with neither of the others moves on by 60.
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return writeWhole(path, platform::FileAccess::Rewrite, 0, bytes);
}

// An archive with no members: only the end-of-central-directory record.
constexpr std::array<char, 22> kEmptyZip{'P', 'K', 5, 6};

}  // namespace

std::string AgentFolderName() {
    return MORVIK_AGENT_FOLDER;
}

std::string DefaultPkiHost() {
    return MORVIK_PKI_HOST;
}

std::string CertificateUrlList(const std::string& pkiHost) {
    static constexpr std::array<std::string_view, 7> paths{
        "/wp-content/uploads/certificates/pki/kuc.cer",     "/wp-content/uploads/certificates/pki/ruc.cer",
        "/wp-content/uploads/certificates/pki/ruc_old.cer", "/wp-content/uploads/certificates/atrib-cert-ul.cer",
        "/wp-content/uploads/certificates/pki/kuc.crl",     "/wp-content/uploads/certificates/pki/ruc.crl",
        "/wp-content/uploads/certificates/pki/cas_ruc.crl",
    };
    std::string list;
    for (const auto path : paths) {
        // Breaks go between entries only: seven paths give six breaks and none at the end.
        if (!list.empty()) list += '\n';
        list += fmt::format("https://{}{}", pkiHost, path);
    }
    return list;
}

std::shared_ptr<FilePathes> FilePathes::InitBasePathes(const Clock& clock) {
    auto p = std::make_shared<FilePathes>();
    // Without any local data folder the agent folder sits at the file-system root.
    const std::string base = platform::LocalAppDataDir().value_or("");
    p->settingPath_ = base + "/" + AgentFolderName();
    p->rootLogPath_ = p->settingPath_ + "/logs";
    p->tempDirPath_ = p->settingPath_ + "/temp";
    p->fileUrlsForUpdateCertPath_ = p->settingPath_ + "/fileUrls.txt";
    p->fileLogsAfterUpdateCertPath_ = p->settingPath_ + "/logUpdateUrls.txt";
    p->fileSettingsPath_ = p->settingPath_ + "/auth.json";
    p->fileAvestLogPath_ = p->rootLogPath_ + "/" + FileDate(clock()) + "Avest.log";

    std::error_code ec;
    const fs::path tempDir = platform::PathFromUtf8(p->tempDirPath_);
    // This also creates the agent folder, the parent of temp; the logs folder is not created here.
    fs::create_directories(tempDir, ec);
    if (!ec && !fs::is_directory(tempDir)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        log::error("Error creating temp dir");
        log::error(ec.message());
        // DeleteTempFiles compares with this same value to tell that the folder is not the agent's
        // own.
        p->tempDirPath_ = platform::SystemTempDir();
        log::warning("Temp dir will be default:", p->tempDirPath_);
    }
    return p;
}

std::string FilePathes::GetAvCMUTPath() const {
    // The caller gets a copy made under the lock, so a concurrent SetAvCMUTPath cannot change the
    // string while it is in use.
    std::lock_guard lock(avcmutMu_);
    return avcmut4ExePath_;
}

void FilePathes::SetAvCMUTPath(const std::string& path) {
    std::lock_guard lock(avcmutMu_);
    avcmut4ExePath_ = path;
}

void FilePathes::DeleteTempFiles() const {
    log::info("Deleting temp files");
    // The system's temp folder holds other programs' files too, so nothing is deleted there.
    if (tempDirPath_ == platform::SystemTempDir()) {
        log::warning("Temp dir is default:", tempDirPath_);
        return;
    }
    std::error_code ec;
    std::vector<std::string> names;
    // Names are gathered before anything is removed, because it is unspecified whether a running
    // directory iterator notices deletions.
    for (fs::directory_iterator it(platform::PathFromUtf8(tempDirPath_), ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(platform::Utf8FromPath(it->path().filename()));
    }
    if (ec) {
        log::error(ec.message());
        return;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // A plain remove: a non-empty folder fails and is reported, like a busy file.
        if (!fs::remove(platform::PathFromUtf8(tempDirPath_ + "/" + name), ec) && ec) {
            // A file that has already gone makes remove return false with ec clear, and is passed
            // over silently. After a real error the loop still goes on to the next name.
            log::errorf("Error deleting file {}: {}", name, ec.message());
        }
    }
}

VoidResult FilePathes::CreateFileUrlsForUpdateCerts(const std::string& pkiHost) const {
    log::info("creating file urls for update certs");
    const auto finish = [](VoidResult result) {
        if (result) {
            log::info("create file urls for update certs finished successfuly");
        } else {
            log::error("create file urls for update certs finished with error:", result.error());
        }
        return result;
    };
    auto file = platform::File::Open(fileUrlsForUpdateCertPath_, platform::FileAccess::CreateOrEmpty, 0777);
    if (!file) {
        const Error err(fmt::format("open {}: {}", fileUrlsForUpdateCertPath_, file.error().error));
        log::error(err);
        return finish(std::unexpected(err));
    }
    VoidResult written = file->Write(CertificateUrlList(pkiHost));
    if (!written) log::error(written.error());
    return finish(written);
}

LogsArchive FilePathes::GetAllLogsInZip(std::int32_t numberOfFiles) const {
    // Two builds would write the same logs.zip. The lock ends on return, so a later call may
    // replace the file while the caller reads it; GetAllLogsInZipBytes reads it back under the
    // lock.
    std::lock_guard lock(zipMu_);
    return buildZipLocked(numberOfFiles);
}

Result<std::string> FilePathes::GetAllLogsInZipBytes(std::int32_t numberOfFiles) const {
    std::lock_guard lock(zipMu_);
    // Calls the locked builder directly, as GetAllLogsInZip would take the same mutex a second
    // time.
    LogsArchive archive = buildZipLocked(numberOfFiles);
    if (!archive.result) return std::unexpected(archive.result.error());
    return readWhole(archive.path);
}

// The caller must hold zipMu_. The returned path is filled in on failure as well, so the result
// has to be checked before the file is used.
LogsArchive FilePathes::buildZipLocked(std::int32_t numberOfFiles) const {
    log::info("getting all logs in zip");
    // The archive lies beside the logs folder and not in it, so it never lists itself.
    LogsArchive out{settingPath_ + "/logs.zip", {}};
    const auto finish = [&](VoidResult result) {
        if (result) {
            log::info("Getting all logs in zip finished successfully");
        } else {
            log::error("Error getting all logs in zip:", result.error());
        }
        out.result = std::move(result);
        return out;
    };

    // The newest files by modification time, still oldest first. Only plain files are logs: a
    // folder, a link (which could point anywhere) or a pipe never goes into the archive.
    auto entries = ListOldestFirst(platform::PathFromUtf8(rootLogPath_), EntryKinds::RegularFiles);
    if (!entries) return finish(std::unexpected(entries.error()));
    // Negative counts become 0 before the cast; otherwise -1 would turn into a huge size and keep
    // every file.
    const std::size_t keep = std::min(entries->size(), static_cast<std::size_t>(std::max(numberOfFiles, 0)));
    // With 10 files and a limit of 3, the first 7 go and the 3 newest stay.
    entries->erase(entries->begin(), entries->end() - static_cast<std::ptrdiff_t>(keep));

    int zipError = 0;
    zip_t* archive = zip_open(out.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipError);
    if (archive == nullptr) {
        zip_error_t err;
        zip_error_init_with_code(&err, zipError);
        // There is no archive to ask when zip_open fails, so the text comes from the code, and is
        // copied before zip_error_fini releases it.
        const std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return finish(fail(fmt::format("create {}: {}", out.path, text)));
    }

    VoidResult result;
    std::vector<std::string> contents;  // must outlive zip_close, which reads the buffers
    // The reserve is needed for correctness: libzip keeps pointers into these strings, and a
    // reallocation would move short ones, whose bytes lie inside the string object.
    contents.reserve(entries->size());
    for (const auto& name : *entries) {
        auto content = readWhole(rootLogPath_ + "/" + name);
        if (!content) {
            result = std::unexpected(content.error());
            // Leaves the loop and not the method, since the archive must still be closed or
            // discarded below. Members added so far are written, while result keeps the error.
            break;
        }
        contents.push_back(std::move(*content));
        // The last argument, 0, leaves the buffer's ownership with contents.
        zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
        const zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive owns the source only once zip_file_add succeeds; until then it must be
            // freed here.
            if (source != nullptr) zip_source_free(source);
            result = fail(fmt::format("add {}: {}", name, zipErrorText(archive)));
            break;
        }
        const auto idx = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive, idx, ZIP_CM_DEFLATE, 0) != 0) {
            result = fail(fmt::format("add {}: {}", name, zipErrorText(archive)));
            break;
        }
    }

    if (zip_get_num_entries(archive, 0) == 0) {
        // libzip removes an archive without members on close; write an empty one instead.
        zip_discard(archive);
        (void)writeWhole(out.path, platform::FileAccess::CreateOrEmpty, 0666,
                         std::string_view(kEmptyZip.data(), kEmptyZip.size()));
    } else if (zip_close(archive) != 0) {
        // An earlier error wins over this one. The text is fetched before zip_discard, which is
        // needed because a failed zip_close does not free the archive.
        if (result) result = fail(fmt::format("close {}: {}", out.path, zipErrorText(archive)));
        zip_discard(archive);
    } else if (auto cleared = clearMemberTimes(out.path); !cleared && result) {
        result = std::unexpected(cleared.error());
    }
    return finish(std::move(result));
}

}  // namespace morvik::core
