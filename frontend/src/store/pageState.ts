// SPDX-License-Identifier: Apache-2.0
// The page's one state machine: which screen is shown, the connection as the page sees it (the
// reconnection screen and its one pending attempt), the banner, and the main screen's own state while
// that screen is shown. Every agent event and every user action is an event of this reducer; the
// reducer is pure, so every sequence of events can be checked as a table. What it asks of the outside
// world (calls to the agent) comes back as effects; the pending attempt's timer follows `attempt`.
import { emptyRecord, type MsgToFrontend } from "../utils/bridge";
import { AVEST_ROUTE, LOGIN_ROUTE, MAIN_ROUTE, UPDATE_ROUTE } from "../utils/routes";
import { parseCodeStatus, Status } from "../utils/status";
import { T } from "../utils/texts";
import {
  initialMainScreenState,
  mainScreenReducer,
  statusBanner,
  type MainScreenAction,
  type MainScreenState,
} from "../pages/mainScreenState";

export const RECONNECT_DELAY_MS = 10000;

export type BannerColor = "red" | "green" | "";

export interface PageState {
  route: string;
  /** The screen shown before `route`, for "go back". */
  previousRoute: string;
  /** The last record of interest from the agent (the profile, or the update's address and version). */
  user: MsgToFrontend;
  token: string;
  archiveName: string | undefined;
  // The banner: its text, faded in or out, and its colour (empty removes it).
  error: string;
  showError: boolean;
  colorError: BannerColor;
  // The reconnection screen; `checkReconnect`: automatic reconnection is allowed.
  showReconnect: boolean;
  checkReconnect: boolean;
  timeToReconnect: number;
  /** The one pending reconnection attempt (its number), or null. */
  attempt: number | null;
  lastAttempt: number;
  /** The service refused this agent as too old: the mandatory update screen stays, nothing reconnects. */
  tooOld: boolean;
  /** "Обновить" was pressed: the update runs. */
  updating: boolean;
  /** The new login could not be saved: said again once the main screen shows. */
  loginNotSaved: boolean;
  /**
   * The user logged out: latched until a new login brings a token, so that nothing the old connection
   * still reports (a late 40001 or 40005, its 40000) and no saved token brings the login back.
   */
  loggedOut: boolean;
  /** The main screen's state while it is shown, with its copy of `user` taken when it was entered. */
  main: MainScreenState | null;
  mainUser: MsgToFrontend;
}

export type PageEvent =
  | { type: "listen"; record: MsgToFrontend }
  | { type: "status"; record: MsgToFrontend }
  /** The pending attempt's time has come. */
  | { type: "attemptDue"; attempt: number }
  /** The login screen's answers: the Avest software is missing; the saved token. */
  | { type: "avestMissing"; record: MsgToFrontend }
  | { type: "savedToken"; token: string }
  /** The user's logout: the page forgets the login at once. */
  | { type: "disconnect" }
  /** The agent's logout call has ended (whether or not a listening task reported its end). */
  | { type: "loggedOut" }
  | { type: "cancelReconnect" }
  | { type: "main"; action: MainScreenAction }
  /** The agent's answer to "Отменить": whether anything took the cancel. */
  | { type: "cancelAnswered"; taken: boolean }
  | { type: "banner"; color: "red" | "green"; text: string }
  | { type: "closeBanner" }
  | { type: "updateStarted" }
  | { type: "back" };

/** What the page must ask of the agent after an event. */
export type PageEffect = { kind: "listen"; token: string };

export function initialPageState(): PageState {
  return {
    route: LOGIN_ROUTE,
    previousRoute: LOGIN_ROUTE,
    user: emptyRecord(),
    token: "",
    archiveName: undefined,
    error: "",
    showError: false,
    colorError: "",
    showReconnect: false,
    checkReconnect: true,
    timeToReconnect: RECONNECT_DELAY_MS,
    attempt: null,
    lastAttempt: 0,
    tooOld: false,
    updating: false,
    loginNotSaved: false,
    loggedOut: false,
    main: null,
    mainUser: emptyRecord(),
  };
}

type Step = [PageState, PageEffect[]];

function showBanner(state: PageState, color: "red" | "green", text: string): PageState {
  return { ...state, error: text, colorError: color, showError: true };
}

function listenIfToken(state: PageState): PageEffect[] {
  return state.token !== "" && !state.tooOld ? [{ kind: "listen", token: state.token }] : [];
}

/**
 * Switches screens. The main screen's state starts afresh when it is entered and goes when it is left.
 * Entering the login screen (also again while it is shown) with a token listens with it.
 */
function goTo(state: PageState, route: string): Step {
  const entering = route !== state.route;
  let next: PageState = { ...state, route, previousRoute: entering ? state.route : state.previousRoute };
  if (route === MAIN_ROUTE && (entering || next.main === null)) {
    next = { ...next, main: initialMainScreenState(state.user.last_sign_date), mainUser: state.user };
  } else if (route !== MAIN_ROUTE) {
    next = { ...next, main: null };
  }
  return [next, route === LOGIN_ROUTE ? listenIfToken(next) : []];
}

function cancelAttempt(state: PageState): PageState {
  return { ...state, attempt: null };
}

/** The service demands a newer agent: its screen shows and stays. */
function agentTooOld(state: PageState, record: MsgToFrontend): Step {
  const next: PageState = {
    ...cancelAttempt(state),
    user: record,
    tooOld: true,
    token: "",
    showReconnect: false,
    checkReconnect: false,
  };
  return goTo(next, UPDATE_ROUTE);
}

function onListen(state: PageState, record: MsgToFrontend): Step {
  switch (parseCodeStatus(record.status)) {
    case Status.NOT_CONNECTED:
    case Status.Token_Invalid: {
      const ended: PageState = { ...cancelAttempt(state), showReconnect: false, checkReconnect: false, token: "" };
      // Too old, the update screen stays: no login, no call to sign in again.
      if (state.tooOld) return [ended, []];
      const [next, effects] = goTo({ ...ended, user: emptyRecord() }, LOGIN_ROUTE);
      // The end of a logout the user asked for is no error.
      const quiet = record.error_msg === "" || state.loggedOut;
      const banner = quiet ? { ...next, showError: false } : showBanner(next, "red", record.error_msg);
      return [banner, effects];
    }
    case Status.CONNECTED:
      // A connection that was on its way when the user logged out does not bring the login back.
      if (state.loggedOut) return [state, []];
      return [
        { ...cancelAttempt(state), checkReconnect: true, user: record, showError: false, showReconnect: false },
        [],
      ];
    case Status.OLD_AGENT_VERSION:
      return agentTooOld(state, record);
    case Status.TRY_TO_RECONNECT: {
      // Without a login (logged out, or refused) there is nothing to reconnect with.
      if (state.tooOld || state.loggedOut || state.token === "") return [state, []];
      const shown = { ...state, showReconnect: true };
      if (!state.checkReconnect) return [shown, []];
      // Replaces an earlier pending attempt: at most one waits.
      const attempt = state.lastAttempt + 1;
      return [{ ...shown, attempt, lastAttempt: attempt }, []];
    }
    default:
      return [state, []];
  }
}

function onStatus(state: PageState, record: MsgToFrontend): Step {
  switch (parseCodeStatus(record.status)) {
    case Status.OLD_AGENT_VERSION:
      return agentTooOld(state, record);
    case Status.Token_Load_Success: {
      if (state.tooOld) return [state, []];
      // A "number_field" says why the new login could not be saved; it works for this run only.
      const notSaved = record.number_field !== "";
      const token = { ...state, token: record.error_msg, loginNotSaved: notSaved, loggedOut: false };
      const next = notSaved ? showBanner(token, "red", T.loginNotSaved) : token;
      return [next, next.route === LOGIN_ROUTE ? listenIfToken(next) : []];
    }
    case Status.Token_Load_Unsuccessful:
      return [showBanner(state, "red", T.cannotConnect), []];
    case Status.Start_Listen_Server: {
      if (state.tooOld || state.loggedOut) return [state, []];
      const [main, effects] = goTo({ ...state, user: record, loginNotSaved: false }, MAIN_ROUTE);
      return [state.loginNotSaved ? showBanner(main, "red", T.loginNotSaved) : main, effects];
    }
    case Status.ENTER_KEY:
    case Status.ENTER_PIN_ON_READER:
      return [{ ...state, archiveName: record.number_field }, []];
    case Status.AGENT_UPDATE_STATE:
      return [onUpdateState(state, record), []];
    default:
      return [state, []];
  }
}

/** The update's moves: a failure says why and lets the user try again; otherwise the update runs. */
function onUpdateState(state: PageState, record: MsgToFrontend): PageState {
  if (record.number_field === "failed") {
    const reason = record.error_msg === "" ? T.updateFailed.replace(/: $/, "") : T.updateFailed + record.error_msg;
    return showBanner({ ...state, updating: false }, "red", reason);
  }
  return { ...state, updating: true };
}

/** The main screen's share of an agent event, after the frame's. */
function toMainScreen(state: PageState, kind: "listen" | "status", record: MsgToFrontend): PageState {
  if (state.main === null) return state;
  const next = { ...state, main: mainScreenReducer(state.main, { type: kind, record }) };
  const banner = kind === "status" ? statusBanner(record) : null;
  return banner ? showBanner(next, banner.color, banner.text) : next;
}

export function reducePage(state: PageState, event: PageEvent): Step {
  switch (event.type) {
    case "listen":
    case "status": {
      const [next, effects] = event.type === "listen" ? onListen(state, event.record) : onStatus(state, event.record);
      return [toMainScreen(next, event.type, event.record), effects];
    }
    case "attemptDue":
      if (event.attempt !== state.attempt) return [state, []];
      return [cancelAttempt(state), listenIfToken(state)];
    case "avestMissing":
      if (state.route !== LOGIN_ROUTE) return [state, []];
      return goTo({ ...state, user: event.record }, AVEST_ROUTE);
    case "savedToken": {
      // After a logout only a new login listens again, not a saved login that could not be cleared.
      if (state.tooOld || state.loggedOut) return [state, []];
      const next = { ...state, token: event.token };
      return [next, next.route === LOGIN_ROUTE ? listenIfToken(next) : []];
    }
    case "disconnect":
      return [{ ...cancelAttempt(state), checkReconnect: false, token: "", showReconnect: false, loggedOut: true }, []];
    case "loggedOut": {
      const out: PageState = { ...cancelAttempt(state), token: "", showReconnect: false };
      return state.tooOld ? [out, []] : goTo({ ...out, user: emptyRecord() }, LOGIN_ROUTE);
    }
    case "cancelReconnect": {
      const hidden = { ...cancelAttempt(state), showReconnect: false };
      return state.tooOld ? [hidden, []] : goTo(hidden, LOGIN_ROUTE);
    }
    case "main":
      return [state.main === null ? state : { ...state, main: mainScreenReducer(state.main, event.action) }, []];
    case "cancelAnswered": {
      if (event.taken || state.main === null || !state.main.cancelling) return [state, []];
      const main = mainScreenReducer(state.main, { type: "cancelNotTaken" });
      return [showBanner({ ...state, main }, "red", T.cancelNotTaken), []];
    }
    case "banner":
      return [showBanner(state, event.color, event.text), []];
    case "closeBanner":
      return [{ ...state, colorError: "", showError: false }, []];
    case "updateStarted":
      return [{ ...state, updating: true }, []];
    case "back":
      return goTo(state, state.previousRoute);
  }
}
