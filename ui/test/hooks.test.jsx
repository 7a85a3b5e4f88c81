// The page's concerns on their own: what each hook does with replies and failures, and the
// refresh schedule without the page around it.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { advance, messageText, mountHook } from "./harness.jsx";
import { useBanner } from "../src/hooks/useBanner.js";
import { usePeers } from "../src/hooks/usePeers.js";
import { useRefresh } from "../src/hooks/useRefresh.js";
import { useSharedFolders } from "../src/hooks/useSharedFolders.js";
import { useTransfers } from "../src/hooks/useTransfers.js";

const PHONE = { device_id: "phone-1", public_key_b64: "k" };

describe("usePeers", () => {
  it("keeps the devices and turns the link off when get_peers fails, and on again after", async () => {
    let fail = false;
    const hook = await mountHook(() => usePeers(vi.fn(), vi.fn()), {
      get_peers: () => {
        if (fail) throw "gone";
        return [PHONE];
      },
    });
    await hook.run((peers) => peers.loadPeers());
    expect(hook.current.peers).toEqual([PHONE]);
    expect(hook.current.brokerLinkActive).toBe(true);
    fail = true;
    await hook.run((peers) => peers.loadPeers());
    expect(hook.current.peers).toEqual([PHONE]);
    expect(hook.current.brokerLinkActive).toBe(false);
    fail = false;
    await hook.run((peers) => peers.loadPeers());
    expect(hook.current.brokerLinkActive).toBe(true);
  });

  it("drops a revoked device at once and runs the after-revoke load; a failed revoke only reports", async () => {
    const showError = vi.fn();
    const afterRevoke = vi.fn();
    let refuse = false;
    const hook = await mountHook(() => usePeers(showError, afterRevoke), {
      get_peers: [PHONE, { device_id: "phone-2", public_key_b64: "j" }],
      revoke_device: () => {
        if (refuse) throw "disk full";
        return null;
      },
    });
    await hook.run((peers) => peers.loadPeers());
    refuse = true;
    await hook.run((peers) => peers.revokeDevice("phone-1"));
    expect(hook.current.peers.map((peer) => peer.device_id)).toEqual(["phone-1", "phone-2"]);
    expect(showError.mock.calls.map(([message]) => messageText(message))).toEqual(["Failed to remove device: disk full"]);
    expect(afterRevoke).not.toHaveBeenCalled();
    refuse = false;
    await hook.run((peers) => peers.revokeDevice("phone-1"));
    expect(hook.current.peers.map((peer) => peer.device_id)).toEqual(["phone-2"]);
    expect(afterRevoke).toHaveBeenCalledTimes(1);
    expect(hook.bridge.argsOf("revoke_device")).toEqual([{ deviceId: "phone-1" }, { deviceId: "phone-1" }]);
  });
});

describe("quiet loads", () => {
  it("a failed folder, flag or transfer load keeps the value and reports nothing", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const showError = vi.fn();
    let fail = false;
    const answer = (value) => () => (fail ? Promise.reject("down") : value);
    const hook = await mountHook(() => ({ folders: useSharedFolders(showError), transfers: useTransfers() }), {
      get_shared_folders: answer(["/srv/a"]),
      get_share_entire_pc: answer(true),
      get_active_transfers: answer([{ transfer_id: "t", file_name: "f", progress: 0.5 }]),
    });
    const loadAll = ({ folders, transfers }) =>
      Promise.all([folders.loadSharedFolders(), folders.loadShareEntirePc(), transfers.loadActiveTransfers()]);
    await hook.run(loadAll);
    fail = true;
    await hook.run(loadAll);
    expect(hook.current.folders.sharedFolders).toEqual(["/srv/a"]);
    expect(hook.current.folders.shareEntirePc).toBe(true);
    expect(hook.current.transfers.activeTransfers).toEqual([{ transfer_id: "t", file_name: "f", progress: 0.5 }]);
    expect(showError).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
  });
});

describe("useBanner", () => {
  it("holds one message: a later one replaces it, and only dismiss clears it", async () => {
    const hook = await mountHook(useBanner);
    expect(hook.current.message).toBeNull();
    await hook.run((banner) => banner.show("first"));
    await hook.run((banner) => banner.show("second"));
    expect(hook.current.message).toBe("second");
    await hook.run((banner) => banner.dismiss());
    expect(hook.current.message).toBeNull();
  });
});

describe("useRefresh", () => {
  beforeEach(() => vi.useFakeTimers());

  it("loads everything once in start order, then ticks every second and draws a QR code every 110 s", async () => {
    const order = [];
    const load = (name) => () => order.push(name);
    const concerns = {
      pairing: { loadSessionPin: load("pin"), loadPairingQr: load("qr") },
      devices: { loadPeers: load("peers") },
      folders: { loadSharedFolders: load("folders"), loadShareEntirePc: load("entire-pc") },
      version: { loadAppVersion: load("version") },
      transfers: { loadActiveTransfers: load("transfers") },
    };
    const hook = await mountHook(() => useRefresh(concerns));
    expect(order).toEqual(["pin", "peers", "folders", "entire-pc", "version", "transfers", "qr"]);
    order.length = 0;
    await advance(1000);
    expect(order).toEqual(["peers", "pin", "transfers"]);
    order.length = 0;
    await advance(109000);
    expect(order.filter((name) => name === "qr")).toEqual(["qr"]);
    expect(order.filter((name) => name === "peers")).toHaveLength(109);
    await hook.unmount();
    order.length = 0;
    await advance(220000);
    expect(order).toEqual([]);
  });
});
