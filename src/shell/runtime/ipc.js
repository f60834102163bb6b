// SPDX-License-Identifier: Apache-2.0
// The page's message channel to the shell: window.ZarvoInvoke(text) posts one message. WebKitGTK
// carries it through the "external" script message handler; WebView2 through chrome.webview.
// Safe to run more than once.
(function () {
  "use strict";
  var post = null;
  var webkitHandlers = window.webkit && window.webkit.messageHandlers;
  if (webkitHandlers && webkitHandlers.external && typeof webkitHandlers.external.postMessage === "function") {
    post = function (message) {
      webkitHandlers.external.postMessage(message);
    };
  } else if (window.chrome && window.chrome.webview && typeof window.chrome.webview.postMessage === "function") {
    post = function (message) {
      window.chrome.webview.postMessage(message);
    };
  }
  if (post === null) {
    console.error("Unsupported Platform");
    return;
  }
  window.ZarvoInvoke = function (message) {
    post(String(message));
  };
})();
