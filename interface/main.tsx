// Entry of the interface: mounts the application into #root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./screens/App";
import "./assets/styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
