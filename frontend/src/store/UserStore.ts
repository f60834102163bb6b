import { makeAutoObservable } from "mobx";
import { emptyRecord, type MsgToFrontend } from "../utils/bridge";

/** The user: the last record of interest from the agent, the login token and the batch's archive name. */
export class UserStore {
  user: MsgToFrontend = emptyRecord();
  token = "";
  archiveName: string | undefined = undefined;

  constructor() {
    makeAutoObservable(this, {}, { autoBind: true });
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
