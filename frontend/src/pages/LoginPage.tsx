// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { useEffect } from "react";
import { usePage } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { LoginPicture, Logo } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget, frontend, toRecord } from "../utils/bridge";
import { parseCodeStatus, Status } from "../utils/status";
import { T } from "../utils/texts";

export const LoginPage = observer(function LoginPage() {
  const page = usePage();

  // When the screen is created: without the Avest software the agent cannot sign, so that screen comes
  // first; otherwise the saved token (if any) is loaded, and the page state listens with it. Not
  // repeated when the login screen is entered again while it is shown: after a refused token the saved
  // token would be loaded and refused again, over and over.
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const answer = toRecord(await frontend().CheckAvcmutInstall());
        if (!live) return;
        if (parseCodeStatus(answer.status) === Status.INSTALL_NECESSARY_SOFTWARE) {
          page.dispatch({ type: "avestMissing", record: answer });
          return;
        }
      } catch (e) {
        console.error("CheckAvcmutInstall failed:", e);
      }
      await page.pendingLogout;
      if (!live) return;
      try {
        const saved = toRecord(await frontend().LoadTokenFromSave());
        if (live) page.dispatch({ type: "savedToken", token: saved.error_msg });
      } catch (e) {
        console.error("LoadTokenFromSave failed:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, [page]);

  return (
    <div className="screen login-page" data-testid="login-page">
      <div className="screen-body">
        <div className="brand">
          <Logo width={36} height={36} />
          <span>Morvik</span>
        </div>
        <LoginPicture className="login-picture" />
        <div className="login-actions">
          <MyButton type="btnBlue" onClick={() => fireAndForget((f) => f.GetToken())}>
            {T.loginButton}
          </MyButton>
          <p className="hint">{T.loginHint}</p>
        </div>
      </div>
      <VersionInfo />
    </div>
  );
});
