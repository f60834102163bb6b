// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/dispatch_table.hpp"

#include "batch_signing.hpp"
#include "connection_handlers.hpp"
#include "info_handlers.hpp"
#include "morvik/service/signing.hpp"
#include "verify_handler.hpp"

namespace morvik::service {

// The table owns the handler and keeps its own copy of the name. Adding a name twice destroys the
// first handler, so pointers Find gave out for it dangle.
void DispatchTable::Add(std::string_view cmd, std::unique_ptr<CommandHandler> handler) {
    rows_.insert_or_assign(std::string(cmd), std::move(handler));
}

// Null means the command has no row, so callers must test it. The table keeps ownership of the
// handler.
CommandHandler* DispatchTable::Find(std::string_view cmd) const {
    auto it = rows_.find(cmd);
    return it == rows_.end() ? nullptr : it->second.get();
}

// One handler instance serves every request for its command in this table, so state such as the
// warm-up of CertsHandler carries over between requests.
DispatchTable DefaultDispatchTable() {
    DispatchTable table;
    table.Add(cmd::GetSignature, std::make_unique<SignatureHandler>());
    table.Add(cmd::GetBatchSignatures, std::make_unique<BatchSignHandler>());
    table.Add(cmd::BatchSignaturesResults, std::make_unique<BatchResultsHandler>());
    table.Add(cmd::SignatureVerify, std::make_unique<SignVerifyHandler>());
    table.Add(cmd::GetCerts, std::make_unique<CertsHandler>());
    table.Add(cmd::CheckPrivkey, std::make_unique<CheckPrivateKeyHandler>());
    table.Add(cmd::RefreshCerts, std::make_unique<RefreshCertsHandler>());
    table.Add(cmd::GetLogs, std::make_unique<LogsHandler>());
    table.Add(cmd::HealthCheck, std::make_unique<HealthCheckHandler>());
    table.Add(cmd::GetVersion, std::make_unique<GetVersionHandler>());
    return table;
}

}  // namespace morvik::service
