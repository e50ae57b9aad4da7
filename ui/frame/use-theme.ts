import * as React from "react";
import { ThemeContext, type ThemeState } from "./theme-provider";

export function useTheme(): ThemeState {
  const state = React.useContext(ThemeContext);
  if (!state) throw new Error("useTheme must be used inside ThemeProvider");
  return state;
}
