#include "key_checks.hpp"

#include <memory>

#include "morvik/core/log.hpp"
#include "morvik/service/signing.hpp"

namespace morvik::service {
namespace {

enum class Check { Password, Carrier };

bool runCheck(Check check, crypto::CryptoProvider& provider, const core::FilePathes& paths,
              std::string_view document, const std::string& certId, const std::string& password) {
    auto cert = provider.FindCert(certId);
    if (!cert) {
        log::error(cert.error());
        return false;
    }
    auto input = createDownloadFile(paths, document);
    if (!input) {
        log::error("creating file", input.error());
        return false;
    }
    // Only their names are used; the files go (output and log first, then the document) when
    // the check ends.
    auto output = TempFile::Create(paths.GetTempDir(), "out.", ".p7s");
    if (!output) {
        log::error(output.error());
        return false;
    }
    (void)(*output)->Close();
    auto logFile = TempFile::Create(paths.GetTempDir(), "log.", ".log");
    if (!logFile) {
        log::error(logFile.error());
        return false;
    }
    (void)(*logFile)->Close();
    const std::string& keyId = (*cert)->Pki;
    const bool answer = check == Check::Password
                            ? provider.IsPasswordCorrect((*input)->Path(), (*output)->Path(), keyId, password)
                            : provider.IsPrivateKeyCarrierMissing((*input)->Path(), (*output)->Path(), keyId, password);
    logFile->reset();
    output->reset();
    input->reset();
    return answer;
}

}  // namespace

bool isPasswordCorrect(crypto::CryptoProvider& provider, const core::FilePathes& paths, std::string_view document,
                       const std::string& certId, const std::string& password) {
    return runCheck(Check::Password, provider, paths, document, certId, password);
}

bool isKeyMissing(crypto::CryptoProvider& provider, const core::FilePathes& paths, std::string_view document,
                  const std::string& certId, const std::string& password) {
    return runCheck(Check::Carrier, provider, paths, document, certId, password);
}

}  // namespace morvik::service
