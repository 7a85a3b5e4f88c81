// The page's only way to the native side: the shell injects window.__CALVENMOOR__ with
// invoke (a promise of the JSON reply that rejects with the error text) and listen (a
// promise of the function that ends the subscription). Looked up at each call, so tests
// can put a fake bridge in its place.
const shell = () => window.__CALVENMOOR__;

export const invoke = (command, args = {}) => shell().invoke(command, args);
export const listen = (event, handler) => shell().listen(event, handler);

// Shell facilities.
export const openFolderDialog = (title) =>
  invoke("plugin:dialog|open", { directory: true, multiple: true, title });
export const checkUpdate = () => invoke("plugin:updater|check");
export const downloadAndInstall = (update) => invoke("plugin:updater|download_and_install", { update });
export const relaunch = () => invoke("plugin:process|restart");

// The shell's events for a file drag over the window; the drop's payload carries "paths".
export const DRAG_HOVER_EVENT = "file-drop-hover";
export const DRAG_DROP_EVENT = "file-drop";
export const DRAG_CANCELLED_EVENT = "file-drop-cancelled";
