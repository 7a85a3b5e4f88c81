// The uploads in progress, shown in the sidebar.
import { useState } from "preact/hooks";
import { loadQuietly } from "./quietLoad.js";

export function useTransfers() {
  const [activeTransfers, setActiveTransfers] = useState([]);
  const loadActiveTransfers = () => loadQuietly("get_active_transfers", setActiveTransfers);
  return { activeTransfers, loadActiveTransfers };
}
