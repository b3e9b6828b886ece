// Entry of the interface: wires sign-out to the run recovery store and mounts
// the application into #root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, installSignOutCleanup } from "./screens/app";
import "./assets/styles.css";
import "./assets/screens.css";
import "./assets/notifications.css";
import "./assets/profile.css";
import "./assets/memory.css";

installSignOutCleanup();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
