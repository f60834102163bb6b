// SPDX-License-Identifier: Apache-2.0
#pragma once

// Certificates for the crypto tests, encoded here as DER so that every platform's reader is tried on
// the same bytes. Their signature is a placeholder: the readers under test never check it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morvik/core/base64.hpp"

namespace morvik::testing {

inline constexpr std::string_view kClientAuthUsage = "1.3.6.1.5.5.7.3.2";
inline constexpr std::string_view kEmailProtectionUsage = "1.3.6.1.5.5.7.3.4";

// How a subject attribute's text is encoded.
enum class NameString : unsigned char { Utf8 = 0x0C, Printable = 0x13, Bmp = 0x1E };

// The defaults describe a certificate valid now, so a test need only change the fields it is
// about.
struct CertSpec {
    std::string commonName = "Иванов Иван Иванович";
    std::optional<std::string> surname = "Иванов";
    std::optional<std::string> givenName = "Иван";
    std::optional<std::string> organization = "ООО \"Ромашка\"";
    NameString nameString = NameString::Utf8;
    std::string ski = "\x0a\xff";                                          // raw bytes; empty: no extension
    // The length is given because the first byte is zero. Integer() drops that byte, so the
    // default is encoded as 02 01 1F.
    std::string serial = std::string("\x00\x1f", 2);                       // big-endian bytes
    std::vector<std::string> usages = {std::string(kClientAuthUsage)};    // extended key usage; empty: none
    std::vector<std::string> extraExtensions = {"1.2.112.1.2.1.1.1.1.2"};  // opaque extensions by OID
    std::chrono::seconds notBefore = -std::chrono::hours(24);              // relative to now
    std::chrono::seconds notAfter = std::chrono::hours(24 * 365);
};

namespace der {

// Tag, length, content. Sizes below 128 take a single length byte; larger ones take a count byte
// with the top bit set, then the size in big-endian order. For example, 300 bytes (0x012C) give 82
// 01 2C.
inline std::string Tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t size = content.size();
    if (size < 0x80) {
        out += static_cast<char>(size);
    } else {
        std::string length;
        for (std::size_t rest = size; rest != 0; rest >>= 8) length.insert(length.begin(), static_cast<char>(rest & 0xFF));
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    return out + content;
}

inline std::string Sequence(const std::string& content) {
    return Tlv(0x30, content);
}

// Expects digits and dots only; other characters are not checked for.
inline std::string Oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t arc = 0;
    for (const char c : dotted) {
        if (c == '.') {
            arcs.push_back(arc);
            arc = 0;
        } else {
            arc = arc * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    // The last arc has no dot after it, so it is added here.
    arcs.push_back(arc);
    if (arcs.size() < 2) throw std::invalid_argument("OID needs two arcs");
    // DER packs the first two arcs into one number, which is why the loop below starts at index 1:
    // 1.2 becomes 40 + 2 = 42, or 2A.
    arcs[1] += arcs[0] * 40;
    std::string content;
    for (std::size_t i = 1; i < arcs.size(); ++i) {
        // Base 128, built from the low end. The last byte has its top bit clear and those put
        // before it have it set: 840 = 6 * 128 + 72 gives 86 48.
        std::string base128(1, static_cast<char>(arcs[i] & 0x7F));
        for (std::uint64_t rest = arcs[i] >> 7; rest != 0; rest >>= 7) {
            base128.insert(base128.begin(), static_cast<char>(0x80 | (rest & 0x7F)));
        }
        content += base128;
    }
    return Tlv(0x06, content);
}

// A non-negative INTEGER from big-endian bytes, in its shortest form.
inline std::string Integer(std::string bytes) {
    while (!bytes.empty() && bytes.front() == '\0') bytes.erase(bytes.begin());
    // A set top bit would make the number negative, so 80 becomes 00 80; zero, left empty by the
    // loop, becomes a single 00.
    if (bytes.empty() || (static_cast<unsigned char>(bytes.front()) & 0x80) != 0) bytes.insert(bytes.begin(), '\0');
    return Tlv(0x02, bytes);
}

// UTF-8 text of the Basic Multilingual Plane as big-endian UTF-16.
inline std::string Utf16BigEndian(std::string_view utf8) {
    // Expects well-formed text: continuation bytes are neither checked nor bounded. Four-byte
    // sequences do not fit, as one 16-bit unit is written per character.
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        unsigned code = byte;
        std::size_t extra = 0;
        if (byte >= 0xE0) {
            code = byte & 0x0F;
            extra = 2;
        } else if (byte >= 0xC0) {
            code = byte & 0x1F;
            extra = 1;
        }
        // Each continuation byte adds six bits. For И, D0 98 gives (0x10 << 6) | 0x18 = 0x0418,
        // written as 04 18.
        for (std::size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out += static_cast<char>(code >> 8);
        out += static_cast<char>(code & 0xFF);
        i += extra + 1;
    }
    return out;
}

inline std::string Time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day stays non-negative even before 1970.
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(when - day)};
    const int year = static_cast<int>(date.year());
    // X.509 writes years 1950 to 2049 as UTCTime with two digits and others as GeneralizedTime
    // with four. The width, the year and the tag must all follow this one choice.
    const bool utcTime = year >= 1950 && year < 2050;
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%02u%02u%02d%02d%02dZ", utcTime ? 2 : 4, utcTime ? year % 100 : year,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return Tlv(utcTime ? 0x17 : 0x18, text);
}

// The critical flag is left out, which DER reads as its default, false.
inline std::string Extension(std::string_view oid, const std::string& value) {
    return Sequence(Oid(oid) + Tlv(0x04, value));
}

}  // namespace der

// A P-256 public key (its private half was not kept).
inline const std::string kPublicKeyInfo = der::Sequence(
    der::Sequence(der::Oid("1.2.840.10045.2.1") + der::Oid("1.2.840.10045.3.1.7")) +
    der::Tlv(0x03, std::string("\x00\x04", 2) +
                       "\x9b\x51\xca\x9b\xff\x80\x43\x49\x2e\x89\x4a\x02\x8a\x95\x68\x02\xf6\x10\x5f\x33\x4f\xdc"
                       "\x4a\x62\x1b\x2a\x9c\x0d\x03\xb6\x78\x8f\x6e\x10\xa3\x1b\x47\x4a\x5c\xa9\x4b\x6c\x3b\xc2"
                       "\x8c\x15\x28\xf2\x10\xb1\xea\xd2\xd6\xb0\x38\x68\x8d\x91\x98\x7e\xd9\x65\x13\xae"));

// A self-signed certificate made to spec, as DER.
inline std::string MakeCertificate(const CertSpec& spec) {
    using namespace der;
    // One SET per attribute, so each is its own relative name. The string tag and the bytes change
    // together: only Bmp needs the text converted.
    const auto attribute = [&](std::string_view oid, const std::string& text) {
        const auto tag = static_cast<unsigned char>(spec.nameString);
        return Tlv(0x31, Sequence(Oid(oid) + Tlv(tag, spec.nameString == NameString::Bmp ? Utf16BigEndian(text) : text)));
    };
    std::string name;
    // An empty common name is left out, but an optional that holds an empty string still yields an
    // attribute with empty text.
    if (!spec.commonName.empty()) name += attribute("2.5.4.3", spec.commonName);
    if (spec.surname) name += attribute("2.5.4.4", *spec.surname);
    if (spec.givenName) name += attribute("2.5.4.41", *spec.givenName);
    if (spec.organization) name += attribute("2.5.4.10", *spec.organization);
    name = Sequence(name);

    std::string extensions;
    // The identifier is an OCTET STRING inside the extension's own, so 0A FF ends up as 04 04 04
    // 02 0A FF.
    if (!spec.ski.empty()) extensions += Extension("2.5.29.14", Tlv(0x04, spec.ski));
    if (!spec.usages.empty()) {
        std::string usages;
        for (const auto& usage : spec.usages) usages += Oid(usage);
        extensions += Extension("2.5.29.37", Sequence(usages));
    }
    // The value is a DER NULL; the explicit length keeps its zero byte.
    for (const auto& oid : spec.extraExtensions) extensions += Extension(oid, std::string("\x05\x00", 2));

    // Read once, so both ends of the validity period are measured from the same instant.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string algorithm = Sequence(Oid("1.2.840.10045.4.3.2"));  // ECDSA with SHA-256
    // Version 2 means X.509 v3, which extensions require. The name appears twice, as issuer and as
    // subject, and the algorithm here must equal the one outside the signed part.
    std::string tbs = Tlv(0xA0, Integer("\x02")) + Integer(spec.serial) + algorithm + name +
                      Sequence(Time(now + spec.notBefore) + Time(now + spec.notAfter)) + name + kPublicKeyInfo;
    // An empty extension list is not allowed, so the whole field is left out.
    if (!extensions.empty()) tbs += Tlv(0xA3, Sequence(extensions));
    const std::string signature = Sequence(Integer("\x01") + Integer("\x01"));
    // The leading zero byte says that the bit string has no unused bits.
    return Sequence(Sequence(tbs) + algorithm + Tlv(0x03, std::string(1, '\0') + signature));
}

// The DER certificate as PEM.
inline std::string ToPem(const std::string& der) {
    const std::string base64 = core::EncodeBase64(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // Lines of 64 characters, the last one shorter if need be: 100 characters give 64 and 36.
    for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace morvik::testing
