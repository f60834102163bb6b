// What the application frame does with the agent's two events, whatever screen is shown. Each event then
// goes on to the main screen (through `mainEvents`), so the frame's handling always comes first.
import { fireAndForget, type MsgToFrontend } from "../utils/bridge";
import { LOGIN_ROUTE, MAIN_ROUTE, UPDATE_ROUTE } from "../utils/routes";
import { parseCodeStatus, Status } from "../utils/status";
import { T } from "../utils/texts";
import { emptyRecord } from "../utils/bridge";
import type { Stores } from "./stores";

export type Navigate = (route: string) => void;

export function handleListenServer(stores: Stores, navigate: Navigate, record: MsgToFrontend): void {
  const { userStore, errorStore, reconnectStore, mainEvents } = stores;
  switch (parseCodeStatus(record.status)) {
    case Status.NOT_CONNECTED:
    case Status.Token_Invalid:
      reconnectStore.setShowReconnect(false);
      reconnectStore.setCheckReconnect(false);
      reconnectStore.clearDelay();
      userStore.setUser(emptyRecord());
      userStore.setToken("");
      mainEvents.forget();
      navigate(LOGIN_ROUTE);
      if (record.error_msg === "") errorStore.fadeOut();
      else errorStore.show("red", record.error_msg);
      break;
    case Status.CONNECTED:
      reconnectStore.setCheckReconnect(true);
      reconnectStore.clearDelay();
      userStore.setUser(record);
      errorStore.fadeOut();
      reconnectStore.setShowReconnect(false);
      break;
    case Status.TRY_TO_RECONNECT:
      reconnectStore.setShowReconnect(true);
      if (reconnectStore.checkReconnect) {
        reconnectStore.reconnectWithDelay(() => {
          const token = userStore.token;
          fireAndForget((f) => f.StartListenServer(token));
        });
      }
      break;
  }
  mainEvents.deliver({ kind: "listen", record });
}

export function handleStatusMsg(stores: Stores, navigate: Navigate, record: MsgToFrontend): void {
  const { userStore, errorStore, mainEvents } = stores;
  switch (parseCodeStatus(record.status)) {
    case Status.OLD_AGENT_VERSION:
      userStore.setUser(record);
      mainEvents.forget();
      navigate(UPDATE_ROUTE);
      break;
    case Status.Token_Load_Success:
      userStore.setToken(record.error_msg);
      break;
    case Status.Token_Load_Unsuccessful:
      errorStore.show("red", T.cannotConnect);
      break;
    case Status.Start_Listen_Server:
      userStore.setUser(record);
      // Kept from here on (this record too, which only repeats the profile the screen copies).
      mainEvents.expect();
      navigate(MAIN_ROUTE);
      break;
    case Status.ENTER_KEY:
      userStore.setArchiveName(record.number_field);
      break;
  }
  mainEvents.deliver({ kind: "status", record });
}
