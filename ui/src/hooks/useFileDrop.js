// Files dragged over the window: the overlay while they hover, and send_files for a drop.
// The three subscriptions are made one after the other at start and end with the page.
import { useEffect, useState } from "preact/hooks";
import { DRAG_CANCELLED_EVENT, DRAG_DROP_EVENT, DRAG_HOVER_EVENT, invoke, listen } from "../bridge.js";
import { withIsolated } from "../isolate.jsx";

// `showError` puts a failed send in the banner. Answers whether files hover over the window.
export function useFileDrop(showError) {
  const [dragOver, setDragOver] = useState(false);

  const sendDroppedFiles = async (payload) => {
    setDragOver(false);
    const paths = payload != null && payload.paths !== undefined ? payload.paths : payload;
    if (!Array.isArray(paths) || paths.length === 0) return;
    try {
      await invoke("send_files", { paths });
    } catch (error) {
      showError(withIsolated`Failed to send dropped files: ${error}`);
    }
  };

  useEffect(() => {
    let ended = false;
    const unlisteners = [];
    const keep = (unlisten) => (ended ? unlisten() : unlisteners.push(unlisten));
    (async () => {
      keep(await listen(DRAG_HOVER_EVENT, () => setDragOver(true)));
      keep(await listen(DRAG_DROP_EVENT, (event) => sendDroppedFiles(event.payload)));
      keep(await listen(DRAG_CANCELLED_EVENT, () => setDragOver(false)));
    })().catch((error) => console.error(error));
    return () => {
      ended = true;
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, []);

  return dragOver;
}
