// SPDX-License-Identifier: Apache-2.0
// Stands in for the agent's page runtime in browser tests: `window.go.gui.Frontend`, whose methods answer
// with promises and record their calls, and `window.runtime.EventsOn`. A test scripts the agent by
// defining `window.__agentSetup` (method name -> function (agent, ...args) -> answer) before the page loads.
(() => {
  const NAMES = {
    40000: "NOT_CONNECTED", 40001: "CONNECTED", 40002: "OLD_AGENT_VERSION", 40003: "INSTALL_NECESSARY_SOFTWARE",
    40004: "AWAITING_PASS_FOR_AVEST", 40005: "TRY_TO_RECONNECT", 40006: "ENTER_KEY", 40007: "COUNT_OF_SIGN_DOCS",
    40008: "FINISH_BATCH_SIGN", 40009: "BATCH_SIGN_NOT_FINISHED", 40010: "CANCEL_BATCH_SIGN", 40011: "UN_CORRECT_PASS",
    40012: "PRIVATE_KEY_CARRIER_MISSING", 40013: "AGENT_CAN_BE_UPDATE", 40014: "AWAITING_SERVER_RESPONSE",
    40015: "FINISH_SIGN", 40016: "Token_Invalid", 40017: "Token_Load_Success", 40018: "Token_Load_Unsuccessful",
    40019: "Start_Listen_Server", 40020: "ENTER_PIN_ON_READER", 40021: "AGENT_UPDATE_STATE",
  };
  const listeners = new Map();
  const calls = [];
  const profile = {
    ssl: "https",
    hst_name: "sign.example",
    login: "ivanov",
    user_info: {
      company_name: "ООО «Ромашка»",
      first_name: "Иван",
      last_name: "Иванов",
      position: "Главный бухгалтер",
      organizational_unit: "",
      unp: "190000001",
    },
    last_sign_date: "2026.12.01 10:20:30",
  };
  // Like the agent's records: every one carries the current profile, login and last signing time.
  const rec = (code, fields = {}) => ({
    status: code ? `${code}: ${NAMES[code]}` : "",
    ...profile,
    error_msg: "",
    number_field: "",
    ...fields,
  });
  const agent = {
    calls,
    profile,
    rec,
    emit(name, data) {
      for (const callback of [...(listeners.get(name) ?? [])]) callback(data);
    },
    // Connects and starts listening, as the agent does with a good token.
    listen() {
      agent.emit("listen_server", rec(40001));
      agent.emit("status_msg", rec(40019));
    },
  };
  const defaults = {
    CheckAvcmutInstall: () => rec(null),
    LoadTokenFromSave: () => rec(40018),
    GetAgentVersion: () => "6.7.1085",
    GetAgentsVersions: () =>
      JSON.stringify({ actual_agent_version: 6.7, min_agent_version: 6.5, download_agent_url: "https://dl.example/agent" }),
    UpdateCerts: () => "",
  };
  const methods = [
    "GetToken", "LoadTokenFromSave", "StartListenServer", "CheckAvcmutInstall", "Logout", "GetAgentVersion",
    "GetAgentsVersions", "OpenUrl", "UpdateCerts", "SkipAgentUpdate", "SendKeySignPackage", "CancelSignPackage",
    "StartUpdateAgent",
  ];
  const Frontend = {};
  for (const method of methods) {
    Frontend[method] = (...args) => {
      calls.push({ method, args, at: Date.now() });
      const answer = (window.__agentSetup ?? {})[method] ?? defaults[method];
      try {
        const value = answer ? answer(agent, ...args) : null;
        return Promise.resolve(value === undefined ? null : value);
      } catch (e) {
        return Promise.reject(String(e));
      }
    };
  }
  window.go = { gui: { Frontend } };
  window.runtime = {
    EventsOn(name, callback) {
      listeners.set(name, [...(listeners.get(name) ?? []), callback]);
      return () => listeners.set(name, (listeners.get(name) ?? []).filter((c) => c !== callback));
    },
  };
  window.__agent = agent;
})();
