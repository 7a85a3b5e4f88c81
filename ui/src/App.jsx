// The root component: all state of the page, its refresh timers, the owner's actions and
// the frame around the screens. The screens only read this state and call these actions.
import { useEffect, useState } from "preact/hooks";
import {
  DRAG_CANCELLED_EVENT,
  DRAG_DROP_EVENT,
  DRAG_HOVER_EVENT,
  checkUpdate,
  downloadAndInstall,
  invoke,
  listen,
  openFolderDialog,
  relaunch,
} from "./bridge.js";
import { applyTheme, nextTheme, storedTheme } from "./theme.js";
import { Sidebar } from "./Sidebar.jsx";
import { DashboardView } from "./views/DashboardView.jsx";
import { DevicesView } from "./views/DevicesView.jsx";
import { FoldersView } from "./views/FoldersView.jsx";
import { ActivityView } from "./views/ActivityView.jsx";
import { SettingsView } from "./views/SettingsView.jsx";

export const REFRESH_INTERVAL_MS = 1000;
// A pairing token lives 120 s; a new QR code (and token) comes before it runs out.
export const QR_REFRESH_INTERVAL_MS = 110000;
export const MOCK_INSTALL_DELAY_MS = 1500;
export const FALLBACK_VERSION = "v1.0.0";

const VIEWS = {
  dashboard: DashboardView,
  devices: DevicesView,
  folders: FoldersView,
  activity: ActivityView,
  settings: SettingsView,
};

export function App() {
  const [activeView, setActiveView] = useState("dashboard");
  const [sessionPin, setSessionPin] = useState("");
  const [peers, setPeers] = useState([]);
  const [errorMessage, setErrorMessage] = useState(null);
  const [qrSvg, setQrSvg] = useState("");
  const [fingerprint, setFingerprint] = useState("");
  const [sharedFolders, setSharedFolders] = useState([]);
  const [shareEntirePc, setShareEntirePc] = useState(false);
  const [appVersion, setAppVersion] = useState("");
  const [brokerLinkActive, setBrokerLinkActive] = useState(false);
  const [activeTransfers, setActiveTransfers] = useState([]);
  const [dragOver, setDragOver] = useState(false);
  const [theme, setTheme] = useState(() => storedTheme(localStorage));
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [updateVersion, setUpdateVersion] = useState("");
  const [updateStatus, setUpdateStatus] = useState("");
  const [pendingUpdate, setPendingUpdate] = useState(null);
  const [mockUpdates, setMockUpdates] = useState(false);

  // Each load catches its own failure; only the owner's actions show the error banner.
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

  const loadPeers = async () => {
    try {
      setPeers(await invoke("get_peers"));
      setBrokerLinkActive(true);
    } catch {
      setBrokerLinkActive(false);
    }
  };

  const loadQuietly = async (command, set) => {
    try {
      set(await invoke(command));
    } catch {
      // A failed refresh shows nothing; the next one may succeed.
    }
  };
  const loadSharedFolders = () => loadQuietly("get_shared_folders", setSharedFolders);
  const loadShareEntirePc = () => loadQuietly("get_share_entire_pc", setShareEntirePc);
  const loadActiveTransfers = () => loadQuietly("get_active_transfers", setActiveTransfers);

  const loadAppVersion = async () => {
    try {
      setAppVersion(await invoke("get_app_version"));
    } catch {
      setAppVersion(FALLBACK_VERSION);
    }
  };

  const addFolders = async () => {
    let chosen;
    try {
      chosen = await openFolderDialog("Select Shared Folders");
    } catch (error) {
      setErrorMessage(`Folder selection failed: ${error}`);
      return;
    }
    if (chosen == null) return;
    const paths = Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    // One at a time: each reply is the whole list as it stands after that folder.
    for (const path of paths) {
      try {
        setSharedFolders(await invoke("add_shared_folder", { path }));
      } catch (error) {
        setErrorMessage(`Failed to add folder [${path}]: ${error}`);
      }
    }
    // Adding a folder turns share-entire-PC off on the native side.
    setShareEntirePc(false);
  };

  const removeFolder = async (path) => {
    try {
      setSharedFolders(await invoke("remove_shared_folder", { path }));
    } catch (error) {
      setErrorMessage(`Failed to remove folder [${path}]: ${error}`);
    }
  };

  const toggleShareEntirePc = async () => {
    const enabled = !shareEntirePc;
    try {
      await invoke("set_share_entire_pc", { enabled });
      setShareEntirePc(enabled);
      // Turning the mode on replaces the shared roots on the native side.
      setSharedFolders(await invoke("get_shared_folders"));
    } catch (error) {
      setErrorMessage(`Failed to update Share Entire PC mode: ${error}`);
    }
  };

  const revokeDevice = async (deviceId) => {
    try {
      await invoke("revoke_device", { deviceId });
      setPeers((current) => current.filter((peer) => peer.device_id !== deviceId));
      loadSessionPin();
    } catch (error) {
      setErrorMessage(`Failed to remove device: ${error}`);
    }
  };

  const toggleTheme = () => setTheme(nextTheme);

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

  const sendDroppedFiles = async (payload) => {
    setDragOver(false);
    const paths = payload != null && payload.paths !== undefined ? payload.paths : payload;
    if (!Array.isArray(paths) || paths.length === 0) return;
    try {
      await invoke("send_files", { paths });
    } catch (error) {
      setErrorMessage(`Failed to send dropped files: ${error}`);
    }
  };

  // Declared before the start effect, so the theme is applied and stored first.
  useEffect(() => applyTheme(theme, document.documentElement, localStorage), [theme]);

  useEffect(() => {
    loadSessionPin();
    loadPeers();
    loadSharedFolders();
    loadShareEntirePc();
    loadAppVersion();
    loadActiveTransfers();
    loadPairingQr();
    // Ticks do not wait for the replies of earlier ticks.
    const refresh = setInterval(() => {
      loadPeers();
      loadSessionPin();
      loadActiveTransfers();
    }, REFRESH_INTERVAL_MS);
    const qrRefresh = setInterval(loadPairingQr, QR_REFRESH_INTERVAL_MS);
    checkForUpdates(false);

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
      clearInterval(refresh);
      clearInterval(qrRefresh);
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, []);

  const Screen = VIEWS[activeView];
  return (
    <>
      {dragOver && (
        <div class="drag-overlay">
          <div class="drag-overlay-content">
            <span class="drag-overlay-icon">📁</span>
            <h2>Drop files to send to phone</h2>
          </div>
        </div>
      )}
      <div class="desktop-window">
        <Sidebar activeView={activeView} onSelect={setActiveView} activeTransfers={activeTransfers} />
        <div class="main">
          <div class="titlebar">
            Calvenmoor {appVersion}
            <span style={BADGE_STYLE}>🔒 E2E Encrypted</span>
          </div>
          {updateAvailable && (
            <div class="update-banner" style={UPDATE_BANNER_STYLE}>
              <span style={{ fontWeight: "bold" }}>🔴 Update Available (v{updateVersion})</span>
              <button style={UPDATE_BUTTON_STYLE} onClick={installUpdate}>
                Download &amp; Install
              </button>
            </div>
          )}
          <div class="content">
            {errorMessage !== null && (
              <div class="error-banner" style={ERROR_BANNER_STYLE}>
                <span>{errorMessage}</span>
                <button style={ERROR_CLOSE_STYLE} onClick={() => setErrorMessage(null)}>
                  ✕
                </button>
              </div>
            )}
            <Screen
              setActiveView={setActiveView}
              sessionPin={sessionPin}
              peers={peers}
              qrSvg={qrSvg}
              fingerprint={fingerprint}
              sharedFolders={sharedFolders}
              shareEntirePc={shareEntirePc}
              brokerLinkActive={brokerLinkActive}
              theme={theme}
              updateStatus={updateStatus}
              mockUpdates={mockUpdates}
              toggleTheme={toggleTheme}
              checkForUpdates={() => checkForUpdates(true)}
              toggleMockUpdates={() => setMockUpdates((on) => !on)}
              addFolders={addFolders}
              removeFolder={removeFolder}
              toggleShareEntirePc={toggleShareEntirePc}
              revokeDevice={revokeDevice}
            />
          </div>
        </div>
      </div>
    </>
  );
}

const BADGE_STYLE = {
  marginLeft: "16px",
  fontSize: "11px",
  fontWeight: "bold",
  color: "#00C853",
  background: "rgba(0, 200, 83, 0.1)",
  padding: "4px 8px",
  borderRadius: "12px",
  display: "flex",
  alignItems: "center",
  gap: "4px",
};

const UPDATE_BANNER_STYLE = {
  background: "#3b82f6",
  color: "#fff",
  padding: "12px 16px",
  display: "flex",
  justifyContent: "space-between",
  alignItems: "center",
};

const UPDATE_BUTTON_STYLE = {
  background: "#fff",
  color: "#3b82f6",
  border: "none",
  padding: "6px 12px",
  borderRadius: "4px",
  fontWeight: "bold",
  cursor: "pointer",
};

const ERROR_BANNER_STYLE = {
  background: "#fee2e2",
  color: "#991b1b",
  padding: "12px",
  borderRadius: "8px",
  marginBottom: "16px",
  display: "flex",
  justifyContent: "space-between",
};

const ERROR_CLOSE_STYLE = {
  background: "none",
  border: "none",
  cursor: "pointer",
  color: "#991b1b",
};
