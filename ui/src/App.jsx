// The root component: it holds the page's concerns (each a hook of its own under hooks/),
// starts them in the page's start order and lays out the frame around the screens. The
// screens get one object per concern: its state and its actions.
import { useState } from "preact/hooks";
import { useAppVersion } from "./hooks/useAppVersion.js";
import { useBanner } from "./hooks/useBanner.js";
import { useFileDrop } from "./hooks/useFileDrop.js";
import { usePairing } from "./hooks/usePairing.js";
import { usePeers } from "./hooks/usePeers.js";
import { useRefresh } from "./hooks/useRefresh.js";
import { useSharedFolders } from "./hooks/useSharedFolders.js";
import { useTheme } from "./hooks/useTheme.js";
import { useTransfers } from "./hooks/useTransfers.js";
import { useUpdates } from "./hooks/useUpdates.js";
import { ContentArea, DragOverlay, ErrorBanner, TitleBar, UpdateBanner } from "./Frame.jsx";
import { Sidebar } from "./Sidebar.jsx";
import { DashboardView } from "./views/DashboardView.jsx";
import { DevicesView } from "./views/DevicesView.jsx";
import { FoldersView } from "./views/FoldersView.jsx";
import { ActivityView } from "./views/ActivityView.jsx";
import { SettingsView } from "./views/SettingsView.jsx";

const VIEWS = {
  dashboard: DashboardView,
  devices: DevicesView,
  folders: FoldersView,
  activity: ActivityView,
  settings: SettingsView,
};

export function App() {
  const [activeView, setActiveView] = useState("dashboard");
  const view = { active: activeView, show: setActiveView };
  const banner = useBanner();
  const pairing = usePairing();
  const devices = usePeers(banner.show, pairing.loadSessionPin);
  const folders = useSharedFolders(banner.show);
  const version = useAppVersion();
  const transfers = useTransfers();

  // The hooks below start in the order they are called: the theme is applied and stored,
  // then the loads and timers, then the silent update check, then the drag subscriptions.
  const appearance = useTheme();
  useRefresh({ pairing, devices, folders, version, transfers });
  const updates = useUpdates();
  const dragOver = useFileDrop(banner.show);

  const Screen = VIEWS[activeView];
  return (
    <>
      {dragOver && <DragOverlay />}
      <div class="desktop-window">
        <Sidebar view={view} transfers={transfers} />
        <div class="main">
          <TitleBar appVersion={version.appVersion} />
          {updates.updateAvailable && <UpdateBanner updates={updates} />}
          <ContentArea view={activeView}>
            {banner.message !== null && <ErrorBanner banner={banner} />}
            <Screen view={view} pairing={pairing} devices={devices} folders={folders} appearance={appearance} updates={updates} />
          </ContentArea>
        </div>
      </div>
    </>
  );
}
