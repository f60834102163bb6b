// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvik/core/clock.hpp"
#include "morvik/crypto/provider.hpp"
#include "morvik/platform/cert_store.hpp"

namespace morvik::crypto {

// "Tue, 5 Mar 2024 14:07:09 UTC": how certificate validity times are written.
std::string FormatCertDate(core::TimePoint time);
Result<core::TimePoint> ParseCertDate(std::string_view text);

// Describes one DER certificate for signing (every field but AgentCertId, Pki in lower case).
// Fails when it has no common name, no subject key identifier, or (unless requireNational is
// false) no extension under the national arc 1.2.112 (with more than three components).
Result<Certificate> getDNFromCert(std::string_view der, bool requireNational = true);

// Appends the certificate to list once for each client-authentication usage it names, when it
// describes (getDNFromCert) and has not expired at `now`; numbered on from the list's size, Pki
// in upper case. What does not suit is logged and skipped.
void AppendSigningCertificates(CertificateList& list, std::string_view der, core::TimePoint now,
                               bool requireNational = true);

// Appends the signing certificates of the store's entries (AppendSigningCertificates for each
// certificate of each DER or PEM entry). Unreadable and unparsable entries are logged and skipped.
void AppendStoreEntries(CertificateList& list, const std::vector<platform::StoreEntry>& entries, core::TimePoint now);

// Reads the certificate store folder: every national client-authentication certificate that has
// not expired at `now`, numbered from "0" in store order. Unreadable, unsuitable, foreign and
// expired entries are logged and skipped; only a store that cannot be listed fails the load.
Outcome<CertificateList> initCerstoreCertificates(const std::string& storeDir, core::TimePoint now);

// The certificate cache of a provider: loaded on the first GetCertificates (once, even when the
// first calls race) and again on every reload; read whole by FindCert.
class CertificateCache {
public:
    using Loader = std::function<Outcome<CertificateList>()>;
    explicit CertificateCache(Loader loader) : loader_(std::move(loader)) {}

    Outcome<CertificateList> GetCertificates(bool reload);
    ProviderResult<CertificatePtr> FindCert(const std::string& id) const;

private:
    Loader loader_;
    std::mutex loadLock_;  // one load at a time; held around the first-load decision
    bool loaded_ = false;
    mutable std::mutex cacheLock_;
    CertificateList cache_;
};

}  // namespace morvik::crypto
