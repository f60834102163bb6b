// SPDX-License-Identifier: Apache-2.0
#include "operations.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "key_carrier.hpp"
#include "password_prompt.hpp"

namespace avcmut4sim {
namespace fs = std::filesystem;

namespace {

// Carries out three operations: making a detached CMS signature, verifying one, and copying listed
// files from a mirror folder into the trust folder. Each operation logs its progress and returns
// an exit code, and its failures go through failWith, which logs the reason and the code.
// Verification builds its certificate store from the same trust folder that the refresh fills.
// OpenSSL's error queue is shared by the steps, so it is read and cleared at set points to keep an
// old error out of a later message.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// An empty file gives an empty string, not nullopt, because only the input stream's state is
// checked. Callers rely on this to report empty input apart from unreadable input.
std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// Takes the most recent error and then empties the queue, so a caller that needs the reason code
// must read it before calling this.
std::string lastOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = "неизвестная ошибка";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Returns the code it was given, so a caller can log and leave in one return statement.
int failWith(RunLog& log, int code, const std::string& why) {
    log.line("Ошибка: " + why);
    log.line("Код завершения: " + std::to_string(code));
    return code;
}

// The folder of trusted certificates and revocation lists: AVCMUT4_SIM_TRUST_DIR, or the
// "trusted" folder inside the certificate store folder.
std::optional<fs::path> trustFolder() {
    // A variable that is set but empty counts as unset, here and for the store folder below.
    if (const char* dir = std::getenv("AVCMUT4_SIM_TRUST_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
    if (const char* store = std::getenv("MORVIK_CERT_STORE_DIR"); store != nullptr && *store != '\0') {
        return fs::path(store) / "trusted";
    }
    return std::nullopt;
}

// Every certificate (PEM or DER) in the trusted folder.
StorePtr trustedStore(int& count) {
    StorePtr store(X509_STORE_new());
    count = 0;
    const auto folder = trustFolder();
    if (!folder) return store;
    std::error_code ec;
    // With the error code overload a missing folder gives no entries, so the store stays empty and
    // no signer can be trusted through it.
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        BioPtr bio(BIO_new_file(entry.path().c_str(), "rb"));
        if (!bio) continue;
        // One PEM file may hold several certificates; the loop ends at the first read that yields
        // none.
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            // The store takes its own reference, so the local one is freed whether or not the
            // certificate was added.
            if (X509_STORE_add_cert(store.get(), cert) == 1) ++count;
            X509_free(cert);
        }
        // The read that ends the loop leaves an error in the queue even after a good file.
        ERR_clear_error();
        if (count == 0 && BIO_reset(bio.get()) == 0) {
            if (X509* cert = d2i_X509_bio(bio.get(), nullptr)) {
                if (X509_STORE_add_cert(store.get(), cert) == 1) ++count;
                X509_free(cert);
            }
            ERR_clear_error();
        }
    }
    return store;
}

}  // namespace

// Checks the carrier, the key and the input before the password, so the user is not asked for one
// when the signing could not go ahead anyway. The output file is opened last, after the signature
// exists, so a failure before that leaves an earlier output file untouched.
int Sign(const std::string& input, const std::string& output, const std::string& keyId,
         std::optional<std::string> password, RunLog& log) {
    log.line("Операция: выработка ЭЦП (отсоединённая подпись)");
    log.line("Входной файл: " + input);
    log.line("Идентификатор ключа: " + keyId);

    const auto carrier = KeyCarrier::Open();
    if (!carrier) return failWith(log, kNoCarrier, "в считывателе отсутствует носитель личных ключей");
    auto entry = carrier->Find(keyId);
    if (!entry) return failWith(log, kNoKeyContainer, "на носителе нет личного ключа с идентификатором " + keyId);
    const std::string signer = SubjectName(entry->cert.get());
    log.line("Подписант: " + signer);

    const auto content = readWhole(input);
    if (!content) return failWith(log, kInputReadError, "не удалось прочитать входной файл");
    if (content->empty()) return failWith(log, kEmptyInput, "входной файл имеет нулевой размер");

    // Only a missing password opens the prompt; an empty one that was supplied goes to LoadKey as
    // it is.
    if (!password) {
        std::string reason;
        password = AskPassword(signer, reason);
        if (!password) return failWith(log, kCancelled, reason);
    }
    PkeyPtr key = KeyCarrier::LoadKey(entry->keyPath, *password);
    OPENSSL_cleanse(password->data(), password->size());
    // Drops errors left by reading the certificates and the key, so that a signing failure below
    // reports its own cause.
    ERR_clear_error();
    if (!key) return failWith(log, kWrongPassword, "неверный пароль защиты личного ключа");
    // The pair was matched by file name alone, so this confirms that the key belongs to the
    // certificate.
    if (X509_check_private_key(entry->cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return failWith(log, kNoKeyContainer, "личный ключ не соответствует сертификату");
    }

    // The memory BIO reads the string in place without copying, so content must outlive it.
    BioPtr in(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    // CMS_DETACHED leaves the content out of the message, and CMS_BINARY keeps its line ends from
    // being converted before hashing.
    CmsPtr cms(CMS_sign(entry->cert.get(), key.get(), nullptr, in.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) return failWith(log, kInternalError, "не удалось выработать подпись: " + lastOpenSslError());

    BioPtr out(BIO_new_file(output.c_str(), "wb"));
    // The flush belongs to the check because buffered data may fail to reach the disk only at that
    // point.
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1 || BIO_flush(out.get()) != 1) {
        ERR_clear_error();
        return failWith(log, kOutputWriteError, "не удалось записать выходной файл " + output);
    }
    log.line("Выходной файл: " + output);
    log.line("Подпись выработана успешно");
    return kOk;
}

// Verifies in two passes, so that a wrong signature (kBadSignature) and an untrusted signer
// (kNoTrust) give different codes. An empty document is accepted; only the signature file must
// have content.
int Verify(const std::string& document, const std::string& signature, RunLog& log) {
    log.line("Операция: проверка ЭЦП");
    log.line("Документ: " + document);
    log.line("Файл подписи: " + signature);

    const auto content = readWhole(document);
    const auto signatureBytes = readWhole(signature);
    if (!content || !signatureBytes) return failWith(log, kInputReadError, "не удалось прочитать входной файл");
    if (signatureBytes->empty()) return failWith(log, kEmptyInput, "файл подписи имеет нулевой размер");

    BioPtr sigBio(BIO_new_mem_buf(signatureBytes->data(), static_cast<int>(signatureBytes->size())));
    CmsPtr cms(d2i_CMS_bio(sigBio.get(), nullptr));
    if (!cms) return failWith(log, kBadFormat, "файл подписи не является подписанным сообщением");
    ERR_clear_error();

    // CMS messages of other types also parse, but give no signer list and end here as having no
    // suitable signature.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) {
        return failWith(log, kNoSuitableSignature, "в сообщении нет подписей");
    }
    // First the signature itself, then the trust in its signer.
    BioPtr data(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    // No store is needed in this pass, since the signer's chain is not checked. Signer
    // certificates can come only from the message itself.
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Read before lastOpenSslError, which clears the queue.
        const bool noCertificate = ERR_GET_REASON(ERR_peek_last_error()) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND;
        const std::string why = lastOpenSslError();
        if (noCertificate) return failWith(log, kNoSignerCertificate, "не найден сертификат для проверки ЭЦП");
        log.line("Результат проверки: подпись неверна");
        return failWith(log, kBadSignature, "подпись под сообщением неверна (" + why + ")");
    }
    // The caller owns the list but not the certificates in it, so only the stack is freed.
    if (STACK_OF(X509)* signerCerts = CMS_get0_signers(cms.get())) {
        if (sk_X509_num(signerCerts) > 0) log.line("Подписант: " + SubjectName(sk_X509_value(signerCerts, 0)));
        sk_X509_free(signerCerts);
    }
    int trusted = 0;
    StorePtr store = trustedStore(trusted);
    // The first pass has read the memory BIO to its end, so the second needs a new one over the
    // same bytes.
    data.reset(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1) {
        const std::string why = lastOpenSslError();
        log.line("Результат проверки: подпись математически верна, но сертификату подписанта нет доверия");
        return failWith(log, kNoTrust, "нет доверия сертификату (" + why + ")");
    }
    log.line("Результат проверки: подпись верна");
    return kOk;
}

int RefreshFromDistributionPoints(const std::string& listPath, RunLog& log) {
    log.line("Операция: обновление сертификатов и СОС из точек распространения");
    log.line("Список адресов: " + listPath);
    const auto list = readWhole(listPath);
    if (!list) return failWith(log, kInputReadError, "не удалось прочитать список адресов");

    std::vector<std::string> addresses;
    std::istringstream lines(*list);
    for (std::string line; std::getline(lines, line);) {
        // getline splits at LF only, so a CRLF list leaves a CR on each line. Lines that are then
        // empty are not counted as addresses.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) addresses.push_back(line);
    }
    if (addresses.empty()) return failWith(log, kEmptyInput, "список адресов пуст");

    const char* mirror = std::getenv("AVCMUT4_SIM_CDP_MIRROR");
    const auto target = trustFolder();
    int failures = 0;
    for (const auto& address : addresses) {
        // Keeps the part after the last slash: an address ending in "/ca/root.crt" gives
        // "root.crt". Without a slash, npos + 1 wraps to 0 and the whole line is used; with a
        // trailing slash the name is empty and the address counts as unreachable.
        const std::string name = fs::path(address.substr(address.find_last_of('/') + 1)).filename().string();
        if (mirror == nullptr || *mirror == '\0' || !target || name.empty()) {
            log.line(address + ": адрес недоступен");
            ++failures;
            continue;
        }
        std::error_code ec;
        const fs::path source = fs::path(mirror) / name;
        if (!fs::is_regular_file(source, ec)) {
            log.line(address + ": адрес недоступен (нет файла " + name + ")");
            ++failures;
            continue;
        }
        // An error here is not checked on its own: copy_file resets ec, and fails itself if the
        // folder is absent.
        fs::create_directories(*target, ec);
        fs::copy_file(source, *target / name, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            log.line(address + ": не удалось сохранить " + name + " в справочник");
            ++failures;
            continue;
        }
        log.line(address + ": загружен " + name + ", сохранён в справочник");
    }
    log.line("Обработано адресов: " + std::to_string(addresses.size()) + ", с ошибкой: " + std::to_string(failures));
    // Files already copied stay in place. With three addresses and one missing from the mirror,
    // two are saved and the result is still kServerUnreachable.
    if (failures > 0) return failWith(log, kServerUnreachable, "не все точки распространения доступны");
    log.line("Обновление завершено успешно");
    return kOk;
}

}  // namespace avcmut4sim
