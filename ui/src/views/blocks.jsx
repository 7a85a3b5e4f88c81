// Building blocks shared by the screens.
import { Isolated } from "../isolate.jsx";

export function PageHeader({ title, subtitle }) {
  return (
    <div class="page-header">
      <h1>{title}</h1>
      <p class="header-subtitle">{subtitle}</p>
    </div>
  );
}

export function Card({ title, style, titleStyle, children }) {
  return (
    <div class="card" style={style}>
      <div class="card-title" style={titleStyle}>
        {title}
      </div>
      {children}
    </div>
  );
}

const DEVICE_ICON_STYLE = { background: "linear-gradient(135deg, #a78bfa 0%, #9370db 100%)" };

// One device by its id, with a status line and the row's button (`action`).
export function DeviceRow({ deviceId, status, statusStyle, action }) {
  return (
    <div class="device-item">
      <div class="device-icon" style={DEVICE_ICON_STYLE}>
        📱
      </div>
      <div class="device-info">
        <div class="device-name">
          <Isolated text={deviceId} />
        </div>
        <div class="device-status" style={statusStyle}>
          {status}
        </div>
      </div>
      {action}
    </div>
  );
}

export function FolderRow({ folder, onRemove, removeTitle }) {
  return (
    <div class="folder-item">
      <span class="folder-path">
        📁 <Isolated text={folder} />
      </span>
      <button class="folder-remove-btn" title={removeTitle} onClick={() => onRemove(folder)}>
        ✕
      </button>
    </div>
  );
}
