// The built page in headless Chromium against a fake shell bridge: layout at the window's
// opening size, the palettes, the theme kept across reloads, the refresh reaching the bridge,
// odd names from phones and folders, keyboard reach and focus, each screen opening at its top.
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
  // ?fixture=odd: what phones and folders may send: very long names, direction overrides,
  // more devices than the screen holds; removing a folder fails, naming the folder.
  // 300 characters with no place to break a line.
  const long = (what) => what.repeat(60).slice(0, 300);
  const rlo = "\u202E";
  const odd = {
    get_peers: [
      { device_id: long("phone"), public_key_b64: "k" },
      { device_id: `${rlo}enohp-live`, public_key_b64: "k" },
      ...Array.from({ length: 20 }, (_, i) => ({ device_id: `phone-${i}`, public_key_b64: "k" })),
    ],
    get_shared_folders: [`/home/ann/${long("folder")}`, `/home/ann/${rlo}txt.exe`],
    get_active_transfers: [{ transfer_id: "t1", file_name: long("file"), progress: 0.5 }],
    set_share_entire_pc: null,
  };
  const fixture = new URLSearchParams(location.search).get("fixture");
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
  if (fixture === "odd") Object.assign(replies, odd);
  const listeners = new Map();
  window.__calls = [];
  window.__CALVENMOOR__ = {
    invoke(command, args) {
      window.__calls.push(command);
      if (fixture === "odd" && command === "remove_shared_folder") return Promise.reject(`cannot remove ${args.path}`);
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

  // Odd names from phones and folders (?fixture=odd), in both palettes.
  const inside = (inner, outer) =>
    inner.x >= outer.x - 0.5 && inner.x + inner.width <= outer.x + outer.width + 0.5;
  // Whether the content area or the sidebar scrolls sideways.
  const scrollsSideways = () =>
    page.evaluate(() => [".content", ".sidebar"].some((s) => {
      const e = document.querySelector(s);
      return e.scrollWidth > e.clientWidth;
    }));
  // Where each character of the first `text` inside `selector` is drawn: their left edges.
  const charLefts = (selector, text) =>
    page.$eval(
      selector,
      (root, wanted) => {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        const nodes = [];
        let whole = "";
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          nodes.push([n, whole.length]);
          whole += n.data;
        }
        const start = whole.indexOf(wanted);
        if (start < 0) return null;
        return [...wanted].map((_, i) => {
          const [node, base] = nodes.findLast(([, b]) => b <= start + i);
          const range = document.createRange();
          range.setStart(node, start + i - base);
          range.setEnd(node, start + i - base + 1);
          return range.getBoundingClientRect().x;
        });
      },
      text,
    );
  const show = async (label) => {
    await page.click(`.sidebar-item:text-is("${label}")`);
    await page.waitForFunction((l) => document.querySelector(".sidebar-item.active")?.textContent === l, label, WAIT);
  };

  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => localStorage.setItem("calvenmoor-theme", t), theme);
    await page.goto(`${address}?fixture=odd`);
    await page.waitForSelector(".device-name", WAIT);
    await page.waitForSelector(".transfer-card", WAIT);

    // Every row's button stays inside its card at 800x600, and nothing scrolls sideways.
    const rows = [
      // screen, row, its button, what holds it
      ["📊 Dashboard", ".device-item", ".device-action-btn", ".card"],
      ["📊 Dashboard", ".folder-item", ".folder-remove-btn", ".card"],
      ["📱 Devices", ".device-item", ".action-button", ".card"],
      ["📁 Folders", ".folder-item", ".folder-remove-btn", ".card"],
    ];
    for (const [screen, row, button, holder] of rows) {
      await show(screen);
      const count = await page.locator(row).count();
      check(count > 1, `${theme} ${screen}: rows ${row} shown`);
      for (let i = 0; i < Math.min(count, 3); i++) {
        const [rowBox, buttonBox] = [await box(row, i), await box(`${row} >> nth=${i} >> ${button}`)];
        const holderBox = await page.locator(row).nth(i).locator(`xpath=ancestor::*[contains(@class,"${holder.slice(1)}")][1]`).boundingBox();
        check(inside(buttonBox, rowBox) && inside(rowBox, holderBox) && holderBox.x + holderBox.width <= 800,
          `${theme} ${screen}: ${button} of ${row} ${i} inside its card`);
      }
      check(!(await scrollsSideways()), `${theme} ${screen}: nothing scrolls sideways`);
      await shot(`long-names-${theme}-${screen.split(" ")[1].toLowerCase()}`);
    }
    // The long device id wraps beside its Revoke button, never under it.
    await show("📱 Devices");
    const [name, revoke] = [await box(".device-name", 0), await box(".device-item >> nth=0 >> .action-button")];
    check(name.x + name.width <= revoke.x, `${theme}: the long device id ends before Revoke`);
    // The file name is cut inside its transfer card, in the 220px sidebar.
    const [card, sidebar] = [await box(".transfer-card"), await box(".sidebar")];
    check(inside(card, sidebar) && sidebar.width === 220, `${theme}: transfer card inside the sidebar`);

    // A right-to-left override in a folder path or a device id reorders only that text.
    await show("📊 Dashboard");
    for (const [selector, text] of [
      [".device-name", "\u202Eenohp-live"],
      [".folder-path", "/home/ann/\u202Etxt.exe"],
    ]) {
      const bidi = await page.$$eval(
        `${selector} *`,
        (elements, t) => elements.filter((e) => e.textContent === t).map((e) => getComputedStyle(e).unicodeBidi),
        text,
      );
      check(bidi.length === 1 && bidi[0] === "isolate", `${theme}: ${JSON.stringify(text)} isolated (${bidi})`);
    }
    await show("📁 Folders");
    await page.click(".folder-item >> nth=1 >> .folder-remove-btn");
    await page.waitForSelector(".error-banner", WAIT);
    // "Failed to remove folder [PATH]: cannot remove PATH": the page's own pieces in order.
    const pieces = ["Failed to remove folder [", "/home/ann/", "]: cannot remove"];
    const lefts = [];
    for (const piece of pieces) lefts.push(...((await charLefts(".error-banner span", piece)) ?? [NaN]));
    check(lefts.every((x, i) => i === 0 || x > lefts[i - 1]),
      `${theme}: the banner's own text reads left to right around the path (${lefts.map(Math.round)})`);
    await shot(`odd-names-${theme}`);
    // A long path in the banner wraps; its ✕ stays inside.
    await page.click(".folder-item >> nth=0 >> .folder-remove-btn");
    await page.waitForFunction(() => document.querySelector(".error-banner span").textContent.includes("folderfolder"), null, WAIT);
    check(inside(await box(".error-banner button"), await box(".error-banner")) && !(await scrollsSideways()),
      `${theme}: the banner's ✕ stays inside it with a long path`);
    await page.click(".error-banner button");

    // Tab reaches Share Entire PC; Space and Enter switch it. Every control on every screen
    // shows the focus outline.
    await page.locator(".sidebar-item.active").focus();
    let reached = false;
    for (let i = 0; i < 40 && !reached; i++) {
      await page.keyboard.press("Tab");
      reached = await page.evaluate(() => document.activeElement?.getAttribute("role") === "switch");
    }
    check(reached, `${theme}: Tab reaches Share Entire PC`);
    const switched = () => page.evaluate(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked"));
    for (const [key, state] of [["Space", "true"], ["Enter", "false"]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((s) => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === s, state, WAIT)
        .catch(() => {});
      check((await switched()) === state, `${theme}: ${key} turns Share Entire PC ${state === "true" ? "on" : "off"}`);
    }
    for (const screen of ["📊 Dashboard", "📱 Devices", "📁 Folders", "📈 Activity", "⚙️ Settings"]) {
      await show(screen);
      // Read once the focus change's transitions have ended.
      const unmarked = await page.$$eval("button", async (buttons) => {
        const missing = [];
        for (const b of buttons) {
          b.focus();
          await Promise.all(document.getAnimations().map((a) => a.finished));
          const s = getComputedStyle(b);
          if (document.activeElement !== b || s.outlineStyle !== "solid" || s.outlineWidth !== "2px") {
            missing.push(b.textContent);
          }
        }
        return missing;
      });
      check(unmarked.length === 0, `${theme} ${screen}: focus outline on every control (${unmarked.join(", ")})`);
    }

    // Each screen opens at its top, whatever the last one's scroll.
    for (const [from, to] of [["📱 Devices", "📊 Dashboard"], ["📊 Dashboard", "📱 Devices"], ["📱 Devices", "📁 Folders"]]) {
      await show(from);
      await page.$eval(".content", (c) => c.scrollTo(0, c.scrollHeight));
      check((await page.$eval(".content", (c) => c.scrollTop)) > 0, `${theme}: ${from} scrolls`);
      await show(to);
      const [top, heading] = [await page.$eval(".content", (c) => c.scrollTop), await box(".page-header h1")];
      check(top === 0 && heading.y >= 48, `${theme}: ${to} opens at its top after ${from} (scrollTop ${top})`);
    }

    // Both scrollbars: their corner shows the page, not a white square.
    await show("📱 Devices");
    await page.$eval(".content", (c) => {
      const wide = document.createElement("div");
      wide.style.cssText = "width: 3000px; height: 1px";
      c.appendChild(wide);
    });
    const area = await box(".content");
    const png = await page.screenshot({ clip: { x: area.x + area.width - 8, y: area.y + area.height - 8, width: 8, height: 8 } });
    const corner = await page.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 8;
      const context2d = canvas.getContext("2d");
      context2d.drawImage(image, 0, 0);
      return [...context2d.getImageData(4, 4, 1, 1).data.slice(0, 3)];
    }, png.toString("base64"));
    const panel = theme === "dark" ? [30, 30, 30] : [255, 255, 255];
    check(corner.every((c, i) => Math.abs(c - panel[i]) <= 8), `${theme}: scrollbar corner ${corner} is the panel's colour`);
  }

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
