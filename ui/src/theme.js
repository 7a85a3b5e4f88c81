// The owner's theme: kept in local storage, shown through the root element's data-theme.
export const THEME_KEY = "calvenmoor-theme";

export function storedTheme(storage) {
  return storage.getItem(THEME_KEY) || "dark";
}

export function applyTheme(theme, root, storage) {
  root.setAttribute("data-theme", theme);
  storage.setItem(THEME_KEY, theme);
}

export function nextTheme(theme) {
  return theme === "dark" ? "light" : "dark";
}
