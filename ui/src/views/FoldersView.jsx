import { Card, FolderRow, PageHeader } from "./blocks.jsx";

export function FoldersView({ folders }) {
  const { shareEntirePc, sharedFolders, toggleShareEntirePc, removeFolder, addFolders } = folders;
  return (
    <div class="view-content">
      <PageHeader title="Sync Folders" subtitle="Manage which folders are available for sync" />
      <Card title="Full PC Access">
        {/* The whole row is the switch (a button, so Tab reaches it and Space and Enter
            press it); the square only shows its state. */}
        <button
          class="setting-item"
          role="switch"
          aria-checked={shareEntirePc ? "true" : "false"}
          style={{ width: "100%" }}
          onClick={toggleShareEntirePc}
        >
          <span>🖥️ Share Entire PC</span>
          <span class={shareEntirePc ? "folder-toggle enabled" : "folder-toggle"} />
        </button>
        <div style={{ fontSize: "12px", color: "#999", padding: "8px 12px" }}>
          When enabled, the paired mobile app can browse every folder on this PC.
        </div>
      </Card>
      {!shareEntirePc && (
        <Card title="Specific Folders">
          {sharedFolders.length === 0 ? (
            <div style={{ color: "#666", fontSize: "13px", marginBottom: "16px" }}>No specific folders shared.</div>
          ) : (
            sharedFolders.map((folder) => <FolderRow folder={folder} onRemove={removeFolder} />)
          )}
          <button class="action-button" style={{ width: "100%" }} onClick={addFolders}>
            + Add folders
          </button>
        </Card>
      )}
    </div>
  );
}
