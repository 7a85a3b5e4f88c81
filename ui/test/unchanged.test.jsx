// Polled replies: one equal to the one before renders nothing; a changed one is shown.
import { options } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, mountApp } from "./harness.jsx";
import { App } from "../src/App.jsx";
import { sameJson } from "../src/hooks/replyState.js";

describe("sameJson", () => {
  it.each([
    [[], [], true],
    [{ a: 1, b: [1, { c: "x" }] }, { b: [1, { c: "x" }], a: 1 }, true],
    [null, null, true],
    ["482913", "482913", true],
    [[1, 2], [2, 1], false],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    [{ a: 1, b: 2 }, { a: 1, c: 2 }, false],
    [{ a: undefined }, { b: undefined }, false],
    [[], {}, false],
    [{ 0: "x" }, ["x"], false],
    [null, {}, false],
    [1, "1", false],
    [0.25, 0.5, false],
    [[{ progress: 0.25 }], [{ progress: 0.26 }], false],
  ])("%j and %j: %s", (a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});

describe("the one-second refresh", () => {
  let renders;
  let previousDiffed;
  beforeEach(() => {
    vi.useFakeTimers();
    renders = 0;
    previousDiffed = options.diffed;
    options.diffed = (vnode) => {
      if (vnode.type === App) renders += 1;
      if (previousDiffed) previousDiffed(vnode);
    };
  });
  afterEach(() => {
    options.diffed = previousDiffed;
  });

  const peers = Array.from({ length: 52 }, (_, i) => ({ device_id: `phone-${i}`, public_key_b64: `key${i}` }));
  const upload = (progress) => [{ transfer_id: "t1", file_name: "movie.mkv", progress }];

  it("renders nothing while peers, PIN and transfers answer as before, each tick a fresh copy", async () => {
    const page = await mountApp({
      get_peers: () => structuredClone(peers),
      get_active_transfers: () => upload(0.25),
      get_session_pin: () => ({ pin: "482913", trustedDevices: [] }),
    });
    expect(page.root.querySelectorAll(".transfer-card")).toHaveLength(1);
    renders = 0;
    await advance(10000);
    expect(page.bridge.count("get_peers")).toBe(11);
    expect(renders).toBe(0);
  });

  it("shows a changed reply at the next tick", async () => {
    let progress = 0.25;
    let pin = "482913";
    const page = await mountApp({
      get_active_transfers: () => upload(progress),
      get_session_pin: () => ({ pin, trustedDevices: [] }),
    });
    const bar = () => page.root.querySelector(".transfer-bar").style.transform;
    expect(bar()).toBe("scaleX(0.25)");
    progress = 0.5;
    await advance(1000);
    expect(bar()).toBe("scaleX(0.5)");
    expect(page.root.querySelector(".transfer-card").lastChild.textContent).toBe("50%");
    progress = 1;
    pin = "000123";
    await page.show("📱 Devices");
    await advance(1000);
    expect(bar()).toBe("scaleX(1)");
    expect(page.text()).toContain("000-123");
  });
});
