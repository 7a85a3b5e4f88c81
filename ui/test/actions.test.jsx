// The owner's actions: their command calls, and the one error banner for their failures.
import { describe, expect, it } from "vitest";
import { mountApp, settle } from "./harness.jsx";

let page;

const callsOf = (command) => page.bridge.argsOf(command);
const folderTexts = () => [...page.root.querySelectorAll(".folder-path")].map((f) => f.textContent);

describe("addFolders", () => {
  it("adds the chosen folders one at a time and shows the failed one", async () => {
    let current = ["/srv/old"];
    let inFlight = 0;
    let overlapped = false;
    page = await mountApp({
      get_shared_folders: current,
      "plugin:dialog|open": ["/a", "/b", "/c"],
      add_shared_folder: async ({ path }) => {
        overlapped ||= ++inFlight > 1;
        await Promise.resolve();
        inFlight--;
        if (path === "/b") throw `Invalid directory: ${path}`;
        current = [...current, path];
        return current;
      },
    });
    await page.show("📁 Folders");
    await page.click("+ Add folders");
    expect(callsOf("plugin:dialog|open")).toEqual([{ directory: true, multiple: true, title: "Select Shared Folders" }]);
    expect(callsOf("add_shared_folder")).toEqual([{ path: "/a" }, { path: "/b" }, { path: "/c" }]);
    expect(overlapped).toBe(false);
    expect(folderTexts()).toEqual(["📁 /srv/old", "📁 /a", "📁 /c"]);
    expect(page.banner()).toBe("Failed to add folder [/b]: Invalid directory: /b");
  });

  it("shows share-entire-PC off after the adds, even when they all failed", async () => {
    let choose;
    page = await mountApp({
      set_share_entire_pc: null,
      get_shared_folders: [],
      "plugin:dialog|open": () => new Promise((resolve) => (choose = resolve)),
      add_shared_folder: () => Promise.reject("Invalid directory: /gone"),
    });
    await page.show("📁 Folders");
    await page.click("+ Add folders");
    // The mode is switched on while the dialog is still open.
    await page.click(page.root.querySelector(".setting-item"));
    expect(page.root.querySelector(".folder-toggle").classList.contains("enabled")).toBe(true);
    choose(["/gone"]);
    await settle();
    expect(page.root.querySelector(".folder-toggle").classList.contains("enabled")).toBe(false);
    expect(page.banner()).toBe("Failed to add folder [/gone]: Invalid directory: /gone");
  });

  it.each([
    ["cancelled", null],
    ["an empty choice", []],
  ])("does nothing when the dialog answers %s", async (_, answer) => {
    page = await mountApp({ "plugin:dialog|open": answer });
    await page.click("+ Add folder");
    expect(callsOf("add_shared_folder")).toEqual([]);
    expect(page.banner()).toBeNull();
  });

  it("takes a single answered path as a list of one", async () => {
    page = await mountApp({ "plugin:dialog|open": "/one", add_shared_folder: ({ path }) => [path] });
    await page.click("+ Add folder");
    expect(callsOf("add_shared_folder")).toEqual([{ path: "/one" }]);
    expect(folderTexts()).toEqual(["📁 /one"]);
  });
});

describe("the error banner", () => {
  const failing = (text) => () => Promise.reject(text);

  it.each([
    ["the folder dialog", { "plugin:dialog|open": failing("no portal") }, "+ Add folder", "Folder selection failed: no portal"],
    [
      "remove_shared_folder",
      { get_shared_folders: ["/x"], remove_shared_folder: failing("busy") },
      "✕",
      "Failed to remove folder [/x]: busy",
    ],
    [
      "revoke_device",
      { get_peers: [{ device_id: "p1", public_key_b64: "k" }], revoke_device: failing("disk full") },
      "Revoke",
      "Failed to remove device: disk full",
    ],
  ])("shows the failure of %s", async (_, replies, label, message) => {
    page = await mountApp(replies);
    if (label === "Revoke") await page.show("📱 Devices");
    await page.click(label);
    expect(page.banner()).toBe(message);
  });

  it.each([
    ["set_share_entire_pc", { set_share_entire_pc: () => Promise.reject("refused") }, false],
    ["the folder reload after it", { set_share_entire_pc: null, get_shared_folders: () => Promise.reject("gone") }, true],
  ])("shows the failure of %s when share-entire-PC is switched", async (_, replies, switched) => {
    page = await mountApp({ get_shared_folders: [], ...replies });
    await page.show("📁 Folders");
    await page.click(page.root.querySelector(".setting-item"));
    expect(callsOf("set_share_entire_pc")).toEqual([{ enabled: true }]);
    expect(page.banner()).toBe(`Failed to update Share Entire PC mode: ${switched ? "gone" : "refused"}`);
    expect(page.root.querySelector(".folder-toggle").classList.contains("enabled")).toBe(switched);
  });

  it("holds one message: a later failure replaces it, a success keeps it, ✕ clears it", async () => {
    let removeFails = true;
    page = await mountApp({
      get_shared_folders: ["/x", "/y"],
      remove_shared_folder: ({ path }) => {
        if (removeFails) throw `cannot ${path}`;
        return ["/y"];
      },
    });
    const remove = (i) => page.click(page.root.querySelectorAll(".folder-remove-btn")[i]);
    await remove(0);
    expect(page.banner()).toBe("Failed to remove folder [/x]: cannot /x");
    await remove(1);
    expect(page.banner()).toBe("Failed to remove folder [/y]: cannot /y");
    expect(page.root.querySelectorAll(".error-banner")).toHaveLength(1);
    removeFails = false;
    await remove(0);
    expect(folderTexts()).toEqual(["📁 /y"]);
    expect(page.banner()).toBe("Failed to remove folder [/y]: cannot /y");
    await page.click(page.root.querySelector(".error-banner button"));
    expect(page.banner()).toBeNull();
  });
});

describe("share-entire-PC", () => {
  it("switches on from the whole row, then shows the replaced roots", async () => {
    page = await mountApp({ get_shared_folders: ["/a"], set_share_entire_pc: null });
    await page.show("📁 Folders");
    page.bridge.replies.get_shared_folders = ["/"];
    await page.click(page.root.querySelector(".folder-toggle"));
    expect(callsOf("set_share_entire_pc")).toEqual([{ enabled: true }]);
    expect(page.text()).not.toContain("Specific Folders");
    await page.show("📊 Dashboard");
    expect(page.root.querySelector(".stat-value").textContent).toBe("2");
    expect(folderTexts()).toEqual(["🖥️ Entire PC (Full Access Enabled)"]);
    expect(page.buttons("+ Add folder")).toEqual([]);
    await page.show("📁 Folders");
    await page.click(page.root.querySelector(".setting-item"));
    expect(callsOf("set_share_entire_pc")).toEqual([{ enabled: true }, { enabled: false }]);
    expect(folderTexts()).toEqual(["📁 /"]);
  });
});

describe("revokeDevice", () => {
  it("drops the device from both lists at once and reloads the PIN", async () => {
    const peers = [
      { device_id: "p1", public_key_b64: "k1" },
      { device_id: "p2", public_key_b64: "k2" },
    ];
    page = await mountApp({ get_peers: peers, revoke_device: null });
    await page.show("📱 Devices");
    const pinLoads = page.bridge.count("get_session_pin");
    await page.click(page.buttons("Revoke")[0]);
    expect(callsOf("revoke_device")).toEqual([{ deviceId: "p1" }]);
    expect(page.bridge.count("get_session_pin")).toBe(pinLoads + 1);
    expect([...page.root.querySelectorAll(".device-name")].map((d) => d.textContent)).toEqual(["p2"]);
    await page.show("📊 Dashboard");
    expect([...page.root.querySelectorAll(".device-name")].map((d) => d.textContent)).toEqual(["p2"]);
    expect(page.text()).toContain("1 device paired");
  });

  it("keeps the row when the revoke fails", async () => {
    page = await mountApp({ get_peers: [{ device_id: "p1", public_key_b64: "k" }], revoke_device: () => Promise.reject("x") });
    await page.show("📱 Devices");
    await page.click("Revoke");
    expect(page.root.querySelector(".device-name").textContent).toBe("p1");
  });
});

describe("drag and drop", () => {
  it("shows the overlay while a drag hovers and hides it when cancelled", async () => {
    page = await mountApp();
    await page.emit("file-drop-hover", { paths: ["/tmp/a"] });
    expect(page.root.querySelector(".drag-overlay h2").textContent).toBe("Drop files to send to phone");
    await page.emit("file-drop-cancelled", null);
    expect(page.root.querySelector(".drag-overlay")).toBeNull();
  });

  it.each([
    ["a list of paths", ["/tmp/a", "/tmp/b"], [{ paths: ["/tmp/a", "/tmp/b"] }]],
    ["an object with a paths list", { paths: ["/tmp/c"] }, [{ paths: ["/tmp/c"] }]],
    ["an empty list", [], []],
    ["an object with an empty paths list", { paths: [] }, []],
  ])("sends the files of a drop of %s", async (_, payload, sent) => {
    page = await mountApp({ send_files: null });
    await page.emit("file-drop-hover", null);
    await page.emit("file-drop", payload);
    expect(page.root.querySelector(".drag-overlay")).toBeNull();
    expect(callsOf("send_files")).toEqual(sent);
  });

  it("shows the failure of send_files", async () => {
    page = await mountApp();
    await page.emit("file-drop", { paths: ["/tmp/a"] });
    expect(page.banner()).toBe("Failed to send dropped files: Command send_files not found");
  });
});
