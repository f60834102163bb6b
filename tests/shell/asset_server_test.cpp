// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/asset_server.hpp"

#include <array>

#include <gtest/gtest.h>

namespace morvik::shell {
namespace {

using namespace std::string_view_literals;

// The markup holds what a rewrite could damage: entities in an attribute and in text, raw < and &&
// inside a script, and a script tag of its own for /zarvo/ipc.js.
constexpr std::string_view kIndex = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>T &amp; U</title></head>)"
                                    R"(<body><p class="a&quot;b">x &lt; y</p><script>if (a < b && c) {}</script>)"
                                    R"(<script src="/zarvo/ipc.js"></script></body></html>)";
constexpr std::string_view kMainJs = "console.log('main');\n";
constexpr std::string_view kMainCss = "body { color: red; }\n";
// The sv suffix keeps the full length of the literal. Built from a plain char pointer, this view
// would end at the first NUL, after 8 bytes, and kIco, which begins with a NUL, would be empty.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"sv;
constexpr std::string_view kIco = "\0\0\x01\0\x01\0\x10\x10\0\0\x01\0 \0h\x04\0\0\x16\0\0\0"sv;

// Requests leave out the build/ prefix: the root is the folder of the shortest index.html path, so
// /robots.txt reads build/robots.txt. The longer docs/index.html must not win that choice.
const std::array<EmbeddedFile, 7> kBuild = {{
    {"build/index.html", kIndex},
    {"build/static/js/main.js", kMainJs},
    {"build/static/css/main.css", kMainCss},
    {"build/logo192.png", kPng},
    {"build/favicon.ico", kIco},
    {"build/robots.txt", "User-agent: *\nDisallow:\n"},
    {"build/docs/index.html", "<p>docs</p>"},
}};

constexpr std::string_view kOrigin = "zarvo://zarvo.localhost";

class AssetServerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so the tests can use server
    // without a null check.
    void SetUp() override {
        auto created = AssetServer::Create(AssetTree(kBuild), "frontend/build", std::string(kOrigin),
                                           "window.zarvobindings='{}';\n", logger);
        ASSERT_TRUE(created) << created.error().message();
        server = std::move(*created);
    }

    // A request without a response is recorded as a failure and answered with a default
    // AssetResponse, so the remaining rows of a table still run. Requests that are meant to fail
    // call Serve directly.
    AssetResponse Get(std::string_view path, HeaderList headers = {}, std::string method = "GET") {
        auto r = server->Serve({std::move(method), std::string(kOrigin) + std::string(path), std::move(headers)});
        EXPECT_TRUE(r.has_value()) << path;
        return r ? *r : AssetResponse{};
    }

    std::vector<std::string> lines;
    Logger logger{LogLevel::Trace, [this](std::string_view l) { lines.emplace_back(l); }};
    std::unique_ptr<AssetServer> server;
};

TEST_F(AssetServerTest, IndexGetsTheTwoScriptsAtTheStartOfItsHead) {
    for (std::string_view path : {"", "/", "/index.html"}) {
        AssetResponse r = Get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        // The page is parsed and written out again, not patched as text, which shows in &quot;
        // coming back as &#34;. Script content stays unescaped, since entities would break the
        // JavaScript. The page's own ipc.js tag in the body is kept, so that path occurs twice.
        EXPECT_EQ(r.body,
                  R"(<!DOCTYPE html><html><head><script src="/zarvo/ipc.js"></script><script src="/zarvo/runtime.js"></script>)"
                  R"(<meta charset="utf-8"><title>T &amp; U</title></head>)"
                  R"(<body><p class="a&#34;b">x &lt; y</p><script>if (a < b && c) {}</script>)"
                  R"(<script src="/zarvo/ipc.js"></script></body></html>)")
            << path;
    }
}

TEST_F(AssetServerTest, RuntimeScriptsAreServed) {
    AssetResponse runtime = Get("/zarvo/runtime.js");
    EXPECT_EQ(runtime.status, 200);
    EXPECT_EQ(runtime.Header("Content-Type"), "application/javascript");
    EXPECT_TRUE(runtime.body.starts_with("window.zarvobindings='{}';\n// SPDX-License-Identifier: Apache-2.0\n// The page runtime"));
    EXPECT_NE(runtime.body.find("runtime:ready"), std::string::npos);
    AssetResponse ipc = Get("/zarvo/ipc.js");
    EXPECT_EQ(ipc.status, 200);
    EXPECT_EQ(ipc.Header("Content-Type"), "application/javascript");
    EXPECT_NE(ipc.body.find("window.ZarvoInvoke"), std::string::npos);
}

TEST_F(AssetServerTest, FilesAndTheirTypes) {
    struct Case {
        const char* path;
        int status;
        const char* type;
        std::string_view body;
    };
    // A missing file and a folder without an index are both 404. A trailing slash that disagrees
    // with what the path names is a 500 with an explanation: /static is a folder, /robots.txt/ a
    // file.
    const Case cases[] = {
        {"/static/js/main.js", 200, "application/javascript", kMainJs},
        {"/static/css/main.css", 200, "text/css; charset=utf-8", kMainCss},
        {"/logo192.png", 200, "image/png", kPng},
        {"/favicon.ico", 200, "image/x-icon", kIco},
        {"/robots.txt", 200, "text/plain; charset=utf-8", "User-agent: *\nDisallow:\n"},
        {"/docs/", 200, "text/plain; charset=utf-8", "<p>docs</p>"},  // too little to call it HTML
        {"/nothing.js", 404, "", ""},
        {"/static/", 404, "", ""},
        {"/static", 500, "text/plain; charset=utf-8",
         "a directory has been requested without a trailing slash, please add a trailing slash to your request"},
        {"/robots.txt/", 500, "text/plain; charset=utf-8",
         "a file has been requested with a trailing slash, please remove the trailing slash from your request"},
    };
    for (const auto& c : cases) {
        AssetResponse r = Get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_F(AssetServerTest, PathsCannotLeaveTheTree) {
    // Every escape attempt resolves inside the embedded tree: to a file there or to nothing.
    struct Case {
        const char* path;
        int status;
    };
    // Percent escapes are decoded and dot segments folded at the root before the lookup.
    // /static/../../build/static/js/main.js becomes build/static/js/main.js, which doesn't exist
    // below build/, while /%2e%2e/static/js/main.js folds to a real file. An encoded backslash is
    // no separator, and an encoded NUL doesn't cut the name short at main.js.
    const Case cases[] = {
        {"/../../../etc/passwd", 404},
        {"/%2e%2e/%2e%2e/etc/passwd", 404},
        {"/static/../../build/static/js/main.js", 404},
        {"/static/../static/js/main.js", 200},
        {"/%2e%2e/static/js/main.js", 200},
        {"//static//js///main.js", 200},
        {"/static/js/main.js%00.png", 404},
        {"/static%5cjs%5cmain.js", 404},
        {"/..%2f..%2fbuild%2findex.html", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(Get(c.path).status, c.status) << c.path;
    // The leading .. has nothing to remove and is dropped; the last one removes c. An empty result
    // is written as a dot, the root itself.
    EXPECT_EQ(CleanAssetPath("/../a/./b//c/.."), "a/b");
    EXPECT_EQ(CleanAssetPath("/"), ".");
    EXPECT_EQ(CleanAssetPath(""), ".");
}

TEST_F(AssetServerTest, MethodsOriginsAndUpgrades) {
    EXPECT_EQ(Get("/static/js/main.js", {}, "POST").status, 405);
    EXPECT_EQ(Get("/", {}, "DELETE").status, 405);
    EXPECT_EQ(Get("/static/js/main.js", {}, "get").status, 200);
    EXPECT_EQ(Get("/", {{"upgrade", "WebSocket"}}).status, 501);
    // Another host, another scheme and text that isn't a URI give a failed result, so there is no
    // status to compare.
    EXPECT_FALSE(server->Serve({"GET", "zarvo://other.localhost/", {}}));
    EXPECT_FALSE(server->Serve({"GET", "https://zarvo.localhost/", {}}));
    EXPECT_FALSE(server->Serve({"GET", "not a uri", {}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("ERR | [AssetServer] Unable to parse equest uri not a uri: ")) << lines.back();
}

TEST_F(AssetServerTest, Ranges) {
    const std::string size = std::to_string(kMainJs.size());
    struct Case {
        const char* range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Both ends of a range are inclusive and the file has 21 bytes, so the last position is 20. An
    // open end runs to 20, bytes=-3 takes positions 18 to 20, and an end of 1000 is pulled back to
    // 20. A start at 100 overlaps nothing; a reversed pair, non-digits or another unit is invalid.
    // Both kinds of refusal report the size after a star.
    const Case cases[] = {
        {"bytes=0-6", 206, "console", "bytes 0-6/" + size},
        {"bytes=8-", 206, "log('main');\n", "bytes 8-20/" + size},
        {"bytes=-3", 206, ");\n", "bytes 18-20/" + size},
        {"bytes=19-1000", 206, ";\n", "bytes 19-20/" + size},
        {"bytes=100-", 416, "invalid range: failed to overlap\n", "bytes */" + size},
        {"bytes=5-2", 416, "invalid range\n", "bytes */" + size},
        {"bytes=x-y", 416, "invalid range\n", "bytes */" + size},
        {"pages=1-2", 416, "invalid range\n", "bytes */" + size},
        {"bytes=0-", 206, std::string(kMainJs), "bytes 0-20/" + size},
        {"bytes=0-20,0-20", 200, std::string(kMainJs), ""},  // more than the file: sent whole
    };
    for (const auto& c : cases) {
        AssetResponse r = Get("/static/js/main.js", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.range;
    }
    AssetResponse multi = Get("/static/js/main.js", {{"Range", "bytes=0-6,-3"}});
    EXPECT_EQ(multi.status, 206);
    EXPECT_TRUE(multi.Header("Content-Type").starts_with("multipart/byteranges; boundary="));
    EXPECT_NE(multi.body.find("Content-Range: bytes 0-6/21\r\n\r\nconsole\r\n"), std::string::npos);
    EXPECT_NE(multi.body.find("Content-Range: bytes 18-20/21\r\n\r\n);\n\r\n"), std::string::npos);
}

TEST_F(AssetServerTest, ConditionalRequests) {
    AssetResponse first = Get("/static/js/main.js");
    const std::string tag(first.Header("ETag"));
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(first.Header("Last-Modified"), "");
    EXPECT_EQ(Get("/static/js/main.js", {{"If-None-Match", tag}}).status, 304);
    EXPECT_EQ(Get("/static/js/main.js", {{"If-None-Match", "W/" + tag}}).status, 304);
    EXPECT_EQ(Get("/static/js/main.js", {{"If-None-Match", "\"other\""}}).status, 200);
    EXPECT_EQ(Get("/static/js/main.js", {{"If-Match", "\"other\""}}).status, 412);
    EXPECT_EQ(Get("/static/js/main.js", {{"If-Match", tag}}).status, 200);
    // If-Range decides whether Range counts at all. A stale tag must give the whole file, because
    // a piece of new content joined to the caller's older copy would corrupt it.
    EXPECT_EQ(Get("/static/js/main.js", {{"Range", "bytes=0-6"}, {"If-Range", tag}}).status, 206);
    EXPECT_EQ(Get("/static/js/main.js", {{"Range", "bytes=0-6"}, {"If-Range", "\"stale\""}}).status, 200);
    // index.html is rewritten content: served whole whatever the request's validators say.
    EXPECT_EQ(Get("/", {{"Range", "bytes=0-3"}}).status, 200);
}

TEST(AssetServerCreate, FindsTheShortestIndexOrRefuses) {
    Logger logger{LogLevel::Error, [](std::string_view) {}};
    const std::array<EmbeddedFile, 3> nested = {{
        {"a/b/c/index.html", "<p>deep</p>"},
        {"a/x/index.html", "<p>short</p>"},
        {"a/x/app.js", "1"},
    }};
    // a/x/index.html has 14 characters against 16 for a/b/c/index.html, so a/x becomes the root
    // and /app.js reaches a/x/app.js, although the longer path is listed first.
    auto server = AssetServer::Create(AssetTree(nested), "frontend/build", std::string(kOrigin), "", logger);
    ASSERT_TRUE(server);
    auto r = (*server)->Serve({"GET", std::string(kOrigin) + "/app.js", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "1");

    const std::array<EmbeddedFile, 1> none = {{{"app.js", "1"}}};
    auto refused = AssetServer::Create(AssetTree(none), "frontend/build", std::string(kOrigin), "", logger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no index.html could be found in the embedded assets (frontend/build)");
}

TEST(AssetServerIndex, MissingOrOddIndexHtml) {
    Logger logger{LogLevel::Error, [](std::string_view) {}};
    // index.html exists in a sub folder only, so "/" finds none at the served root... the server
    // re-roots at that folder; a tree whose index.html is plain text is still parsed as HTML.
    const std::array<EmbeddedFile, 1> text = {{{"index.html", "just text & <not> html\x01"}}};
    auto server = AssetServer::Create(AssetTree(text), "page", std::string(kOrigin), "", logger);
    ASSERT_TRUE(server);
    auto r = (*server)->Serve({"GET", std::string(kOrigin) + "/", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The parser supplies the missing html, head and body, and the scripts go into the head it
    // made. The unknown element is kept and closed at the end of the body.
    EXPECT_EQ(r->body,
              R"(<html><head><script src="/zarvo/ipc.js"></script><script src="/zarvo/runtime.js"></script></head>)"
              "<body>just text &amp; <not> html\uFFFD</not></body></html>");  // a control character becomes U+FFFD
}

TEST(MimeTypes, ByNameContentAndSniffing) {
    MimeTypes types;
    // A known extension wins over content that looks like HTML. It is read from the last path
    // element, so x.js/readme is judged by its content.
    EXPECT_EQ(types.Get("a/b.js", "<html>"), "application/javascript");
    EXPECT_EQ(types.Get("a/b.css", ""), "text/css; charset=utf-8");
    EXPECT_EQ(types.Get("x.js/readme", "plain words\n"), "text/plain; charset=utf-8");
    EXPECT_EQ(types.Get("page.html", "<!DOCTYPE html><html><body>x</body></html>"), "text/html; charset=utf-8");
    // For bytes it can't recognise the sniffer gives an empty string, as the check on two control
    // bytes below shows; Get turns that into application/octet-stream.
    EXPECT_EQ(types.Get("blob.bin", "\x01\x02\x03\x04\x05"sv), "application/octet-stream");
    EXPECT_EQ(types.Get("empty", ""), "application/octet-stream");
    // Cached by path: the same path keeps its first answer.
    EXPECT_EQ(types.Get("page.html", "plain"), "text/html; charset=utf-8");

    EXPECT_EQ(SniffContentType("  <HTML><body>"), "text/html; charset=utf-8");
    EXPECT_EQ(SniffContentType("<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8");
    EXPECT_EQ(SniffContentType("GIF89a..."), "image/gif");
    EXPECT_EQ(SniffContentType("\x01\x02"), "");
    EXPECT_EQ(SniffContentType("hello"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace morvik::shell
