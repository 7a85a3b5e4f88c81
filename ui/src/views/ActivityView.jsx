import { PageHeader } from "./blocks.jsx";

export function ActivityView() {
  return (
    <div class="view-content">
      <PageHeader title="Activity" subtitle="Recent transfers" />
      <div class="card">
        <div style={{ color: "#666", fontSize: "13px" }}>No recent activity to display.</div>
      </div>
    </div>
  );
}
