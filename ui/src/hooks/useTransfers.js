// The uploads in progress, shown in the sidebar; polled every second.
import { loadQuietly } from "./quietLoad.js";
import { useReplyState } from "./replyState.js";

export function useTransfers() {
  const [activeTransfers, setActiveTransfers] = useReplyState([]);
  const loadActiveTransfers = () => loadQuietly("get_active_transfers", setActiveTransfers);
  return { activeTransfers, loadActiveTransfers };
}
