// node render.mjs BASE_URL SCREENSHOT: opens BASE_URL/ in headless Chromium and waits until the
// viewer shows the API's operations, then saves a screenshot. The viewer's files are answered
// from the swagger-ui-dist package installed here, so that no request leaves the machine: every
// other request to a host that is not the base URL's is aborted and reported. Prints a JSON
// report on standard output; exits 1 when the page did not render.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const [base, screenshot] = process.argv.slice(2);
if (!base || !screenshot) {
  console.error("usage: node render.mjs BASE_URL SCREENSHOT");
  process.exit(2);
}

const dist = path.dirname(createRequire(import.meta.url).resolve("swagger-ui-dist/package.json"));
const viewer = /^https:\/\/[^/]+\/(?:npm\/)?swagger-ui-dist@4\.5\.0\/([a-z-]+\.(?:js|css))$/;
const types = { js: "application/javascript", css: "text/css" };
const local = new URL(base).origin;

const served = [];
const aborted = [];
const failures = [];
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium" });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 2400 } });
  page.on("pageerror", (error) => failures.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") failures.push(`console: ${message.text()}`);
  });
  await page.route("**/*", async (route) => {
    const url = route.request().url();
    if (new URL(url).origin === local) return route.continue();
    const file = viewer.exec(url);
    if (!file) {
      aborted.push(url);
      return route.abort("blockedbyclient");
    }
    served.push(url);
    // The page loads the files with crossorigin and integrity, as from the real host.
    return route.fulfill({
      status: 200,
      headers: { "content-type": types[file[1].split(".").pop()], "access-control-allow-origin": "*" },
      body: await readFile(path.join(dist, file[1])),
    });
  });

  const answer = await page.goto(new URL("/", base).href, { waitUntil: "load" });
  if (answer?.status() !== 200) failures.push(`GET / answered ${answer?.status()}`);
  await page.waitForSelector(".opblock-summary", { timeout: 20000 });
  const title = (await page.locator(".info .title").first().innerText()).trim();
  const operations = await page.$$eval(".opblock-summary", (nodes) =>
    nodes.map((node) => {
      const method = node.querySelector(".opblock-summary-method")?.textContent?.trim();
      const path = node.querySelector(".opblock-summary-path")?.getAttribute("data-path");
      return `${method} ${path}`;
    }));
  const hidden = await page.$$eval(".topbar, .scheme-container, .opblock-tag", (nodes) =>
    nodes.every((node) => getComputedStyle(node).display === "none"));
  if (!hidden) failures.push("the top bar, scheme container or tag headings are visible");
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(JSON.stringify({ title, operations, served, aborted, failures, screenshot }, null, 2));
  process.exitCode = failures.length === 0 ? 0 : 1;
} catch (error) {
  console.log(JSON.stringify({ served, aborted, failures: [...failures, String(error)] }, null, 2));
  process.exitCode = 1;
} finally {
  await browser.close();
}
