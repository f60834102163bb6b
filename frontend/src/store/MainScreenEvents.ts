import type { MsgToFrontend } from "../utils/bridge";

/** One of the agent's events as the main screen gets it. */
export interface MainScreenEvent {
  kind: "status" | "listen";
  record: MsgToFrontend;
}

export type MainScreenListener = (event: MainScreenEvent) => void;

/**
 * The main screen's share of the agent's events, handed on by the frame after its own handling. On 40019
 * the frame switches to the main screen, but the screen can subscribe only once React has drawn it, and
 * the agent often sends the next status (40006 for a batch already waiting) in the same moment. What
 * arrives from 40019 until the screen subscribes is kept here and given to the screen first.
 */
export class MainScreenEvents {
  private kept: MainScreenEvent[] = [];
  private keeping = false;
  private listener: MainScreenListener | undefined;

  /** The frame switches to the main screen: keep what follows until it subscribes. */
  expect() {
    if (this.listener) return;
    this.kept = [];
    this.keeping = true;
  }

  /** The frame switches elsewhere: nothing is kept for a main screen that will not be shown. */
  forget() {
    this.kept = [];
    this.keeping = false;
  }

  /** Hands an event to the shown main screen, keeps it for the one about to be shown, or drops it. */
  deliver(event: MainScreenEvent) {
    if (this.listener) this.listener(event);
    else if (this.keeping) this.kept.push(event);
  }

  /** The main screen is shown: it gets the kept events in order, then each new one. */
  subscribe(listener: MainScreenListener): () => void {
    const kept = this.kept;
    this.forget();
    this.listener = listener;
    for (const event of kept) listener(event);
    return () => {
      if (this.listener === listener) this.listener = undefined;
    };
  }
}
