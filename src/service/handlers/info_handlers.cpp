// SPDX-License-Identifier: Apache-2.0
#include "info_handlers.hpp"

#include <algorithm>

#include "morvik/core/base64.hpp"
#include "morvik/core/log.hpp"
#include "morvik/crypto/utility_errors.hpp"

namespace morvik::service {

HandlerResult HealthCheckHandler::Handle(CommandContext& /*context*/) {
    log::info("send health check started");
    log::info("get command heathcheck");
    HealthCheckResponse answer{.Cmd = std::string(cmd::HealthyAnswer),
                               .AgentTime = AgentTime(std::chrono::system_clock::now())};
    log::info("send health check finished successfully");
    return HandlerResult::Reply(answer);
}

namespace {

CertInfo certInfoOf(const crypto::Certificate& cert) {
    return CertInfo{
        .CertName = cert.CommonName,
        .Organization = cert.Organization,
        .DateOfExpiry = cert.DateOfExpiry,
        .DateOfIssue = cert.DateOfIssue,
        .Pki = cert.Pki,
        .FIO = cert.FIO,
        .Unp = cert.Unp,
        .CertBytes = core::EncodeBase64(cert.CertBytes),
        .AgentCertId = cert.AgentCertId,
    };
}

}  // namespace

CertsHandler::~CertsHandler() = default;

HandlerResult CertsHandler::Handle(CommandContext& context) {
    log::info("getting certs");
    // A failed load leaves an empty list, which is what the service then sees.
    auto certs = context.provider.GetCertificates(context.request.UpdateCerts);
    CertsInfoResponse answer{.Cmd = std::string(cmd::CertsInfoAnswer),
                             .AgentHostName = context.settings.AgentHostName};
    answer.Data.reserve(certs.value.size());
    for (const auto& cert : certs.value) answer.Data.push_back(certInfoOf(*cert));
    log::info("send certs finished successfully");
    HandlerResult result = HandlerResult::Reply(answer);
    startWarmUp(context.provider);
    return result;
}

void CertsHandler::startWarmUp(crypto::CryptoProvider& provider) {
    std::lock_guard lock(warmUpMu_);
    // A warm-up still running covers this request too: a second one would find the utility just
    // used and do nothing.
    if (warmUp_.joinable() && !warmUpDone_->load()) return;
    if (warmUp_.joinable()) warmUp_.join();
    warmUpDone_ = std::make_shared<std::atomic<bool>>(false);
    warmUp_ = std::jthread([&provider, done = warmUpDone_] {
        provider.PrepareAvCmUt4();
        done->store(true);
    });
}

std::string KeyCheckPlaceholderPassword() { return MORVIK_KEY_CHECK_PASSWORD; }

HandlerResult CheckPrivateKeyHandler::Handle(CommandContext& context) {
    log::info("check private key started");
    CheckPrivateKeyResponse answer{.Cmd = std::string(cmd::PrivkeyCheckedAnswer)};
    auto cert = context.provider.FindCert(context.request.AgentCertId);
    if (!cert) {
        log::error("check private key error", cert.error());
        return HandlerResult::Failed(Error(cert.error().message()));
    }
    // A provider that can see the carrier without a password is asked that way: a trial with a
    // password would spend one of the carrier's attempts on every check. Otherwise a trial run on
    // paths that are never created: only the "carrier absent" answer counts, so the run's failure
    // to find its input says nothing against the carrier. A check that could not run at all (no
    // utility, not executable, out of time) is no present carrier either.
    const std::string keyId = context.provider.KeyIdOf(**cert);
    std::optional<crypto::KeyCheck> carrier = context.provider.CheckCarrier(context.cancel, keyId);
    const crypto::KeyCheck check =
        carrier ? std::move(*carrier)
                : context.provider.CheckKey(context.cancel, kKeyCheckInputPath, kKeyCheckOutputPath, keyId,
                                            KeyCheckPlaceholderPassword());
    if (check.answer == crypto::KeyCheckAnswer::CarrierMissing) {
        auto row = crypto::LookupUtilityError("29");
        if (!row) row = crypto::LookupUtilityError("0");
        answer.Status = std::string(status::Error);
        answer.Reason = row ? row->Error() : std::string();
    } else if (check.answer == crypto::KeyCheckAnswer::NotChecked) {
        log::error("check private key error", *check.error);
        answer.Status = std::string(status::Error);
        answer.Reason = check.error->message();
    } else {
        answer.Status = std::string(status::Ok);
    }
    log::info("check private key finished successfully");
    return HandlerResult::Reply(answer);
}

HandlerResult RefreshCertsHandler::Handle(CommandContext& context) {
    log::info("send update certs started");
    auto refreshed = context.provider.UpdateCerts(context.cancel);
    CertsUpdateResponse answer{.Cmd = std::string(cmd::RefreshCertsAnswer),
                               .Status = std::string(status::Ok),
                               .RawCommandLine = std::move(refreshed.value)};
    if (!refreshed.ok()) {
        log::error(*refreshed.error);
        answer.Status = std::string(status::Error);
        answer.Reason = core::GetErrCodeToString(core::ERROR_CANT_UPDATE_CERTS);
    }
    log::info("send update certs finished successfully");
    return HandlerResult::Reply(answer);
}

int ClampLogDays(int days) { return std::clamp(days, 1, 7); }

HandlerResult LogsHandler::Handle(CommandContext& context) {
    log::info("getLogsResponse started");
    // Built and read back under one hold of the archive's lock, so that a second request at the
    // same moment cannot replace the file between the two.
    auto archive = context.paths.GetAllLogsInZipBytes(ClampLogDays(context.request.Days));
    if (!archive) {
        log::error("getLogsResponse error", archive.error());
        return HandlerResult::Failed(archive.error());
    }
    GetLogsCertificatesResponse answer{.Cmd = std::string(cmd::LogsAnswer),
                                       .ZipLogs = core::EncodeBase64(*archive)};
    archive->clear();
    auto certs = context.provider.GetCertificates(false);
    answer.Certificates.reserve(certs.value.size());
    for (const auto& cert : certs.value) answer.Certificates.push_back(*cert);
    log::info("getLogsResponse finished successfully");
    return HandlerResult::Reply(answer);
}

}  // namespace morvik::service
