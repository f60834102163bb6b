// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the certificate store's rules read from an X.509 certificate, read by the system's own
// library: OpenSSL on Linux (x509_reader_openssl.cpp), crypt32 on Windows (x509_reader_crypt32.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvik/core/clock.hpp"
#include "morvik/error.hpp"

namespace morvik::crypto::x509 {

inline constexpr std::string_view kCommonName = "2.5.4.3";
inline constexpr std::string_view kSurname = "2.5.4.4";
inline constexpr std::string_view kOrganization = "2.5.4.10";
inline constexpr std::string_view kName = "2.5.4.41";
inline constexpr std::string_view kClientAuth = "1.3.6.1.5.5.7.3.2";

struct SubjectEntry {
    std::string oid;   // dotted
    std::string text;  // UTF-8
};

struct CertificateFields {
    std::size_t encodedSize = 0;        // bytes of the input the certificate took
    std::vector<SubjectEntry> subject;  // in order; entries whose value is not text are left out
    std::optional<std::string> subjectKeyId;  // raw bytes; none without a readable extension
    std::string serial;                       // magnitude, big-endian, no leading zero bytes
    Result<core::TimePoint> notBefore;
    Result<core::TimePoint> notAfter;
    std::vector<std::string> extensionOids;  // dotted, in order
    int clientAuthUsages = 0;                // times the extended key usage lists client authentication
};

// Reads the certificate at the start of der (what follows it is not read: see encodedSize); the
// error says why it is no certificate.
Result<CertificateFields> ReadCertificate(std::string_view der);

// The DER of every certificate of a PEM text, in order; fails when there is none.
Result<std::vector<std::string>> CertificatesInPem(const std::string& pem);

}  // namespace morvik::crypto::x509
