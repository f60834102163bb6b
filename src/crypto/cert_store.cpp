// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/cert_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "morvik/core/base64.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/cert_store.hpp"
#include "x509_reader.hpp"

namespace morvik::crypto {
namespace {

// Sunday comes first because weekday::c_encoding() counts from Sunday as 0 and serves directly as
// the index.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Two lowercase digits a byte, high half first: 0xAF gives "af". The loop variable is unsigned so
// that bytes from 0x80 up cannot become negative indexes.
std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// An identifier with more than three components that begins with 1.2.112.
bool isNationalOid(const std::string& oid) {
    return oid.starts_with("1.2.112.") && oid.size() > 8;
}

// The certificates of one store file: DER, or every certificate of a PEM file.
Result<std::vector<std::string>> certificatesIn(const std::string& bytes) {
    if (bytes.empty()) return fail("empty file");
    // Without a PEM marker the whole file counts as one DER certificate; AppendStoreEntries finds
    // out whether it parses.
    if (bytes.find("-----BEGIN") == std::string::npos) return std::vector<std::string>{bytes};
    return x509::CertificatesInPem(bytes);
}

void logAccepted(const Certificate& c) {
    log::info(
        fmt::format("Certificat {}: PKI: {}, Common Name: {}, Organization: {}, Date Of Expiry: {}, "
                    "Date Of Issue: {}, FIO: {}, Unp: {}, Cert Bytes: {}, Serial Number: {}, Agent Cert Id: {}, ",
                    c.AgentCertId, c.Pki, c.CommonName, c.Organization, c.DateOfExpiry, c.DateOfIssue, c.FIO, c.Unp,
                    core::EncodeBase64(c.CertBytes), c.SerialNumber, c.AgentCertId));
}

// The text of the subject's last attribute of that type ("" when there is none).
std::string attribute(const x509::CertificateFields& fields, std::string_view oid) {
    std::string text;
    for (const auto& entry : fields.subject) {
        if (entry.oid == oid) text = entry.text;
    }
    return text;
}

// Fails on a missing common name or subject key identifier, on an unreadable date and, when
// requireNational is set, on a certificate with no national extension. AgentCertId is left to
// AppendSigningCertificates, since it depends on the list.
Result<Certificate> describe(const x509::CertificateFields& fields, std::string_view der, bool requireNational) {
    Certificate c;
    c.CommonName = attribute(fields, x509::kCommonName);
    log::info("getDNFromCert:", c.CommonName);
    if (fields.subjectKeyId) c.Pki = hexOf(*fields.subjectKeyId);
    c.CertBytes = std::string(der);
    // The serial number is uppercase from here on, while Pki stays lowercase until
    // AppendSigningCertificates converts it; callers of getDNFromCert see the lowercase form.
    c.SerialNumber = upper(hexOf(fields.serial));

    if (c.CommonName.empty()) return fail("CommonName is empty");
    if (c.Pki.empty()) return fail("CommonName: " + c.CommonName + ", SubjectKeyId is empty");

    if (!fields.notBefore) return std::unexpected(fields.notBefore.error());
    if (!fields.notAfter) return std::unexpected(fields.notAfter.error());
    c.DateOfIssue = FormatCertDate(*fields.notBefore);
    c.DateOfExpiry = FormatCertDate(*fields.notAfter);

    c.Organization = attribute(fields, x509::kOrganization);
    // The space is there even when both attributes are missing, so this field is then " " and not
    // empty.
    c.FIO = attribute(fields, x509::kSurname) + " " + attribute(fields, x509::kName);

    const bool national = std::ranges::any_of(fields.extensionOids, isNationalOid);
    if (!national && requireNational) {
        return fail("CommonName: " + c.CommonName + ". The certificate is not Belarusian.");
    }
    return c;
}

}  // namespace

std::string FormatCertDate(core::TimePoint time) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
    // second before the epoch is day -1 plus 86399 seconds, shown as 23:59:59.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    // The day is not padded but the clock is, as in "Tue, 5 Mar 2024 07:08:09 UTC".
    return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} UTC", kWeekdays[weekday{day}.c_encoding()],
                       static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

// Reads the form FormatCertDate writes. The length is tested before substr(3, 2), which would
// throw on text shorter than three characters.
Result<core::TimePoint> ParseCertDate(std::string_view text) {
    const auto bad = [&] { return fail(fmt::format("cannot parse date \"{}\"", text)); };
    // "Www, D Mmm YYYY hh:mm:ss UTC"
    if (text.size() < 5 || text.substr(3, 2) != ", ") return bad();
    if (std::ranges::find(kWeekdays, text.substr(0, 3)) == kWeekdays.end()) return bad();
    // sscanf needs a terminated string, which a string_view does not promise.
    std::string rest(text.substr(5));
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {};
    char zone[4] = {};
    int consumed = 0;
    // The widths keep month and zone within their four-byte arrays. %n is not counted in the
    // result, so a full match is 7; consumed must then reach the end, which turns down a tail such
    // as "UTC+3".
    if (std::sscanf(rest.c_str(), "%2d %3s %4d %2d:%2d:%2d %3s%n", &day, month, &year, &hour, &minute, &second, zone,
                    &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != rest.size() || std::string_view(zone) != "UTC") {
        return bad();
    }
    const auto monthIt = std::ranges::find(kMonths, std::string_view(month));
    if (monthIt == kMonths.end()) return bad();
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(monthIt - kMonths.begin() + 1)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() turns down days such as 30 Feb. Second 60 is allowed as a leap second and carries
    // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
    return std::chrono::time_point_cast<core::TimePoint::duration>(
        std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second));
}

Result<Certificate> getDNFromCert(std::string_view der, bool requireNational) {
    const auto fields = x509::ReadCertificate(der);
    Result<Certificate> result = fields ? describe(*fields, der, requireNational)
                                        : fail("cannot parse certificate: " + fields.error().message());
    if (result) {
        log::info("getDNFromCert finished successfully");
    } else {
        log::error("Error getDNFromCert:", result.error());
    }
    return result;
}

// Adds one entry for each client authentication usage, so a certificate with none adds nothing and
// one with two appears twice under different ids.
void AppendSigningCertificates(CertificateList& list, std::string_view der, core::TimePoint now,
                               bool requireNational) {
    const auto fields = x509::ReadCertificate(der);
    if (!fields) {
        log::warning("cannot parse certificate:", fields.error());
        return;
    }
    for (int usage = fields->clientAuthUsages; usage > 0; --usage) {
        auto described = getDNFromCert(der, requireNational);
        if (!described) continue;  // logged inside
        auto expiry = ParseCertDate(described->DateOfExpiry);
        if (!expiry) {
            log::error(expiry.error());
            continue;
        }
        // An expiry equal to now still counts as valid.
        if (*expiry < now) {
            log::warningf("cert {} is old, dateOfExpiry: {}\n", described->CommonName, described->DateOfExpiry);
            continue;
        }
        // The id is the entry's index, so it must be taken before push_back: the first entry of an
        // empty list gets "0".
        described->AgentCertId = std::to_string(list.size());
        described->Pki = upper(described->Pki);
        logAccepted(*described);
        list.push_back(std::make_shared<const Certificate>(std::move(*described)));
    }
}

void AppendStoreEntries(CertificateList& list, const std::vector<platform::StoreEntry>& entries,
                        core::TimePoint now) {
    for (const auto& entry : entries) {
        if (!entry.bytes) {
            log::warning("cannot read certificate", entry.name, "from the store:", entry.bytes.error());
            continue;
        }
        auto ders = certificatesIn(*entry.bytes);
        if (!ders) {
            log::warning("cannot parse certificate", entry.name, "from the store:", ders.error());
            continue;
        }
        for (const auto& der : *ders) {
            const auto fields = x509::ReadCertificate(der);
            // The encoding must fill the whole input: 1190 encoded bytes in a 1200-byte file are
            // refused as trailing data.
            if (!fields || fields->encodedSize != der.size()) {
                log::warning("cannot parse certificate", entry.name,
                             "from the store:", fields ? std::string("trailing data") : fields.error().message());
                continue;
            }
            AppendSigningCertificates(list, der, now);
        }
    }
}

// Certificates skipped on the way do not set the error, so success can come with an empty list.
Outcome<CertificateList> initCerstoreCertificates(const std::string& storeDir, core::TimePoint now) {
    log::info("initCerstoreCertificates started...");
    Outcome<CertificateList> result;
    auto entries = platform::ReadCertificateStore(storeDir);
    if (!entries) {
        log::error(entries.error());
        result.error = entries.error();
        return result;
    }
    AppendStoreEntries(result.value, *entries, now);
    log::info("Found certificates:", result.value.size());
    log::info("initCerstoreCertificates finished successfully");
    return result;
}

Outcome<CertificateList> CertificateCache::GetCertificates(bool reload) {
    log::info("Start loading certificates...");
    Outcome<CertificateList> result;
    {
        // Held for the whole load, so that two callers never run the loader at once. It is taken
        // before cacheLock_; keep that order.
        std::lock_guard load(loadLock_);
        const auto loadOnce = [&] {
            auto loaded = loader_();
            if (loaded.error) log::error(*loaded.error);
            result.error = loaded.error;
            // Taken after the loader has returned, so FindCert is blocked only while the list is
            // replaced.
            std::lock_guard lock(cacheLock_);
            cache_ = std::move(loaded.value);
        };
        if (!loaded_) {
            loadOnce();
            // Set whatever the outcome, so later calls without reload return the cached list and
            // do not run the loader.
            loaded_ = true;
        }
        if (reload) loadOnce();
        std::lock_guard lock(cacheLock_);
        result.value = cache_;
    }
    if (result.ok()) {
        log::info("Loading certificates finished successfully");
    } else {
        log::error("Error loading certificates:", *result.error);
    }
    return result;
}

// Searches what is cached and never starts a load itself.
ProviderResult<CertificatePtr> CertificateCache::FindCert(const std::string& id) const {
    log::info("FindCert:", id);
    CertificatePtr found;
    {
        std::lock_guard lock(cacheLock_);
        for (const auto& cert : cache_) {
            if (cert->AgentCertId == id) {
                // Sharing ownership keeps the certificate alive after the lock is released, even
                // if a reload replaces the list.
                found = cert;
                break;
            }
        }
    }
    if (!found) {
        ProviderError error(Error("certificate not found"));
        log::error("Error find cert:", error);
        return std::unexpected(std::move(error));
    }
    log::info("Find cert finished successfully");
    return found;
}

}  // namespace morvik::crypto
