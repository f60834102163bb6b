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
  window.runtime.Environment().then(function (env) {
    show("environment: " + JSON.stringify(env));
  });
})();
