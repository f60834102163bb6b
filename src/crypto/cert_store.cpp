#include "morvik/crypto/cert_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "morvik/core/base64.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/cert_store.hpp"
#include "openssl_error.hpp"

namespace morvik::crypto {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string hexOf(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

std::string upper(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// A text attribute value as UTF-8; none for values that are not strings.
std::optional<std::string> textOf(const ASN1_STRING* value) {
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
            break;
        default:
            return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

Result<core::TimePoint> timeOf(const ASN1_TIME* time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) return fail("invalid certificate time: " + OpenSslError());
    const std::time_t seconds = ::timegm(&tm);
    return std::chrono::time_point_cast<core::TimePoint::duration>(std::chrono::system_clock::from_time_t(seconds));
}

std::string dottedOid(const ASN1_OBJECT* object) {
    char buffer[256];
    const int len = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(len));
}

// An identifier with more than three components that begins with 1.2.112.
bool isNationalOid(const std::string& oid) {
    return oid.starts_with("1.2.112.") && oid.size() > 8;
}

// The certificates of one store file: DER, or every certificate of a PEM file.
Result<std::vector<std::string>> certificatesIn(const std::string& bytes) {
    if (bytes.empty()) return fail("empty file");
    if (bytes.find("-----BEGIN") == std::string::npos) return std::vector<std::string>{bytes};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  &BIO_free);
    std::vector<std::string> ders;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509Ptr owned(cert);
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        if (len > 0) ders.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
    }
    const std::string why = OpenSslError();  // also clears the end-of-data report
    if (ders.empty()) return fail("no certificate in PEM file: " + why);
    return ders;
}

void logAccepted(const Certificate& c) {
    log::info(
        fmt::format("Certificat {}: PKI: {}, Common Name: {}, Organization: {}, Date Of Expiry: {}, "
                    "Date Of Issue: {}, FIO: {}, Unp: {}, Cert Bytes: {}, Serial Number: {}, Agent Cert Id: {}, ",
                    c.AgentCertId, c.Pki, c.CommonName, c.Organization, c.DateOfExpiry, c.DateOfIssue, c.FIO, c.Unp,
                    core::EncodeBase64(c.CertBytes), c.SerialNumber, c.AgentCertId));
}

Result<Certificate> describe(X509* cert, std::string_view der, bool requireNational) {
    Certificate c;
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
        if (auto text = textOf(X509_NAME_ENTRY_get_data(entry))) c.CommonName = std::move(*text);
    }
    log::info("getDNFromCert:", c.CommonName);

    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert)) {
        c.Pki = hexOf(ASN1_STRING_get0_data(ski), static_cast<std::size_t>(ASN1_STRING_length(ski)));
    }
    c.CertBytes = std::string(der);

    // The serial number's magnitude, without leading zero bytes ("" for zero).
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr),
                                                       &BN_free);
    if (serial) {
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(serial.get())), '\0');
        BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(bytes.data()));
        c.SerialNumber = upper(hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }

    if (c.CommonName.empty()) return fail("CommonName is empty");
    if (c.Pki.empty()) return fail("CommonName: " + c.CommonName + ", SubjectKeyId is empty");

    auto issued = timeOf(X509_get0_notBefore(cert));
    if (!issued) return std::unexpected(issued.error());
    auto expires = timeOf(X509_get0_notAfter(cert));
    if (!expires) return std::unexpected(expires.error());
    c.DateOfIssue = FormatCertDate(*issued);
    c.DateOfExpiry = FormatCertDate(*expires);

    std::string surname;
    std::string name;
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        auto text = textOf(X509_NAME_ENTRY_get_data(entry));
        if (!text) continue;
        if (nid == NID_surname) surname = std::move(*text);
        if (nid == NID_name) name = std::move(*text);
        if (nid == NID_organizationName) c.Organization = std::move(*text);
    }
    c.FIO = surname + " " + name;

    bool national = false;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        if (isNationalOid(dottedOid(X509_EXTENSION_get_object(X509_get_ext(cert, i))))) national = true;
    }
    if (!national && requireNational) {
        return fail("CommonName: " + c.CommonName + ". The certificate is not Belarusian.");
    }
    return c;
}

// How many times the extended key usage lists client authentication.
int clientAuthUsages(X509* cert) {
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    ERR_clear_error();
    if (usages == nullptr) return 0;
    int count = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == NID_client_auth) ++count;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return count;
}

}  // namespace

std::string FormatCertDate(core::TimePoint time) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} UTC", kWeekdays[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

Result<core::TimePoint> ParseCertDate(std::string_view text) {
    const auto bad = [&] { return fail(fmt::format("cannot parse date \"{}\"", text)); };
    // "Www, D Mmm YYYY hh:mm:ss UTC"
    if (text.size() < 5 || text.substr(3, 2) != ", ") return bad();
    if (std::ranges::find(kWeekdays, text.substr(0, 3)) == kWeekdays.end()) return bad();
    std::string rest(text.substr(5));
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {};
    char zone[4] = {};
    int consumed = 0;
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
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
    return std::chrono::time_point_cast<core::TimePoint::duration>(
        std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second));
}

Result<Certificate> getDNFromCert(std::string_view der, bool requireNational) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    Result<Certificate> result =
        cert ? describe(cert.get(), der, requireNational) : fail("cannot parse certificate: " + OpenSslError());
    if (result) {
        log::info("getDNFromCert finished successfully");
    } else {
        log::error("Error getDNFromCert:", result.error());
    }
    return result;
}

void AppendSigningCertificates(CertificateList& list, std::string_view der, core::TimePoint now,
                               bool requireNational) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        log::warning("cannot parse certificate:", OpenSslError());
        return;
    }
    for (int usage = clientAuthUsages(cert.get()); usage > 0; --usage) {
        auto described = getDNFromCert(der, requireNational);
        if (!described) continue;  // logged inside
        auto expiry = ParseCertDate(described->DateOfExpiry);
        if (!expiry) {
            log::error(expiry.error());
            continue;
        }
        if (*expiry < now) {
            log::warningf("cert {} is old, dateOfExpiry: {}\n", described->CommonName, described->DateOfExpiry);
            continue;
        }
        described->AgentCertId = std::to_string(list.size());
        described->Pki = upper(described->Pki);
        logAccepted(*described);
        list.push_back(std::make_shared<const Certificate>(std::move(*described)));
    }
}

Outcome<CertificateList> initCerstoreCertificates(const std::string& storeDir, core::TimePoint now) {
    log::info("initCerstoreCertificates started...");
    Outcome<CertificateList> result;
    auto entries = platform::ReadCertificateStore(storeDir);
    if (!entries) {
        log::error(entries.error());
        result.error = entries.error();
        return result;
    }
    for (const auto& entry : *entries) {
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
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
                log::warning("cannot parse certificate", entry.name,
                             "from the store:", cert ? std::string("trailing data") : OpenSslError());
                continue;
            }
            AppendSigningCertificates(result.value, der, now);
        }
    }
    log::info("Found certificates:", result.value.size());
    log::info("initCerstoreCertificates finished successfully");
    return result;
}

Outcome<CertificateList> CertificateCache::GetCertificates(bool reload) {
    log::info("Start loading certificates...");
    Outcome<CertificateList> result;
    {
        std::lock_guard load(loadLock_);
        const auto loadOnce = [&] {
            auto loaded = loader_();
            if (loaded.error) log::error(*loaded.error);
            result.error = loaded.error;
            std::lock_guard lock(cacheLock_);
            cache_ = std::move(loaded.value);
        };
        if (!loaded_) {
            loadOnce();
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

ProviderResult<CertificatePtr> CertificateCache::FindCert(const std::string& id) const {
    log::info("FindCert:", id);
    CertificatePtr found;
    {
        std::lock_guard lock(cacheLock_);
        for (const auto& cert : cache_) {
            if (cert->AgentCertId == id) {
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
