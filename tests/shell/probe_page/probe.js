// SPDX-License-Identifier: Apache-2.0
// Calls a bound method, listens to an event and reports what arrived.
(function () {
  "use strict";
  var log = document.getElementById("log");
  function show(line) {
    log.textContent += "\n" + line;
  }
  var probe = window.go.test.Probe;
  window.runtime.EventsOn("ping", function () {
    var args = Array.prototype.slice.call(arguments);
    show("event: " + JSON.stringify(args));
    probe.Report(JSON.stringify(args));
  });
  probe
    .Echo("héllo \"q\" <&>")
    .then(function (echoed) {
      show("echo: " + echoed);
      return probe.Ready(echoed);
    })
    .catch(function (e) {
      probe.Report("failed: " + String(e));
    });
  probe.Fails().then(
    function () {
      probe.Report("Fails resolved");
    },
    function (e) {
      show("Fails rejected: " + e);
    }
  );
  // The page asks for a permission (the position); the shell must refuse it. A refusal is
  // PERMISSION_DENIED; an allowed request fails otherwise here (no position source) or succeeds.
  if (!navigator.geolocation) {
    probe.Permission("no geolocation API");
  } else {
    navigator.geolocation.getCurrentPosition(
      function () {
        probe.Permission("position given");
      },
      function (e) {
        var answer = e.code === e.PERMISSION_DENIED ? "denied" : "not refused (error " + e.code + ")";
        show("position permission: " + answer);
        probe.Permission(answer);
      },
      { timeout: 3000 }
    );
  }
  window.runtime.Environment().then(function (env) {
    show("environment: " + JSON.stringify(env));
  });
})();
