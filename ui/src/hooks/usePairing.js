// What a phone needs to pair or reconnect: the session PIN and the pairing QR code with its
// key fingerprint. A failed load leaves what is shown and a line in the console.
import { useState } from "preact/hooks";
import { invoke } from "../bridge.js";

export function usePairing() {
  const [sessionPin, setSessionPin] = useState("");
  const [qrSvg, setQrSvg] = useState("");
  const [fingerprint, setFingerprint] = useState("");

  const loadSessionPin = async () => {
    try {
      const reply = await invoke("get_session_pin");
      if (reply && reply.pin) setSessionPin(String(reply.pin));
    } catch (error) {
      console.error("Failed to load session PIN:", error);
    }
  };

  const loadPairingQr = async () => {
    try {
      const reply = await invoke("get_pairing_qr");
      if (reply) {
        setQrSvg(reply.qrSvg);
        setFingerprint(reply.fingerprint);
      }
    } catch (error) {
      console.error("Failed to load pairing QR:", error);
    }
  };

  return { sessionPin, qrSvg, fingerprint, loadSessionPin, loadPairingQr };
}
