import { pairedCount } from "../format.js";
import { Card, DeviceRow, FolderRow, PageHeader } from "./blocks.jsx";

const FULL_WIDTH_BUTTON = { width: "100%", marginTop: "12px" };

export function DashboardView({ view, devices, folders }) {
  const { peers, brokerLinkActive } = devices;
  const { sharedFolders, shareEntirePc } = folders;
  const showDevices = () => view.show("devices");
  return (
    <div class="view-content">
      <PageHeader title="Dashboard" subtitle={pairedCount(peers.length)} />
      <div class="grid-2">
        <Card title="Trusted devices">
          {peers.length === 0 ? (
            <div style={{ fontSize: "12px", color: "#666" }}>No devices paired.</div>
          ) : (
            peers.map((peer) => (
              <DeviceRow
                key={peer.device_id}
                deviceId={peer.device_id}
                status="🟢 Paired"
                action={
                  <button class="device-action-btn" title="Manage device" onClick={showDevices}>
                    ⋮
                  </button>
                }
              />
            ))
          )}
          <button class="action-button" style={FULL_WIDTH_BUTTON} onClick={showDevices}>
            Pair new device
          </button>
        </Card>
        <Card title="Sync summary">
          <div class="stats-grid">
            <div class="stat-item">
              <div class="stat-value" style={{ color: "#6ee7b7" }}>
                {sharedFolders.length + (shareEntirePc ? 1 : 0)}
              </div>
              <div class="stat-label">Active Folders</div>
            </div>
            <div class="stat-item">
              <div class="stat-value" style={{ color: "#c4b5fd" }}>
                {brokerLinkActive ? "Active" : "Offline"}
              </div>
              <div class="stat-label">Broker Link</div>
            </div>
          </div>
        </Card>
      </div>
      <Card title="Sync folders whitelist">
        {shareEntirePc ? (
          <div class="folder-item" style={{ background: "#2d3748" }}>
            <span class="folder-path" style={{ color: "#6ee7b7" }}>
              🖥️ Entire PC (Full Access Enabled)
            </span>
          </div>
        ) : (
          <>
            {sharedFolders.map((folder) => (
              <FolderRow folder={folder} onRemove={folders.removeFolder} removeTitle="Remove folder" />
            ))}
            <button class="action-button" style={FULL_WIDTH_BUTTON} onClick={folders.addFolders}>
              + Add folder
            </button>
          </>
        )}
      </Card>
      <Card title="File watcher status">
        <div class="watcher-status">
          <span class="watcher-dot active" />
          <span>Actively monitoring sync directories</span>
        </div>
        <div class="watcher-info">Lock-debounce: 500ms delay before locking large files</div>
      </Card>
    </div>
  );
}
