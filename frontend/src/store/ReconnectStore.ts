import { makeAutoObservable } from "mobx";

export const RECONNECT_DELAY_MS = 10000;

/**
 * The reconnection screen and the one pending reconnection attempt. Scheduling an attempt replaces
 * the pending one, so at most one attempt is ever waiting.
 */
export class ReconnectStore {
  showReconnect = false;
  checkReconnect = true;
  timeToReconnect = RECONNECT_DELAY_MS;
  private pending: ReturnType<typeof setTimeout> | undefined = undefined;

  constructor() {
    makeAutoObservable<ReconnectStore, "pending">(this, { pending: false }, { autoBind: true });
  }

  setShowReconnect(showReconnect: boolean) {
    this.showReconnect = showReconnect;
  }

  setCheckReconnect(checkReconnect: boolean) {
    this.checkReconnect = checkReconnect;
  }

  setTimeToReconnect(timeToReconnect: number) {
    this.timeToReconnect = timeToReconnect;
  }

  get hasPendingAttempt(): boolean {
    return this.pending !== undefined;
  }

  reconnectWithDelay(attempt: () => void) {
    this.clearDelay();
    this.pending = setTimeout(() => {
      this.pending = undefined;
      attempt();
    }, this.timeToReconnect);
  }

  clearDelay() {
    if (this.pending !== undefined) clearTimeout(this.pending);
    this.pending = undefined;
  }
}
