// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/binding.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "morvik/shell/page_scripts.hpp"

namespace morvik::shell {
namespace {

struct Message {
    std::string Status;
    std::int32_t Code = 0;
    // This name stands for the struct in the page's description of inputs and outputs. The tuple
    // below sets the JSON keys and their order, so {"status":"ok","code":7} depends on it.
    static constexpr std::string_view bindingTypeName = "gui.MsgToFrontend";
    static constexpr auto fields = std::tuple{
        core::json::Field{"status", &Message::Status},
        core::json::Field{"code", &Message::Code},
    };
};

// The signatures cover the shapes that are described and answered differently: no result, a plain
// value, a value or an error, an error alone, a const method, a struct and a list. In the
// description a Result adds an "error" output after its value.
class Probe {
public:
    void Ping() { ++pings; }
    std::string Echo(const std::string& text) { return "echo:" + text; }
    Result<Message> Fetch(bool broken) {
        if (broken) return fail("fetch broke");
        return Message{"ok", 7};
    }
    VoidResult Check(std::string text) {
        if (text.empty()) return fail("empty text");
        return {};
    }
    bool Both(std::int32_t n, double d) const { return n > 0 && d > 0.5; }
    Message Record(Message m) { return Message{m.Status + "!", m.Code + 1}; }
    std::vector<std::string> Split(std::vector<std::string> parts) { return parts; }
    void Startup() {}

    int pings = 0;
};

std::vector<MethodEntry> ProbeMethods() {
    return {
        Method("Ping", &Probe::Ping),       Method("Echo", &Probe::Echo),   Method("Fetch", &Probe::Fetch),
        Method("Check", &Probe::Check),     Method("Both", &Probe::Both),   Method("Record", &Probe::Record),
        Method("Split", &Probe::Split),     Method("Startup", &Probe::Startup),
    };
}

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bindings.Bind("test.Probe", &probe, ProbeMethods())); }

    // Serves calls whose arguments decode. An error returned by the method itself still counts as
    // success here and sits in the outcome's error field; only a call that couldn't be made fails
    // the check.
    CallOutcome Call(std::string_view method, std::string_view argsJson) {
        auto m = bindings.Table().Find(method);
        EXPECT_TRUE(m) << method;
        if (!m) return {};
        auto r = m->Call(boost::json::parse(argsJson).as_array());
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : CallOutcome{};
    }

    Probe probe;
    // Methods with a listed name are left out of the table. Bindings is given the address of
    // probe, which is declared first and therefore outlives it.
    Bindings bindings{{"Startup"}};
};

TEST_F(BindingTest, DescriptionListsPackagesTypesAndMethodsInAscendingOrder) {
    Probe other;
    ASSERT_TRUE(bindings.Bind("alpha.Zed", &other, {Method("Ping", &Probe::Ping)}));
    ASSERT_TRUE(bindings.Bind("test.Abc", &other, {Method("Echo", &Probe::Echo)}));
    EXPECT_EQ(bindings.PageStatement(),
              "window.zarvobindings='{"
              R"("alpha":{"Zed":{"Ping":{"name":"alpha.Zed.Ping"}}},)"
              R"("test":{"Abc":{"Echo":{"name":"test.Abc.Echo","inputs":[{"type":"string"}],"outputs":[{"type":"string"}]}},)"
              R"("Probe":{)"
              R"("Both":{"name":"test.Probe.Both","inputs":[{"type":"int"},{"type":"float64"}],"outputs":[{"type":"bool"}]},)"
              R"("Check":{"name":"test.Probe.Check","inputs":[{"type":"string"}],"outputs":[{"type":"error"}]},)"
              R"("Echo":{"name":"test.Probe.Echo","inputs":[{"type":"string"}],"outputs":[{"type":"string"}]},)"
              R"("Fetch":{"name":"test.Probe.Fetch","inputs":[{"type":"bool"}],"outputs":[{"type":"gui.MsgToFrontend"},{"type":"error"}]},)"
              R"("Ping":{"name":"test.Probe.Ping"},)"
              R"("Record":{"name":"test.Probe.Record","inputs":[{"type":"gui.MsgToFrontend"}],"outputs":[{"type":"gui.MsgToFrontend"}]},)"
              R"("Split":{"name":"test.Probe.Split","inputs":[{"type":"[]string"}],"outputs":[{"type":"[]string"}]})"
              "}}}';\n");
    // Numbered calls follow the ascending order of the full names.
    EXPECT_EQ(bindings.Table().FindByIndex(0)->Name(), "alpha.Zed.Ping");
    EXPECT_EQ(bindings.Table().FindByIndex(2)->Name(), "test.Probe.Both");
    // The table holds nine methods, numbered 0 to 8: one from alpha.Zed, one from test.Abc and
    // seven from test.Probe. Startup is exempt and takes no number; if it did, 9 would be found.
    EXPECT_EQ(bindings.Table().FindByIndex(9), nullptr);
    EXPECT_EQ(bindings.Table().FindByIndex(-1), nullptr);
}

TEST_F(BindingTest, ExemptMethodsAreNotExposed) {
    EXPECT_EQ(bindings.Table().Find("test.Probe.Startup"), nullptr);
    EXPECT_NE(bindings.Table().Find("test.Probe.Ping"), nullptr);
}

TEST_F(BindingTest, ResultShapes) {
    struct Case {
        const char* method;
        const char* args;
        const char* result;
        const char* error;
    };
    const Case cases[] = {
        {"test.Probe.Ping", "[]", "null", ""},
        {"test.Probe.Echo", R"(["hi"])", R"("echo:hi")", ""},
        {"test.Probe.Echo", "[null]", R"("echo:")", ""},  // null leaves the zero value
        {"test.Probe.Fetch", "[false]", R"({"status":"ok","code":7})", ""},
        {"test.Probe.Fetch", "[true]", "null", "fetch broke"},
        {"test.Probe.Check", R"(["x"])", "null", ""},
        {"test.Probe.Check", R"([""])", "null", "empty text"},
        {"test.Probe.Both", "[2, 0.75]", "true", ""},
        {"test.Probe.Record", R"([{"Status":"a","code":1}])", R"({"status":"a!","code":2})", ""},
        {"test.Probe.Split", R"([["a","b"]])", R"(["a","b"])", ""},
    };
    for (const auto& c : cases) {
        const CallOutcome outcome = Call(c.method, c.args);
        EXPECT_EQ(outcome.resultJson, c.result) << c.method << " " << c.args;
        EXPECT_EQ(outcome.error, c.error) << c.method << " " << c.args;
    }
    // Of the rows above one calls Ping, so a count of 1 shows that the call reached this very
    // object.
    EXPECT_EQ(probe.pings, 1);
}

TEST_F(BindingTest, ArgumentErrors) {
    struct Case {
        const char* method;
        const char* args;
        const char* error;
    };
    // These fail before the method runs, so Call itself gives the error. 2147483648 is one more
    // than an int32 can hold. The field name is empty for a bare argument and filled in for a
    // struct member, as with "code".
    const Case cases[] = {
        {"test.Probe.Echo", "[1]", "cannot decode JSON number into text"},
        {"test.Probe.Fetch", R"(["yes"])", "cannot decode JSON text into boolean"},
        {"test.Probe.Both", "[2147483648, 1]", R"(JSON number for field "" does not fit int32)"},
        {"test.Probe.Record", R"([{"code":"x"}])", R"(cannot decode JSON text into integer field "code")"},
        {"test.Probe.Echo", "[]", "test.Probe.Echo takes 1 inputs. Received 0"},
    };
    for (const auto& c : cases) {
        auto r = bindings.Table().Find(c.method)->Call(boost::json::parse(c.args).as_array());
        ASSERT_FALSE(r) << c.method << " " << c.args;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST_F(BindingTest, RefusesBadBindings) {
    Probe* none = nullptr;
    auto r = bindings.Bind("test.Other", none, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot bind value to app: not a pointer to a struct.");
    // A name needs exactly one dot with text on both sides. Quotes and backslashes are refused
    // because names end up inside the single-quoted script string of PageStatement.
    for (const char* name : {"Frontend", "gui.", ".Frontend", "gui.Front.end", "gui.Fr'ont", "gui.Front\\end"}) {
        EXPECT_FALSE(bindings.Bind(name, &probe, {})) << name;
    }
    EXPECT_FALSE(bindings.Bind("test.Ok", &probe, {Method("Bad'Name", &Probe::Ping)}));
}

TEST(CallAnswer, AlwaysCarriesAllThreeKeys) {
    EXPECT_EQ(CallAnswerJson({}, "id-1"), R"({"result":null,"error":"","callbackid":"id-1"})");
    // The result is inserted as ready JSON, so 42 stays a number, while the error is text and gets
    // quoted and escaped.
    EXPECT_EQ(CallAnswerJson({.resultJson = "42", .error = ""}, "x"), R"({"result":42,"error":"","callbackid":"x"})");
    // Whenever the error is set the result is null.
    EXPECT_EQ(CallAnswerJson({.resultJson = "42", .error = "bad \"x\""}, "x"),
              R"({"result":null,"error":"bad \"x\"","callbackid":"x"})");
}

TEST(PageScripts, CallbackEscaping) {
    struct Case {
        std::string answer;
        std::string script;
    };
    // The answer becomes a double-quoted script string, so < & ' > can stay as they are. U+2028
    // and U+2029 are escaped because older JavaScript engines take them as line ends inside a
    // string. A byte that isn't valid UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {R"({"result":"a\"b"})", R"(window.zarvo.Callback("{\"result\":\"a\\\"b\"}");)"},
        {"<&'>", R"(window.zarvo.Callback("<&'>");)"},
        {"line\nfeed\x01", R"(window.zarvo.Callback("line\u000afeed\u0001");)"},
        {"sep\u2028par\u2029", R"(window.zarvo.Callback("sep\u2028par\u2029");)"},
        {"Привет €", R"(window.zarvo.Callback("Привет €");)"},
        {"bad\xff", R"(window.zarvo.Callback("bad�");)"},
    };
    for (const auto& c : cases) EXPECT_EQ(CallbackScript(c.answer), c.script) << c.answer;
}

TEST(PageScripts, EventEscaping) {
    const boost::json::array data = boost::json::parse(R"(["it's \"quoted\"", "<b>&x=1</b>", "a\u2028b\\"])").as_array();
    const std::string json = EventJson("status_msg", data);
    EXPECT_EQ(json, R"({"name":"status_msg","data":["it's \"quoted\"","<b>&x=1</b>","a)"
                    "\u2028"
                    R"(b\\"]})");
    EXPECT_EQ(EventScript(json),
              R"(window.zarvo.EventsNotify('{\"name\":\"status_msg\",\"data\":[\"it\'s \\\"quoted\\\"\",)"
              R"(\"\u003Cb\u003E\u0026x\u003D1\u003C/b\u003E\",\"a\u2028b\\\\\"]}');)");
    EXPECT_EQ(EventJson("ping", {}), R"({"name":"ping","data":null})");
}

TEST(PageScripts, DragPropertiesAndHtmlEscape) {
    EXPECT_EQ(DragPropertiesScript("--zarvo-draggable", "drag"),
              "window.zarvo.setCSSDragProperties('--zarvo-draggable', 'drag');");
    EXPECT_EQ(HtmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace morvik::shell
