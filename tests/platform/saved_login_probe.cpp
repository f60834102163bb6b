// SPDX-License-Identifier: Apache-2.0
// Saves, changes or loads a saved login with the user's default kind of key (Secret Service
// allowed), printing one line: "saved", "changed", the loaded token, or "error: " and the error.
// The data-protection test runs it with and without a Secret Service.
#include <cstdio>
#include <memory>
#include <string>

#include "morvik/core/conf_settings.hpp"
#include "morvik/platform/data_protection.hpp"

int main(int argc, char** argv) {
    const std::string command = argc >= 4 ? argv[3] : "";
    if (!(argc == 4 && (command == "change" || command == "load")) && !(argc == 5 && command == "save")) {
        std::fputs("usage: saved_login_probe <key-file> <auth.json> save <token> | change | load\n", stderr);
        return 2;
    }
    auto protector = std::make_shared<morvik::platform::DataProtector>(
        morvik::platform::ProtectionKeyOptions{.trySecretService = true, .keyFilePath = std::string(argv[1])});
    morvik::core::ConfSettings store(argv[2], protector);
    std::string line;
    if (command == "save") {
        morvik::core::UserDataStruct data;
        data.Token = argv[4];
        auto saved = store.Save(data);
        line = saved ? "saved" : "error: " + saved.error().message();
    } else if (command == "change") {
        // What the certificate checker does after a refresh.
        auto changed = store.Update([](morvik::core::UserDataStruct& d) { d.LastCertUpdate = "2024.03.05 14:07:09"; });
        line = changed ? "changed" : "error: " + changed.error().message();
    } else {
        auto loaded = store.LoadConfig();
        line = loaded ? loaded->Token : "error: " + loaded.error().message();
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
