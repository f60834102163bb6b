// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "morvik/error.hpp"

namespace morvik::platform {

// The user's certificate store: a folder holding one certificate per file (DER or PEM).
//
// The folder is named by MORVIK_CERT_STORE_DIR, else it is the "certs" folder in the agent's folder.
std::string CertificateStoreDir(const std::string& agentFolder);

// The store never hands out more than this of one file, so a larger certificate fails to parse.
inline constexpr std::size_t kMaxStoreEntryBytes = 1 << 20;

// One file of the store: its name and its first kMaxStoreEntryBytes bytes, or why it could not be
// read (a dangling link, a link loop, no permission...).
struct StoreEntry {
    std::string name;
    Result<std::string> bytes;
};

// The store's regular files (and links to them), in file-name order; subfolders are not entered.
// An absent folder is an empty store; a folder that cannot be listed is an error.
//
// On Windows the "folder" is the name of one of the current user's system stores ("MY" unless
// MORVIK_CERT_STORE_DIR names another): the entries are the DER of its certificates in the store's
// order, named "0001", "0002"...; a store that was never made is empty.
Result<std::vector<StoreEntry>> ReadCertificateStore(const std::string& dir);

}  // namespace morvik::platform
