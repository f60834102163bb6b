// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "morvik/platform/environment.hpp"
#include "morvik/platform/fd_io.hpp"
#include "protection_key.hpp"

namespace morvik::platform::detail {

namespace {

// Keeps the user's data protection key in a file, and a marker file beside it that tells that the
// key is held by a keyring instead. ReadOrCreateKeyFile returns the stored key or makes one: it
// writes a temporary file, syncs it and links it to the final name, so other processes find either
// no key file or a complete one. KeyFolderLock lets processes take turns over a longer sequence of
// steps; the functions here do not take it themselves.
VoidResult writeKey(int fd, const std::string& data) {
    auto written = WriteAll(fd, data);
    if (!written) return fail("cannot write key file: " + written.error().message());
    return {};
}

// Creates the missing folders of a path readable by the user only.
VoidResult makePrivateFolders(const std::filesystem::path& folder) {
    // Ends the recursion for a relative path, whose topmost parent is empty; an absolute path ends
    // at a folder that exists.
    if (folder.empty()) return {};
    struct stat st {};
    // stat follows links, so a symbolic link to a folder is accepted.
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + folder.string());
        return {};
    }
    if (auto parent = makePrivateFolders(folder.parent_path()); !parent) return parent;
    // Another process may have made the folder since the stat above, so EEXIST is fine.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create folder " + folder.string() + ": " + ErrnoText(errno));
    }
    return {};
}

}  // namespace

Result<KeyFolderLock> KeyFolderLock::Take(const std::string& keyFilePath) {
    std::filesystem::path folder = std::filesystem::path(keyFilePath).parent_path();
    // A bare file name has no parent part; its folder is the current one.
    if (folder.empty()) folder = ".";
    if (auto made = makePrivateFolders(folder); !made) return std::unexpected(made.error());
    // The folder itself is opened and locked, so no separate lock file is needed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open the key folder " + folder.string() + ": " + ErrnoText(errno));
    // Waits without limit until the present holder lets go; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail("cannot lock the key folder " + folder.string() + ": " + ErrnoText(err));
    }
    return KeyFolderLock(fd);
}

// The source is left with -1, so the lock is released once, by the new owner.
KeyFolderLock::KeyFolderLock(KeyFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

KeyFolderLock::~KeyFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

namespace {
std::string keyringMarkPath(const std::string& keyFilePath) {
    return keyFilePath + ".keyring";
}
}  // namespace

Result<bool> KeyringMarked(const std::string& keyFilePath) {
    const std::string mark = keyringMarkPath(keyFilePath);
    struct stat st {};
    // The entry's existence is the whole mark: its content is not read, and even a dangling link
    // counts.
    if (::lstat(mark.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    // Neither yes nor no: a caller must not take an unreadable folder for a missing mark.
    return fail("cannot check " + mark + ": " + ErrnoText(errno));
}

VoidResult MarkKeyring(const std::string& keyFilePath) {
    const std::string mark = keyringMarkPath(keyFilePath);
    // An existing mark is opened and overwritten with the same text, so marking twice does no
    // harm.
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot create " + mark + ": " + ErrnoText(errno));
    auto written = WriteAll(fd, "This user's data protection key is kept by the Secret Service.\n");
    if (written && ::fsync(fd) != 0) written = fail(ErrnoText(errno));
    ::close(fd);
    if (!written) return fail("cannot write " + mark + ": " + written.error().message());
    return {};
}

void UnmarkKeyring(const std::string& keyFilePath) {
    ::unlink(keyringMarkPath(keyFilePath).c_str());
}

Result<std::string> NewProtectionKey() {
    std::string key(kProtectionKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        return fail("no random data for a new key");
    }
    return key;
}

Result<std::string> DefaultKeyFilePath() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME: HOME=/home/u gives
    // /home/u/.config/morvik/user.key.
    if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else if (auto home = GetEnv("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return fail("cannot find the user's config folder for the key file");
    }
    return (base / "morvik" / "user.key").string();
}

Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not an error but an empty optional, which tells ReadOrCreateKeyFile to
        // make a key.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail("cannot open key file " + path + ": " + ErrnoText(errno));
    }
    std::string key(kProtectionKeySize + 1, '\0');  // one more byte to notice a longer file
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // The normal way out for a good file: once kProtectionKeySize bytes are in, the next read
        // returns 0.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Catches shorter and longer files alike. The file is left as it is, and no new key takes its
    // place.
    if (got != kProtectionKeySize) {
        OPENSSL_cleanse(key.data(), key.size());
        return fail("key file is damaged: " + path);
    }
    key.resize(kProtectionKeySize);
    return std::optional<std::string>(std::move(key));
}

Result<std::string> ReadOrCreateKeyFile(const std::string& path) {
    auto existing = ReadKeyFile(path);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::move(**existing);

    const std::filesystem::path target(path);
    if (auto folders = makePrivateFolders(target.parent_path()); !folders) return std::unexpected(folders.error());

    auto key = NewProtectionKey();
    if (!key) return key;
    std::string temp = path + ".XXXXXX";
    // The temporary name is in the key's own folder because link() works only within one file
    // system.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return fail("cannot create key file " + path + ": " + ErrnoText(errno));
    auto written = writeKey(fd, *key);
    // Synced before it gets its final name, so that name does not come to stand for content still
    // missing from the disk.
    if (written && ::fsync(fd) != 0) written = fail("cannot write key file: " + ErrnoText(errno));
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        OPENSSL_cleanse(key->data(), key->size());
        return std::unexpected(written.error());
    }
    // link() never replaces: if another process got there first, its key wins and ours is dropped.
    const int linked = ::link(temp.c_str(), path.c_str());
    // Kept for the test below, since unlink may change errno. Removing the temporary name leaves a
    // linked key in place.
    const int linkErr = errno;
    ::unlink(temp.c_str());
    if (linked == 0) return key;
    OPENSSL_cleanse(key->data(), key->size());
    if (linkErr != EEXIST) return fail("cannot create key file " + path + ": " + ErrnoText(linkErr));

    // Two first starts at once: A links its key, B gets EEXIST, wipes its own and reads A's here,
    // so both return the same key.
    auto winner = ReadKeyFile(path);
    if (!winner) return std::unexpected(winner.error());
    if (!*winner) return fail("key file vanished while it was created: " + path);
    return std::move(**winner);
}

}  // namespace morvik::platform::detail
