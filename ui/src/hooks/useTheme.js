// The owner's theme: read from local storage once, then applied to the root element and
// stored again at start and whenever it changes.
import { useEffect, useState } from "preact/hooks";
import { applyTheme, nextTheme, storedTheme } from "../theme.js";

export function useTheme() {
  const [theme, setTheme] = useState(() => storedTheme(localStorage));
  useEffect(() => applyTheme(theme, document.documentElement, localStorage), [theme]);
  return { theme, toggleTheme: () => setTheme(nextTheme) };
}
