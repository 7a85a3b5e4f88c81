// The sidebar: the five view buttons and, while uploads run, their progress.
import { barWidth, percent } from "./format.js";
import { Isolated } from "./isolate.jsx";

const NAV_ITEMS = [
  ["dashboard", "📊 Dashboard"],
  ["devices", "📱 Devices"],
  ["folders", "📁 Folders"],
  ["activity", "📈 Activity"],
  ["settings", "⚙️ Settings"],
];

// `view`: the shown view and how to show another; `transfers`: the uploads in progress.
export function Sidebar({ view, transfers }) {
  const { activeTransfers } = transfers;
  return (
    <div class="sidebar">
      <div class="sidebar-logo">🔒 Calvenmoor</div>
      <div class="sidebar-nav">
        {NAV_ITEMS.map(([id, label]) => (
          <button class={id === view.active ? "sidebar-item active" : "sidebar-item"} onClick={() => view.show(id)}>
            {label}
          </button>
        ))}
        {activeTransfers.length > 0 && (
          <div class="active-transfers" style={{ marginTop: "auto", paddingTop: "20px" }}>
            <div style={TRANSFERS_HEADING_STYLE}>Active Transfers</div>
            {activeTransfers.map((transfer) => (
              <TransferCard key={transfer.transfer_id} transfer={transfer} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function TransferCard({ transfer }) {
  return (
    <div class="transfer-card" style={TRANSFER_CARD_STYLE}>
      <div style={FILE_NAME_STYLE}>
        <Isolated text={transfer.file_name} />
      </div>
      <div style={TRACK_STYLE}>
        <div class="transfer-bar" style={{ ...BAR_STYLE, transform: barScale(transfer.progress) }} />
      </div>
      <div style={PERCENT_STYLE}>{percent(transfer.progress)}%</div>
    </div>
  );
}

const TRANSFERS_HEADING_STYLE = {
  fontSize: "12px",
  fontWeight: "bold",
  color: "#888",
  textTransform: "uppercase",
  letterSpacing: "1px",
  marginBottom: "8px",
};

const TRANSFER_CARD_STYLE = {
  padding: "12px",
  borderRadius: "8px",
  marginBottom: "8px",
  background: "var(--bg-panel)",
  border: "1px solid var(--border-color)",
};

const FILE_NAME_STYLE = {
  fontSize: "12px",
  whiteSpace: "nowrap",
  overflow: "hidden",
  textOverflow: "ellipsis",
  marginBottom: "6px",
  color: "var(--text-primary)",
};

const TRACK_STYLE = {
  height: "4px",
  borderRadius: "2px",
  overflow: "hidden",
  background: "var(--border-color)",
};

// The bar spans its track and is scaled from the left edge: a change of its length then moves
// on the compositor (0.3 s ease), with no layout or repaint of the page per frame.
const BAR_STYLE = {
  background: "#00C853",
  width: "100%",
  height: "100%",
  transformOrigin: "left",
  transition: "transform 0.3s ease",
  willChange: "transform",
};
const barScale = (progress) => `scaleX(${barWidth(progress) / 100})`;

const PERCENT_STYLE = {
  fontSize: "10px",
  textAlign: "right",
  marginTop: "6px",
  color: "var(--text-secondary)",
};
