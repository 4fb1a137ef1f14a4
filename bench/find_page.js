// Search and render time per keystroke on the Find device page with 1000 devices, in Debian's
// Chromium (headless, driven by playwright-core). Each keystroke changes the query field and fires
// its input event as typing does; the time runs until the new list has its style and layout
// computed (the work before the frame is painted), beside the 16.7 ms of one frame at 60 Hz.
//   NODE_PATH=/usr/local/share/dorv-node/node_modules node bench/find_page.js [devices] [rounds]
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const N = Number(process.argv[2] || 1000);
const ROUNDS = Number(process.argv[3] || 5);
const html = fs.readFileSync(path.join(__dirname, "..", "tray", "src", "app", "find_page.html"), "utf8");

const kinds = [["ssh", 22, "SSH in Terminal"], ["https", 443, "Open in browser"], ["postgres", 5432, "Open in Postgres client"],
               ["http", 8080, "Open in browser"], ["redis", 6379, null]];
const words = ["web", "db", "cache", "build", "edge", "gpu", "mail", "vpn", "proxy", "files"];
const devices = [];
for (let i = 0; i < N; i++) {
  const name = `${words[i % words.length]}-${String(i).padStart(4, "0")}-${["eu", "us", "ap"][i % 3]}`;
  const host = `${name}.dorv.lan`;
  const online = i % 4 !== 0;
  devices.push({
    id: `dev_${i}`, name, host, online, canOpen: online, platform: ["linux", "windows", "macos"][i % 3],
    detail: online ? "Linux \u00b7 agent 0.2.56" : "Linux \u00b7 seen 3h ago", tags: [`tier-${i % 7}`, words[(i + 3) % words.length]],
    services: kinds.slice(0, 1 + (i % kinds.length)).map(([kind, port, open]) => ({
      name: kind, kind, port, open: open ? `${open}  \u00b7  ${kind} ${port}` : null, copy: `${host}:${port}` })),
  });
}
const data = { devices, pinned: devices.slice(0, 5).map((d) => d.name), recent: devices.slice(5, 10).map((d) => d.name), netUp: true };
// Typing "web-00", erasing it, then "tier-3" and "linux": prefixes that match many devices, few, none.
const queries = [];
for (const word of ["web-00", "tier-3", "linux", "zzz"]) {
  for (let i = 1; i <= word.length; i++) queries.push(word.slice(0, i));
  for (let i = word.length - 1; i >= 0; i--) queries.push(word.slice(0, i));
}

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.DORV_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 600, height: 440 } });
  await page.route("http://find-page.invalid/", (r) => r.fulfill({ contentType: "text/html; charset=utf-8", body: html }));
  await page.addInitScript(() => { window.ipc = { postMessage: () => {} }; });
  await page.goto("http://find-page.invalid/");
  await page.evaluate((d) => window.dorv.setData(d, true), data);
  const times = await page.evaluate(([queries, rounds]) => {
    const q = document.getElementById("q"), list = document.getElementById("list");
    const out = [];
    for (let r = 0; r < rounds; r++) {
      for (const text of queries) {
        const t0 = performance.now();
        q.value = text;
        q.dispatchEvent(new Event("input", { bubbles: true }));
        void list.offsetHeight;  // style and layout of the new list
        out.push([text, performance.now() - t0, list.querySelectorAll(".row").length]);
      }
    }
    return out;
  }, [queries, ROUNDS]);
  await browser.close();
  const ms = times.map((t) => t[1]).sort((a, b) => a - b);
  const pct = (p) => ms[Math.min(ms.length - 1, Math.floor(p * ms.length))];
  const worst = times.reduce((a, b) => (b[1] > a[1] ? b : a));
  console.log(`devices ${N}, keystrokes ${ms.length}`);
  console.log(`per keystroke: median ${pct(0.5).toFixed(2)} ms, p95 ${pct(0.95).toFixed(2)} ms, max ${ms.at(-1).toFixed(2)} ms ` +
              `(query "${worst[0]}", ${worst[2]} rows)`);
  console.log(`beside one 60 Hz frame (16.7 ms): p95 ${(pct(0.95) / 16.7).toFixed(2)}x of a frame`);
})();
