// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/cms.hpp"

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "morvik/crypto/cert_store.hpp"
#include "morvik/crypto/utility_errors.hpp"
#include "../openssl_error.hpp"
#include "whole_file.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

// Creates and checks detached CMS signatures with OpenSSL. SignDetached builds the message in
// memory and returns its DER bytes; VerifyDetached reads both files, checks the signature itself,
// then the signer's chain, and gathers log lines beside a row of the utility's error table. No
// state is kept between calls, but the code shares the thread's OpenSSL error queue:
// OpenSslError() takes the oldest entry and empties the rest, so anything else wanted from the
// queue must be read before it. The deleters let unique_ptr free the OpenSSL objects on early
// returns.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// A key without a row still yields an error, code 60000, so a failure cannot turn into an empty
// result.
CPError row(std::string_view key) {
    return LookupUtilityError(key).value_or(CPError{60000, "Неизвестная ошибка"});
}

// The BIO reads the string's bytes in place without copying them, so the string must outlive the
// BIO.
BioPtr memoryOf(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The signing-time attribute of the first signer, in the certificate date form.
std::optional<std::string> signingTime(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) return std::nullopt;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    // The search starts at -1, before the first attribute. A negative index means the signer
    // stated no time, which costs the log one line and is no error.
    const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
    if (index < 0) return std::nullopt;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, index), 0);
    // The value is a union, so its type is checked before a member is read. Both accepted types
    // share one string structure that records its own type, which is why utctime below serves for
    // GENERALIZEDTIME too.
    if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
        return std::nullopt;
    }
    std::tm tm{};
    if (ASN1_TIME_to_tm(value->value.utctime, &tm) != 1) return std::nullopt;
    // The parsed fields are in UTC. timegm reads them so, while mktime would shift them by the
    // machine's time zone.
    return FormatCertDate(std::chrono::time_point_cast<core::TimePoint::duration>(
        std::chrono::system_clock::from_time_t(::timegm(&tm))));
}

}  // namespace

// CMS_PARTIAL leaves the message open after CMS_sign, so the signer can be added with SHA-256
// named explicitly; CMS_final then digests the content and signs. The flags must stay the same in
// all three calls. The certificate and key remain the caller's.
Result<std::string> SignDetached(X509* certificate, EVP_PKEY* key, std::string_view content) {
    // CMS_CADES adds the ESS signing-certificate-v2 attribute (the signer certificate's SHA-256
    // hash), which CAdES-BES requires: it binds the signature to that one certificate.
    constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_CADES;
    // This BIO also reads in place: content must stay valid until CMS_final has consumed it.
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
    if (!in || !cms) return fail("cannot start the signature: " + OpenSslError());
    if (CMS_add1_signer(cms.get(), certificate, key, EVP_sha256(), kFlags) == nullptr) {
        return fail("cannot add the signer: " + OpenSslError());
    }
    if (CMS_final(cms.get(), in.get(), nullptr, kFlags) != 1) return fail("signing failed: " + OpenSslError());
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return fail("cannot encode the signature: " + OpenSslError());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into a string before
    // the BIO is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Takes the first common name as UTF-8. A subject without one, or with one that cannot be
// converted, falls back to the whole name on one line.
std::string SubjectName(X509* certificate) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (len >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
            OPENSSL_free(utf8);
            return out;
        }
    }
    // With a null buffer OpenSSL allocates the line itself, hence the OPENSSL_free below, which
    // also accepts null.
    char* line = X509_NAME_oneline(name, nullptr, 0);
    std::string out = line != nullptr ? line : "";
    OPENSSL_free(line);
    return out;
}

// The last line gets its line end too: "a" and "b" give "a\r\nb\r\n", and no lines give an empty
// text.
std::string JoinLog(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// A failing step returns at once with the lines logged so far and one table row; error stays empty
// only when both CMS_verify passes succeed. A changed document ends with row "17", a sound
// signature by an untrusted signer with row "25".
Verification VerifyDetached(const std::string& documentPath, const std::string& signaturePath,
                            const std::string& caBundle) {
    Verification result;
    auto& log = result.lines;
    // log refers to result.lines, so the reason pushed here is part of the copy of result that is
    // returned.
    const auto failWith = [&](std::string_view key, const std::string& why) {
        log.push_back("Ошибка: " + why);
        result.error = row(key);
        return result;
    };
    log.emplace_back("Операция: проверка ЭЦП");
    log.push_back("Документ: " + documentPath);
    log.push_back("Файл подписи: " + signaturePath);

    const auto content = ReadWholeFile(documentPath);
    const auto signature = ReadWholeFile(signaturePath);
    if (!content || !signature) return failWith("4", "не удалось прочитать входной файл");
    // Tested before parsing, or an empty file would be reported as row "11", not a signed message.
    if (signature->empty()) return failWith("12", "файл подписи имеет нулевой размер");

    auto signatureBio = memoryOf(*signature);
    CmsPtr cms(d2i_CMS_bio(signatureBio.get(), nullptr));
    if (!cms) {
        // The parser's errors are not used in the message. Left in the queue, they would be the
        // oldest entries and be taken for the cause of a later failure on this thread.
        ERR_clear_error();
        return failWith("11", "файл подписи не является подписанным сообщением");
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) return failWith("19", "в сообщении нет подписей");

    // First the signature itself, then the trust in its signer.
    auto data = memoryOf(*content);
    // No store is needed because the flag skips the chain check. CMS_BINARY, also set when
    // signing, keeps line ends from being translated before the digest.
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Peeked before OpenSslError(), which empties the queue. The newest entry decides the row,
        // while the text comes from the oldest.
        const bool noCertificate = ERR_GET_REASON(ERR_peek_last_error()) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND;
        const std::string why = OpenSslError();
        if (noCertificate) return failWith("16", "не найден сертификат для проверки ЭЦП");
        log.emplace_back("Результат проверки: подпись неверна");
        return failWith("17", "подпись под сообщением неверна (" + why + ")");
    }
    // Filled in by the successful CMS_verify above. The stack is ours but the certificates in it
    // belong to the message, so only the stack is freed.
    if (STACK_OF(X509)* signerCerts = CMS_get0_signers(cms.get())) {
        if (sk_X509_num(signerCerts) > 0) log.push_back("Подписант: " + SubjectName(sk_X509_value(signerCerts, 0)));
        sk_X509_free(signerCerts);
    }
    if (auto time = signingTime(cms.get())) log.push_back("Время подписи: " + *time);

    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        return failWith("35", "не удалось открыть хранилище доверенных сертификатов: " + OpenSslError());
    }
    // An unreadable bundle is logged but does not end the check: the system's default certificates
    // then decide alone.
    if (!caBundle.empty() && X509_STORE_load_file(store.get(), caBundle.c_str()) != 1) {
        log.push_back("Не удалось прочитать сертификаты УЦ из " + caBundle + ": " + OpenSslError());
    }
    // A document signer is not an e-mail signer: CMS_verify would check the chain for S/MIME and
    // call a certificate made for client authentication only (most signing certificates) untrusted.
    if (X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
        return failWith("35", "не удалось настроить проверку цепочки сертификатов: " + OpenSslError());
    }
    // Loading the stores may have left entries in the queue, and OpenSslError() would report the
    // oldest of them instead of the chain's failure.
    ERR_clear_error();
    // The first pass read its BIO to the end, so the second needs a new one.
    data = memoryOf(*content);
    // This pass repeats the signature check and adds the chain. The same bytes have just passed
    // the first check, so a failure is put down to trust.
    if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1) {
        const std::string why = OpenSslError();
        log.emplace_back("Результат проверки: подпись математически верна, но сертификату подписанта нет доверия");
        return failWith("25", "нет доверия сертификату (" + why + ")");
    }
    log.emplace_back("Результат проверки: подпись верна");
    return result;
}

}  // namespace morvik::crypto::pkcs11
