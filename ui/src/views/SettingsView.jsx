import { Card, PageHeader } from "./blocks.jsx";

const GATEWAY_BUTTON_STYLE = { padding: "4px 8px" };

export function SettingsView({ appearance, updates }) {
  const { theme, toggleTheme } = appearance;
  const { mockUpdates, toggleMockUpdates, checkForUpdates, updateStatus } = updates;
  return (
    <div class="view-content">
      <PageHeader title="Settings" subtitle="Application preferences" />
      <Card title="Appearance">
        <button class="setting-item" style={{ width: "100%" }} onClick={toggleTheme}>
          <span>{theme === "dark" ? "☀️ Light Mode" : "🌙 Dark Mode"}</span>
          <span class="setting-arrow">›</span>
        </button>
      </Card>
      <Card title="Updates">
        <div class="setting-item">
          <span>Local Testing Gateway</span>
          <button
            class="action-button"
            style={{ ...GATEWAY_BUTTON_STYLE, background: mockUpdates ? "#00C853" : "#333" }}
            onClick={toggleMockUpdates}
          >
            {mockUpdates ? "Enabled" : "Disabled"}
          </button>
        </div>
        <div class="setting-item" style={{ flexDirection: "column", alignItems: "flex-start" }}>
          <div style={CHECK_LINE_STYLE}>
            <span>Check for Updates</span>
            <button class="action-button" onClick={() => checkForUpdates(true)}>
              Check Now
            </button>
          </div>
          {updateStatus && (
            <div class="update-status" style={{ fontSize: "12px", color: "var(--text-secondary)" }}>
              {updateStatus}
            </div>
          )}
        </div>
      </Card>
    </div>
  );
}

const CHECK_LINE_STYLE = {
  width: "100%",
  display: "flex",
  justifyContent: "space-between",
  alignItems: "center",
  marginBottom: "8px",
};
