// SPDX-License-Identifier: Apache-2.0
// The page's view of the agent: the bound object `gui.Frontend` (every method answers with a promise)
// and the two events the agent emits. Records from the agent are normalised before use, so a record
// with a missing or mistyped field never breaks a screen.

export interface UserInfo {
  company_name: string;
  first_name: string;
  last_name: string;
  position: string;
  organizational_unit: string;
  unp: string;
}

export interface MsgToFrontend {
  status: string;
  ssl: string;
  hst_name: string;
  login: string;
  user_info: UserInfo;
  cert_name: string;
  last_sign_date: string;
  error_msg: string;
  number_field: string;
}

export interface FrontendBridge {
  GetToken(): Promise<unknown>;
  LoadTokenFromSave(): Promise<unknown>;
  StartListenServer(token: string): Promise<unknown>;
  CheckAvcmutInstall(): Promise<unknown>;
  Logout(): Promise<unknown>;
  GetAgentVersion(): Promise<unknown>;
  GetAgentsVersions(): Promise<unknown>;
  OpenUrl(address: string): Promise<unknown>;
  UpdateCerts(): Promise<unknown>;
  SkipAgentUpdate(skip: boolean): Promise<unknown>;
  SendKeySignPackage(password: string): Promise<unknown>;
  CancelSignPackage(): Promise<unknown>;
  StartUpdateAgent(address: string): Promise<unknown>;
}

export interface PageRuntime {
  EventsOn(name: string, callback: (...data: unknown[]) => void): () => void;
}

declare global {
  interface Window {
    go?: { gui?: { Frontend?: FrontendBridge } };
    runtime?: PageRuntime;
  }
}

export const STATUS_MSG = "status_msg";
export const LISTEN_SERVER = "listen_server";

export function frontend(): FrontendBridge {
  const bound = window.go?.gui?.Frontend;
  if (!bound) throw new Error("the agent's bridge gui.Frontend is not available");
  return bound;
}

/** Calls a bridge method whose result the page does not use; a failure is only written to the console. */
export function fireAndForget(call: (f: FrontendBridge) => Promise<unknown>): void {
  try {
    call(frontend()).catch((e: unknown) => console.error("bridge call failed:", e));
  } catch (e) {
    console.error("bridge call failed:", e);
  }
}

/** Listens to one of the agent's events; each event carries one record as its first value. */
export function onAgentEvent(name: string, handler: (record: MsgToFrontend) => void): () => void {
  const runtime = window.runtime;
  if (!runtime) {
    console.error("the page runtime is not available; not listening to", name);
    return () => {};
  }
  return runtime.EventsOn(name, (data?: unknown) => handler(toRecord(data)));
}

export function emptyUserInfo(): UserInfo {
  return { company_name: "", first_name: "", last_name: "", position: "", organizational_unit: "", unp: "" };
}

export function emptyRecord(): MsgToFrontend {
  return {
    status: "",
    ssl: "",
    hst_name: "",
    login: "",
    user_info: emptyUserInfo(),
    cert_name: "",
    last_sign_date: "",
    error_msg: "",
    number_field: "",
  };
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function toRecord(data: unknown): MsgToFrontend {
  const raw = (data !== null && typeof data === "object" ? data : {}) as Record<string, unknown>;
  const info = (raw.user_info !== null && typeof raw.user_info === "object" ? raw.user_info : {}) as Record<
    string,
    unknown
  >;
  return {
    status: text(raw.status),
    ssl: text(raw.ssl),
    hst_name: text(raw.hst_name),
    login: text(raw.login),
    user_info: {
      company_name: text(info.company_name),
      first_name: text(info.first_name),
      last_name: text(info.last_name),
      position: text(info.position),
      organizational_unit: text(info.organizational_unit),
      unp: text(info.unp),
    },
    cert_name: text(raw.cert_name),
    last_sign_date: text(raw.last_sign_date),
    error_msg: text(raw.error_msg),
    number_field: text(raw.number_field),
  };
}
