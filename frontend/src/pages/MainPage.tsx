import { observer } from "mobx-react-lite";
import { useEffect, useReducer, useRef, useState } from "react";
import { useStores } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { Avatar, HidePasswordIcon, RefreshIcon, ShowPasswordIcon } from "../UI/pictures";
import { StatusUser } from "../UI/StatusUser";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget, frontend } from "../utils/bridge";
import { T } from "../utils/texts";
import {
  initialMainScreenState,
  mainScreenReducer,
  shortCompanyName,
  statusBanner,
  type MainScreenState,
} from "./mainScreenState";

export const MainPage = observer(function MainPage() {
  const { userStore, errorStore, reconnectStore, mainEvents } = useStores();
  // The profile as it was when the screen was entered; later changes show on the next entry.
  const [user] = useState(() => userStore.user);
  const [state, dispatch] = useReducer(mainScreenReducer, user.last_sign_date, initialMainScreenState);
  const [menuOpen, setMenuOpen] = useState(false);
  const [fullNameShown, setFullNameShown] = useState(false);
  // The latest state for handlers outside React's rendering (key presses, quick double clicks).
  const current = useRef<MainScreenState>(state);
  current.current = state;

  // The agent's events from the frame, starting with those that came before this screen was drawn.
  useEffect(
    () =>
      mainEvents.subscribe(({ kind, record }) => {
        dispatch({ type: kind, record });
        if (kind !== "status") return;
        const banner = statusBanner(record);
        if (banner) errorStore.show(banner.color, banner.text);
      }),
    [mainEvents, errorStore],
  );

  // Sends the typed password once: the field is disabled until the agent asks again or refuses it.
  const submitPassword = (clearField: boolean) => {
    const now = current.current;
    if (!now.showPassword || !now.fieldEnabled) return;
    current.current = { ...now, fieldEnabled: false, password: clearField ? "" : now.password };
    dispatch({ type: "submitted", clearField });
    const password = now.password;
    fireAndForget((f) => f.SendKeySignPackage(password));
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Enter" || event.code === "NumpadEnter") submitPassword(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const cancelBatch = () => {
    fireAndForget((f) => f.CancelSignPackage());
    dispatch({ type: "cancelBatch" });
  };

  const updateCerts = async () => {
    setMenuOpen(false);
    try {
      const answer = await frontend().UpdateCerts();
      if (answer === "" || answer === null) errorStore.show("green", T.certsUpdated);
      else errorStore.show("red", String(answer));
    } catch (e) {
      errorStore.show("red", String(e));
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
    })();
    userStore.setPendingLogout(logout);
    logout.then(() => {
      if (userStore.pendingLogout === logout) userStore.setPendingLogout(undefined);
    });
    reconnectStore.setCheckReconnect(false);
    if (reconnectStore.showReconnect) reconnectStore.clearDelay();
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
          {user.last_sign_date !== "" && (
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
            <h2 className="password-heading">{T.passwordHeading}</h2>
            <p className="muted">{T.passwordUse + '"' + (userStore.archiveName ?? "") + '".'}</p>
            <div className="password-field">
              <input
                type={state.masked ? "password" : "text"}
                value={state.password}
                disabled={!state.fieldEnabled}
                autoFocus
                data-testid="password"
                onChange={(e) => dispatch({ type: "typed", value: e.target.value })}
              />
              <button
                type="button"
                className="eye"
                data-testid="toggle-mask"
                onClick={() => dispatch({ type: "toggleMask" })}
              >
                {state.masked ? <ShowPasswordIcon width={22} height={22} /> : <HidePasswordIcon width={22} height={22} />}
              </button>
            </div>
            {state.validation !== "" && (
              <div className="validation" data-testid="validation">
                {state.validation}
              </div>
            )}
            <MyButton
              type="btnBlue"
              testId="confirm"
              disabled={!state.fieldEnabled}
              onClick={() => submitPassword(false)}
            >
              {T.confirm}
            </MyButton>
            <a className="link center" onClick={cancelBatch}>
              {T.cancel}
            </a>
          </div>
        ) : state.showProgress ? (
          <div className="block" data-testid="progress-block">
            {state.waiting ? (
              <>
                <h2 className="block-heading">{T.awaitingServer}</h2>
                <a className="link center" onClick={() => dispatch({ type: "hideProgress" })}>
                  {T.cancel}
                </a>
              </>
            ) : (
              <>
                <h2 className="block-heading">{T.batchRunning}</h2>
                <div className="progress" data-testid="progress">
                  {state.progressText}
                </div>
                <a className="link center" onClick={cancelBatch}>
                  {T.cancel}
                </a>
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
