// Each screen rendered from sample replies.
import { describe, expect, it } from "vitest";
import { mountApp } from "./harness.jsx";
import { formatPin } from "../src/format.js";

let page;

const peer = (id) => ({ device_id: id, public_key_b64: "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk=" });
const all = (selector) => [...page.root.querySelectorAll(selector)].map((e) => e.textContent);

describe("sidebar", () => {
  it("marks the shown screen; ⋮ and Pair new device open Devices", async () => {
    page = await mountApp({ get_peers: [peer("p1")] });
    expect(all(".sidebar-item")).toEqual(["📊 Dashboard", "📱 Devices", "📁 Folders", "📈 Activity", "⚙️ Settings"]);
    expect(all(".sidebar-item.active")).toEqual(["📊 Dashboard"]);
    expect(page.button("⋮").title).toBe("Manage device");
    for (const opener of ["⋮", "Pair new device"]) {
      await page.show("📊 Dashboard");
      await page.click(opener);
      expect(all(".sidebar-item.active")).toEqual(["📱 Devices"]);
      expect(page.root.querySelector(".page-header h1").textContent).toBe("Devices");
    }
  });

  it("lists no transfers block while nothing uploads", async () => {
    page = await mountApp();
    expect(page.text()).not.toContain("Active Transfers");
  });

  it("shows each transfer's bar and rounded percentage", async () => {
    const cases = [
      [0, "scaleX(0.05)", "0%"],
      [0.004, "scaleX(0.05)", "0%"],
      [0.25, "scaleX(0.25)", "25%"],
      [0.996, "scaleX(0.996)", "100%"],
      [1, "scaleX(1)", "100%"],
    ];
    const transfers = cases.map(([progress], i) => ({ transfer_id: `t${i}`, file_name: `file${i}.bin`, progress }));
    page = await mountApp({ get_active_transfers: transfers });
    expect(page.text()).toContain("Active Transfers");
    const cards = [...page.root.querySelectorAll(".transfer-card")];
    expect(cards.map((c) => c.firstChild.textContent)).toEqual(transfers.map((t) => t.file_name));
    expect(cards.map((c) => c.querySelector(".transfer-bar").style.transform)).toEqual(cases.map((c) => c[1]));
    expect(cards.map((c) => c.lastChild.textContent)).toEqual(cases.map((c) => c[2]));
  });
});

describe("Dashboard", () => {
  it.each([
    [[], "0 devices paired"],
    [[peer("a")], "1 device paired"],
    [[peer("a"), peer("b")], "2 devices paired"],
  ])("counts %j as %s", async (peers, subtitle) => {
    page = await mountApp({ get_peers: peers });
    expect(page.root.querySelector(".header-subtitle").textContent).toBe(subtitle);
    expect(page.text().includes("No devices paired.")).toBe(peers.length === 0);
  });

  it("lists devices, folders and the sync summary", async () => {
    page = await mountApp({ get_peers: [peer("env-peer")], get_shared_folders: ["/home/ann/Photos", "/srv/x"] });
    expect(all(".device-name")).toEqual(["env-peer"]);
    expect(all(".device-status")).toEqual(["🟢 Paired"]);
    expect(all(".stat-value")).toEqual(["2", "Active"]);
    expect(all(".stat-label")).toEqual(["Active Folders", "Broker Link"]);
    expect(all(".folder-path")).toEqual(["📁 /home/ann/Photos", "📁 /srv/x"]);
    expect(page.root.querySelector(".folder-remove-btn").title).toBe("Remove folder");
    expect(page.buttons("+ Add folder")).toHaveLength(1);
    expect(page.text()).toContain("Actively monitoring sync directories");
    expect(page.text()).toContain("Lock-debounce: 500ms delay before locking large files");
  });

  it("shows the entire-PC row alone while the whole PC is shared", async () => {
    page = await mountApp({ get_shared_folders: ["/"], get_share_entire_pc: true });
    expect(all(".stat-value")[0]).toBe("2");
    expect(all(".folder-path")).toEqual(["🖥️ Entire PC (Full Access Enabled)"]);
    expect(page.root.querySelectorAll(".folder-remove-btn")).toHaveLength(0);
    expect(page.buttons("+ Add folder")).toEqual([]);
  });

  it("shows texts from replies as plain text", async () => {
    page = await mountApp({ get_peers: [peer("<img src=x onerror=alert(1)>")], get_shared_folders: ["/<b>bold</b>"] });
    expect(page.root.querySelector("img")).toBeNull();
    expect(page.root.querySelector(".folder-path b")).toBeNull();
    expect(all(".device-name")).toEqual(["<img src=x onerror=alert(1)>"]);
  });
});

describe("Devices", () => {
  it.each([
    ["000123", "000-123"],
    ["1234567", "123-4567"],
    ["12345", "12345"],
    ["", "Loading..."],
  ])("shows the PIN %j as %j", (pin, shown) => {
    expect(formatPin(pin)).toBe(shown);
  });

  it("shows the QR code, its fingerprint, the PIN and the trusted devices", async () => {
    page = await mountApp({ get_peers: [peer("p1")], get_session_pin: { pin: "000123", trustedDevices: [] } });
    await page.show("📱 Devices");
    expect(page.root.querySelector(".qr-box svg path")).not.toBeNull();
    expect(page.text()).toContain("Scan this QR code from the Calvenmoor mobile app on your local network.");
    expect(page.root.querySelector(".fingerprint").textContent).toBe("Fingerprint:AB12 CD34");
    expect(page.root.querySelector("h2").textContent).toBe("000-123");
    expect(all(".device-status")).toEqual(["🟢 Connected"]);
    expect(page.buttons("Revoke")).toHaveLength(1);
  });

  it("waits for the QR code, and leaves out an empty fingerprint", async () => {
    page = await mountApp({ get_pairing_qr: () => new Promise(() => {}) });
    await page.show("📱 Devices");
    expect(page.text()).toContain("Generating pairing QR code...");
    expect(page.text()).toContain("No devices paired yet.");
    await page.unmount();
    page = await mountApp({ get_pairing_qr: { fingerprint: "", qrSvg: "<svg></svg>" } });
    await page.show("📱 Devices");
    expect(page.root.querySelector(".qr-box svg")).not.toBeNull();
    expect(page.root.querySelector(".fingerprint")).toBeNull();
    expect(page.text()).not.toContain("Fingerprint:");
  });
});

describe("Folders", () => {
  it("lists the specific folders while the whole PC is not shared", async () => {
    page = await mountApp({ get_shared_folders: ["/a"] });
    await page.show("📁 Folders");
    expect(page.root.querySelector(".header-subtitle").textContent).toBe("Manage which folders are available for sync");
    expect(page.text()).toContain("🖥️ Share Entire PC");
    expect(page.text()).toContain("When enabled, the paired mobile app can browse every folder on this PC.");
    expect(all(".folder-path")).toEqual(["📁 /a"]);
    expect(page.root.querySelector(".folder-remove-btn").title).toBe("");
    expect(page.buttons("+ Add folders")).toHaveLength(1);
  });

  it("says so when no folder is shared, and hides the list while the whole PC is", async () => {
    page = await mountApp();
    await page.show("📁 Folders");
    expect(page.text()).toContain("No specific folders shared.");
    await page.unmount();
    page = await mountApp({ get_share_entire_pc: true, get_shared_folders: ["/"] });
    await page.show("📁 Folders");
    expect(page.root.querySelector(".folder-toggle").className).toBe("folder-toggle enabled");
    expect(page.text()).not.toContain("Specific Folders");
  });

  it.each([
    [false, "false"],
    [true, "true"],
  ])("offers Share Entire PC as a switch (on: %j)", async (on, checked) => {
    page = await mountApp({ get_share_entire_pc: on, get_shared_folders: on ? ["/"] : [] });
    await page.show("📁 Folders");
    const row = page.root.querySelector(".setting-item");
    expect([row.tagName, row.getAttribute("role"), row.getAttribute("aria-checked")]).toEqual(["BUTTON", "switch", checked]);
    expect(row.contains(page.root.querySelector(".folder-toggle"))).toBe(true);
  });
});

describe("texts from outside", () => {
  it("stand in isolates of their own, also inside the banner's messages", async () => {
    page = await mountApp({
      get_peers: [peer("phone-1")],
      get_shared_folders: ["/a"],
      get_active_transfers: [{ transfer_id: "t", file_name: "f.txt", progress: 0.5 }],
      remove_shared_folder: ({ path }) => {
        throw `cannot ${path}`;
      },
    });
    const isolated = (selector) => [...page.root.querySelectorAll(`${selector} bdi`)].map((e) => e.textContent);
    expect(isolated(".device-name")).toEqual(["phone-1"]);
    expect(isolated(".folder-path")).toEqual(["/a"]);
    expect(isolated(".transfer-card")).toEqual(["f.txt"]);
    await page.click(page.root.querySelector(".folder-remove-btn"));
    expect(page.banner()).toBe("Failed to remove folder [/a]: cannot /a");
    expect(isolated(".error-banner")).toEqual(["/a", "cannot /a"]);
  });
});

describe("Activity", () => {
  it("shows only its fixed text", async () => {
    page = await mountApp({ get_active_transfers: [{ transfer_id: "t", file_name: "f", progress: 0.5 }] });
    await page.show("📈 Activity");
    const content = page.root.querySelector(".content").textContent;
    expect(content).toBe("ActivityRecent transfersNo recent activity to display.");
  });
});
