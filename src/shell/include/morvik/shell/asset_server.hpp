// SPDX-License-Identifier: Apache-2.0
#pragma once

// The asset server: answers every request the web view makes to the start address from the
// embedded page, and adds the shell's two page scripts to the page's index.html.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvik/error.hpp"
#include "morvik/shell/asset_tree.hpp"
#include "morvik/shell/logger.hpp"

namespace morvik::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of a header (names compared without regard to case); empty when absent.
std::string_view HeaderValue(const HeaderList& headers, std::string_view name);

struct AssetRequest {
    std::string method;
    std::string uri;  // absolute: scheme://host/path?query
    HeaderList headers;
};

struct AssetResponse {
    int status = 0;
    std::string reason;  // the status's standard reason phrase, filled by AssetServer::Serve
    HeaderList headers;
    std::string body;

    [[nodiscard]] std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
    void SetHeader(std::string name, std::string value);
};

// The standard reason phrase of a status ("OK", "Not Found"...).
std::string_view ReasonPhrase(int status);

// Content type of a file from its name and first bytes: ".js" and ".css" by name, else libmagic,
// else HTTP content sniffing, else application/octet-stream. Answers are cached per path.
class MimeTypes {
public:
    std::string Get(std::string_view path, std::string_view firstBytes);

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::string> cache_;
};

// The type that HTTP content sniffing gives for the bytes; empty when it finds nothing.
std::string SniffContentType(std::string_view bytes);

// index.html parsed as HTML5 and written back with the head starting with the IPC script and then
// the runtime script.
Result<std::string> RewriteIndexHtml(std::string_view html);

// "/a/../b//c" -> "b/c"; the root gives "." (path.Clean on a rooted path, without the slash).
std::string CleanAssetPath(std::string_view urlPath);

// The built-in IPC script (src/shell/runtime/ipc.js) and page runtime (runtime.js).
std::string_view IpcScript();
std::string_view RuntimeScript();

class AssetServer {
public:
    // Finds index.html in the tree (at the root, else the shortest path ending in it) and serves
    // from its folder. Fails when the tree holds no index.html.
    static Result<std::unique_ptr<AssetServer>> Create(const AssetTree& assets, std::string_view assetsName,
                                                       std::string origin, std::string bindingsStatement,
                                                       Logger& logger);

    // The answer to a request for a URI of the start address's origin; nullopt for any other
    // origin (not ours to answer).
    std::optional<AssetResponse> Serve(const AssetRequest& request);

    [[nodiscard]] const std::string& Origin() const { return origin_; }
    [[nodiscard]] const std::string& RuntimeScriptBytes() const { return runtimeScript_; }

private:
    AssetServer(AssetTree tree, std::string origin, std::string runtimeScript, Logger& logger)
        : tree_(std::move(tree)), origin_(std::move(origin)), runtimeScript_(std::move(runtimeScript)), logger_(logger) {}

    AssetResponse ServePath(const AssetRequest& request, std::string_view path);
    AssetResponse ServeFile(const AssetRequest& request, std::string_view path);
    AssetResponse Blob(std::string_view name, std::string_view bytes, AssetResponse response = {});

    AssetTree tree_;
    std::string origin_;
    std::string runtimeScript_;
    Logger& logger_;
    MimeTypes mimeTypes_;
};

}  // namespace morvik::shell
