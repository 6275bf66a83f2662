// node events.mjs BASE_URL EVENT SCREENSHOT: opens BASE_URL/ in headless Chromium, and a script in
// that page opens an EventSource on the node's /events and writes every frame it receives into
// the page. Prints the line "open" once the stream is open, so that the caller can make a change,
// then waits at most 30 s for a frame named EVENT, saves a screenshot and prints a JSON report
// (on one line) with the frames seen. The viewer's files are answered locally as in render.mjs;
// every other request off the node is aborted. Exits 1 when no such frame arrived.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const [base, wanted, screenshot] = process.argv.slice(2);
if (!base || !wanted || !screenshot) {
  console.error("usage: node events.mjs BASE_URL EVENT SCREENSHOT");
  process.exit(2);
}

// The frame names of the node's event stream.
const names = ["start-node", "stop-node", "add-node", "zeb-ready", "zeb-down", "remove-node",
  "new-log", "start-election", "leader-elected", "leader-ready", "nodes-missed", "nodes-found"];
const dist = path.dirname(createRequire(import.meta.url).resolve("swagger-ui-dist/package.json"));
const viewer = /^https:\/\/[^/]+\/(?:npm\/)?swagger-ui-dist@4\.5\.0\/([a-z-]+\.(?:js|css))$/;
const types = { js: "application/javascript", css: "text/css" };
const local = new URL(base).origin;

const aborted = [];
let frames = [];
let failure = null;
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium" });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1200 } });
  await page.route("**/*", async (route) => {
    const url = route.request().url();
    if (new URL(url).origin === local) return route.continue();
    const file = viewer.exec(url);
    if (!file) {
      aborted.push(url);
      return route.abort("blockedbyclient");
    }
    return route.fulfill({
      status: 200,
      headers: { "content-type": types[file[1].split(".").pop()], "access-control-allow-origin": "*" },
      body: await readFile(path.join(dist, file[1])),
    });
  });
  await page.goto(new URL("/", base).href, { waitUntil: "load" });
  await page.evaluate((names) => new Promise((resolve, reject) => {
    const log = document.createElement("pre");
    log.id = "korvane-events";
    log.style.cssText = "position:fixed;top:0;left:0;right:0;margin:0;padding:8px;z-index:9999;" +
      "background:#fffbe6;border-bottom:2px solid #999;font-size:13px;max-height:60%;overflow:auto;" +
      "white-space:pre-wrap;word-break:break-all";
    log.textContent = "GET /events\n";
    document.body.prepend(log);
    window.korvaneFrames = [];
    const source = new EventSource("/events");
    for (const name of names) {
      source.addEventListener(name, (event) => {
        window.korvaneFrames.push({ name, data: event.data });
        log.textContent += `event: ${name}\ndata: ${event.data}\n\n`;
      });
    }
    source.onopen = () => resolve();
    source.onerror = () => reject(new Error(`EventSource error, readyState ${source.readyState}`));
  }), names);
  console.log("open");
  try {
    await page.waitForFunction((wanted) => window.korvaneFrames.some((f) => f.name === wanted),
      wanted, { timeout: 30000 });
  } catch (error) {
    failure = `no ${wanted} frame: ${error.message}`;
  }
  frames = await page.evaluate(() => window.korvaneFrames);
  await page.screenshot({ path: screenshot });
} catch (error) {
  failure = String(error);
} finally {
  await browser.close();
}
console.log(JSON.stringify({ frames, aborted, failure, screenshot }));
process.exitCode = failure === null ? 0 : 1;
