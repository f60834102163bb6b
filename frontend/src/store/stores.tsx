import { createContext, useContext, type ReactNode } from "react";
import { ErrorStore } from "./ErrorStore";
import { MainScreenEvents } from "./MainScreenEvents";
import { ReconnectStore } from "./ReconnectStore";
import { UserStore } from "./UserStore";

export interface Stores {
  userStore: UserStore;
  errorStore: ErrorStore;
  reconnectStore: ReconnectStore;
  mainEvents: MainScreenEvents;
}

export function createStores(): Stores {
  return {
    userStore: new UserStore(),
    errorStore: new ErrorStore(),
    reconnectStore: new ReconnectStore(),
    mainEvents: new MainScreenEvents(),
  };
}

const StoresContext = createContext<Stores | null>(null);

export function StoresProvider({ stores, children }: { stores: Stores; children: ReactNode }) {
  return <StoresContext.Provider value={stores}>{children}</StoresContext.Provider>;
}

export function useStores(): Stores {
  const stores = useContext(StoresContext);
  if (!stores) throw new Error("useStores outside StoresProvider");
  return stores;
}
