// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/signing.hpp"

#include <algorithm>
#include <optional>

#include "morvik/core/base64.hpp"
#include "morvik/core/clock.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/core/updater.hpp"
#include "morvik/crypto/utility_errors.hpp"
#include "morvik/platform/file_io.hpp"
#include "batch_signing.hpp"

namespace morvik::service {
namespace {

// The code for a provider error that holds no CPError and so brings no status code to pass on.
constexpr std::int32_t kUnknownProviderFailure = 6000;
// Base64 characters decoded and written per step, so a large document is never held decoded.
constexpr std::size_t kDecodeChunk = 4 * 256 * 1024;

// The padding sign is left out here because validateBase64 has to track where it stands.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

// Checks the whole text before anything is created: the alphabet, a length (line breaks not
// counted) that is a multiple of four, and at most two '=' that end the text.
VoidResult validateBase64(std::string_view text) {
    // Counts characters without line breaks, so the position in an error is an offset into the
    // text with its breaks removed. Empty text passes with a count of 0.
    std::size_t count = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (isLineBreak(c)) continue;
        if (c == '=') {
            // Once one padding sign is seen, only more of them or line breaks may follow: "QQ=A"
            // fails at 3.
            ++padding;
        } else if (padding > 0 || !isBase64Char(c)) {
            return fail(fmt::format("illegal base64 data at input byte {}", count));
        }
        ++count;
    }
    // Both tests are needed: "A===" has a length of 4 but three padding signs, while "QUJDRA=" has
    // one sign but a length of 7.
    if (padding > 2 || count % 4 != 0) return fail(fmt::format("illegal base64 data at input byte {}", count));
    return {};
}

core::ErrorWithIntCode coded(std::int32_t code, Error err) {
    return core::ErrorWithIntCode{code, std::move(err)};
}

}  // namespace

// ---- Temporary files ------------------------------------------------------------------------------

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& folder, std::string_view prefix,
                                                   std::string_view suffix) {
    auto created = platform::File::CreateUnique(folder + "/" + std::string(prefix), suffix);
    if (!created) return fail(fmt::format("create temporary file in {}: {}", folder, created.error()));
    return std::unique_ptr<TempFile>(new TempFile(std::move(created->first), std::move(created->second)));
}

// A destructor cannot return a failure, so a removal that fails is only logged. A file that is
// already gone counts as removed.
TempFile::~TempFile() {
    (void)Close();
    if (auto removed = platform::RemoveFile(path_);
        !removed && removed.error().reason != platform::OpenFailure::NotFound) {
        log::errorf("Error deleting file {}: {}", path_, removed.error().error);
    }
}

// Does nothing once the file is closed, so a caller may close early and leave the destructor to
// call it again.
VoidResult TempFile::Close() {
    if (!file_.IsOpen()) return {};
    if (auto closed = file_.Close(); !closed) return fail(fmt::format("close {}: {}", path_, closed.error()));
    return {};
}

// ---- File helpers -----------------------------------------------------------------------------------

Result<std::unique_ptr<TempFile>> createDownloadFile(const core::FilePathes& paths, std::string_view base64) {
    log::info("creating download file...");
    // Each return below goes through this, so the opening log line is matched by a "done" or an
    // error line.
    const auto finish = [](Result<std::unique_ptr<TempFile>> result) {
        if (result) {
            log::info("creating download file done");
        } else {
            log::error("creating download file with error:", result.error());
        }
        return result;
    };
    if (auto valid = validateBase64(base64); !valid) return finish(std::unexpected(valid.error()));

    auto file = TempFile::Create(paths.GetTempDir(), "file.", ".dat");
    if (!file) return finish(std::unexpected(file.error()));

    std::string chunk;
    chunk.reserve(kDecodeChunk);
    // Empties the chunk even when decoding fails, and takes an empty chunk as success, which is
    // what the last call meets when the text ended exactly on a full chunk.
    const auto flush = [&]() -> VoidResult {
        if (chunk.empty()) return {};
        auto bytes = core::DecodeBase64(chunk);
        chunk.clear();
        if (!bytes) return std::unexpected(bytes.error());
        return (*file)->Handle().Write(*bytes);
    };
    // Copied in runs between line breaks rather than character by character: a document may be
    // tens of megabytes.
    for (std::string_view rest = base64; !rest.empty();) {
        // Limited to the room left in the chunk, so the chunk can reach kDecodeChunk but not pass
        // it, which the equality test below relies on. A full chunk is flushed at once, so there
        // is room for at least one character on each pass.
        const std::string_view window = rest.substr(0, kDecodeChunk - chunk.size());
        const std::size_t newline = window.find('\n');
        // Each search ends at the first hit, so text broken into short lines is not scanned again.
        const std::size_t run = std::min(newline, window.substr(0, newline).find('\r'));
        chunk.append(window.substr(0, run));
        // The run is npos when the window has no line break, and remove_prefix must not go past
        // the end, hence the min. With "QUJD\r\nRA==" the first run is 4, both breaks are then
        // skipped, and "RA==" follows as a whole window.
        rest.remove_prefix(std::min(run, window.size()));
        while (!rest.empty() && isLineBreak(rest.front())) rest.remove_prefix(1);
        // A full chunk is 1048576 characters, a multiple of four, so it decodes on its own to
        // 786432 bytes. A size that is not a multiple of four would split a group between two
        // chunks.
        if (chunk.size() == kDecodeChunk) {
            if (auto written = flush(); !written) {
                log::error(written.error());
                return finish(std::unexpected(written.error()));
            }
        }
    }
    // Not flushed to the disk: the utility reads it through the page cache right away and it is
    // deleted when the command ends, so it never needs to survive a crash of the machine.
    VoidResult done = flush();
    if (!done) {
        log::error(done.error());
        return finish(std::unexpected(done.error()));
    }
    return finish(std::move(file));
}

// Holds the whole file in memory. An empty file is no error here and gives an empty string, which
// signFile tests for itself.
Result<std::string> convertFileToBase64(const std::string& path) {
    log::info("getting sign file body");
    const auto finish = [](Result<std::string> result) {
        if (result) {
            log::info("getting sign file body done");
        } else {
            log::error("getting sign file body with error:", result.error());
        }
        return result;
    };
    auto file = platform::File::Open(path, platform::FileAccess::Read);
    if (!file) return finish(fail(fmt::format("open {}: {}", path, file.error().error)));
    auto info = file->Info();
    if (!info) return finish(fail(fmt::format("stat {}: {}", path, info.error())));
    auto bytes = file->ReadExactly(static_cast<std::size_t>(info->size));
    if (!bytes) return finish(fail(fmt::format("read {}: {}", path, bytes.error())));
    (void)file->Close();
    return finish(core::EncodeBase64(*bytes));
}

// ---- Signing --------------------------------------------------------------------------------------

SignedDocument signFile(CommandContext& context, std::string& document, const std::string& certId,
                        const std::string& password, SignDate date) {
    log::info("Signing...");
    SignedDocument out;
    auto cert = context.provider.FindCert(certId);
    if (!cert) {
        log::error(cert.error());
        out.error = coded(core::ERROR_CANT_FIND_CERT, Error(cert.error().message()));
        log::error(out.error->Error());
        return out;
    }
    if (password.empty()) context.status.send(core::MakeStatusMsg(core::AWAITING_PASS_FOR_AVEST));

    // The files go first (in reverse order of creation), then FINISH_SIGN, on every way out.
    {
        std::unique_ptr<TempFile> input;
        std::unique_ptr<TempFile> output;
        std::unique_ptr<TempFile> logFile;
        [&] {
            log::info("Creating file...");
            auto stored = createDownloadFile(context.paths, document);
            document = std::string();  // the document is on disk now (or was unusable)
            if (!stored) {
                log::error("creating file", stored.error());
                out.error = coded(core::AGENT_INTERNAL_ERROR, stored.error());
                return;
            }
            input = std::move(*stored);
            for (auto [file, prefix, suffix] :
                 {std::tuple{&output, "out.", ".p7s"}, std::tuple{&logFile, "log.", ".log"}}) {
                auto made = TempFile::Create(context.paths.GetTempDir(), prefix, suffix);
                if (made) (void)(*made)->Close();
                if (!made) {
                    log::error(made.error());
                    out.error = coded(core::AGENT_INTERNAL_ERROR, made.error());
                    return;
                }
                *file = std::move(*made);
            }
            auto signedDoc = context.provider.SignDocument(context.cancel, input->Path(), output->Path(),
                                                           logFile->Path(), context.provider.KeyIdOf(**cert), password);
            out.logText = std::move(signedDoc.value);
            if (!signedDoc.ok()) {
                log::error("exec AvCmUt4.exe", *signedDoc.error);
                if (const auto* cp = signedDoc.error->AsCPError()) {
                    out.error = coded(cp->StatusCode, Error(fmt::format("{}: {}", cp->StatusCode, cp->Text)));
                } else {
                    out.error = coded(kUnknownProviderFailure, Error("неизвестная ошибка"));
                }
                return;
            }
            log::info("Getting file...");
            auto signature = convertFileToBase64(output->Path());
            if (!signature) {
                log::error("getFileBody", signature.error());
                out.error = coded(core::AGENT_INTERNAL_ERROR, signature.error());
                return;
            }
            // A run that reports success and writes nothing has not signed: no empty signature
            // ever goes out as one.
            if (signature->empty()) {
                out.error = coded(core::AGENT_INTERNAL_ERROR,
                                  Error("the signing utility reported success but wrote no signature"));
                return;
            }
            log::info("Successful signing");
            out.signature = std::move(*signature);
        }();
        logFile.reset();
        output.reset();
        input.reset();
    }
    // Saved before FINISH_SIGN: the page reads the date from the saved login when it shows that status.
    if (!out.error && date == SignDate::SaveOnSuccess) saveLastSignDate(context.config);
    context.status.send(core::MakeStatusMsg(core::FINISH_SIGN));
    if (out.error) {
        log::error(out.error->Error());
    } else {
        log::info("Signing done");
    }
    return out;
}

// A failure to save is only logged, so it does not turn a finished signature into an error.
void saveLastSignDate(core::ConfSettings& config) {
    const std::string now = core::FormatLocal(core::SystemClock()(), core::kSavedTimeLayout);
    // Saved under the store's lock as one load-change-save; an unreadable saved login stays as it is.
    auto saved = config.Update([&](core::UserDataStruct& data) { data.LastSignDate = now; });
    if (!saved) log::error("LastSignDate:", saved.error());
}

namespace {

// The password typed at the prompt for a single document, or the answer that ends the signing.
std::expected<core::Secret, core::ErrorWithIntCode> promptForSingleDocument(CommandContext& context,
                                                                           const core::BatchCancel::Scope& stop,
                                                                           const std::function<VoidResult()>& activate) {
    auto typed = askPassword(context, stop, false, context.request.DocumentBytes, activate);
    if (typed) return typed;
    if (typed.error().ErrorCode != core::USER_CANCELLED_BATCH_SIGN) return std::unexpected(typed.error());
    // A single signing that the person cancelled answers as the signing software's own cancel.
    const auto row = crypto::LookupUtilityError("24").value_or(crypto::CPError{60024, "Действие отменено пользователем"});
    return std::unexpected(coded(row.StatusCode, Error(fmt::format("{}: {}", row.StatusCode, row.Text))));
}

}  // namespace

DocumentSignResponse sendSignature(CommandContext& context, const std::function<VoidResult()>& activate) {
    log::info("send signature started");
    ServerRequest& request = context.request;
    core::Secret password(request.IsPassUsed ? std::move(request.Password) : std::string());
    core::Wipe(request.Password);

    DocumentSignResponse answer;
    answer.Cmd = std::string(cmd::SignatureAnswer);
    const auto fail = [&](const core::ErrorWithIntCode& error) {
        log::error(error.Error());
        answer.Status = std::string(status::Error);
        answer.Reason = error.ToString();
        answer.ErrorCode = error.ErrorCode;
    };

    // Held from before the prompt to the signature's end, so that the user's cancel reaches both.
    std::optional<core::BatchCancel::Scope> stop;
    std::shared_ptr<void> hold;  // the check of the typed password and the signature: one login
    CommandContext signing = context;
    if (password.Empty() && !context.provider.PromptsForPassword()) {
        auto cert = context.provider.FindCert(request.AgentCertId);
        // A reader with its own PIN pad asks there, during the signature.
        if (cert && !context.provider.PinEnteredOnReader(context.provider.KeyIdOf(**cert))) {
            stop.emplace(context.batchCancel, context.cancel);
            hold = context.provider.HoldKey(context.provider.KeyIdOf(**cert));
            auto typed = promptForSingleDocument(context, *stop, activate);
            if (!typed) {
                request.DocumentBytes = std::string();
                fail(typed.error());
                log::info("sendSignature finished successfully");
                return answer;
            }
            password = std::move(*typed);
            signing.cancel = stop->Token();
        }
    }
    SignedDocument result =
        signFile(signing, request.DocumentBytes, request.AgentCertId, password.Text(), SignDate::SaveOnSuccess);

    answer.RawCommandLine = std::move(result.logText);
    if (result.error) {
        fail(*result.error);
    } else {
        answer.Status = std::string(status::Ok);
        answer.Signature = std::move(result.signature);
    }
    log::info("sendSignature finished successfully");
    return answer;
}

SignatureHandler::SignatureHandler(std::function<VoidResult()> activate) : activate_(std::move(activate)) {
    if (!activate_) activate_ = ActivateThisProcessWindow();
}

HandlerResult SignatureHandler::Handle(CommandContext& context) {
    return HandlerResult::Reply(sendSignature(context, activate_));
}

}  // namespace morvik::service
