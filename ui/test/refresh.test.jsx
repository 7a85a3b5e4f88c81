// Start-up order, the refresh timers and what failed refreshes leave on the page.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { advance, mountApp } from "./harness.jsx";

let page;
beforeEach(() => vi.useFakeTimers());

const REFRESHED = ["get_peers", "get_session_pin", "get_active_transfers"];

describe("start", () => {
  it("sends the seven loads back to back, then the silent update check, then subscribes to drags", async () => {
    page = await mountApp();
    expect(page.bridge.commands()).toEqual([
      "get_session_pin",
      "get_peers",
      "get_shared_folders",
      "get_share_entire_pc",
      "get_app_version",
      "get_active_transfers",
      "get_pairing_qr",
      "plugin:updater|check",
    ]);
    expect(page.bridge.subscribed).toEqual(["file-drop-hover", "file-drop", "file-drop-cancelled"]);
  });

  it("reads the version once; the title bar has no version before the reply", async () => {
    let answer;
    page = await mountApp({ get_app_version: () => new Promise((resolve) => (answer = resolve)) });
    expect(page.title()).toBe("Calvenmoor ");
    answer("v1.0.0");
    await advance(5000);
    expect(page.title()).toBe("Calvenmoor v1.0.0");
    expect(page.bridge.count("get_app_version")).toBe(1);
    expect(page.bridge.count("get_shared_folders")).toBe(1);
    expect(page.bridge.count("get_share_entire_pc")).toBe(1);
  });
});

describe("timers", () => {
  it("refreshes peers, PIN and transfers every second, in that order", async () => {
    page = await mountApp();
    const startCalls = page.bridge.calls.length;
    await advance(999);
    expect(page.bridge.calls.length).toBe(startCalls);
    await advance(1);
    expect(page.bridge.commands().slice(startCalls)).toEqual(REFRESHED);
    await advance(2000);
    expect(page.bridge.commands().slice(startCalls)).toEqual([...REFRESHED, ...REFRESHED, ...REFRESHED]);
  });

  it("draws a new pairing QR code every 110 seconds", async () => {
    page = await mountApp();
    await advance(109999);
    expect(page.bridge.count("get_pairing_qr")).toBe(1);
    await advance(1);
    expect(page.bridge.count("get_pairing_qr")).toBe(2);
    await advance(110000);
    expect(page.bridge.count("get_pairing_qr")).toBe(3);
    expect(page.bridge.count("get_peers")).toBe(1 + 220);
  });

  it("ticks without waiting for the replies of earlier ticks", async () => {
    page = await mountApp({ get_peers: () => new Promise(() => {}) });
    await advance(3000);
    expect(page.bridge.count("get_peers")).toBe(4);
    expect(page.bridge.count("get_session_pin")).toBe(4);
  });

  it("stops the timers and ends the subscriptions when the page goes", async () => {
    page = await mountApp();
    await page.unmount();
    const calls = page.bridge.calls.length;
    await advance(220000);
    expect(page.bridge.calls.length).toBe(calls);
    expect(page.bridge.unsubscribed.sort()).toEqual(["file-drop", "file-drop-cancelled", "file-drop-hover"]);
  });
});

describe("failed refreshes", () => {
  it("keep the PIN shown and log each failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    let pin = { pin: "000123" };
    page = await mountApp({
      get_session_pin: () => {
        if (pin === "fail") throw "state not managed";
        return pin;
      },
    });
    await page.show("📱 Devices");
    expect(page.text()).toContain("000-123");
    pin = { pin: "" };
    await advance(1000);
    expect(page.text()).toContain("000-123");
    pin = "fail";
    await advance(1000);
    expect(page.text()).toContain("000-123");
    expect(log).toHaveBeenCalledWith("Failed to load session PIN:", "state not managed");
    expect(page.banner()).toBeNull();
  });

  it("show Loading... until a first PIN arrives", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    page = await mountApp({ get_session_pin: { pin: "" } });
    await page.show("📱 Devices");
    expect(page.text()).toContain("Loading...");
  });

  it("turn the broker link Offline when get_peers fails, keeping the devices", async () => {
    let fail = false;
    const peers = [{ device_id: "phone-1", public_key_b64: "k" }];
    page = await mountApp({
      get_peers: () => {
        if (fail) throw "gone";
        return peers;
      },
    });
    expect(page.text()).toContain("Active");
    fail = true;
    await advance(1000);
    expect(page.root.querySelectorAll(".stat-value")[1].textContent).toBe("Offline");
    expect(page.root.querySelector(".device-name").textContent).toBe("phone-1");
    fail = false;
    await advance(1000);
    expect(page.root.querySelectorAll(".stat-value")[1].textContent).toBe("Active");
  });

  it("show the fixed version when get_app_version fails", async () => {
    page = await mountApp({ get_app_version: () => Promise.reject("no") });
    expect(page.title()).toBe("Calvenmoor v1.0.0");
  });

  it("keep the QR code shown when get_pairing_qr fails, and log it", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = false;
    page = await mountApp({
      get_pairing_qr: () => {
        if (fail) throw "Data too long";
        return { fingerprint: "F1", qrSvg: "<svg id='first'></svg>" };
      },
    });
    await page.show("📱 Devices");
    fail = true;
    await advance(110000);
    expect(page.root.querySelector(".qr-box svg").id).toBe("first");
    expect(log).toHaveBeenCalledWith("Failed to load pairing QR:", "Data too long");
  });

  it("show nothing for failed folder, flag and transfer loads", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const fail = () => Promise.reject("down");
    page = await mountApp({ get_shared_folders: fail, get_share_entire_pc: fail, get_active_transfers: fail });
    await advance(2000);
    expect(page.banner()).toBeNull();
    expect(log).not.toHaveBeenCalled();
    expect(page.root.querySelectorAll(".stat-value")[0].textContent).toBe("0");
  });
});
