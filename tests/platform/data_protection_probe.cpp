// SPDX-License-Identifier: Apache-2.0
// Seals a fixed text with DataProtector (Secret Service allowed) into a file, or, when that file
// exists, opens it and prints the text. The Secret Service test runs it in a private D-Bus session.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvik/platform/data_protection.hpp"
#include "morvik/testing/support.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: data_protection_probe <key-file> <sealed-file>\n", stderr);
        return 2;
    }
    morvik::platform::DataProtector protector({.trySecretService = true, .keyFilePath = std::string(argv[1])});
    const std::string sealedPath = argv[2];
    if (!std::filesystem::exists(sealedPath)) {
        auto sealed = protector.Protect("probe secret");
        if (!sealed) {
            std::printf("%s\n", sealed.error().message().c_str());
            return 1;
        }
        std::ofstream(sealedPath, std::ios::binary) << *sealed;
        return 0;
    }
    const std::string sealed = morvik::testing::ReadFile(sealedPath);
    auto plain = protector.Unprotect(sealed);
    std::printf("%s\n", plain ? plain->c_str() : plain.error().message().c_str());
    return plain ? 0 : 1;
}
