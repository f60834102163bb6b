// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { useEffect, useReducer } from "react";
import { usePage } from "../store/stores";
import { T } from "../utils/texts";
import { MyButton } from "./MyButton";
import { LoadingPicture } from "./pictures";
import { VersionInfo } from "./VersionInfo";

export const RECONNECTING_PHASE_MS = 2000;
const TICK_MS = 1000;

interface Countdown {
  remaining: number;
  reconnecting: boolean;
  phaseElapsed: number;
}

type CountdownAction = { type: "tick"; full: number } | { type: "restart"; full: number };

/** One second of the display: count down to 0, then "reconnecting" for 2 s, then from the top again. */
function countdownReducer(state: Countdown, action: CountdownAction): Countdown {
  if (action.type === "restart") return { remaining: action.full, reconnecting: false, phaseElapsed: 0 };
  if (state.reconnecting) {
    const phaseElapsed = state.phaseElapsed + TICK_MS;
    return phaseElapsed >= RECONNECTING_PHASE_MS
      ? { remaining: action.full, reconnecting: false, phaseElapsed: 0 }
      : { ...state, phaseElapsed };
  }
  const remaining = Math.max(0, state.remaining - TICK_MS);
  return { remaining, reconnecting: remaining === 0, phaseElapsed: 0 };
}

/**
 * The reconnection screen over everything. Its countdown is a display only: the attempts are scheduled by
 * the frame when the agent reports the connection lost. The countdown runs while the screen is shown and
 * starts again from the full delay each time the screen appears.
 */
export const Reconnect = observer(function Reconnect() {
  const page = usePage();
  const shown = page.state.showReconnect;
  const full = page.state.timeToReconnect;
  const [{ remaining, reconnecting }, dispatch] = useReducer(countdownReducer, {
    remaining: full,
    reconnecting: false,
    phaseElapsed: 0,
  });

  useEffect(() => {
    if (!shown) return;
    dispatch({ type: "restart", full });
    const timer = setInterval(() => dispatch({ type: "tick", full }), TICK_MS);
    return () => clearInterval(timer);
  }, [shown, full]);

  if (!shown) return null;

  const cancel = () => page.dispatch({ type: "cancelReconnect" });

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
