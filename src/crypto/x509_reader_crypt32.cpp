// SPDX-License-Identifier: Apache-2.0
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "x509_reader.hpp"

namespace morvik::crypto::x509 {
namespace {

struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

struct CertificateFree {
    void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// "<system text> (error 0x80093102)"; the code alone where the system has no text for it.
std::string errorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    LocalPtr<wchar_t> owned(text);
    std::wstring_view message(text != nullptr ? text : L"", length);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
        message.remove_suffix(1);
    }
    if (message.empty()) return fmt::format("error 0x{:08X}", code);
    return fmt::format("{} (error 0x{:08X})", narrow(message), code);
}

// The size of the DER element at the start of der, header included; none when its header is
// malformed or it runs past the end.
std::optional<std::size_t> derElementSize(std::string_view der) {
    if (der.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der[i]); };
    if ((byte(0) & 0x1F) == 0x1F) return std::nullopt;  // a tag number of several bytes: not a certificate
    std::size_t header = 2;
    std::size_t length = byte(1);
    if ((length & 0x80) != 0) {
        const std::size_t octets = length & 0x7F;
        // No length octets would be the indefinite form, which DER does not have.
        if (octets == 0 || octets > sizeof(DWORD) || der.size() < 2 + octets) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | byte(2 + i);
        header += octets;
    }
    if (length > der.size() - header) return std::nullopt;
    return header + length;
}

template <class T>
LocalPtr<T> decode(LPCSTR type, const CRYPT_OBJID_BLOB& blob) {
    void* decoded = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, type, blob.pbData, blob.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                               &decoded, &size)) {
        return nullptr;
    }
    return LocalPtr<T>(static_cast<T*>(decoded));
}

// The certificate's one extension of that type; none when it is absent or repeated (a repeated
// extension is ambiguous, so it is not read).
const CERT_EXTENSION* onlyExtension(const CERT_INFO& info, std::string_view oid) {
    const CERT_EXTENSION* found = nullptr;
    for (DWORD i = 0; i < info.cExtension; ++i) {
        if (oid != info.rgExtension[i].pszObjId) continue;
        if (found != nullptr) return nullptr;
        found = &info.rgExtension[i];
    }
    return found;
}

// Whether the attribute's value is one of the string types read as text.
bool isText(DWORD valueType) {
    switch (valueType & CERT_RDN_TYPE_MASK) {
        case CERT_RDN_UTF8_STRING:
        case CERT_RDN_PRINTABLE_STRING:
        case CERT_RDN_IA5_STRING:
        case CERT_RDN_T61_STRING:
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UNIVERSAL_STRING:
        case CERT_RDN_NUMERIC_STRING:
        case CERT_RDN_VISIBLE_STRING:
            return true;
        default:
            return false;
    }
}

std::vector<SubjectEntry> subjectOf(const CERT_INFO& info) {
    std::vector<SubjectEntry> entries;
    // The wide form has every string value converted to UTF-16, whatever its type in the certificate.
    const auto name = decode<CERT_NAME_INFO>(X509_UNICODE_NAME, info.Subject);
    if (!name) return entries;
    for (DWORD r = 0; r < name->cRDN; ++r) {
        const CERT_RDN& rdn = name->rgRDN[r];
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
            if (!isText(attr.dwValueType) || attr.pszObjId == nullptr) continue;
            // The value ends at its terminator: for UTF8String values Wine's byte count is the
            // UTF-8 length, longer than the UTF-16 text.
            const auto* wide = reinterpret_cast<const wchar_t*>(attr.Value.pbData);
            const std::wstring_view text(wide, ::wcsnlen(wide, attr.Value.cbData / sizeof(wchar_t)));
            entries.push_back({attr.pszObjId, narrow(text)});
        }
    }
    return entries;
}

// The serial number's magnitude, big-endian, without leading zero bytes; crypt32 keeps the
// integer's two's-complement bytes in little-endian order.
std::string serialOf(const CRYPT_INTEGER_BLOB& serial) {
    std::string bytes(reinterpret_cast<const char*>(serial.pbData), serial.cbData);
    std::ranges::reverse(bytes);
    if (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0x80) != 0) {
        // Negative: the magnitude is the complement plus one.
        unsigned carry = 1;
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
            const unsigned value = static_cast<unsigned char>(~static_cast<unsigned char>(*it)) + carry;
            *it = static_cast<char>(value & 0xFF);
            carry = value >> 8;
        }
    }
    const auto firstNonZero = bytes.find_first_not_of('\0');
    return firstNonZero == std::string::npos ? std::string() : bytes.substr(firstNonZero);
}

core::TimePoint timeOf(const FILETIME& time) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;  // FILETIME's 100 ns
    constexpr std::chrono::seconds kFrom1601To1970{11'644'473'600};
    const Ticks since1601(static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                                    time.dwLowDateTime));
    // Whole seconds, as certificates state them.
    return core::TimePoint(
        std::chrono::duration_cast<core::TimePoint::duration>(std::chrono::floor<std::chrono::seconds>(since1601) -
                                                              kFrom1601To1970));
}

int clientAuthUsages(const CERT_INFO& info) {
    const CERT_EXTENSION* extension = onlyExtension(info, szOID_ENHANCED_KEY_USAGE);
    if (extension == nullptr) return 0;
    const auto usages = decode<CERT_ENHKEY_USAGE>(X509_ENHANCED_KEY_USAGE, extension->Value);
    if (!usages) return 0;
    int count = 0;
    for (DWORD i = 0; i < usages->cUsageIdentifier; ++i) {
        if (kClientAuth == usages->rgpszUsageIdentifier[i]) ++count;
    }
    return count;
}

}  // namespace

Result<CertificateFields> ReadCertificate(std::string_view der) {
    const auto size = derElementSize(der);
    if (!size) return fail("malformed DER");
    CertificatePtr cert(::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(*size)));
    if (!cert) return fail(errorText(::GetLastError()));
    const CERT_INFO& info = *cert->pCertInfo;

    CertificateFields fields;
    fields.encodedSize = *size;
    fields.subject = subjectOf(info);
    if (const CERT_EXTENSION* ski = onlyExtension(info, szOID_SUBJECT_KEY_IDENTIFIER)) {
        if (const auto id = decode<CRYPT_DATA_BLOB>(szOID_SUBJECT_KEY_IDENTIFIER, ski->Value)) {
            fields.subjectKeyId = std::string(reinterpret_cast<const char*>(id->pbData), id->cbData);
        }
    }
    fields.serial = serialOf(info.SerialNumber);
    fields.notBefore = timeOf(info.NotBefore);
    fields.notAfter = timeOf(info.NotAfter);
    for (DWORD i = 0; i < info.cExtension; ++i) fields.extensionOids.emplace_back(info.rgExtension[i].pszObjId);
    fields.clientAuthUsages = clientAuthUsages(info);
    return fields;
}

Result<std::vector<std::string>> CertificatesInPem(const std::string& pem) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    std::vector<std::string> ders;
    std::size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string::npos) {
        const std::size_t labelStart = at + kBegin.size();
        const std::size_t labelEnd = pem.find("-----", labelStart);
        if (labelEnd == std::string::npos) break;
        const std::string label = pem.substr(labelStart, labelEnd - labelStart);
        const std::size_t bodyStart = labelEnd + 5;
        const std::size_t end = pem.find("-----END " + label + "-----", bodyStart);
        if (end == std::string::npos) break;
        at = end;
        if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;  // keys and the like are not read

        const auto* body = pem.data() + bodyStart;
        const auto bodySize = static_cast<DWORD>(end - bodyStart);
        DWORD size = 0;
        if (!::CryptStringToBinaryA(body, bodySize, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr)) continue;
        std::string der(size, '\0');
        if (!::CryptStringToBinaryA(body, bodySize, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(der.data()), &size,
                                    nullptr, nullptr)) {
            continue;
        }
        der.resize(size);
        ders.push_back(std::move(der));
    }
    if (ders.empty()) return fail("no certificate in PEM file");
    return ders;
}

}  // namespace morvik::crypto::x509
