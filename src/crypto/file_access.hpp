#pragma once

// Files named by UTF-8 paths, opened the same way on Linux and on Windows (where a narrow path
// would be read in the ANSI code page).

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

namespace morvik::crypto::files {

inline std::filesystem::path Utf8Path(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

enum class Create {
    Truncate,   // made, or emptied when it exists
    Exclusive,  // made; fails (EEXIST) when it exists
};

// A descriptor open for writing and not inherited by child processes; -1 with errno set when the
// file cannot be opened.
inline int OpenForWriting(const std::string& path, Create how) {
    const int mode = how == Create::Exclusive ? O_EXCL : O_TRUNC;
#ifdef _WIN32
    return ::_wopen(Utf8Path(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | mode,
                    _S_IREAD | _S_IWRITE);
#else
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, how == Create::Exclusive ? 0600 : 0666);
#endif
}

// 0, or -1 with errno set.
inline int Close(int fd) {
#ifdef _WIN32
    return ::_close(fd);
#else
    return ::close(fd);
#endif
}

}  // namespace morvik::crypto::files
