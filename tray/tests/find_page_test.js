// The Find device page in a real browser: Debian's Chromium driven by playwright-core, with the
// tray's side stubbed. `window.ipc.postMessage` records what the page posts; the test pushes data
// the way the tray does, through `window.dorv.setData`.
//   node --test tray/tests/find_page_test.js   (env: DORV_FIND_PAGE, DORV_CHROMIUM, NODE_PATH,
//   DORV_SCREENSHOT_DIR to keep screenshots)
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const PAGE = process.env.DORV_FIND_PAGE || path.join(__dirname, "..", "src", "app", "find_page.html");
const CHROMIUM = process.env.DORV_CHROMIUM || "/usr/bin/chromium";
const SHOTS = process.env.DORV_SCREENSHOT_DIR || "";
const html = fs.readFileSync(PAGE, "utf8");

function svc(name, kind, port, host, open) {
  return { name, kind, port, open: open ? open : null, copy: `${host}:${port}` };
}
function dev(name, o = {}) {
  const host = `${name}.dorv.lan`;
  const online = o.online !== false;
  return {
    id: o.id || `id-${name}`, name, host, online, canOpen: online && o.netUp !== false,
    platform: o.platform === undefined ? "linux" : o.platform, detail: o.detail === undefined ? "Linux" : o.detail,
    tags: o.tags || [], services: (o.services || []).map((s) => svc(s[0], s[1], s[2], host, s[3])),
  };
}
const sshOpen = "Open SSH  \u00b7  ssh";
const fixture = {
  devices: [
    dev("webserver", { tags: ["prod"], services: [["ssh", "ssh", 22, sshOpen], ["web", "https", 443, "Open in browser  \u00b7  web"]] }),
    dev("my-web", { services: [["ssh", "ssh", 22, sshOpen]] }),
    dev("db", { online: false, tags: ["web-tier"], detail: "Linux \u00b7 seen 3h ago", services: [["pg", "postgres", 5432]] }),
    dev("alpha"),
    dev("<b>x</b> & co", { platform: "windows", detail: "Windows" }),
  ],
  pinned: ["db", "ghost"],
  recent: ["db"],
  netUp: true,
};

let browser, page;
test.before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
});
test.after(async () => { if (browser) await browser.close(); });

async function load(data, viewport = { width: 600, height: 440 }) {
  if (page) await page.close();
  page = await browser.newPage({ viewport });
  await page.addInitScript(() => {
    window.__posted = [];
    window.ipc = { postMessage: (t) => window.__posted.push(t) };
  });
  // Served under a made-up origin so that the init script runs before the page's own script.
  await page.route("http://find-page.invalid/", (r) => r.fulfill({ contentType: "text/html; charset=utf-8", body: html }));
  await page.goto("http://find-page.invalid/");
  if (data) await push(data, true);
  return page;
}
const push = (d, reset) => page.evaluate(([d, r]) => window.dorv.setData(d, r), [d, reset]);
const posted = () => page.evaluate(() => window.__posted.map((t) => JSON.parse(t)));
// The list as sections and rows: ["# Pinned", "db", ...]; names as the page shows them.
const listing = () => page.$$eval("#list > *", (els) => els.map((e) =>
  e.classList.contains("head") ? "# " + e.textContent : e.classList.contains("row") ? e.querySelector(".name").textContent : "! " + e.textContent));
const selected = () => page.$eval("#list .row.sel .name", (e) => e.textContent);
const footer = () => page.$eval("#hints", (e) => e.textContent);
const type = async (text) => { await page.fill("#q", text); };
const key = (k) => page.keyboard.press(k);

test("ranking of a query across names, tags and offline devices", async (t) => {
  await load(fixture);
  const cases = [
    ["", ["# Pinned", "db", "# Online", "webserver", "my-web", "alpha", "<b>x</b> & co"]],
    [" Web ", ["# Online", "webserver", "my-web", "# Offline", "db"]],
    ["LINUX", ["# Online", "alpha", "my-web", "webserver", "# Offline", "db"]],
    ["prod", ["# Online", "webserver"]],
    ["  Nothing ", ["! No device matches \u201cNothing\u201d"]],
  ];
  for (const [query, want] of cases) {
    await t.test(JSON.stringify(query), async () => {
      await type(query);
      assert.deepEqual(await listing(), want);
    });
  }
  await type(" Web ");
  assert.equal(await page.$eval("#list .row b", (e) => e.textContent), "web");
  assert.equal(await page.$eval("#count", (e) => e.textContent), "3 of 5");
  await load({ devices: [], pinned: [], recent: [], netUp: false });
  assert.deepEqual(await listing(), ["! No devices yet"]);
  assert.equal(await page.$eval("#count", (e) => e.textContent), "0 of 0");
});

test("Enter on a service row: the hint with the network down, the open message with it up", async () => {
  const down = { ...fixture, netUp: false, devices: fixture.devices.map((d) => ({ ...d, canOpen: false })) };
  await load(down);
  await type("webserver");
  await key("Enter");  // into the device view: the ssh row comes first
  assert.equal(await selected(), sshOpen);
  assert.equal(await page.$eval("#crumb", (e) => e.textContent), "webserver \u203a");
  await key("Enter");
  assert.equal(await footer(), "Connect dorv first (menu \u203a Connect)");
  assert.deepEqual(await posted(), []);
  await page.waitForFunction(() => !document.getElementById("hints").textContent.includes("Connect dorv"), null, { timeout: 4000 });

  await load(fixture);
  await type("webserver");
  await key("Enter");
  await key("Enter");
  assert.deepEqual(await posted(), [{ menu: "open:webserver:22" }]);

  // An offline device with the network up: the other hint.
  await load(fixture);
  await type("db");
  await key("Enter");
  await key("Enter");  // the first row is "Copy hostname" (no open text): posts without stay
  assert.deepEqual(await posted(), [{ menu: "dev:db" }]);
  await load({ ...fixture, devices: [dev("box", { online: false, services: [["ssh", "ssh", 22, sshOpen]] })] });
  await type("box");
  await key("Enter");
  await key("Enter");
  assert.equal(await footer(), "Offline \u2014 can't open it now");
  await key("Control+s");
  assert.equal(await footer(), "box is offline");
  assert.deepEqual(await posted(), []);
});

test("copy, pin and default-service keys", async () => {
  await load(fixture);
  await type("webserver");
  await key("Control+c");
  assert.equal(await footer(), "Copied webserver.dorv.lan");
  await key("Control+p");
  await key("Control+b");
  await key("Control+s");
  assert.deepEqual(await posted(), [
    { menu: "dev:webserver", stay: true }, { menu: "pin:webserver", stay: true },
    { menu: "open:webserver:443" }, { menu: "open:webserver:22" },
  ]);
  // With text selected in the field, Mod+C is the field's own copy.
  await page.$eval("#q", (e) => e.select());
  await key("Control+c");
  assert.equal((await posted()).length, 4);
  await type("my-web");
  await key("Control+b");
  assert.equal(await footer(), "No web service on my-web");
  // A chip click opens its service without selecting its row or leaving the field.
  await type("");
  const chip = page.locator("#list .row", { hasText: "webserver" }).locator("button.chip", { hasText: "https" });
  assert.equal(await chip.getAttribute("title"), "Open in browser (web 443)");
  await chip.click();
  assert.deepEqual((await posted()).at(-1), { menu: "open:webserver:443" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "q");
});

test("Escape leaves the device view, then closes", async () => {
  await load(fixture);
  await type("alpha");
  await key("ArrowRight");
  assert.equal(await page.$eval("#list .head", (e) => e.textContent), "alpha.dorv.lan \u00b7 Linux");
  assert.equal(await page.$eval("#q", (e) => e.placeholder), "");
  await key("Escape");
  assert.equal(await page.$eval("#q", (e) => [e.value, e.placeholder].join("|")), "|Find device");
  assert.deepEqual(await posted(), []);
  await key("Escape");
  assert.deepEqual(await posted(), [{ close: true }]);
});

test("device view rows and arrows", async () => {
  await load(fixture);
  await type("webserver");
  await key("Enter");
  assert.deepEqual(await listing(), [
    "# webserver.dorv.lan \u00b7 Linux", sshOpen, "Open in browser  \u00b7  web", "Copy hostname",
    "Copy webserver.dorv.lan:22", "Copy webserver.dorv.lan:443", "# More", "Pin to menu", "Show in dashboard",
  ]);
  for (let i = 0; i < 20; i++) await key("ArrowDown");
  assert.equal(await selected(), "Show in dashboard");
  await key("Enter");
  assert.deepEqual(await posted(), [{ menu: "dash:id-webserver" }]);
  await key("Backspace");  // an empty query: back to the list
  assert.equal(await page.$eval("#crumb", (e) => e.textContent), "");
  await push({ ...fixture, pinned: ["webserver"] }, false);
  await type("webserver");
  await key("Enter");
  assert.ok((await listing()).includes("Unpin from menu"));
});

test("markup in relay texts shows literally", async () => {
  await load(fixture);
  await type("<b>");
  assert.deepEqual(await listing(), ["# Online", "<b>x</b> & co"]);
  assert.equal(await page.$$eval("#list .row .name b", (b) => b.map((e) => e.textContent).join()), "<b>");
  await key("Enter");
  assert.equal(await page.$eval("#crumb", (e) => e.textContent), "<b>x</b> & co \u203a");
  assert.equal(await page.$$eval("#list b, #list script, #crumb *", (x) => x.length), 0);
});

test("a refresh keeps the view unless the device vanished", async () => {
  await load(fixture);
  await type("webserver");
  await key("Enter");
  await key("ArrowDown");
  await push(fixture, false);
  assert.equal(await page.$eval("#crumb", (e) => e.textContent), "webserver \u203a");
  assert.equal(await selected(), "Open in browser  \u00b7  web");
  await push({ ...fixture, devices: fixture.devices.filter((d) => d.name !== "webserver") }, false);
  assert.equal(await page.$eval("#crumb", (e) => e.textContent), "");
  assert.equal(await page.$eval("#list .head", (e) => e.textContent), "Pinned");
  // A reset empties the query and the note.
  await type("alp");
  await key("Control+c");
  await push(fixture, true);
  assert.equal(await page.$eval("#q", (e) => e.value), "");
  assert.equal(await footer(), "\u21b5Services\u2318SSSH\u2318BBrowser\u2318CCopy host\u2318PPin");
  // "{}" (the tray's answer when the data cannot be written) is an empty page.
  await push({}, false);
  assert.deepEqual(await listing(), ["! No devices yet"]);
});

test("screenshots", { skip: !SHOTS }, async () => {
  for (const scheme of ["light", "dark"]) {
    await load(null);
    await page.emulateMedia({ colorScheme: scheme });
    await push(fixture, true);
    await type("web");
    await page.screenshot({ path: path.join(SHOTS, `find-page-list-${scheme}.png`), omitBackground: true });
    await key("Enter");
    await page.screenshot({ path: path.join(SHOTS, `find-page-device-${scheme}.png`), omitBackground: true });
  }
});

test("a long list is built as it is reached", async () => {
  const many = Array.from({ length: 120 }, (_, i) => dev(`n${String(i).padStart(3, "0")}`));
  await load({ devices: many, pinned: [], recent: [], netUp: true });
  assert.equal(await page.$eval("#count", (e) => e.textContent), "120 of 120");
  for (let i = 0; i < 75; i++) await key("ArrowDown");
  assert.equal(await selected(), "n075");
  await key("Enter");
  assert.equal(await page.$eval("#crumb", (e) => e.textContent), "n075 \u203a");
  await key("Escape");
  await page.$eval("#list", (l) => { for (let i = 0; i < 20; i++) { l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event("scroll")); } });
  assert.equal((await listing()).at(-1), "n119");
});
