// SPDX-License-Identifier: Apache-2.0
import { createContext, useContext, type ReactNode } from "react";
import { PageStore } from "./PageStore";

export function createPageStore(): PageStore {
  return new PageStore();
}

const PageContext = createContext<PageStore | null>(null);

export function PageProvider({ page, children }: { page: PageStore; children: ReactNode }) {
  return <PageContext.Provider value={page}>{children}</PageContext.Provider>;
}

export function usePage(): PageStore {
  const page = useContext(PageContext);
  if (!page) throw new Error("usePage outside PageProvider");
  return page;
}
