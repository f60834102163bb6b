#include "morvik/core/facade.hpp"

#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"

namespace morvik::core {

std::string DailyLogPath(const FilePathes& paths, TimePoint now) {
    return paths.GetLogPath() + "/" + FileDate(now) + ".csv";
}

InitLibStruct InitLib(double versionNumber, const std::string& host, const std::string& agentHostName, bool noSSL,
                      const std::string& mode, const Clock& clock) {
    InitLibStruct lib;
    lib.paths = FilePathes::InitBasePathes(clock);
    log::InitLogs(DailyLogPath(*lib.paths, clock()));
    lib.paths->DeleteTempFiles();
    (void)lib.paths->CreateFileUrlsForUpdateCerts();  // logged inside; a refresh later finds the old list
    InitGlobalVariables(versionNumber, host, agentHostName, noSSL);
    lib.channels.ThreadListenWSocketTo = std::make_shared<Channel<std::string>>();
    lib.channels.ThreadListenWSocketFrom = std::make_shared<Channel<ThreadMsgProcessing>>();
    lib.Config = std::make_shared<ConfSettings>(lib.paths->GetFileSettingsPath());
    // The connection controller, with the provider chosen by `mode`, joins the assembly here.
    (void)mode;
    return lib;
}

}  // namespace morvik::core
