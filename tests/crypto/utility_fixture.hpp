// SPDX-License-Identifier: Apache-2.0
#pragma once

// The stand-in utility, the demo PKI and a registry file, for the tests of the utility provider.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "morvik/platform/process.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::testing {

// scripts/demo-pki run once per test program into a folder of its own.
struct DemoPki {
    std::string storeDir;
    std::string carrierDir;
    std::string keyId;
    std::string password;
    std::string caFile;

    static const DemoPki& Get() {
        static const DemoPki pki = make();
        return pki;
    }

private:
    static DemoPki make() {
        static TempDir dir;  // lives as long as the test program
        platform::ProcessSpec spec;
        spec.program = MORVIK_DEMO_PKI_SCRIPT;
        spec.args = {(dir.path() / "pki").string()};
        spec.captureStdout = true;
        auto outcome = platform::RunProcess(spec);
        if (!outcome || outcome->exitCode != 0) throw std::runtime_error("scripts/demo-pki failed");
        std::map<std::string, std::string> values;
        std::istringstream lines(outcome->stdoutData);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return DemoPki{values["MORVIK_CERT_STORE_DIR"], values["MORVIK_KEY_CARRIER_DIR"], values["KEY_ID"],
                       values["KEY_PASSWORD"], values["CA_FILE"]};
    }
};

// A registry export with the signing software's uninstall keys, as the installer leaves it.
inline std::string UninstallKey(bool wow64, const std::string& folder, const std::string* version) {
    std::string text = std::string("[SOFTWARE\\") + (wow64 ? "WOW6432Node\\" : "") +
                       "Microsoft\\Windows\\CurrentVersion\\Uninstall\\AvPCM_nces_is1]\n";
    std::string escaped;
    for (char c : folder) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    text += "\"InstallLocation\"=\"" + escaped + "\"\n";
    if (version != nullptr) text += "\"DisplayVersion\"=\"" + *version + "\"\n";
    return text;
}

// An executable shell script standing in for the utility.
inline std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace morvik::testing
