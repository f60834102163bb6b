import { observer } from "mobx-react-lite";
import { useEffect } from "react";
import { useLocation, useNavigate } from "react-router";
import { useStores } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { LoginPicture, Logo } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget, frontend, toRecord } from "../utils/bridge";
import { AVEST_ROUTE } from "../utils/routes";
import { parseCodeStatus, Status } from "../utils/status";
import { T } from "../utils/texts";

export const LoginPage = observer(function LoginPage() {
  const { userStore } = useStores();
  const navigate = useNavigate();
  const { key: entry } = useLocation();
  const token = userStore.token;

  // When the screen is created: without the Avest software the agent cannot sign, so that screen comes
  // first; otherwise the saved token (if any) is loaded, which starts listening through the rule below.
  // Not repeated when the frame switches to this screen while it is shown: after a refused token the
  // saved token would be loaded and refused again, over and over.
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const answer = toRecord(await frontend().CheckAvcmutInstall());
        if (!live) return;
        if (parseCodeStatus(answer.status) === Status.INSTALL_NECESSARY_SOFTWARE) {
          userStore.setUser(answer);
          navigate(AVEST_ROUTE);
          return;
        }
      } catch (e) {
        console.error("CheckAvcmutInstall failed:", e);
      }
      await userStore.pendingLogout;
      if (!live) return;
      try {
        const saved = toRecord(await frontend().LoadTokenFromSave());
        if (live) userStore.setToken(saved.error_msg);
      } catch (e) {
        console.error("LoadTokenFromSave failed:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, [userStore, navigate]);

  // Whenever this screen is entered with a token (also again while shown, as after cancelling the
  // reconnection), or a token arrives while it is shown: listen.
  useEffect(() => {
    if (token !== "") fireAndForget((f) => f.StartListenServer(token));
  }, [token, entry]);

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
