// SPDX-License-Identifier: Apache-2.0
// The main screen's own state and how the agent's status messages change it. Kept free of React so that
// every status code's effect can be checked on its own.
import type { MsgToFrontend } from "../utils/bridge";
import { parseCodeStatus, Status } from "../utils/status";
import { T } from "../utils/texts";

export interface MainScreenState {
  lastSignDate: string;
  showPassword: boolean;
  showProgress: boolean;
  waiting: boolean;
  progressText: string;
  validation: string;
  fieldEnabled: boolean;
  password: string;
  masked: boolean;
  /** "Отменить" was pressed: the block stays until the agent ends the batch or asks afresh. */
  cancelling: boolean;
  /** The PIN is typed on the reader's own pad: the block has no field, its button only goes on. */
  pinOnReader: boolean;
}

export type MainScreenAction =
  | { type: "status"; record: MsgToFrontend }
  | { type: "listen"; record: MsgToFrontend }
  | { type: "typed"; value: string }
  | { type: "toggleMask" }
  | { type: "submitted" }
  | { type: "cancelBatch" }
  | { type: "cancelNotTaken" }
  | { type: "hideProgress" };

export function initialMainScreenState(lastSignDate: string): MainScreenState {
  return {
    lastSignDate,
    showPassword: false,
    showProgress: false,
    waiting: false,
    progressText: "",
    validation: "",
    fieldEnabled: true,
    password: "",
    masked: true,
    cancelling: false,
    pinOnReader: false,
  };
}

function applyStatus(state: MainScreenState, record: MsgToFrontend): MainScreenState {
  const next = { ...state, lastSignDate: record.last_sign_date };
  switch (parseCodeStatus(record.status)) {
    case Status.ENTER_KEY:
    case Status.ENTER_PIN_ON_READER:
      return {
        ...next,
        password: "",
        masked: true,
        fieldEnabled: true,
        waiting: false,
        showPassword: true,
        cancelling: false,
        pinOnReader: parseCodeStatus(record.status) === Status.ENTER_PIN_ON_READER,
      };
    case Status.COUNT_OF_SIGN_DOCS:
      return { ...next, showPassword: false, progressText: record.number_field, showProgress: true };
    // The batch's end, also the end that confirms a cancel: neither block stays.
    case Status.FINISH_BATCH_SIGN:
    case Status.BATCH_SIGN_NOT_FINISHED:
    case Status.CANCEL_BATCH_SIGN:
      return { ...next, showPassword: false, showProgress: false, validation: "", cancelling: false };
    case Status.UN_CORRECT_PASS:
      // A PIN typed on the reader's own pad is a PIN, not a password.
      return { ...next, fieldEnabled: true, validation: state.pinOnReader ? T.wrongPin : T.wrongPassword };
    case Status.PRIVATE_KEY_CARRIER_MISSING:
      return { ...next, validation: T.keyMissing };
    case Status.AWAITING_SERVER_RESPONSE:
      return { ...next, waiting: true };
    default:
      return next;
  }
}

function applyAction(state: MainScreenState, action: MainScreenAction): MainScreenState {
  switch (action.type) {
    case "status":
      return applyStatus(state, action.record);
    case "listen":
      // The connection ended: the agent has dropped the batch and its prompt with it.
      return parseCodeStatus(action.record.status) === Status.TRY_TO_RECONNECT
        ? { ...state, showPassword: false, showProgress: false, validation: "", cancelling: false }
        : state;
    case "typed":
      return state.showPassword && state.fieldEnabled && !state.cancelling && !state.pinOnReader
        ? { ...state, password: action.value }
        : state;
    case "toggleMask":
      return { ...state, masked: !state.masked };
    case "submitted":
      return { ...state, fieldEnabled: false, password: "" };
    case "cancelBatch":
      return state.showPassword || state.showProgress
        ? { ...state, cancelling: true, fieldEnabled: false, password: "", validation: "" }
        : state;
    case "cancelNotTaken":
      // Nothing in the agent took the cancel: no batch runs, so the block it was meant for is stale.
      return state.cancelling ? { ...state, showPassword: false, showProgress: false, cancelling: false } : state;
    case "hideProgress":
      return { ...state, showProgress: false };
  }
}

/** The typed password lives only while the block that asks for it is shown. */
export function mainScreenReducer(state: MainScreenState, action: MainScreenAction): MainScreenState {
  const next = applyAction(state, action);
  return next.showPassword || next.password === "" ? next : { ...next, password: "" };
}

/** The banner a status message raises on the main screen, if any. */
export function statusBanner(record: MsgToFrontend): { color: "red" | "green"; text: string } | null {
  switch (parseCodeStatus(record.status)) {
    case Status.FINISH_BATCH_SIGN:
      return { color: "green", text: T.batchFinished };
    case Status.BATCH_SIGN_NOT_FINISHED:
      return { color: "red", text: T.batchNotFinished };
    case Status.CANCEL_BATCH_SIGN:
      return { color: "red", text: T.batchCancelled };
    default:
      return null;
  }
}

export const COMPANY_NAME_LIMIT = 60;

/** A company name longer than the limit is cut to the limit and "..." (counted in characters, not code units). */
export function shortCompanyName(name: string): { text: string; cut: boolean } {
  const chars = Array.from(name);
  if (chars.length <= COMPANY_NAME_LIMIT) return { text: name, cut: false };
  return { text: chars.slice(0, COMPANY_NAME_LIMIT).join("") + "...", cut: true };
}
