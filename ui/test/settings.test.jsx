// The Settings screen: the theme kept in local storage, and the update check with its mock mode.
import { describe, expect, it, vi } from "vitest";
import { advance, mountApp, settle } from "./harness.jsx";

let page;

const themeAttribute = () => document.documentElement.getAttribute("data-theme");
const stored = () => localStorage.getItem("calvenmoor-theme");
const themeButton = () => page.root.querySelector(".setting-item").firstChild.textContent;
const status = () => page.root.querySelector(".update-status")?.textContent ?? "";
const banner = () => page.root.querySelector(".update-banner span")?.textContent ?? null;
const callsOf = (command) => page.bridge.argsOf(command);

describe("theme", () => {
  it.each([
    // stored, shown, button, after one toggle
    [null, "dark", "☀️ Light Mode", "light"],
    ["", "dark", "☀️ Light Mode", "light"],
    ["light", "light", "🌙 Dark Mode", "dark"],
    ["sepia", "sepia", "🌙 Dark Mode", "dark"],
  ])("stored %j: theme %j, button %j, one toggle gives %j", async (saved, theme, button, toggled) => {
    if (saved !== null) localStorage.setItem("calvenmoor-theme", saved);
    page = await mountApp();
    expect(themeAttribute()).toBe(theme);
    expect(stored()).toBe(theme);
    await page.show("⚙️ Settings");
    expect(themeButton()).toBe(button);
    await page.click(page.root.querySelector(".setting-item"));
    expect(themeAttribute()).toBe(toggled);
    expect(stored()).toBe(toggled);
  });

  it("survives a reload of the page", async () => {
    page = await mountApp();
    await page.show("⚙️ Settings");
    await page.click(page.root.querySelector(".setting-item"));
    await page.unmount();
    document.documentElement.removeAttribute("data-theme");
    page = await mountApp();
    expect(themeAttribute()).toBe("light");
  });
});

describe("update check", () => {
  it.each([
    ["no update", null, "You are on the latest version.", null],
    ["an update", { version: "2.0.0" }, "Update v2.0.0 available!", "🔴 Update Available (v2.0.0)"],
  ])("Check Now with %s", async (_, answer, shown, bannerText) => {
    page = await mountApp({ "plugin:updater|check": answer });
    expect(banner()).toBe(bannerText);
    await page.show("⚙️ Settings");
    expect(status()).toBe("");
    await page.click("Check Now");
    expect(status()).toBe(shown);
    expect(banner()).toBe(bannerText);
  });

  it("logs a failed check; the silent one shows nothing, Check Now shows the failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    page = await mountApp({ "plugin:updater|check": () => Promise.reject("updater|check is not available") });
    expect(log).toHaveBeenCalledWith("Update check failed", "updater|check is not available");
    await page.show("⚙️ Settings");
    expect(status()).toBe("");
    let finish;
    page.bridge.replies["plugin:updater|check"] = () => new Promise((_, reject) => (finish = reject));
    await page.click("Check Now");
    expect(status()).toBe("Checking...");
    finish("offline");
    await settle();
    expect(status()).toBe("Failed to fetch updates.");
    expect(banner()).toBeNull();
  });

  it("installs the pending update and restarts", async () => {
    const record = { version: "2.0.0", body: "notes" };
    page = await mountApp({
      "plugin:updater|check": record,
      "plugin:updater|download_and_install": null,
      "plugin:process|restart": null,
    });
    await page.click("Download & Install");
    expect(callsOf("plugin:updater|download_and_install")).toEqual([{ update: record }]);
    expect(callsOf("plugin:process|restart")).toEqual([{}]);
    await page.show("⚙️ Settings");
    expect(status()).toBe("Installed! Restarting...");
  });

  it.each([
    ["download and install", { "plugin:process|restart": null }],
    ["restart", { "plugin:updater|download_and_install": null }],
  ])("shows a failed %s", async (_, replies) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    page = await mountApp({ "plugin:updater|check": { version: "2.0.0" }, ...replies });
    await page.click("Download & Install");
    await page.show("⚙️ Settings");
    expect(status()).toBe("Failed to install update.");
    expect(log).toHaveBeenCalledTimes(1);
  });
});

describe("mock updates", () => {
  it("finds the mock update without the updater, fakes an install, and keeps the banner", async () => {
    vi.useFakeTimers();
    page = await mountApp();
    await page.show("⚙️ Settings");
    expect(page.button("Disabled").style.background).toBe("rgb(51, 51, 51)");
    await page.click("Disabled");
    expect(page.button("Enabled").style.background).toBe("rgb(0, 200, 83)");
    const checks = page.bridge.count("plugin:updater|check");
    await page.click("Check Now");
    expect(status()).toBe("Mock: Update found!");
    expect(banner()).toBe("🔴 Update Available (v9.9.9-mock)");
    expect(page.bridge.count("plugin:updater|check")).toBe(checks);

    await page.click("Download & Install");
    expect(status()).toBe("Mock: Downloading...");
    await advance(1499);
    expect(status()).toBe("Mock: Downloading...");
    await advance(1);
    expect(status()).toBe("Mock: Installed. Restarting...");
    expect(page.bridge.commands().filter((c) => c.startsWith("plugin:updater|download") || c.startsWith("plugin:process"))).toEqual([]);

    // Mock off again: the banner stays, and with no pending update its button does nothing.
    await page.click("Enabled");
    await page.click("Download & Install");
    expect(banner()).toBe("🔴 Update Available (v9.9.9-mock)");
    expect(status()).toBe("Mock: Installed. Restarting...");
    expect(page.bridge.commands().filter((c) => c.startsWith("plugin:updater|download"))).toEqual([]);
  });
});
