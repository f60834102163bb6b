// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include "morvik/service/command_handler.hpp"

namespace morvik::service {
namespace {

std::string lengthOnly(const std::string& base64) {
    // An empty field stays empty, so the log still shows that nothing was there; "QUJD" becomes
    // "<4 characters>".
    return base64.empty() ? std::string() : fmt::format("<{} characters>", base64.size());
}

}  // namespace

DocumentSignResponse ForLog(const DocumentSignResponse& record) {
    DocumentSignResponse copy = record;
    copy.Signature = lengthOnly(record.Signature);
    for (auto& doc : copy.Signatures) doc.Signature = lengthOnly(doc.Signature);
    return copy;
}

CompletedBatchResponse ForLog(const CompletedBatchResponse& record) {
    CompletedBatchResponse copy = record;
    for (auto& doc : copy.Signatures) doc.Signature = lengthOnly(doc.Signature);
    return copy;
}

GetLogsCertificatesResponse ForLog(const GetLogsCertificatesResponse& record) {
    GetLogsCertificatesResponse copy = record;
    copy.ZipLogs = lengthOnly(record.ZipLogs);
    return copy;
}

}  // namespace morvik::service
