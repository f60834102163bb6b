// SPDX-License-Identifier: Apache-2.0
#pragma once

// Single-document signing ("get_signature") and the two file helpers that the verification and
// logs commands share: storing a Base64 document in a temporary file and reading a file back as
// Base64.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "morvik/core/error.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/status.hpp"
#include "morvik/platform/file_io.hpp"
#include "morvik/service/command_handler.hpp"
#include "morvik/service/protocol.hpp"

namespace morvik::service {

// A file in the agent's temporary folder, created exclusively and readable by the user only;
// closed and deleted when the object goes, on every path.
class TempFile {
public:
    // "<prefix><random><suffix>" in folder, e.g. "file.k3J9xQ.dat".
    static Result<std::unique_ptr<TempFile>> Create(const std::string& folder, std::string_view prefix,
                                                    std::string_view suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] const platform::File& Handle() const { return file_; }
    // Closes the file early (it stays on disk until the object goes).
    VoidResult Close();

private:
    TempFile(platform::File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    platform::File file_;
    std::string path_;
};

// Decodes standard Base64 (carriage returns and line feeds inside are skipped) into a new
// "file.*.dat" in the temporary folder (written, not flushed to the disk: it lives only while
// the command runs). Nothing is created for text that is not valid Base64. The file is returned
// open.
Result<std::unique_ptr<TempFile>> createDownloadFile(const core::FilePathes& paths, std::string_view base64);

// Reads a whole file as standard Base64 with padding.
Result<std::string> convertFileToBase64(const std::string& path);

// What signFile yields: the signature (Base64) and the utility's log text, or the coded error
// beside the log text.
struct SignedDocument {
    std::string signature;
    std::string logText;
    std::optional<core::ErrorWithIntCode> error;
};

// Whether signFile itself saves the saved login's LastSignDate once the document is signed (a
// single signing, before its FINISH_SIGN), or leaves it to the caller (a batch saves it once).
enum class SignDate { SaveOnSuccess, LeaveToCaller };

// Signs one document with the certificate whose agent id is certId; an empty password makes the
// utility ask for it in its own window (AWAITING_PASS_FOR_AVEST). Once the certificate is found,
// FINISH_SIGN is sent on every way out, after the temporary files are gone (and after the date,
// when it is saved here). A run that reports success without writing a signature is the error
// 50000. The document is released as soon as it is stored.
SignedDocument signFile(CommandContext& context, std::string& document, const std::string& certId,
                        const std::string& password, SignDate date);

// Sets the saved login's LastSignDate to now, as one load-change-save; a saved login that cannot
// be read stays as it is (logged).
void saveLastSignDate(core::ConfSettings& config);

// The "get_signature" answer; every failure is reported inside it. Without a password from the
// service, a provider whose software does not ask for one itself (a token's PIN) has it asked for
// through the batch's prompt, bounded by the command's stop and the user's cancel (then the answer
// is the cancelled signing, 60024); `activate` brings the agent's window forward for it.
DocumentSignResponse sendSignature(CommandContext& context, const std::function<VoidResult()>& activate = {});

// "get_signature".
class SignatureHandler final : public CommandHandler {
public:
    // The default activates the window of this process when a password is asked for.
    explicit SignatureHandler(std::function<VoidResult()> activate = {});
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: send signature"; }

private:
    std::function<VoidResult()> activate_;
};

}  // namespace morvik::service
