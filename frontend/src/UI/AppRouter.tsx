// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { AvestPage } from "../pages/AvestPage";
import { LoginPage } from "../pages/LoginPage";
import { MainPage } from "../pages/MainPage";
import { NoncriticalUpdatePage } from "../pages/NoncriticalUpdatePage";
import { UpdatePage } from "../pages/UpdatePage";
import { usePage } from "../store/stores";
import { AVEST_ROUTE, MAIN_ROUTE, NONCRITICAL_ROUTE, UPDATE_ROUTE } from "../utils/routes";

/** The screen of the page state's route; the login screen for any other. */
export const AppRouter = observer(function AppRouter() {
  switch (usePage().state.route) {
    case MAIN_ROUTE:
      return <MainPage />;
    case AVEST_ROUTE:
      return <AvestPage />;
    case UPDATE_ROUTE:
      return <UpdatePage />;
    case NONCRITICAL_ROUTE:
      return <NoncriticalUpdatePage />;
    default:
      return <LoginPage />;
  }
});
