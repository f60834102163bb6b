// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/cert_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include <fmt/format.h>

#include "morvik/platform/environment.hpp"
#include "wide.hpp"

namespace morvik::platform {

// On Windows the store is one of the current user's system stores, "MY" unless
// MORVIK_CERT_STORE_DIR names another; the agent folder plays no part.
std::string CertificateStoreDir(const std::string& /*agentFolder*/) {
    if (auto name = GetEnv("MORVIK_CERT_STORE_DIR"); name && !name->empty()) return *name;
    return "MY";
}

Result<std::vector<StoreEntry>> ReadCertificateStore(const std::string& storeName) {
    HCERTSTORE store = ::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
        win::Widen(storeName).c_str());
    if (store == nullptr) {
        const DWORD err = ::GetLastError();
        // A store that was never made is an empty store, as an absent folder is on Linux.
        if (err == ERROR_FILE_NOT_FOUND || err == static_cast<DWORD>(ERROR_FILE_NOT_FOUND | 0x80070000)) {
            return std::vector<StoreEntry>{};
        }
        return fail(fmt::format("cannot open certificate store {}: {}", storeName, win::ErrorText(err)));
    }
    // Entries are named by their place in the store's order ("0001", "0002"...), so that sorting
    // by name keeps that order as file names do on Linux.
    std::vector<StoreEntry> entries;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const std::size_t size = std::min<std::size_t>(cert->cbCertEncoded, kMaxStoreEntryBytes);
        entries.push_back(StoreEntry{fmt::format("{:04}", entries.size() + 1),
                                     std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), size)});
    }
    const DWORD err = ::GetLastError();
    ::CertCloseStore(store, 0);
    if (err != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && err != ERROR_NO_MORE_FILES && err != ERROR_SUCCESS) {
        return fail(fmt::format("cannot list certificate store {}: {}", storeName, win::ErrorText(err)));
    }
    return entries;
}

}  // namespace morvik::platform
