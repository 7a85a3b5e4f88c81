// The built page in headless Chromium against a fake shell bridge: layout at the window's
// opening size, the palettes, the theme kept across reloads, the refresh reaching the bridge.
// Usage: node browser.mjs BUILT_PAGE_DIR PROFILE_DIR [SCREENSHOT_DIR]
import http from "node:http";
import path from "node:path";
import { mkdir, readFile } from "node:fs/promises";
import { chromium } from "playwright-core";

const [dist, profile, shots] = process.argv.slice(2);
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const WAIT = { timeout: 30000 };

const server = http.createServer(async (request, response) => {
  const name = new URL(request.url, "http://localhost").pathname;
  const file = path.join(dist, path.normalize(name === "/" ? "/index.html" : name));
  try {
    const body = await readFile(file);
    response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const address = `http://127.0.0.1:${server.address().port}/`;

// Installed before the page's scripts, in place of the shell's bridge.
function fakeShell() {
  const replies = {
    get_session_pin: { pin: "000123", trustedDevices: [] },
    get_peers: [{ device_id: "env-peer", public_key_b64: "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=" }],
    get_shared_folders: ["/home/ann/Photos"],
    get_share_entire_pc: false,
    get_app_version: "v1.0.0",
    get_active_transfers: [{ transfer_id: "t1", file_name: "holiday.jpg", progress: 0.25 }],
    get_pairing_qr: {
      // A SHA-256 in colon-separated hex, as the program gives it.
      fingerprint: Array.from({ length: 32 }, (_, i) => (i * 7 + 16).toString(16).toUpperCase().slice(-2)).join(":"),
      qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" width="290" height="290" viewBox="0 0 29 29"><path d="M0 0h7v7H0z"/></svg>',
    },
  };
  const listeners = new Map();
  window.__calls = [];
  window.__CALVENMOOR__ = {
    invoke(command) {
      window.__calls.push(command);
      return command in replies ? Promise.resolve(replies[command]) : Promise.reject(`${command} is not available`);
    },
    listen(event, handler) {
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
  };
  window.__emit = (event, payload) => listeners.get(event)?.({ event, id: 1, payload });
}

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
  viewport: { width: 800, height: 600 },
});
try {
  await context.addInitScript(fakeShell);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const style = (selector, property) =>
    page.$eval(selector, (element, name) => getComputedStyle(element)[name], property);
  // Measured once the cards' entry animation has ended.
  const box = async (selector, index = 0) => {
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"), null, WAIT);
    return page.locator(selector).nth(index).boundingBox();
  };
  const shot = async (name) => shots && page.screenshot({ path: path.join(shots, `ui-${name}.png`) });
  if (shots) await mkdir(shots, { recursive: true });

  await page.goto(address);
  await page.waitForSelector(".device-name", WAIT);
  await page.waitForFunction(() => document.querySelector(".titlebar").textContent.startsWith("Calvenmoor v1.0.0"), null, WAIT);

  // Dashboard at 800 by 600, dark palette.
  check((await page.getAttribute("html", "data-theme")) === "dark", "first start: data-theme dark");
  check((await page.evaluate(() => localStorage.getItem("calvenmoor-theme"))) === "dark", "first start: dark stored");
  check((await style("body", "backgroundColor")) === "rgb(26, 26, 26)", "dark page background");
  check((await box(".sidebar")).width === 220, "sidebar 220px wide");
  check((await box(".titlebar")).height === 48, "title bar 48px high");
  const [first, second] = [await box(".grid-2 > .card", 0), await box(".grid-2 > .card", 1)];
  check(second.y >= first.y + first.height, "the Dashboard's two cards stand in one column under 1200px");
  const [folders, broker] = [await box(".stat-item", 0), await box(".stat-item", 1)];
  check(folders.y === broker.y && broker.x > folders.x, "the two figures stand side by side");
  const [track, bar] = [await box(".transfer-card > div", 1), await box(".transfer-bar")];
  check(Math.abs(bar.width / track.width - 0.25) < 0.02, "transfer bar a quarter of its track");
  await shot("dashboard");

  // The one-second refresh keeps calling the bridge.
  await page.waitForFunction(() => window.__calls.filter((c) => c === "get_peers").length >= 3, null, WAIT);

  // Devices: the two cards side by side, the QR code scaled into its box.
  await page.click("text=📱 Devices");
  await page.waitForSelector(".qr-box svg", WAIT);
  const [pair, pin] = [await box(".view-content > div > .card", 0), await box(".view-content > div > .card", 1)];
  check(pair.y === pin.y && pin.x > pair.x, "the Devices screen's two cards stand side by side");
  check(pin.x + pin.width <= 800, `the PIN card lies inside the window (right edge ${pin.x + pin.width})`);
  const qr = await box(".qr-box svg");
  check(Math.round(qr.width) === 138 && Math.round(qr.height) === 138, `QR code fills its box (${qr.width}x${qr.height})`);
  check((await page.textContent("h2")) === "000-123", "PIN shown as 000-123");
  await shot("devices");

  // Settings: the light palette, kept across a reload; the fixed hover colour stays.
  await page.click("text=⚙️ Settings");
  await page.click("text=☀️ Light Mode");
  // The theme reaches the root element in an effect, after the next paint.
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light", null, WAIT).catch(() => {});
  check((await page.getAttribute("html", "data-theme")) === "light", "toggle: data-theme light");
  await page.reload();
  await page.waitForSelector(".sidebar", WAIT);
  check((await page.getAttribute("html", "data-theme")) === "light", "light theme survives a reload");
  await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(243, 244, 246)", null, WAIT);
  await page.click("text=⚙️ Settings");
  await page.hover("text=Check Now");
  await page.waitForFunction(
    () => getComputedStyle([...document.querySelectorAll("button")].find((b) => b.textContent === "Check Now")).backgroundColor === "rgb(58, 58, 58)",
    null,
    WAIT,
  );
  check((await style(".sidebar-item.active", "color")) === "rgb(110, 231, 183)", "accent unchanged in light theme");
  await shot("settings-light");

  // Any other stored value keeps the dark palette.
  await page.evaluate(() => localStorage.setItem("calvenmoor-theme", "sepia"));
  await page.reload();
  await page.waitForSelector(".sidebar", WAIT);
  check((await page.getAttribute("html", "data-theme")) === "sepia", "unknown theme kept on the attribute");
  await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(26, 26, 26)", null, WAIT);

  // A file drag covers the window with the overlay.
  await page.evaluate(() => window.__emit("file-drop-hover", null));
  await page.waitForSelector(".drag-overlay", WAIT);
  const veil = await box(".drag-overlay");
  check(veil.width === 800 && veil.height === 600, "drag overlay covers the window");
  await shot("drag");

  check(errors.length === 0, `no script errors: ${errors.join("; ")}`);
} finally {
  await context.close();
  server.close();
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`FAIL: ${failure}`);
  process.exit(1);
}
console.log("browser test passed");
