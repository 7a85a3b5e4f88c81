// The pieces of the frame around the screens: the drag overlay, the title bar, the update
// banner, the content area and the error banner.
import { useLayoutEffect, useRef } from "preact/hooks";

export function DragOverlay() {
  return (
    <div class="drag-overlay">
      <div class="drag-overlay-content">
        <span class="drag-overlay-icon">📁</span>
        <h2>Drop files to send to phone</h2>
      </div>
    </div>
  );
}

export function TitleBar({ appVersion }) {
  return (
    <div class="titlebar">
      Calvenmoor {appVersion}
      <span style={BADGE_STYLE}>🔒 E2E Encrypted</span>
    </div>
  );
}

// Once shown it stays; it has no dismiss button.
export function UpdateBanner({ updates }) {
  return (
    <div class="update-banner" style={UPDATE_BANNER_STYLE}>
      <span style={{ fontWeight: "bold" }}>🔴 Update Available (v{updates.updateVersion})</span>
      <button style={UPDATE_BUTTON_STYLE} onClick={updates.installUpdate}>
        Download &amp; Install
      </button>
    </div>
  );
}

// The one scrolling region. Each screen opens at its top, not where the last one was left.
export function ContentArea({ view, children }) {
  const area = useRef(null);
  useLayoutEffect(() => {
    area.current.scrollTop = 0;
  }, [view]);
  return (
    <div class="content" ref={area}>
      {children}
    </div>
  );
}

export function ErrorBanner({ banner }) {
  return (
    <div class="error-banner" style={ERROR_BANNER_STYLE}>
      <span>{banner.message}</span>
      <button style={ERROR_CLOSE_STYLE} onClick={banner.dismiss}>
        ✕
      </button>
    </div>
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
