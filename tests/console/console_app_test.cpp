// SPDX-License-Identifier: Apache-2.0
// The console front end in this process, on a pseudo-terminal, with the batch's side of the
// channels played by the test: prompts, echo, passwords, cancel, progress, no terminal.

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../bridge/bridge_fixture.hpp"
#include "console_app.hpp"
#include "morvik/core/status.hpp"
#include "status_lines.hpp"
#include "terminal.hpp"

namespace morvik::console {
namespace {

using namespace std::chrono_literals;

TEST(StatusLinesTest, EachStatusShowsThePageText) {
    gui::MsgToFrontend r;
    r.Login = "anna";
    r.HstName = "svc.example";
    r.LastSignDate = "2024.03.05 14:07:09";
    r.UserInfo.FirstName = "Ivan";
    r.UserInfo.LastName = "Petrov";
    r.UserInfo.CompanyName = "Dev Company";
    const struct {
        const char* event;
        std::string status;
        std::string errorMsg;
        std::string number;
        std::vector<std::string> lines;
    } cases[] = {
        {"listen_server", core::String(core::CONNECTED), "", "", {"Подключен"}},
        {"listen_server", core::String(core::TRY_TO_RECONNECT), "x", "", {"Подключение..."}},
        {"listen_server", core::String(core::Token_Invalid), "Требуется повторный вход в систему", "",
         {"Требуется повторный вход в систему"}},
        {"listen_server", core::String(core::NOT_CONNECTED), "", "", {"40000: NOT_CONNECTED"}},
        {"status_msg", core::String(core::OLD_AGENT_VERSION), "https://dl.example/a", "7.0",
         {"Ваш агент устарел. Обновите приложение до версии 7.0", "Скачать: https://dl.example/a"}},
        {"status_msg", core::String(core::INSTALL_NECESSARY_SOFTWARE), "https://help.example/faq", "",
         {"Установите программное обеспечение ЗАО «Авест»", "Инструкция по установке: https://help.example/faq"}},
        {"status_msg", core::String(core::ENTER_KEY), "", "docs.zip",
         {"Введите пароль от ключа ЭЦП",
          "Пароль будет использован только для подписания документов в архиве \"docs.zip\"."}},
        {"status_msg", core::String(core::ENTER_PIN_ON_READER), "", "docs.zip",
         {"Введите ПИН-код на считывателе",
          "Нажмите Enter, затем введите ПИН-код на клавиатуре считывателя: он будет использован только для "
          "подписания документов в архиве \"docs.zip\"."}},
        {"status_msg", core::String(core::COUNT_OF_SIGN_DOCS), "", "Подписание 2/5",
         {"Идет пакетное подписание: Подписание 2/5"}},
        {"status_msg", core::String(core::FINISH_BATCH_SIGN), "", "", {"Пакетное подписание завершено"}},
        {"status_msg", core::String(core::BATCH_SIGN_NOT_FINISHED), "", "", {"Пакетное подписание не завершено"}},
        {"status_msg", core::String(core::CANCEL_BATCH_SIGN), "", "", {"Пакетное подписание отменено"}},
        {"status_msg", core::String(core::UN_CORRECT_PASS), "", "", {"Неверный пароль"}},
        {"status_msg", core::String(core::PRIVATE_KEY_CARRIER_MISSING), "", "",
         {"Для подписания документов, вставьте ключ ЭЦП от ГосСУОК в USB порт вашего компьютера"}},
        {"status_msg", core::String(core::AGENT_CAN_BE_UPDATE), "https://dl.example/b", "6.9",
         {"Доступна новая версия агента 6.9.", "Скачать: https://dl.example/b"}},
        {"status_msg", core::String(core::AGENT_UPDATE_STATE), "", "downloading", {"Загрузка обновления..."}},
        {"status_msg", core::String(core::AGENT_UPDATE_STATE), "HTTP status 404", "failed",
         {"Не удалось обновить агент: HTTP status 404"}},
        {"status_msg", core::String(core::AWAITING_SERVER_RESPONSE), "", "",
         {"Ожидаю подтверждения завершения операции"}},
        {"status_msg", core::String(core::FINISH_SIGN), "", "", {"Последнее подписание 2024.03.05 14:07:09"}},
        {"status_msg", core::String(core::Token_Load_Unsuccessful), "boom", "",
         {"Не удалось подлючиться к серверу. Попробуйте позже"}},
        {"status_msg", core::String(core::Token_Load_Success), "the-token", "", {}},
        {"status_msg", core::String(core::Token_Load_Success), "the-token", "write auth.json: No space left on device",
         {"Вход выполнен, но не сохранен: при следующем запуске потребуется войти заново (write auth.json: No space "
          "left on device)"}},
        {"status_msg", core::String(core::Start_Listen_Server), "", "",
         {"Подключен: anna (svc.example), Ivan Petrov, Dev Company"}},
    };
    for (const auto& c : cases) {
        r.Status = c.status;
        r.ErrorMsg = c.errorMsg;
        r.NumberField = c.number;
        EXPECT_EQ(StatusLines(c.event, r), c.lines) << c.status;
    }
}

TEST(TerminalSafeTest, ControlCharactersAndBrokenUtf8AreReplaced) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A valid control character becomes one mark whatever its length, so the two bytes c2 9b give
    // one. Invalid input gives one mark per byte: the overlong c0 af gives two, the surrogate ed
    // a0 80 three. The no-break space c2 a0 lies just past the control range and is kept. Some
    // literals are split because a hex escape would swallow the digits after it.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Подключен: ООО «Ромашка» €𝄞", "Подключен: ООО «Ромашка» €𝄞"},
        {"clear\x1b[2Jscreen", "clear" + r + "[2Jscreen"},
        {"a\nfake line\r\tand bell\a", "a" + r + "fake line" + r + r + "and bell" + r},
        {std::string("nul\0byte", 8), "nul" + r + "byte"},
        {"del\x7f", "del" + r},
        {"c1 csi \xc2\x9b" "31m and nel \xc2\x85", "c1 csi " + r + "31m and nel " + r},
        {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
        {"lone csi \x9b" "31m", "lone csi " + r + "31m"},
        {"cut \xd0", "cut " + r},
        {"overlong \xc0\xaf and surrogate \xed\xa0\x80", "overlong " + r + r + " and surrogate " + r + r + r},
        {"too high \xf4\x90\x80\x80", "too high " + r + r + r + r},
    };
    for (const auto& c : cases) {
        // The input is printed in escaped form, so a failing case does not send its control
        // characters to the terminal of whoever runs the tests.
        EXPECT_EQ(TerminalSafe(c.in), c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(StatusLinesTest, ProgressIsParsedAndDrawn) {
    // One of four in eight cells fills 8 * 1 / 4 = 2 of them.
    EXPECT_EQ(ProgressBar(ParseProgress("Подписание 1/4").value(), 8), "[##------] Подписание 1/4");
    EXPECT_EQ(ProgressBar(ParseProgress("Подписание 4/4").value(), 4), "[####] Подписание 4/4");
    // Parsing refuses what could not be drawn: no numbers, a count above the total, which would
    // overfill the bar, and a total of zero, which would be divided by.
    for (const char* bad : {"", "Подписание", "Подписание 5/4", "Подписание x/4", "Подписание 1/0"}) {
        EXPECT_FALSE(ParseProgress(bad).has_value()) << bad;
    }
}

// A pseudo-terminal: the console works on the slave side, the test types and reads on the master.
class Pty {
public:
    // Both ends belong to this object. The master is set non-blocking, so a read in WaitFor cannot
    // hold the test beyond its deadline.
    Pty() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // The console changes the settings of the same slave terminal, so reading them here shows
    // whether typed text would be echoed at this moment.
    bool EchoOn() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // Waits until the output read so far contains the text.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The output is kept from call to call and nothing is consumed, so text that was printed
        // earlier matches at once. To wait for a repeated prompt, a test has to include what comes
        // before it, such as the "Неверный пароль" line.
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{master, POLLIN, 0};
            // A short poll, so that the deadline is looked at again at least about every 50 ms
            // while nothing is printed.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The negation uses the result of write, which quiets the unused-result warning where a plain
    // cast to void may not. The text must end in a newline for the console to get a complete line.
    void Type(const std::string& text) { (void)!::write(master, text.data(), text.size()); }

    int master = -1;
    int slave = -1;
    std::string output;
};

// The read end of a pipe the console prints to, drained all the time (a full pipe would stall the
// console's main loop, which is what some tests watch).
class PipeOutput {
public:
    PipeOutput() {
        EXPECT_EQ(::pipe(fds_), 0);
        // Started in the constructor body, when the pipe, the mutex and the text already exist for
        // the thread to use.
        reader_ = std::jthread([this](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                pollfd p{fds_[0], POLLIN, 0};
                // The time limit lets the loop notice a stop request even when nobody writes.
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[1024];
                const ssize_t n = ::read(fds_[0], buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard lock(mu_);
                text_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        });
    }
    ~PipeOutput() {
        // The thread is stopped and joined before the descriptors are closed. Otherwise it could
        // poll a number that is already closed or has been given to another file.
        reader_.request_stop();
        reader_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // The descriptor stays owned by this object: the console may write to it but the caller must
    // not close it.
    [[nodiscard]] int WriteEnd() const { return fds_[1]; }
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        // Searches everything printed so far, so a text has to be unique to the moment that is
        // being waited for.
        return changed_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
    }
    std::string Text() {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable changed_;
    std::string text_;
    std::jthread reader_;
};

// The console over an assembled core; the test plays the batch on the channels.
class ConsoleAppTest : public ::testing::Test {
protected:
    // The console's own login attempt (its service is nowhere) fails at a moment of its own and
    // prints its retry. Its next attempt is an hour away; a test that checks lines next to each
    // other first waits for the retry line, so that nothing of the attempt lands between them.
    void start(ConsoleOptions options, int outputFd) {
        if (options.loginRetryDelay == ConsoleOptions{}.loginRetryDelay) options.loginRetryDelay = std::chrono::hours(1);
        printer_ = std::make_unique<Printer>(outputFd);
        app_ = std::make_unique<ConsoleApp>(*h_.frontend, *printer_, options);
        h_.frontend->ZarvoInit(app_->Window());
        run_ = std::async(std::launch::async, [this] { return app_->Run(); });
    }
    void TearDown() override {
        if (app_ && run_.valid()) {
            app_->Interrupt(true);
            ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
        }
        h_.frontend.reset();  // its forwarding task reports to the console's window
    }
    void status(core::TypeMsg code, const std::string& number = "") {
        ASSERT_TRUE(h_.back.GetChannels().ThreadListenWSocketFrom->send(core::MakeStatusMsg(code, "", number)));
    }
    std::optional<std::string> batchReceives() {
        auto typed = h_.back.GetChannels().ThreadListenWSocketTo->recv_for(10s);
        if (!typed) return std::nullopt;
        return typed->Text();
    }
    // A batch signing running in the core, as far as its cancel is concerned.
    std::unique_ptr<core::BatchCancel::Scope> runningBatch() {
        return std::make_unique<core::BatchCancel::Scope>(*h_.back.GetChannels().CancelBatch, std::stop_token());
    }
    static bool cancelled(const core::BatchCancel::Scope& batch) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!batch.Cancelled()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Declared first and so destroyed last, after the app whose window the bridge uses. This is
    // why TearDown releases the bridge by hand.
    gui::testing::BridgeHarness h_{gui::testing::CoreSetup{.bridge = {.firstMessageDelay = 0ms}}};
    std::unique_ptr<Printer> printer_;
    std::unique_ptr<ConsoleApp> app_;
    std::future<int> run_;
};

TEST_F(ConsoleAppTest, PasswordIsTypedWithEchoOffAndAWrongOneIsAskedAgain) {
    Pty pty;
    start({.inputFd = pty.slave}, pty.slave);
    ASSERT_TRUE(pty.WaitFor("Повторная попытка входа через")) << pty.output;
    status(core::ENTER_KEY, "docs.zip");
    ASSERT_TRUE(pty.WaitFor("Пароль: ")) << pty.output;
    EXPECT_NE(pty.output.find("в архиве \"docs.zip\"."), std::string::npos);
    EXPECT_FALSE(pty.EchoOn());

    pty.Type("wrong-one\n");
    EXPECT_EQ(batchReceives(), "wrong-one");
    status(core::UN_CORRECT_PASS);
    ASSERT_TRUE(pty.WaitFor("Неверный пароль\r\nПароль: ")) << pty.output;
    EXPECT_FALSE(pty.EchoOn());

    pty.Type("right-one\n");
    EXPECT_EQ(batchReceives(), "right-one");
    status(core::COUNT_OF_SIGN_DOCS, "Подписание 1/4");
    ASSERT_TRUE(pty.WaitFor("Идет пакетное подписание [#######-----------------------] Подписание 1/4"))
        << pty.output;
    EXPECT_TRUE(pty.EchoOn());
    status(core::COUNT_OF_SIGN_DOCS, "Подписание 4/4");
    ASSERT_TRUE(pty.WaitFor("\r\033[KИдет пакетное подписание [##############################] Подписание 4/4"));
    status(core::AWAITING_SERVER_RESPONSE);
    ASSERT_TRUE(pty.WaitFor("\r\033[KОжидаю подтверждения завершения операции\r\n")) << pty.output;

    EXPECT_EQ(pty.output.find("wrong-one"), std::string::npos) << "typed passwords are never echoed";
    EXPECT_EQ(pty.output.find("right-one"), std::string::npos);
}

// A reader with its own PIN pad: the console asks only for Enter, and what is typed here (a PIN
// typed on the wrong keyboard) never reaches the batch; a password prompt after it asks as before.
TEST_F(ConsoleAppTest, ForAPinTypedOnTheReaderOnlyEnterIsAskedAndNothingTypedIsSent) {
    Pty pty;
    start({.inputFd = pty.slave}, pty.slave);
    ASSERT_TRUE(pty.WaitFor("Повторная попытка входа через")) << pty.output;
    status(core::ENTER_PIN_ON_READER, "docs.zip");
    ASSERT_TRUE(pty.WaitFor("Нажмите Enter: ")) << pty.output;
    EXPECT_NE(pty.output.find("Введите ПИН-код на считывателе"), std::string::npos);
    EXPECT_EQ(pty.output.find("Пароль: "), std::string::npos);
    pty.Type("1234\n");
    EXPECT_EQ(batchReceives(), "");
    status(core::UN_CORRECT_PASS);
    ASSERT_TRUE(pty.WaitFor("Неверный пароль\r\nНажмите Enter: ")) << pty.output;
    pty.Type("\n");
    EXPECT_EQ(batchReceives(), "");
    status(core::FINISH_BATCH_SIGN);

    status(core::ENTER_KEY, "next.zip");
    ASSERT_TRUE(pty.WaitFor("Пароль: ")) << pty.output;
    pty.Type("typed\n");
    EXPECT_EQ(batchReceives(), "typed");
}

TEST_F(ConsoleAppTest, CtrlCAtThePromptCancelsTheBatchASecondOneExits) {
    Pty pty;
    start({.inputFd = pty.slave}, pty.slave);
    // Registered before the prompt, so that the interrupt finds a batch to cancel.
    const auto batch = runningBatch();
    status(core::ENTER_KEY, "docs.zip");
    ASSERT_TRUE(pty.WaitFor("Пароль: "));
    app_->Interrupt(false);
    EXPECT_TRUE(cancelled(*batch));
    ASSERT_TRUE(pty.WaitFor("Отмена пакетного подписания..."));
    EXPECT_TRUE(pty.EchoOn());
    EXPECT_EQ(run_.wait_for(200ms), std::future_status::timeout) << "the first Ctrl+C only cancels";

    // The batch scope is still alive here, so the second interrupt ends the console without
    // waiting for the batch to finish.
    app_->Interrupt(false);
    ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run_.get(), kExitOk);
    EXPECT_TRUE(pty.WaitFor("Отключение от сервиса..."));
}

TEST_F(ConsoleAppTest, CtrlCDuringSigningCancelsThenTheBatchReportsIt) {
    Pty pty;
    start({.inputFd = pty.slave}, pty.slave);
    const auto batch = runningBatch();
    status(core::COUNT_OF_SIGN_DOCS, "Подписание 1/3");
    ASSERT_TRUE(pty.WaitFor("Подписание 1/3"));
    app_->Interrupt(false);
    EXPECT_TRUE(cancelled(*batch));
    // The cancel only asks the batch to stop. The message that it was cancelled comes from the
    // batch itself, which the test plays here.
    status(core::CANCEL_BATCH_SIGN);
    ASSERT_TRUE(pty.WaitFor("Пакетное подписание отменено"));
    EXPECT_EQ(run_.wait_for(100ms), std::future_status::timeout);
}

// Ctrl+C offers the cancel before anything else: a batch signed with the service's password has
// shown neither a prompt nor progress yet, and is cancelled all the same; only when no batch takes
// the cancel does the console disconnect and end.
TEST_F(ConsoleAppTest, CtrlCCancelsARunningBatchBeforeAnyProgressElseExits) {
    const struct {
        const char* name;
        bool batchRuns;
    } cases[] = {{"a batch runs", true}, {"no batch", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        // start() replaces the printer and the app of the previous round, which is why each round
        // ends Run and takes its result before the next begins.
        start({.inputFd = pty.slave}, pty.slave);
        const auto batch = c.batchRuns ? runningBatch() : nullptr;
        // Sent straight after the start, with no status before it, so the console has nothing on
        // the screen that hints at a batch and must ask the core.
        app_->Interrupt(false);
        if (c.batchRuns) {
            EXPECT_TRUE(cancelled(*batch));
            ASSERT_TRUE(pty.WaitFor("Отмена пакетного подписания..."));
            EXPECT_EQ(run_.wait_for(200ms), std::future_status::timeout) << "the console goes on";
            // With a batch the first interrupt was spent on the cancel, so a forced one is needed
            // to end. Without a batch the first was already enough.
            app_->Interrupt(true);
        }
        ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(run_.get(), kExitOk);
        EXPECT_TRUE(pty.WaitFor("Отключение от сервиса..."));
    }
}

TEST_F(ConsoleAppTest, PasswordsComeFromTheDescriptorOnePerLine) {
    int pw[2];
    ASSERT_EQ(::pipe(pw), 0);
    const std::string lines = "first\nsecond\n";
    // The 13 bytes fit in the pipe, so the write finishes before anyone reads. Closing the write
    // end afterwards makes the console see the end of input after "second".
    ASSERT_EQ(::write(pw[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(pw[1]);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    start({.nonInteractive = true, .passwordFd = pw[0]}, out[1]);

    status(core::ENTER_KEY, "a.zip");
    EXPECT_EQ(batchReceives(), "first");
    // A rejected password makes the console take the next line by itself, as there is nobody to
    // ask again.
    status(core::UN_CORRECT_PASS);
    EXPECT_EQ(batchReceives(), "second");
    status(core::FINISH_BATCH_SIGN);
    // The descriptor has no more lines: the next batch is cancelled with the reason.
    const auto batch = runningBatch();
    // Both lines are used up, so the read meets the end of input and the batch is cancelled
    // instead of being left to wait.
    status(core::ENTER_KEY, "b.zip");
    EXPECT_TRUE(cancelled(*batch));
    ::close(pw[0]);
    ::close(out[1]);
    ::close(out[0]);
}

// A read of -passwordFd never holds up the console: a request that waits for a line ends when
// listening or the batch ends, and a line written afterwards goes to the next request only.
TEST_F(ConsoleAppTest, APasswordRequestOfTheDescriptorEndsWithListeningOrTheBatch) {
    struct Case {
        const char* name;
        const char* event;
        core::TypeMsg code;
        const char* shown;
    };
    const Case cases[] = {
        {"listening ends", gui::kListenServerEvent, core::TRY_TO_RECONNECT, "Подключение..."},
        {"the batch is cancelled", gui::kStatusMsgEvent, core::CANCEL_BATCH_SIGN, "Пакетное подписание отменено"},
    };
    int pw[2];
    ASSERT_EQ(::pipe(pw), 0);
    PipeOutput output;
    // The write end of the password pipe stays open, so a read waits for a line and does not meet
    // the end of input. The reconnect delay of an hour keeps an attempt to reconnect out of the
    // test.
    start({.nonInteractive = true, .passwordFd = pw[0], .reconnectDelay = std::chrono::hours(1)}, output.WriteEnd());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name differs in each round because the output of earlier rounds is still searched.
        const std::string archive = std::string(c.name) + ".zip";
        status(core::ENTER_KEY, archive);
        ASSERT_TRUE(output.WaitFor("в архиве \"" + archive + "\".")) << output.Text();

        // Nothing is written: the console still shows what happens next.
        gui::MsgToFrontend ended;
        ended.Status = core::String(c.code);
        // Given straight to the window: messages sent through the channel are forwarded as status
        // events, and the first case needs a listening event.
        app_->Window()->EventsEmit(c.event, ended);
        EXPECT_TRUE(output.WaitFor(c.shown, 5s)) << "the console waits for the descriptor\n" << output.Text();

        const std::string late = std::string(c.name) + "\n";
        ASSERT_EQ(::write(pw[1], late.data(), late.size()), static_cast<ssize_t>(late.size()));
        // Nobody may be offered this line now. A password handed over late could be taken by a
        // batch it was not meant for.
        EXPECT_FALSE(h_.back.GetChannels().ThreadListenWSocketTo->recv_for(300ms).has_value())
            << "a line for an ended request is offered to nobody";
        status(core::ENTER_KEY, "next " + archive);
        // The late line was left in the pipe and not lost. It carries the name of its case, which
        // shows that the request got this round's line.
        EXPECT_EQ(batchReceives(), c.name) << "the next request reads it\n" << output.Text();
        status(core::FINISH_BATCH_SIGN);
    }
    app_->Interrupt(true);
    // The console is ended while its descriptors are still open, since it may be reading the one
    // and printing to the other.
    ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
    run_.get();
    ::close(pw[0]);
    ::close(pw[1]);
}

TEST_F(ConsoleAppTest, WithoutATerminalOrPasswordSourceTheBatchIsCancelledWithTheReason) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    const int devNull = ::open("/dev/null", O_RDONLY);
    morvik::testing::LogCapture log;
    // /dev/null is no terminal and no password descriptor is given, so the console has nowhere to
    // ask.
    start({.inputFd = devNull}, out[1]);
    const auto batch = runningBatch();
    status(core::ENTER_KEY, "docs.zip");
    EXPECT_TRUE(cancelled(*batch));

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The cancel can be seen before its reason has been printed, so the pipe is read until the
    // text arrives or five seconds pass. The read end is non-blocking to keep that limit.
    while (text.find("пакетное подписание отменено") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        char buf[1024];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(text.find("нет терминала и не задан -passwordFd"), std::string::npos) << text;
    // The reason goes to the log as well, for a console that runs with nobody watching its output.
    EXPECT_NE(log.Text().find("нет терминала и не задан -passwordFd"), std::string::npos);
    // The console writes until it ends (its last line comes on the interrupt): it ends before the
    // pipe's read end is closed, or that last write would raise SIGPIPE.
    app_->Interrupt(true);
    ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
    run_.get();
    ::close(devNull);
    ::close(out[0]);
    ::close(out[1]);
}

}  // namespace
}  // namespace morvik::console
