// SPDX-License-Identifier: Apache-2.0
#include "key_checks.hpp"

#include <memory>

#include "morvik/core/log.hpp"
#include "morvik/service/signing.hpp"

namespace morvik::service {
namespace {

// Keeps a failed setup apart from a wrong password: the answer is NotChecked, with the reason
// logged and carried along.
crypto::KeyCheck notChecked(Error reason) {
    log::error(reason);
    return {crypto::KeyCheckAnswer::NotChecked, crypto::ProviderError(std::move(reason))};
}

}  // namespace

crypto::KeyCheck checkKey(std::stop_token cancel, crypto::CryptoProvider& provider, const core::FilePathes& paths,
                          std::string_view document, const std::string& certId, const std::string& password) {
    auto cert = provider.FindCert(certId);
    // Looked up before any file is made, so an unknown certificate leaves nothing on disk.
    if (!cert) return notChecked(Error(cert.error().message()));
    auto input = createDownloadFile(paths, document);
    if (!input) return notChecked(input.error());
    // Only its name is used; the files go (output first, then the document) when the check ends.
    auto output = TempFile::Create(paths.GetTempDir(), "out.", ".p7s");
    // Returning here also deletes the decoded document, through the TempFile destructor.
    if (!output) return notChecked(output.error());
    (void)(*output)->Close();
    // The provider gets only paths, so both TempFile objects must live until this call returns.
    crypto::KeyCheck check =
        provider.CheckKey(std::move(cancel), (*input)->Path(), (*output)->Path(), provider.KeyIdOf(**cert), password);
    output->reset();
    input->reset();
    return check;
}

}  // namespace morvik::service
