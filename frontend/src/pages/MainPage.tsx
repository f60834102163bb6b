// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { useEffect, useState } from "react";
import { usePage } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { Avatar, HidePasswordIcon, RefreshIcon, ShowPasswordIcon } from "../UI/pictures";
import { StatusUser } from "../UI/StatusUser";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget, frontend } from "../utils/bridge";
import { certsRefreshFailure } from "../utils/status";
import { T } from "../utils/texts";
import { initialMainScreenState, shortCompanyName, type MainScreenAction } from "./mainScreenState";

export const MainPage = observer(function MainPage() {
  const page = usePage();
  // The main screen's state lives in the page state from the moment the screen is entered, so an event
  // that comes before this component is drawn is not lost. `user` is the copy taken on entry.
  const state = page.state.main ?? initialMainScreenState("");
  const user = page.state.mainUser;
  const archiveName = page.state.archiveName;
  const dispatch = (action: MainScreenAction) => page.dispatch({ type: "main", action });
  const [menuOpen, setMenuOpen] = useState(false);
  const [fullNameShown, setFullNameShown] = useState(false);

  // Sends the typed password once: the field is disabled (and emptied) until the agent asks again or
  // refuses it. Reads the state at the moment of the press, so a quick second press sends nothing.
  // Enter sends nothing from an empty field: an empty password would only cost a key attempt.
  const submitPassword = (byEnter = false) => {
    const now = page.state.main;
    if (!now || !now.showPassword || !now.fieldEnabled || now.cancelling) return;
    if (byEnter && !now.pinOnReader && now.password === "") return;
    const password = now.password;
    dispatch({ type: "submitted" });
    fireAndForget((f) => f.SendKeySignPackage(password));
  };

  // Enter on a focused control (a button, a link, the check box) is that control's own; anywhere else
  // on the screen it confirms the password. Escape cancels the prompt. Nothing while the reconnection
  // screen covers this one.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing || page.state.showReconnect) return;
      if (event.key === "Escape") {
        if (page.state.main?.showPassword) void cancelBatch();
        return;
      }
      if (event.key !== "Enter" && event.code !== "NumpadEnter") return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest("button, a, select, textarea, [role=button], input[type=checkbox]")) return;
      submitPassword(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The block stays until the agent confirms the cancel (or ends the batch); if nothing in the agent
  // took it, the page says so.
  const cancelBatch = async () => {
    const now = page.state.main;
    if (!now || now.cancelling) return;
    dispatch({ type: "cancelBatch" });
    let taken = false;
    try {
      taken = (await frontend().CancelSignPackage()) === true;
    } catch (e) {
      console.error("CancelSignPackage failed:", e);
    }
    page.dispatch({ type: "cancelAnswered", taken });
  };

  const updateCerts = async () => {
    setMenuOpen(false);
    try {
      const answer = await frontend().UpdateCerts();
      if (answer === "" || answer === null) page.dispatch({ type: "banner", color: "green", text: T.certsUpdated });
      else page.dispatch({ type: "banner", color: "red", text: certsRefreshFailure(String(answer)) });
    } catch (e) {
      page.dispatch({ type: "banner", color: "red", text: String(e) });
    }
  };

  const disconnect = () => {
    // The agent's end of listening (and so the login screen) can arrive before it has cleared the saved
    // login: the login screen waits for this call before it reads the saved token.
    const logout = (async () => {
      try {
        await frontend().Logout();
      } catch (e) {
        console.error("Logout failed:", e);
      }
      // The login screen follows the logout's end also when no listening task was left to say so.
      page.dispatch({ type: "loggedOut" });
    })();
    page.pendingLogout = logout;
    logout.then(() => {
      if (page.pendingLogout === logout) page.pendingLogout = undefined;
    });
    page.dispatch({ type: "disconnect" });
  };

  const info = user.user_info;
  const company = shortCompanyName(info.company_name);

  return (
    <div className="screen main-page" data-testid="main-page">
      <div className="screen-body">
        <div className="card">
          <div className="refresh">
            <button
              type="button"
              className="refresh-button"
              aria-label="refresh"
              data-testid="refresh"
              onClick={() => setMenuOpen((open) => !open)}
            >
              <RefreshIcon width={22} height={22} />
            </button>
            {menuOpen && (
              <div className="refresh-menu">
                <button type="button" className="menu-item" onClick={updateCerts}>
                  {T.refreshCerts}
                </button>
              </div>
            )}
          </div>
          <div className="card-head">
            <Avatar width={48} height={48} />
            <div>
              <div className="login" data-testid="login">
                {user.login}
              </div>
              <div className="muted">{user.hst_name}</div>
            </div>
          </div>
          <div className="person" data-testid="person">
            {info.first_name + " " + info.last_name}
          </div>
          <div className="muted">{info.position}</div>
          <div className="company-line">
            <span data-testid="unp">{info.unp + (info.unp !== "" ? "," : "") + " "}</span>
            <span
              className="company"
              data-testid="company"
              onMouseEnter={() => setFullNameShown(company.cut)}
              onMouseLeave={() => setFullNameShown(false)}
            >
              {company.text}
            </span>
            {fullNameShown && (
              <div className="company-full" data-testid="company-full">
                {info.company_name}
              </div>
            )}
          </div>
          <StatusUser look={state.showPassword ? "waiting" : "connected"} />
          {/* The date the latest record brought: the first signing of a run shows it at once. */}
          {state.lastSignDate !== "" && (
            <div className="last-sign" data-testid="last-sign">
              {T.lastSign + state.lastSignDate}
            </div>
          )}
          {!state.showPassword && (
            <MyButton
              type="btnClear"
              onClick={() => fireAndForget((f) => f.OpenUrl(user.ssl + "://" + user.hst_name + "/"))}
            >
              {T.openService}
            </MyButton>
          )}
        </div>

        {state.showPassword ? (
          <div className="block" data-testid="password-block">
            <h2 className="password-heading">{state.pinOnReader ? T.readerPinHeading : T.passwordHeading}</h2>
            <p className="muted archive-use" data-testid="archive-use">
              {(state.pinOnReader ? T.readerPinUse : T.passwordUse) + '"' + (archiveName ?? "") + '".'}
            </p>
            {!state.pinOnReader && (
              <div className="password-field">
                <input
                  aria-label={T.passwordHeading}
                  type={state.masked ? "password" : "text"}
                  value={state.password}
                  disabled={!state.fieldEnabled || state.cancelling}
                  autoFocus
                  data-testid="password"
                  onChange={(e) => dispatch({ type: "typed", value: e.target.value })}
                />
                <button
                  type="button"
                  className="eye"
                  data-testid="toggle-mask"
                  aria-label={state.masked ? T.showPassword : T.hidePassword}
                  aria-pressed={!state.masked}
                  onClick={() => dispatch({ type: "toggleMask" })}
                >
                  {state.masked ? <ShowPasswordIcon width={22} height={22} /> : <HidePasswordIcon width={22} height={22} />}
                </button>
              </div>
            )}
            {state.validation !== "" && (
              <div className="validation" data-testid="validation">
                {state.validation}
              </div>
            )}
            <MyButton
              type="btnBlue"
              testId="confirm"
              disabled={!state.fieldEnabled || state.cancelling}
              onClick={() => submitPassword()}
            >
              {T.confirm}
            </MyButton>
            <CancelLink cancelling={state.cancelling} onCancel={cancelBatch} />
          </div>
        ) : state.showProgress ? (
          <div className="block" data-testid="progress-block">
            {state.waiting ? (
              <>
                <h2 className="block-heading">{T.awaitingServer}</h2>
                <button type="button" className="link center" onClick={() => dispatch({ type: "hideProgress" })}>
                  {T.cancel}
                </button>
              </>
            ) : (
              <>
                <h2 className="block-heading">{T.batchRunning}</h2>
                <div className="progress" data-testid="progress">
                  {state.progressText}
                </div>
                <CancelLink cancelling={state.cancelling} onCancel={cancelBatch} />
              </>
            )}
          </div>
        ) : (
          <div className="block-plain">
            <MyButton type="btnRed" onClick={disconnect}>
              {T.disconnect}
            </MyButton>
          </div>
        )}
      </div>
      <VersionInfo />
    </div>
  );
});

/** "Отменить" of a running batch; once pressed, what the page waits for. */
function CancelLink({ cancelling, onCancel }: { cancelling: boolean; onCancel: () => void }) {
  if (cancelling) {
    return (
      <div className="muted center" data-testid="cancelling">
        {T.cancelling}
      </div>
    );
  }
  return (
    <button type="button" className="link center" data-testid="cancel-batch" onClick={onCancel}>
      {T.cancel}
    </button>
  );
}
