// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs single command handlers the way the command loop does, on an agent assembled by InitLib in
// a private agent folder, with the scripted provider. Plays the bridge's side: takes every status
// message off the status channel and can offer the page's values (a password, "cancel").

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/service/dispatch_table.hpp"
#include "morvik/service/facade.hpp"
#include "morvik/testing/support.hpp"
#include "scripted_provider.hpp"

namespace morvik::testing {

class CommandFixture : public ::testing::Test {
protected:
    explicit CommandFixture(const std::string& mode = "fake") {
        service::InitLibOptions options;
        options.controller.provider = provider_;
        lib_ = service::InitLib(6.7, "svc.example", "agent@test-host", true, mode, options);
        drainer_ = std::jthread([this](const std::stop_token& stop) { drain(stop); });
    }
    ~CommandFixture() override {
        drainer_.request_stop();
        lib_.Channels.ThreadListenWSocketFrom->close();
        drainer_.join();
        lib_ = {};
        log::ResetToStderr();
    }

    // Runs one command through its row of the dispatch table; the answer as the service would
    // read it (the generic error answer when the handler failed).
    boost::json::value Run(const std::string& requestJson) {
        auto request = service::DecodeMessage<service::ServerRequest>(requestJson);
        EXPECT_TRUE(request.has_value()) << requestJson;
        if (!request) return {};
        service::CommandHandler* handler = table_.Find(request->Request);
        EXPECT_NE(handler, nullptr) << request->Request;
        if (handler == nullptr) return {};
        service::CommandContext context{
            .request = *request,
            .rawMessage = requestJson,
            .provider = *provider_,
            .status = *lib_.Channels.ThreadListenWSocketFrom,
            .fromApplication = *lib_.Channels.ThreadListenWSocketTo,
            .batchCancel = *lib_.Channels.CancelBatch,
            .config = *lib_.Config,
            .paths = *lib_.Paths,
            .settings = core::Settings(),
            .mode = lib_.Controller->Mode(),
            .cancel = cancel_.get_token(),
            .stopProcessing = stopProcessing_,
            .controller = *lib_.Controller,
        };
        service::HandlerResult result = handler->Handle(context);
        if (result.error) result = service::HandlerResult::Reply(service::InternalErrorAnswer());
        if (!result.answer) return nullptr;
        EXPECT_TRUE(result.answer->Encoded().has_value());
        lastLogText_ = result.answer->LogText();
        return boost::json::parse(result.answer->Encoded().value_or("null"));
    }

    // A command run on a task of its own, as the command loop runs it. Finish waits a bounded time.
    // Going out of scope early (a failed assertion) ends the command's connection first, so that a
    // batch still waiting for its password or in a key check is released instead of holding the
    // test for ever; one that ignores its connection's end is reported.
    class Background {
    public:
        Background(CommandFixture& fixture, std::string request)
            : fixture_(fixture),
              answer_(std::async(std::launch::async,
                                 [&fixture, request = std::move(request)] { return fixture.Run(request); })) {}
        ~Background() {
            if (!answer_.valid() || answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
            fixture_.cancel_.request_stop();
            if (answer_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                // The future's own destructor would wait for the command for ever, and the command
                // still uses the fixture: the failure is reported and the program ends here.
                ADD_FAILURE() << "the command did not end within 10 s after its connection ended; "
                                 "the test program stops";
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
        Background(const Background&) = delete;
        Background& operator=(const Background&) = delete;

        // The answer; a failure (and null) when the command has not ended within the limit.
        boost::json::value Finish(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
            if (answer_.wait_for(limit) != std::future_status::ready) {
                ADD_FAILURE() << "the command did not end within " << limit.count() << " ms";
                return {};
            }
            return answer_.get();
        }

    private:
        CommandFixture& fixture_;
        std::future<boost::json::value> answer_;
    };
    std::unique_ptr<Background> Start(const std::string& requestJson) {
        return std::make_unique<Background>(*this, requestJson);
    }

    // Status messages taken so far, as "code: name" texts and their number fields.
    std::vector<core::ThreadMsgProcessing> Statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    std::vector<std::string> StatusNames() const {
        std::vector<std::string> out;
        for (const auto& s : Statuses()) out.push_back(s.Status);
        return out;
    }
    bool WaitForStatus(core::TypeMsg code, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string name = core::String(code);
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(statuses_.begin(), statuses_.end(), [&](const auto& s) {
                       return s.Status == name;
                   })) >= count;
        });
    }

    // Offers a value the way the bridge does (it is delivered only to a task waiting for it),
    // retrying until a task takes it; false if none did within the timeout.
    bool Offer(const std::string& value, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (lib_.Channels.ThreadListenWSocketTo->try_send(core::Secret(std::string(value)))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Whether a task waits on the application -> core channel right now (it takes the value).
    bool TakenNow(const std::string& value) {
        return lib_.Channels.ThreadListenWSocketTo->try_send(core::Secret(std::string(value)));
    }
    // The page's "Отменить": true when a running batch took it.
    bool CancelBatch() { return lib_.Channels.CancelBatch->Cancel(); }

    // The saved login's LastSignDate at the moment each status message was taken (the bridge reads
    // it then), once RecordSignDates() was called.
    void RecordSignDates() { recordDates_ = true; }
    std::vector<std::string> SignDatesAtStatus() const {
        std::lock_guard lock(mu_);
        return datesAtStatus_;
    }

    std::filesystem::path AgentFolder() const { return lib_.Paths->GetSettingPath(); }
    std::filesystem::path TempFolder() const { return lib_.Paths->GetTempDir(); }
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(TempFolder())) names.push_back(e.path().filename());
        return names;
    }
    std::string LogText() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(lib_.Paths->GetLogPath())) {
            all += ReadFile(e.path());
        }
        return all;
    }

    TempDir tmp_;
    ScopedEnv localAppData_{"LocalAppData", tmp_.path().string()};
    std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
    service::InitLibStruct lib_;
    service::DispatchTable table_ = service::DefaultDispatchTable();
    std::stop_source cancel_;
    std::atomic<bool> stopProcessing_{false};
    std::string lastLogText_;

private:
    void drain(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            auto msg = lib_.Channels.ThreadListenWSocketFrom->recv();
            if (!msg) return;
            std::string date;
            if (recordDates_) date = lib_.Config->LoadConfig().value_or(core::UserDataStruct{}).LastSignDate;
            std::lock_guard lock(mu_);
            if (recordDates_) datesAtStatus_.push_back(std::move(date));
            statuses_.push_back(std::move(*msg));
            changed_.notify_all();
        }
    }

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<core::ThreadMsgProcessing> statuses_;
    std::atomic<bool> recordDates_{false};
    std::vector<std::string> datesAtStatus_;
    std::jthread drainer_;
};

}  // namespace morvik::testing
