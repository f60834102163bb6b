// SPDX-License-Identifier: Apache-2.0
import { action, makeObservable, observableRef } from "mobx";
import { fireAndForget } from "../utils/bridge";
import { initialPageState, reducePage, type PageEffect, type PageEvent, type PageState } from "./pageState";
import { VersionsStore } from "./VersionsStore";

/**
 * The page's state for the life of the page: runs the reducer, the pending attempt's timer (which follows
 * the state's `attempt`, so only the reducer schedules or cancels an attempt) and the reducer's effects.
 */
export class PageStore {
  state: PageState;
  /** The versions every footer shows. */
  readonly versions = new VersionsStore();
  /** A logout the agent has not finished yet; the saved token must not be read before it ends. */
  pendingLogout: Promise<void> | undefined = undefined;
  private timer: ReturnType<typeof setTimeout> | undefined = undefined;
  private timerFor: number | null = null;

  constructor(
    state: Partial<PageState> = {},
    private readonly runEffect: (effect: PageEffect) => void = callAgent,
  ) {
    this.state = { ...initialPageState(), ...state };
    makeObservable<PageStore, "step">(this, { state: observableRef, step: action });
    this.followAttempt();
  }

  dispatch = (event: PageEvent): void => {
    const effects = this.step(event);
    this.followAttempt();
    for (const effect of effects) this.runEffect(effect);
  };

  /** The page goes away: its pending attempt with it. */
  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private step(event: PageEvent): PageEffect[] {
    const [next, effects] = reducePage(this.state, event);
    this.state = next;
    return effects;
  }

  private followAttempt(): void {
    const attempt = this.state.attempt;
    if (attempt === this.timerFor) return;
    this.dispose();
    this.timerFor = attempt;
    if (attempt !== null) {
      this.timer = setTimeout(() => this.dispatch({ type: "attemptDue", attempt }), this.state.timeToReconnect);
    }
  }
}

function callAgent(effect: PageEffect): void {
  switch (effect.kind) {
    case "listen":
      fireAndForget((f) => f.StartListenServer(effect.token));
      break;
  }
}
