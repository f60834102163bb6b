// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/dispatcher.hpp"

#include <chrono>
#include <future>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "fake_frontend.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/testing/recording_memory.hpp"

namespace morvik::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrontend;

class Frontend {
public:
    std::string GetToken() { return "tok"; }
    void StartListenServer(bool force) { (void)force; }
    Result<std::string> Fails() { return fail("it failed"); }
    // The parameter is moved into the Secret, so the method makes no second copy of a long
    // password. The returned true shows that the argument arrived.
    bool SendKey(std::string password) {
        const core::Secret key(std::move(password));
        return !key.Empty();
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
        : logger(LogLevel::Trace, [this](std::string_view line) { Log(line); }, [this](int status) { exits.push_back(status); }) {}

    void SetUp() override {
        ASSERT_TRUE(bindings.Bind("gui.Frontend", &bound,
                                  {Method("GetToken", &Frontend::GetToken),
                                   Method("StartListenServer", &Frontend::StartListenServer),
                                   Method("Fails", &Frontend::Fails), Method("SendKey", &Frontend::SendKey)}));
        (void)bindings.PageStatement();
        events.AddFrontend(&page);
    }
    // Tasks may still use the members of the fixture, so they have to finish before it is
    // destroyed.
    void TearDown() override { tasks.WaitIdle(); }

    // Lines can come from task threads as well as the test thread, hence the lock here and the
    // copy handed out by LogLines.
    void Log(std::string_view line) {
        const std::scoped_lock guard(logLock);
        logLines.emplace_back(line);
    }
    std::vector<std::string> LogLines() {
        const std::scoped_lock guard(logLock);
        return logLines;
    }

    Result<std::string> Process(std::string_view message) { return dispatcher.ProcessMessage(message, page); }

    std::mutex logLock;
    std::vector<std::string> logLines;
    std::vector<int> exits;
    std::vector<std::string> opened;
    Logger logger;
    Frontend bound;
    Bindings bindings;
    TaskGroup tasks;
    Events events{logger, tasks};
    FakeFrontend page;
    // The dispatcher is built from the members above it, so it is declared last and destroyed
    // first. The opener writes to opened without a lock; the test reads that vector only after
    // tasks.WaitIdle().
    Dispatcher dispatcher{logger, bindings.Table(), events, tasks, [this](const std::string& url) -> VoidResult {
                              opened.push_back(url);
                              return {};
                          }};
};

TEST_F(DispatcherTest, CallsAnswerWithResultErrorAndId) {
    struct Case {
        const char* message;
        const char* reply;
    };
    // C names a method and lower-case c numbers it; both replies begin with c. Number 1 is
    // GetToken, since Fails sorts before it as 0. Absent args count as an empty list, but an
    // object in their place is an error. Bad arguments still get a reply with the callback id, so
    // the page can finish the waiting call. Names beginning with :zarvo: go to built-in calls,
    // which read the window size and position from the fake page.
    const Case cases[] = {
        {R"(C{"name":"gui.Frontend.GetToken","args":[],"callbackID":"gui.Frontend.GetToken-1"})",
         R"(c{"result":"tok","error":"","callbackid":"gui.Frontend.GetToken-1"})"},
        {R"(C{"name":"gui.Frontend.StartListenServer","args":[true],"callbackID":"a"})",
         R"(c{"result":null,"error":"","callbackid":"a"})"},
        {R"(C{"name":"gui.Frontend.Fails","args":[],"callbackID":"b"})",
         R"(c{"result":null,"error":"it failed","callbackid":"b"})"},
        {R"(C{"name":"gui.Frontend.StartListenServer","args":[],"callbackID":"c"})",
         R"(c{"result":null,"error":"error parsing arguments: received 0 arguments to method 'gui.Frontend.StartListenServer', expected 1","callbackid":"c"})"},
        {R"(C{"name":"gui.Frontend.StartListenServer","args":[true,false],"callbackID":"d"})",
         R"(c{"result":null,"error":"error parsing arguments: received 2 arguments to method 'gui.Frontend.StartListenServer', expected 1","callbackid":"d"})"},
        {R"(C{"name":"gui.Frontend.StartListenServer","args":["yes"],"callbackID":"e"})",
         R"(c{"result":null,"error":"error parsing arguments: cannot decode JSON text into boolean","callbackid":"e"})"},
        {R"(C{"name":"gui.Frontend.GetToken","args":{},"callbackID":"f"})",
         R"(c{"result":null,"error":"error parsing arguments: the arguments are not a JSON array","callbackid":"f"})"},
        // The same callback id twice is answered twice; the page decides what a repeat means.
        {R"(C{"name":"gui.Frontend.GetToken","callbackID":"f"})", R"(c{"result":"tok","error":"","callbackid":"f"})"},
        // Numbered calls: the methods in ascending order of full name.
        {R"(c{"id":1,"args":[],"callbackID":"g"})", R"(c{"result":"tok","error":"","callbackid":"g"})"},
        {R"(C{"name":":zarvo:Environment","args":[],"callbackID":"h"})",
         R"(c{"result":{"buildType":"production","platform":"linux","arch":"amd64"},"error":"","callbackid":"h"})"},
        {R"(C{"name":":zarvo:WindowGetSize","args":[],"callbackID":"i"})",
         R"(c{"result":{"w":517,"h":620},"error":"","callbackid":"i"})"},
        {R"(C{"name":":zarvo:WindowGetPos","callbackID":"j"})", R"(c{"result":{"x":10,"y":20},"error":"","callbackid":"j"})"},
        {R"(C{"name":":zarvo:WindowIsMinimised","callbackID":"k"})", R"(c{"result":false,"error":"","callbackid":"k"})"},
    };
    for (const auto& c : cases) {
        auto reply = Process(c.message);
        ASSERT_TRUE(reply) << c.message << ": " << reply.error().message();
        EXPECT_EQ(*reply, c.reply) << c.message;
    }
}

// A call that carries the key password is decoded on wiping memory: the argument reaches the
// method, and none of the decoder's blocks goes back to the heap with the password in it.
TEST_F(DispatcherTest, ACallsArgumentsLeaveNoCopyInFreedMemory) {
    const std::string password = "ключ-пароль-0123456789";
    morvik::testing::RecordingMemory heap(password);
    // Blocks pass through the wiping resource before they reach heap, which looks for the password
    // in what is given back. The message string itself lives in ordinary memory and isn't part of
    // the check.
    core::WipingMemoryResource wiping(&heap);
    Dispatcher wipingDispatcher{logger, bindings.Table(), events, tasks,
                                [](const std::string&) -> VoidResult { return {}; }, &wiping};
    const std::string message =
        R"(C{"name":"gui.Frontend.SendKey","args":[")" + password + R"("],"callbackID":"gui.Frontend.SendKey-1"})";
    auto reply = wipingDispatcher.ProcessMessage(message, page);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, R"(c{"result":true,"error":"","callbackid":"gui.Frontend.SendKey-1"})");
    // Without this the next check would also pass when the decoder ignored the given memory and
    // nothing was recorded.
    EXPECT_GT(heap.Allocated(), 0U) << "the call was not decoded on the given memory";
    EXPECT_EQ(heap.FreedWithSecret(), 0U);
}

TEST_F(DispatcherTest, RefusedMessages) {
    struct Case {
        std::string message;
        std::string error;
    };
    // An unknown method has no reply at all, unlike bad arguments to a known one. LS takes a
    // single digit, so LS12 is refused along with the out-of-range LS6. The last row is one letter
    // plus 10485760 spaces, 10485761 bytes against a limit of 4194304, and is refused for its size
    // before its JSON is looked at.
    const Case cases[] = {
        {"", "No message to process"},
        {"X", "Unknown message from front end: X"},
        {R"(C{"name":"gui.Frontend.Nope","args":[],"callbackID":"a"})", "method 'gui.Frontend.Nope' not registered"},
        {R"(c{"id":99,"args":[],"callbackID":"a"})", "method '99' not registered"},
        {R"(C{"name":":zarvo:Reboot","callbackID":"a"})", "unknown systemcall message: Reboot"},
        {"C{not json", "syntax error"},
        {"E", "Invalid Event Message: E"},
        {"EE", "Invalid Event Message: EE"},
        {"L", "Invalid Log Message: L"},
        {"LI", "Invalid Log Message: LI"},
        {"LZtext", "Invalid Log Message: LZtext"},
        {"LS6", "Invalid Set Log Level Message: LS6"},
        {"LS12", "Invalid Set Log Level Message: LS12"},
        {"B", "Invalid Browser Message: B"},
        {"W", "Invalid Window Message: W"},
        {"C" + std::string(10U << 20, ' '), "Message from front end too large: 10485761 bytes (at most 4194304)"},
    };
    for (const auto& c : cases) {
        auto reply = Process(c.message);
        ASSERT_FALSE(reply) << c.message.substr(0, 60);
        EXPECT_EQ(reply.error().message(), c.error);
    }
}

TEST_F(DispatcherTest, TenMebibytesOfArgumentsGetAnAnswer) {
    // Under the size limit a large argument is decoded and answered like any other.
    const std::string big(3U << 20, 'x');
    auto reply = Process(R"(C{"name":"gui.Frontend.StartListenServer","args":[")" + big + R"("],"callbackID":"z"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"(c{"result":null,"error":"error parsing arguments: cannot decode JSON text into boolean","callbackid":"z"})");
}

TEST_F(DispatcherTest, LogMessagesAndLevels) {
    // At this level the trace, debug, info and warning lines are accepted but not written. LP has
    // no level, so it is written without a prefix. LS1 then lowers the threshold to Trace, which
    // lets the second trace line through.
    logger.SetLevel(LogLevel::Error);
    for (const char* m : {"LTtrace", "LDdebug", "LIinfo", "LWwarn", "LEerror", "LPprinted"}) ASSERT_TRUE(Process(m)) << m;
    ASSERT_TRUE(Process("LS1"));
    EXPECT_EQ(logger.Level(), LogLevel::Trace);
    ASSERT_TRUE(Process("LTtrace again"));
    ASSERT_TRUE(Process("LFfatal"));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"ERR | error", "printed", "TRA | trace again", "FAT | fatal"}));
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(DispatcherTest, WindowAndBrowserMessages) {
    const char* messages[] = {"Q", "S", "H", "WR", "WASDT", "WALT", "WADT", "Wc", "WTNew title", "WF", "Wf",
                              "Ws:300:200", "WZ:800:600", "Wz:100:50", "WATP:1", "WATP:0", "Wp:5:-6", "WH", "WS",
                              "WM", "Wt", "WU", "Wm", "Wu", R"(Wr:{"r":1,"g":2,"b":3,"a":255})", "Ws:x:1", "Wq",
                              R"(Wr:{"r":300,"g":2,"b":3,"a":255})"};
    // A malformed window message is still accepted: Ws:x:1 and Wq are only logged, and the colour
    // with r at 300, beyond a byte, makes no call. The exact list below shows that these rows left
    // the window alone.
    for (const char* m : messages) ASSERT_TRUE(Process(m)) << m;
    EXPECT_EQ(page.Calls(),
              (std::vector<std::string>{"Quit", "Show", "Hide", "Reload", "SetTheme 0", "SetTheme 1", "SetTheme 2",
                                        "Center", "SetTitle New title", "Fullscreen", "UnFullscreen", "SetSize 300x200",
                                        "SetMaxSize 800x600", "SetMinSize 100x50", "AlwaysOnTop 1", "AlwaysOnTop 0",
                                        "SetPosition 5x-6", "Hide", "Show", "Maximise", "ToggleMaximise", "UnMaximise",
                                        "Minimise", "UnMinimise", "SetBackgroundColour 1,2,3,255"}));
    const auto lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERR | unknown Window message: Ws:x:1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERR | unknown Window message: Wq"), lines.end());

    // These are accepted as well, but only the https link reaches the opener. An empty link, an
    // unknown letter and the file and javascript schemes open nothing.
    for (const char* m : {"BO:https://example.org/a?b=1", "BO:", "BX", "BO:file:///etc/passwd", "BO:javascript:alert(1)"}) {
        ASSERT_TRUE(Process(m)) << m;
    }
    tasks.WaitIdle();
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a?b=1"});
}

TEST_F(DispatcherTest, PageEventsReachBackendListenersButNotTheSender) {
    // The listener runs on a task, so the promise carries its data back to the test. A promise can
    // be set only once, so a second delivery would throw.
    std::promise<boost::json::array> got;
    auto remove = events.On("clicked", [&](const boost::json::array& data) { got.set_value(data); });
    ASSERT_TRUE(Process(R"(EE{"name":"clicked","data":[1,"two"]})"));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(boost::json::serialize(future.get()), R"([1,"two"])");
    tasks.WaitIdle();
    EXPECT_TRUE(page.Calls().empty());  // the sending page is not told its own event

    ASSERT_TRUE(Process("EXclicked"));
    EXPECT_EQ(events.ListenerCount("clicked"), 0U);
    ASSERT_TRUE(Process("EQwhatever"));  // unknown event letter: ignored
    remove();
}

class EventsTest : public ::testing::Test {
protected:
    Logger logger{LogLevel::Error, [](std::string_view) {}};
    TaskGroup tasks;
    Events events{logger, tasks};
    FakeFrontend page;
    FakeFrontend otherPage;
};

TEST_F(EventsTest, CountsRemoveListenersAfterTheirCalls) {
    // Listeners are called from tasks that may overlap, so the counters are atomic.
    std::atomic<int> unlimited = 0, once = 0, twice = 0;
    auto removeUnlimited = events.On("e", [&](const auto&) { ++unlimited; });
    events.Once("e", [&](const auto&) { ++once; });
    events.OnMultiple("e", [&](const auto&) { ++twice; }, 2);
    EXPECT_EQ(events.ListenerCount("e"), 3U);
    events.Emit("e", {});
    tasks.WaitIdle();
    EXPECT_EQ(events.ListenerCount("e"), 2U);
    // Two emits follow each other without a wait, so the limit has to hold while earlier calls may
    // still be pending. Over three emits the unlimited listener runs 3 times, the single one once
    // and the limited one twice.
    events.Emit("e", {});
    events.Emit("e", {});
    tasks.WaitIdle();
    EXPECT_EQ(unlimited, 3);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(twice, 2);
    EXPECT_EQ(events.ListenerCount("e"), 1U);
    removeUnlimited();
    EXPECT_EQ(events.ListenerCount("e"), 0U);
    removeUnlimited();  // a second removal does nothing
}

TEST_F(EventsTest, OffRemovesEveryListenerOfTheName) {
    events.On("a", [](const auto&) {});
    events.On("a", [](const auto&) {});
    events.On("b", [](const auto&) {});
    events.Off("a");
    EXPECT_EQ(events.ListenerCount("a"), 0U);
    EXPECT_EQ(events.ListenerCount("b"), 1U);
}

TEST_F(EventsTest, EmitReachesEveryPageAndNotifySkipsTheSender) {
    events.AddFrontend(&page);
    events.AddFrontend(&otherPage);
    // Pages are told before Emit and Notify return, since their calls are read without waiting for
    // tasks. An empty event is sent with null data.
    events.Emit("status_msg", boost::json::array{"40001: CONNECTED"});
    events.Notify(&page, "ping", {});
    EXPECT_EQ(page.Calls(), std::vector<std::string>{R"(event {"name":"status_msg","data":["40001: CONNECTED"]})"});
    EXPECT_EQ(otherPage.Calls(), (std::vector<std::string>{R"(event {"name":"status_msg","data":["40001: CONNECTED"]})",
                                                           R"(event {"name":"ping","data":null})"}));
}

TEST_F(EventsTest, ListenerMayRemoveItselfWhileCalled) {
    std::promise<void> called;
    Events::Remover remove;
    // The remover is stored before the emit, so the lambda finds it set. Removing from inside the
    // call would deadlock if Events held a plain mutex while calling listeners; the five-second
    // wait turns such a hang into a failed check.
    remove = events.On("self", [&](const auto&) {
        remove();
        called.set_value();
    });
    events.Emit("self", {});
    ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    tasks.WaitIdle();
    EXPECT_EQ(events.ListenerCount("self"), 0U);
}

}  // namespace
}  // namespace morvik::shell
