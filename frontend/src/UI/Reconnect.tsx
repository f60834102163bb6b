import { observer } from "mobx-react-lite";
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useStores } from "../store/stores";
import { LOGIN_ROUTE } from "../utils/routes";
import { T } from "../utils/texts";
import { MyButton } from "./MyButton";
import { LoadingPicture } from "./pictures";
import { VersionInfo } from "./VersionInfo";

export const RECONNECTING_PHASE_MS = 2000;

/**
 * The reconnection screen over everything. Its countdown is a display only: the attempts are scheduled by
 * the frame when the agent reports the connection lost. The countdown runs while the screen is shown and
 * starts again from the full delay each time the screen appears.
 */
export const Reconnect = observer(function Reconnect() {
  const { reconnectStore } = useStores();
  const navigate = useNavigate();
  const shown = reconnectStore.showReconnect;
  const [remaining, setRemaining] = useState(reconnectStore.timeToReconnect);
  const [reconnecting, setReconnecting] = useState(false);
  const wasShown = useRef(false);

  useEffect(() => {
    if (shown && !wasShown.current) {
      setRemaining(reconnectStore.timeToReconnect);
      setReconnecting(false);
    }
    wasShown.current = shown;
  }, [shown, reconnectStore]);

  useEffect(() => {
    if (!shown) return;
    if (reconnecting) {
      const phase = setTimeout(() => {
        setReconnecting(false);
        setRemaining(reconnectStore.timeToReconnect);
      }, RECONNECTING_PHASE_MS);
      return () => clearTimeout(phase);
    }
    if (remaining <= 0) {
      setReconnecting(true);
      return;
    }
    const tick = setTimeout(() => setRemaining((value) => value - 1000), 1000);
    return () => clearTimeout(tick);
  }, [shown, reconnecting, remaining, reconnectStore]);

  if (!shown) return null;

  const cancel = () => {
    reconnectStore.setShowReconnect(false);
    reconnectStore.clearDelay();
    navigate(LOGIN_ROUTE);
  };

  return (
    <div className="reconnect" data-testid="reconnect">
      <div className="reconnect-body">
        <LoadingPicture className="spinner" width={80} height={80} />
        <div className="reconnect-title" data-testid="reconnect-title">
          {reconnecting ? T.reconnecting : T.connecting}
        </div>
        {!reconnecting && (
          <div className="reconnect-countdown" data-testid="reconnect-countdown">
            {T.reconnectIn + Math.ceil(remaining / 1000) + T.seconds}
          </div>
        )}
        <div className="reconnect-button">
          <MyButton type="btnRed" onClick={cancel}>
            {T.cancel}
          </MyButton>
        </div>
      </div>
      <VersionInfo />
    </div>
  );
});
