// What the page loads at start and keeps fresh: the seven loads back to back, then a tick
// every second for the devices, the PIN and the transfers, and a new pairing QR code before
// its token runs out. Ticks do not wait for the replies of earlier ticks; the timers end
// with the page. The loads only set state, so the first render's are as good as any.
import { useEffect } from "preact/hooks";

export const REFRESH_INTERVAL_MS = 1000;
// A pairing token lives 120 s; a new QR code (and token) comes before it runs out.
export const QR_REFRESH_INTERVAL_MS = 110000;

export function useRefresh({ pairing, devices, folders, version, transfers }) {
  useEffect(() => {
    pairing.loadSessionPin();
    devices.loadPeers();
    folders.loadSharedFolders();
    folders.loadShareEntirePc();
    version.loadAppVersion();
    transfers.loadActiveTransfers();
    pairing.loadPairingQr();
    const refresh = setInterval(() => {
      devices.loadPeers();
      pairing.loadSessionPin();
      transfers.loadActiveTransfers();
    }, REFRESH_INTERVAL_MS);
    const qrRefresh = setInterval(pairing.loadPairingQr, QR_REFRESH_INTERVAL_MS);
    return () => {
      clearInterval(refresh);
      clearInterval(qrRefresh);
    };
  }, []);
}
