// The update check and install, with the mock mode of the "Local Testing Gateway" that
// fakes both without the updater. A silent check runs once at start.
import { useEffect, useState } from "preact/hooks";
import { checkUpdate, downloadAndInstall, relaunch } from "../bridge.js";

export const MOCK_INSTALL_DELAY_MS = 1500;

export function useUpdates() {
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [updateVersion, setUpdateVersion] = useState("");
  const [updateStatus, setUpdateStatus] = useState("");
  const [pendingUpdate, setPendingUpdate] = useState(null);
  const [mockUpdates, setMockUpdates] = useState(false);

  // Only a manual check ("Check Now") reports on the Settings screen.
  const checkForUpdates = async (manual) => {
    if (manual) setUpdateStatus("Checking...");
    if (mockUpdates) {
      if (manual) setUpdateStatus("Mock: Update found!");
      setUpdateAvailable(true);
      setUpdateVersion("9.9.9-mock");
      return;
    }
    try {
      const update = await checkUpdate();
      if (update) {
        setUpdateAvailable(true);
        setUpdateVersion(update.version);
        setPendingUpdate(update);
        if (manual) setUpdateStatus(`Update v${update.version} available!`);
      } else if (manual) {
        setUpdateStatus("You are on the latest version.");
      }
    } catch (error) {
      console.error("Update check failed", error);
      if (manual) setUpdateStatus("Failed to fetch updates.");
    }
  };

  const installUpdate = async () => {
    if (mockUpdates) {
      setUpdateStatus("Mock: Downloading...");
      setTimeout(() => setUpdateStatus("Mock: Installed. Restarting..."), MOCK_INSTALL_DELAY_MS);
      return;
    }
    if (!pendingUpdate) return;
    try {
      setUpdateStatus("Downloading...");
      await downloadAndInstall(pendingUpdate);
      setUpdateStatus("Installed! Restarting...");
      await relaunch();
    } catch (error) {
      console.error(error);
      setUpdateStatus("Failed to install update.");
    }
  };

  // The first render's check: the mock mode starts off, so the silent check never fakes.
  useEffect(() => {
    checkForUpdates(false);
  }, []);

  return {
    updateAvailable,
    updateVersion,
    updateStatus,
    mockUpdates,
    checkForUpdates,
    installUpdate,
    toggleMockUpdates: () => setMockUpdates((on) => !on),
  };
}
