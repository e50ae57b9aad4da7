import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/fonts.css";
import "./styles/index.css";
import { App } from "./app";
import { ThemeProvider } from "./frame/theme-provider";
import {
  applyTheme,
  readStoredTheme,
  resolveTheme,
  systemPrefersDark,
} from "./frame/theme-preference";
import { Toaster } from "./primitives/toaster";

// The stored theme goes on the root before React renders, so the first paint has the right
// colours.
applyTheme(resolveTheme(readStoredTheme(), systemPrefersDark()));

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ThemeProvider>
        <App />
        <Toaster />
      </ThemeProvider>
    </StrictMode>,
  );
}
