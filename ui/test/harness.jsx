// Renders the page (or one of its hooks) against a fake shell bridge and lets tests drive it.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, vi } from "vitest";
import { App } from "../src/App.jsx";

// Replies of a healthy native side; a test overrides single commands. A value is the
// reply; a function gets the arguments and answers (or throws the error text).
export const sampleReplies = () => ({
  get_session_pin: { pin: "482913", trustedDevices: [] },
  get_peers: [],
  get_shared_folders: [],
  get_share_entire_pc: false,
  get_app_version: "v1.0.0",
  get_active_transfers: [],
  get_pairing_qr: { fingerprint: "AB12 CD34", qrSvg: '<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0h1v1H0z"/></svg>' },
  "plugin:updater|check": null,
});

export function fakeBridge(replies) {
  const bridge = {
    replies,
    calls: [],
    listeners: new Map(),
    subscribed: [],
    unsubscribed: [],
    invoke(command, args = {}) {
      bridge.calls.push({ command, args });
      const reply = bridge.replies[command];
      if (reply === undefined) return Promise.reject(`Command ${command} not found`);
      return Promise.resolve().then(() => (typeof reply === "function" ? reply(args) : reply));
    },
    listen(event, handler) {
      bridge.subscribed.push(event);
      bridge.listeners.set(event, handler);
      return Promise.resolve(() => {
        bridge.unsubscribed.push(event);
        bridge.listeners.delete(event);
      });
    },
    commands: () => bridge.calls.map((call) => call.command),
    argsOf: (command) => bridge.calls.filter((call) => call.command === command).map((call) => call.args),
    count: (command) => bridge.calls.filter((call) => call.command === command).length,
  };
  return bridge;
}

// The text a banner message reads as (a message may hold isolated parts).
export function messageText(message) {
  const holder = document.createElement("div");
  render(<>{message}</>, holder);
  return holder.textContent;
}

// Lets pending replies arrive and the page re-render.
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

export async function advance(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const mounted = new Set();

// Every test starts with empty local storage and ends with its pages gone.
beforeEach(() => localStorage.clear());
afterEach(async () => {
  for (const page of mounted) await page.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function installBridge(overrides) {
  const bridge = fakeBridge({ ...sampleReplies(), ...overrides });
  window.__CALVENMOOR__ = bridge;
  return bridge;
}

// Runs `useHook` in a component of its own; `current` is what it answered at the last render.
export async function mountHook(useHook, overrides = {}) {
  const bridge = installBridge(overrides);
  const root = document.createElement("div");
  const hook = { bridge, current: null };
  function Probe() {
    hook.current = useHook();
    return null;
  }
  await act(() => render(<Probe />, root));
  await settle();
  // Runs one of the hook's actions and lets its replies arrive.
  hook.run = async (action) => {
    await act(() => action(hook.current));
    await settle();
  };
  hook.unmount = async () => {
    if (!mounted.delete(hook)) return;
    await act(() => render(null, root));
  };
  mounted.add(hook);
  return hook;
}

export async function mountApp(overrides = {}) {
  const bridge = installBridge(overrides);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(() => render(<App />, root));
  await settle();
  const page = {
    bridge,
    root,
    text: () => root.textContent,
    // The title bar's text without its badge.
    title: () => {
      const bar = root.querySelector(".titlebar");
      return bar.textContent.slice(0, bar.textContent.length - bar.querySelector("span").textContent.length);
    },
    buttons: (label) => [...root.querySelectorAll("button")].filter((b) => b.textContent.trim() === label),
    button(label) {
      const found = page.buttons(label);
      if (found.length === 0) throw new Error(`no button "${label}" in: ${root.textContent}`);
      return found[0];
    },
    async click(target) {
      const element = typeof target === "string" ? page.button(target) : target;
      await act(() => element.click());
      await settle();
    },
    show: (view) => page.click(view),
    banner: () => root.querySelector(".error-banner span")?.textContent ?? null,
    async emit(event, payload) {
      await act(() => bridge.listeners.get(event)({ event, id: 1, payload }));
      await settle();
    },
    async unmount() {
      if (!mounted.delete(page)) return;
      await act(() => render(null, root));
      root.remove();
    },
  };
  mounted.add(page);
  return page;
}
