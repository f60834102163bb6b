// SPDX-License-Identifier: Apache-2.0
// Placeholder page of the agent until the real page is built: shows the environment the shell
// reports and the agent's status events.
(function () {
  "use strict";
  var status = document.getElementById("status");
  if (!window.runtime) {
    status.textContent = "Среда выполнения страницы не загружена";
    return;
  }
  window.runtime.Environment().then(function (env) {
    status.textContent = env.platform + " / " + env.arch;
  });
  window.runtime.EventsOn("status_msg", function (msg) {
    status.textContent = msg && msg.status ? msg.status : String(msg);
  });
})();
