// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11_provider.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "morvik/core/log.hpp"
#include "morvik/crypto/pkcs11/cms.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"
#include "morvik/crypto/utility_errors.hpp"
#include "whole_file.hpp"

namespace morvik::crypto {
namespace {

// Carries out the provider's operations with keys on PKCS#11 tokens. keys_ does the work on the
// module and the tokens, cache_ serves the certificates that keys_ reads, and the CMS functions
// verify signatures and join the log text. Results follow one pattern: a value that is useful even
// on failure, with the error beside it. File and token failures use rows of the utility's error
// table, and the key checks translate them into answers by comparing codes.
bool writeWhole(const std::string& path, const std::string& bytes) {
    // The previous content is discarded. If the file cannot be opened, the stream is already in a
    // failed state, the write does nothing and the final test reports it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the test, since a full disk may show only when the buffered bytes go out.
    out.flush();
    return static_cast<bool>(out);
}

// Falls back to code 60000, so that a missing row cannot make a failure look like success.
CPError tableRow(std::string_view key) {
    return LookupUtilityError(key).value_or(CPError{60000, "Неизвестная ошибка"});
}

}  // namespace

Pkcs11Provider::Pkcs11Provider(pkcs11::Pkcs11Options options, platform::ProcessSpec osVersionCommand)
    : osVersionCommand_(std::move(osVersionCommand)),
      keys_(std::move(options)),
      cache_([this] {
          // Runs when the cache loads, not during construction. It reaches keys_ through this, so
          // the provider must stay at its address while the cache is in use.
          log::info("Reading the certificates of the tokens...");
          return keys_.LoadCertificates();
      }) {
    // Off the start-up path: a module that hangs or takes long in C_Initialize delays nothing here.
    keys_.StartLoading();
}

Pkcs11Provider::~Pkcs11Provider() = default;

ProviderResult<CertificatePtr> Pkcs11Provider::FindCert(const std::string& id) {
    return cache_.FindCert(id);
}

// On a failed load the list still comes back beside the error, so callers must look at error and
// not at whether the list is empty.
Outcome<CertificateList> Pkcs11Provider::GetCertificates(bool reload) {
    return cache_.GetCertificates(reload);
}

// The path returned is that of the PKCS#11 module. It is set before the load is tried, so a caller
// can show which module failed.
Outcome<std::string> Pkcs11Provider::GetAvcmutPath() {
    log::info("Starting checking system for PKCS#11 module...");
    Outcome<std::string> result;
    result.value = keys_.ModulePath();
    if (auto module = keys_.LoadModule(); !module) result.error = module.error();
    if (result.ok()) {
        log::info("GetAvcmutPath finish successfully");
    } else {
        log::error("GetAvcmutPath finish with error:", *result.error);
    }
    return result;
}

// The two versions fail differently: a module that does not load only changes the text of
// AvestVersion, while an unreadable system version sets error. The result can thus be ok() without
// a module.
Outcome<SoftwareVersionStruct> Pkcs11Provider::GetVersionSoftware() {
    log::info("Checking versions of soft...");
    Outcome<SoftwareVersionStruct> result;
    if (auto module = keys_.LoadModule()) {
        const auto& info = (*module)->Info();
        // The description "Token library" with version "2.1" gives "Token library 2.1".
        result.value.AvestVersion = fmt::format("{} {}", info.description, info.version);
    } else {
        result.value.AvestVersion = "cant get avest version";
    }
    if (auto os = ReadOsVersionLine(osVersionCommand_)) {
        result.value.OsVersion = std::move(*os);
    } else {
        result.error = os.error();
    }
    if (result.ok()) {
        log::info("GetVersionSoftware finish successfully");
    } else {
        log::error("GetVersionSoftware finish with error:", *result.error);
    }
    return result;
}

// Visits the key with the PIN but with no document (the null content), then sorts the outcome into
// an answer. The two unnamed parameters are not used.
KeyCheck Pkcs11Provider::CheckKey(std::stop_token cancel, const std::string&, const std::string&,
                                  const std::string& keyId, const std::string& password) {
    log::info("Start checking key...");
    // The check of a PIN the person has just typed (the prompt's).
    auto visit = keys_.Visit(std::move(cancel), keyId, password, pkcs11::PinOrigin::JustTyped, nullptr);
    KeyCheck check;
    // Null for an error that is not a CPError. The pointer leads into visit.error, which is why
    // the answers below copy that error and do not move it.
    const CPError* error = visit.error ? visit.error->AsCPError() : nullptr;
    if (!visit.error) {
        check = KeyCheck::Ok();
        log::info("Password correct");
    } else if (visit.gaveUp) {
        // Tested before the codes: a visit that was given up says nothing about the PIN, whatever
        // code its error carries.
        check = {KeyCheckAnswer::NotChecked, visit.error};
    } else if (error && error->StatusCode == pkcs11::WrongPinError().StatusCode) {
        check = {KeyCheckAnswer::WrongPassword, visit.error};
        log::warning("Password not correct");
    } else if (error && error->StatusCode == pkcs11::CarrierMissingError().StatusCode) {
        check = {KeyCheckAnswer::CarrierMissing, visit.error};
        log::warning("private key carrier missing");
    } else if (error && error->StatusCode == pkcs11::CancelledError().StatusCode) {
        // Cancelled on the reader's keypad: the batch ends here instead of asking the reader again
        // for every document.
        check = {KeyCheckAnswer::NotChecked, visit.error};
    } else {
        // Takes the remaining failures, among them errors that are not a CPError, for which error
        // is null and the code comparisons above are skipped.
        check = {KeyCheckAnswer::Failed, visit.error};
    }
    if (visit.error) log::error("Key check:", *visit.error);
    log::info("Finished checking key");
    return check;
}

// Needs no PIN. Unlike CheckKey it has no Failed answer: whatever is neither success nor a missing
// carrier becomes NotChecked. An answer is returned on each path, never an empty optional.
std::optional<KeyCheck> Pkcs11Provider::CheckCarrier(std::stop_token cancel, const std::string& keyId) {
    log::info("Start checking key carrier...");
    auto visit = keys_.CheckCarrier(std::move(cancel), keyId);
    const CPError* error = visit.error ? visit.error->AsCPError() : nullptr;
    KeyCheck check;
    if (!visit.error) {
        // Ok here means only that the carrier check succeeded; no PIN has been tried.
        check = KeyCheck::Ok();
    } else if (!visit.gaveUp && error && error->StatusCode == pkcs11::CarrierMissingError().StatusCode) {
        check = {KeyCheckAnswer::CarrierMissing, visit.error};
        log::warning("private key carrier missing");
    } else {
        check = {KeyCheckAnswer::NotChecked, visit.error};
        log::error("Key carrier check:", *visit.error);
    }
    log::info("Finished checking key carrier");
    return check;
}

// Asked per key, because the answer depends on the reader that holds it.
bool Pkcs11Provider::PinEnteredOnReader(const std::string& keyId) {
    return keys_.HasPinPad(keyId);
}

// Nothing to prepare here: the constructor has already started loading the module.
void Pkcs11Provider::PrepareAvCmUt4() {}

// Reads the input, has the token sign it, writes the signature and returns the log. The log is
// filled also when signing or writing fails, but is empty when the input cannot be read.
Outcome<std::string> Pkcs11Provider::SignDocument(std::stop_token cancel, const std::string& inputPath,
                                                  const std::string& outputPath, const std::string&,
                                                  const std::string& keyId, const std::string& password) {
    log::info("Signing document started");
    Outcome<std::string> result;
    // Read before the token is visited, so an unreadable file uses up no PIN attempt. The content
    // is later moved into a shared pointer and must not be used here after that.
    auto content = pkcs11::ReadWholeFile(inputPath);
    if (!content) {
        result.error = tableRow("4");
        log::error("Signing document finished with error:", *result.error);
        return result;
    }
    // The service's PIN, or the one typed and checked for the batch: kept, not just typed.
    auto visit = keys_.Visit(std::move(cancel), keyId, password, pkcs11::PinOrigin::Kept,
                             std::make_shared<const std::string>(std::move(*content)));
    // Written only after a successful visit, so a failed signing leaves an existing output file
    // untouched. A failed write turns the success into row "5".
    if (!visit.error && !writeWhole(outputPath, visit.signature)) {
        visit.log.push_back("Ошибка: не удалось записать выходной файл " + outputPath);
        visit.error = tableRow("5");
    }
    // Joined after the write, so that the line about a failed write is part of the text.
    result.value = pkcs11::JoinLog(visit.log);
    result.error = std::move(visit.error);
    if (result.ok()) {
        log::info("Signing document finished successfully");
    } else {
        log::error("Signing document finished with error:", *result.error);
    }
    return result;
}

// Needs no token and no PIN: only the CA bundle is taken from the options of keys_. The stop token
// is not used, so a check once begun runs to its end.
Outcome<std::string> Pkcs11Provider::SignVerify(std::stop_token, const std::string& documentPath,
                                                const std::string& signaturePath, const std::string&) {
    log::info("SignVerify started");
    auto verification = pkcs11::VerifyDetached(documentPath, signaturePath, keys_.Options().caBundle);
    Outcome<std::string> result;
    result.value = pkcs11::JoinLog(verification.lines);
    // The CPError converts to a ProviderError here, so callers can still get its code through
    // AsCPError().
    if (verification.error) result.error = std::move(*verification.error);
    if (result.ok()) {
        log::info("SignVerify finished successfully");
    } else {
        log::error("SignVerify finished with error:", *result.error);
    }
    return result;
}

// Passes the stop on to keys_ and reports success; how the interrupted work ended is told by the
// results of those operations.
ProviderVoidResult Pkcs11Provider::StopSign() {
    log::info("Stopping sign");
    keys_.StopAll();
    log::info("Stopped sign successfully");
    return {};
}

// Leaves error unset, so callers see a successful update with a two-line log. Neither the tokens
// nor the certificate cache are touched; a fresh list comes from GetCertificates.
Outcome<std::string> Pkcs11Provider::UpdateCerts(std::stop_token) {
    log::info("Starting update cert...");
    log::info("A token keeps its own certificates: nothing to refresh");
    Outcome<std::string> result;
    result.value = pkcs11::JoinLog({"Операция: обновление сертификатов и СОС",
                                    "Носитель личных ключей хранит свои сертификаты: обновлять нечего"});
    log::info("Finished update cert successfully");
    return result;
}

}  // namespace morvik::crypto
