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

export interface Countdown {
  /** The pending attempt this countdown counts to (the page state's attempt number). */
  attempt: number;
  remaining: number;
  /** What is left of the "reconnecting" phase; 0 while counting down. */
  phaseLeft: number;
}

type CountdownAction = { type: "tick"; full: number } | { type: "attempt"; attempt: number; full: number };

/**
 * One second of the display: count down to 0, then "reconnecting" for 2 s, then from the top again. A new
 * attempt counts from the full delay; one that follows the attempt just made (the count was at its last
 * second or in the "reconnecting" phase) lets that phase run its 2 s while the new count goes on beneath.
 */
export function countdownReducer(state: Countdown, action: CountdownAction): Countdown {
  if (action.type === "attempt") {
    const justTried = state.phaseLeft > 0 || state.remaining <= TICK_MS;
    const phaseLeft = state.phaseLeft > 0 ? state.phaseLeft : justTried ? RECONNECTING_PHASE_MS : 0;
    return { attempt: action.attempt, remaining: action.full, phaseLeft };
  }
  const remaining = Math.max(0, state.remaining - TICK_MS);
  if (state.phaseLeft > 0) {
    const phaseLeft = state.phaseLeft - TICK_MS;
    // No new attempt came while reconnecting: the count starts again from the top.
    return { ...state, phaseLeft, remaining: phaseLeft <= 0 && remaining === 0 ? action.full : remaining };
  }
  return { ...state, remaining, phaseLeft: remaining === 0 ? RECONNECTING_PHASE_MS : 0 };
}

/**
 * The reconnection screen over everything. Its countdown is a display only: the attempts are scheduled by
 * the page state when the agent reports the connection lost. The countdown follows the pending attempt's
 * number, not the screen's visibility, so a screen hidden and shown again within one render (a cancel
 * whose new attempt fails at once) still counts down to the attempt that is really pending.
 */
export const Reconnect = observer(function Reconnect() {
  const page = usePage();
  const { showReconnect, timeToReconnect, lastAttempt } = page.state;
  if (!showReconnect) return null;
  return (
    <ReconnectScreen
      attempt={lastAttempt}
      full={timeToReconnect}
      onCancel={() => page.dispatch({ type: "cancelReconnect" })}
    />
  );
});

function ReconnectScreen({ attempt, full, onCancel }: { attempt: number; full: number; onCancel: () => void }) {
  const [countdown, dispatch] = useReducer(countdownReducer, { attempt, remaining: full, phaseLeft: 0 });
  // Taken while drawing, so no frame shows the count of an attempt that is gone.
  if (countdown.attempt !== attempt) dispatch({ type: "attempt", attempt, full });
  const reconnecting = countdown.phaseLeft > 0;

  // The seconds are counted from the attempt's start.
  useEffect(() => {
    const timer = setInterval(() => dispatch({ type: "tick", full }), TICK_MS);
    return () => clearInterval(timer);
  }, [countdown.attempt, full]);

  return (
    <div className="reconnect" data-testid="reconnect" role="dialog" aria-modal="true" aria-labelledby="reconnect-title">
      <div className="reconnect-body">
        <LoadingPicture className="spinner" width={80} height={80} />
        <div className="reconnect-title" id="reconnect-title" data-testid="reconnect-title">
          {reconnecting ? T.reconnecting : T.connecting}
        </div>
        {!reconnecting && (
          <div className="reconnect-countdown" data-testid="reconnect-countdown">
            {T.reconnectIn + Math.ceil(countdown.remaining / 1000) + T.seconds}
          </div>
        )}
        <div className="reconnect-button">
          <MyButton type="btnRed" onClick={onCancel} autoFocus>
            {T.cancel}
          </MyButton>
        </div>
      </div>
      <VersionInfo />
    </div>
  );
}
