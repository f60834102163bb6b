// SPDX-License-Identifier: Apache-2.0
import "@fontsource/roboto/cyrillic-400.css";
import "@fontsource/roboto/latin-400.css";
import "@fontsource/roboto/cyrillic-700.css";
import "@fontsource/roboto/latin-700.css";
import "@fontsource/montserrat/cyrillic-700.css";
import "@fontsource/montserrat/latin-700.css";
import "./styles.css";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createPageStore } from "./store/stores";

const root = document.getElementById("root");
if (root) createRoot(root).render(<App page={createPageStore()} />);
