// SPDX-License-Identifier: Apache-2.0
// A stand-in for the agent inside jsdom: `window.go.gui.Frontend` with recorded calls and
// `window.runtime.EventsOn` with events emitted by the test.
import { act } from "@testing-library/react";
import { vi, type Mock } from "vitest";
import { emptyRecord, type MsgToFrontend } from "../src/utils/bridge";

const NAMES: Record<number, string> = {
  40000: "NOT_CONNECTED",
  40001: "CONNECTED",
  40002: "OLD_AGENT_VERSION",
  40003: "INSTALL_NECESSARY_SOFTWARE",
  40004: "AWAITING_PASS_FOR_AVEST",
  40005: "TRY_TO_RECONNECT",
  40006: "ENTER_KEY",
  40007: "COUNT_OF_SIGN_DOCS",
  40008: "FINISH_BATCH_SIGN",
  40009: "BATCH_SIGN_NOT_FINISHED",
  40010: "CANCEL_BATCH_SIGN",
  40011: "UN_CORRECT_PASS",
  40012: "PRIVATE_KEY_CARRIER_MISSING",
  40013: "AGENT_CAN_BE_UPDATE",
  40014: "AWAITING_SERVER_RESPONSE",
  40015: "FINISH_SIGN",
  40016: "Token_Invalid",
  40017: "Token_Load_Success",
  40018: "Token_Load_Unsuccessful",
  40019: "Start_Listen_Server",
  40020: "ENTER_PIN_ON_READER",
  40021: "AGENT_UPDATE_STATE",
};

/** A record as the agent builds it: the status text of `code` and the given fields. */
export function rec(code: number | null, fields: Partial<MsgToFrontend> = {}): MsgToFrontend {
  return { ...emptyRecord(), status: code === null ? "" : `${code}: ${NAMES[code] ?? ""}`, ...fields };
}

export const PROFILE = rec(40019, {
  ssl: "https",
  hst_name: "sign.example",
  login: "ivanov",
  last_sign_date: "2026.12.01 10:20:30",
  user_info: {
    company_name: "ООО «Ромашка»",
    first_name: "Иван",
    last_name: "Иванов",
    position: "Бухгалтер",
    organizational_unit: "",
    unp: "190000001",
  },
});

type Method =
  | "GetToken"
  | "LoadTokenFromSave"
  | "StartListenServer"
  | "CheckAvcmutInstall"
  | "Logout"
  | "GetAgentVersion"
  | "GetAgentsVersions"
  | "OpenUrl"
  | "UpdateCerts"
  | "SkipAgentUpdate"
  | "SendKeySignPackage"
  | "CancelSignPackage"
  | "StartUpdateAgent";

export interface FakeAgent {
  fn: Record<Method, Mock<(...args: unknown[]) => Promise<unknown>>>;
  emit(name: string, record: MsgToFrontend): void;
  /** Several events in one go, before React draws anything in between. */
  emitTogether(events: [string, MsgToFrontend][]): void;
  listenerCount(name: string): number;
}

export function installFakeAgent(): FakeAgent {
  const listeners = new Map<string, ((...data: unknown[]) => void)[]>();
  const resolved = (value: unknown) => vi.fn(async (..._args: unknown[]) => value);
  const fn: FakeAgent["fn"] = {
    GetToken: resolved(null),
    LoadTokenFromSave: resolved(rec(40018)),
    StartListenServer: resolved(null),
    CheckAvcmutInstall: resolved(rec(null)),
    Logout: resolved(null),
    GetAgentVersion: resolved("6.7.1085"),
    GetAgentsVersions: resolved(
      JSON.stringify({ actual_agent_version: 6.7, min_agent_version: 6.5, download_agent_url: "https://dl/agent" }),
    ),
    OpenUrl: resolved(null),
    UpdateCerts: resolved(""),
    SkipAgentUpdate: resolved(null),
    SendKeySignPackage: resolved(null),
    CancelSignPackage: resolved(true),
    StartUpdateAgent: resolved(null),
  };
  window.go = { gui: { Frontend: fn as never } };
  window.runtime = {
    EventsOn(name, callback) {
      const list = listeners.get(name) ?? [];
      list.push(callback);
      listeners.set(name, list);
      return () => {
        const now = listeners.get(name) ?? [];
        listeners.set(
          name,
          now.filter((c) => c !== callback),
        );
      };
    },
  };
  return {
    fn,
    emit(name, record) {
      this.emitTogether([[name, record]]);
    },
    emitTogether(events) {
      act(() => {
        for (const [name, record] of events) {
          for (const callback of [...(listeners.get(name) ?? [])]) callback(record);
        }
      });
    },
    listenerCount(name) {
      return (listeners.get(name) ?? []).length;
    },
  };
}
