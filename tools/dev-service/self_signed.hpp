// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>

#include "morvik/core/error.hpp"

namespace morvik::devservice {

struct CertificateFiles {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path privateKey;   // PEM, readable by the owner only
};

// Makes a fresh self-signed P-256 certificate for "localhost", 127.0.0.1 and ::1 (plus `extraHost`
// when it is a name or an address) in `folder`, as cert.pem and key.pem.
Result<CertificateFiles> GenerateSelfSigned(const std::filesystem::path& folder, const std::string& extraHost);

}  // namespace morvik::devservice
