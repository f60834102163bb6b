import { makeAutoObservable } from "mobx";
import { emptyRecord, type MsgToFrontend } from "../utils/bridge";

/** The user: the last record of interest from the agent, the login token and the batch's archive name. */
export class UserStore {
  user: MsgToFrontend = emptyRecord();
  token = "";
  archiveName: string | undefined = undefined;
  /** A logout the agent has not finished yet; the saved token must not be read before it ends. */
  pendingLogout: Promise<void> | undefined = undefined;

  constructor() {
    makeAutoObservable(this, { pendingLogout: false }, { autoBind: true });
  }

  setPendingLogout(pendingLogout: Promise<void> | undefined) {
    this.pendingLogout = pendingLogout;
  }

  setUser(user: MsgToFrontend) {
    this.user = user;
  }

  setToken(token: string) {
    this.token = token;
  }

  setArchiveName(archiveName: string | undefined) {
    this.archiveName = archiveName;
  }
}
