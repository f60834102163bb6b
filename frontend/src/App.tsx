import { useEffect } from "react";
import { MemoryRouter, useNavigate } from "react-router";
import { handleListenServer, handleStatusMsg } from "./store/frameHandlers";
import { StoresProvider, useStores, type Stores } from "./store/stores";
import { AppRouter } from "./UI/AppRouter";
import { ErrorStatus } from "./UI/ErrorStatus";
import { Reconnect } from "./UI/Reconnect";
import { LISTEN_SERVER, onAgentEvent, STATUS_MSG } from "./utils/bridge";

/** The frame: its listeners run for the life of the page, before any screen's own listeners. */
function Frame() {
  const stores = useStores();
  const navigate = useNavigate();
  useEffect(() => {
    const go = (route: string) => navigate(route);
    const offListen = onAgentEvent(LISTEN_SERVER, (record) => handleListenServer(stores, go, record));
    const offStatus = onAgentEvent(STATUS_MSG, (record) => handleStatusMsg(stores, go, record));
    return () => {
      offListen();
      offStatus();
      stores.reconnectStore.clearDelay();
    };
  }, [stores, navigate]);
  return (
    <div className="app">
      <AppRouter />
      <ErrorStatus />
      <Reconnect />
    </div>
  );
}

export function App({ stores }: { stores: Stores }) {
  return (
    <StoresProvider stores={stores}>
      <MemoryRouter initialEntries={["/"]}>
        <Frame />
      </MemoryRouter>
    </StoresProvider>
  );
}
