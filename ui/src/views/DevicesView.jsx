import { formatPin } from "../format.js";
import { Card, DeviceRow, PageHeader } from "./blocks.jsx";

const PAIR_GRID_STYLE = { display: "grid", gridTemplateColumns: "1fr 1fr", gap: "20px", marginBottom: "20px" };
const COLUMN_CARD_STYLE = { display: "flex", flexDirection: "column", padding: "20px", margin: 0 };
const REVOKE_STYLE = { padding: "6px 12px", color: "#f87171", border: "1px solid #f87171" };
const NOTE_STYLE = { color: "#999", fontSize: "12px", lineHeight: 1.4 };

export function DevicesView({ pairing, devices }) {
  const { qrSvg, fingerprint, sessionPin } = pairing;
  const { peers, revokeDevice } = devices;
  return (
    <div class="view-content">
      <PageHeader title="Devices" subtitle="Manage paired and trusted devices" />
      <div style={PAIR_GRID_STYLE}>
        <Card
          title="Pair New Device"
          style={{ ...COLUMN_CARD_STYLE, alignItems: "center" }}
          titleStyle={{ alignSelf: "flex-start", width: "100%" }}
        >
          {qrSvg ? (
            <div style={{ display: "flex", flexDirection: "column", alignItems: "center", marginTop: "10px" }}>
              {/* The one markup taken from a reply: the program's own QR code. */}
              <div class="qr-box" style={QR_BOX_STYLE} dangerouslySetInnerHTML={{ __html: qrSvg }} />
              <p style={{ ...NOTE_STYLE, marginTop: "12px", textAlign: "center" }}>
                Scan this QR code from the Calvenmoor mobile app on your local network.
              </p>
              {fingerprint && (
                <div class="fingerprint" style={{ marginTop: "10px", textAlign: "center" }}>
                  <div style={FINGERPRINT_LABEL_STYLE}>Fingerprint:</div>
                  <div style={FINGERPRINT_STYLE}>{fingerprint}</div>
                </div>
              )}
            </div>
          ) : (
            <div style={{ color: "#666", fontSize: "13px", marginTop: "40px" }}>Generating pairing QR code...</div>
          )}
        </Card>
        <Card title="Reconnect PIN (WAN)" style={{ ...COLUMN_CARD_STYLE, justifyContent: "center" }}
          titleStyle={{ width: "100%" }}>
          <div style={{ textAlign: "center", padding: "10px 0" }}>
            <h2 style={PIN_STYLE}>{formatPin(sessionPin)}</h2>
            <p style={NOTE_STYLE}>
              For already-paired devices. Enter this PIN in the mobile app to locate this session over the WAN broker.
            </p>
          </div>
        </Card>
      </div>
      <Card title="Trusted Devices">
        {peers.length === 0 ? (
          <div style={{ color: "#666", fontSize: "13px" }}>No devices paired yet.</div>
        ) : (
          peers.map((peer) => (
            <DeviceRow
              key={peer.device_id}
              deviceId={peer.device_id}
              status="🟢 Connected"
              statusStyle={{ color: "#6ee7b7" }}
              action={
                <button class="action-button secondary" style={REVOKE_STYLE} onClick={() => revokeDevice(peer.device_id)}>
                  Revoke
                </button>
              }
            />
          ))
        )}
      </Card>
    </div>
  );
}

const QR_BOX_STYLE = {
  width: "160px",
  height: "160px",
  padding: "10px",
  borderRadius: "8px",
  border: "1px solid #374151",
  background: "transparent",
};

const FINGERPRINT_LABEL_STYLE = {
  fontSize: "11px",
  color: "#6b7280",
  textTransform: "uppercase",
  letterSpacing: "1px",
};

const FINGERPRINT_STYLE = {
  marginTop: "2px",
  fontSize: "13px",
  fontFamily: "monospace",
  color: "#a78bfa",
  letterSpacing: "1px",
  // 95 characters without a space: let it wrap, or it widens its column past the window.
  overflowWrap: "anywhere",
};

const PIN_STYLE = { fontSize: "32px", letterSpacing: "4px", marginBottom: "8px", color: "#6ee7b7" };
