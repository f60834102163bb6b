import { Navigate, Route, Routes } from "react-router";
import { AvestPage } from "../pages/AvestPage";
import { LoginPage } from "../pages/LoginPage";
import { MainPage } from "../pages/MainPage";
import { NoncriticalUpdatePage } from "../pages/NoncriticalUpdatePage";
import { UpdatePage } from "../pages/UpdatePage";
import { AVEST_ROUTE, LOGIN_ROUTE, MAIN_ROUTE, NONCRITICAL_ROUTE, UPDATE_ROUTE } from "../utils/routes";

export function AppRouter() {
  return (
    <Routes>
      <Route path={LOGIN_ROUTE} element={<LoginPage />} />
      <Route path={MAIN_ROUTE} element={<MainPage />} />
      <Route path={AVEST_ROUTE} element={<AvestPage />} />
      <Route path={UPDATE_ROUTE} element={<UpdatePage />} />
      <Route path={NONCRITICAL_ROUTE} element={<NoncriticalUpdatePage />} />
      <Route path="*" element={<Navigate to={LOGIN_ROUTE} replace />} />
    </Routes>
  );
}
