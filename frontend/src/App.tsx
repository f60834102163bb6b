// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { useEffect, type ReactNode } from "react";
import type { PageStore } from "./store/PageStore";
import { PageProvider, usePage } from "./store/stores";
import { AppRouter } from "./UI/AppRouter";
import { ErrorStatus } from "./UI/ErrorStatus";
import { Reconnect } from "./UI/Reconnect";
import { LISTEN_SERVER, onAgentEvent, STATUS_MSG } from "./utils/bridge";

/** The frame: registers the agent's two events once, for the life of the page. */
function Frame({ page }: { page: PageStore }) {
  useEffect(() => {
    const offListen = onAgentEvent(LISTEN_SERVER, (record) => page.dispatch({ type: "listen", record }));
    const offStatus = onAgentEvent(STATUS_MSG, (record) => page.dispatch({ type: "status", record }));
    return () => {
      offListen();
      offStatus();
      page.dispose();
    };
  }, [page]);
  return (
    <div className="app">
      <Covered>
        <AppRouter />
        <ErrorStatus />
      </Covered>
      <Reconnect />
    </div>
  );
}

/** What the reconnection screen covers: out of reach of Tab, Enter and clicks while it is shown. */
const Covered = observer(function Covered({ children }: { children: ReactNode }) {
  const covered = usePage().state.showReconnect;
  return (
    <div className="covered" inert={covered} data-testid="covered">
      {children}
    </div>
  );
});

export function App({ page }: { page: PageStore }) {
  return (
    <PageProvider page={page}>
      <Frame page={page} />
    </PageProvider>
  );
}
