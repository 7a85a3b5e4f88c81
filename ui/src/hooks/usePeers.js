// The paired devices and whether the native side answers for them ("Broker Link").
import { useState } from "preact/hooks";
import { invoke } from "../bridge.js";
import { withIsolated } from "../isolate.jsx";
import { useReplyState } from "./replyState.js";

// `showError` puts a failed revoke in the banner; `afterRevoke` runs after a revoke succeeded.
export function usePeers(showError, afterRevoke) {
  const [peers, setPeers] = useReplyState([]);
  const [brokerLinkActive, setBrokerLinkActive] = useState(false);

  // A failure keeps the devices listed and only turns the link Offline; nothing is logged.
  const loadPeers = async () => {
    try {
      setPeers(await invoke("get_peers"));
      setBrokerLinkActive(true);
    } catch {
      setBrokerLinkActive(false);
    }
  };

  // The row goes at once, without waiting for the next refresh.
  const revokeDevice = async (deviceId) => {
    try {
      await invoke("revoke_device", { deviceId });
      setPeers((current) => current.filter((peer) => peer.device_id !== deviceId));
      afterRevoke();
    } catch (error) {
      showError(withIsolated`Failed to remove device: ${error}`);
    }
  };

  return { peers, brokerLinkActive, loadPeers, revokeDevice };
}
