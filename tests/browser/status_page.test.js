// Drives headless Chromium against the real pellomira (web-UI mode) and pellomira-jobserver.
// Usage: node status_page.test.js PELLOMIRA JOBSERVER RELEASE_COPY; exits non-zero on the first
// failure. RELEASE_COPY is the same client built as release 1.0.0.
"use strict";
const { admin, startJobServer, startClient: startProgram, launchBrowser, run } = require("./programs");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const assert = require("assert");

const [pellomira, jobserver, releaseCopy] = process.argv.slice(2);
const en = JSON.parse(fs.readFileSync(path.join(__dirname, "../../src/localization/locales/en.json")));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pellomira-browser-"));

function startClient(jobUrl, extra = [], name = "c1", bin = pellomira) {
  return startProgram(bin, jobUrl, path.join(tmp, name), { extra });
}

// A raw request, so that the Host and Origin headers are exactly the ones given.
function raw(url, method, headers) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname, method, headers },
      (res) => { let b = ""; res.on("data", (d) => (b += d)); res.on("end", () => resolve({ status: res.statusCode, body: b })); });
    req.on("error", reject);
    req.end();
  });
}

async function main() {
  const files = path.join(tmp, "files");
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, "a-movie.bin"), Buffer.alloc(12 * 1024 * 1024, 7));
  fs.writeFileSync(path.join(files, "b-broken.zip"), Buffer.from("PK\x03\x04 this is not a zip"));
  const js = await startJobServer(jobserver, ["--auto-approve", "--files", files, "--demo-jobs",
    "--retry-after-seconds", "1", "--pairing-poll-seconds", "1"],
  { heartbeat_interval_sec: 1, poll_interval_sec: 1, bandwidth_limit_kib_per_sec: 1024 });
  // Published before the clients start: they check once at start.
  await admin(js.url, "PUT", "/admin/release", { version: "1.2.3", download_url: "/downloads/pellomira-1.2.3.zip" });

  const client = await startClient(js.url);
  const browser = await launchBrowser();
  try {
    const ctx = await browser.newContext({ viewport: { width: 900, height: 1100 } });
    const page = await ctx.newPage();
    const external = [];
    page.on("request", (r) => { if (!r.url().startsWith(client.url)) external.push(r.url()); });
    const resp = await page.goto(client.url + "/");
    assert.strictEqual(resp.status(), 200);

    // Web pairing from first start to leasing: the card hides once approved, a job is leased.
    await page.waitForSelector("#pairing", { state: "hidden", timeout: 30000 });
    await page.waitForFunction(() => document.getElementById("running").textContent === "yes", null, { timeout: 30000 });
    console.log("ok - web pairing to leasing");

    // A download with progress, speed and time left, then in the history.
    await page.waitForSelector("#download", { state: "visible", timeout: 30000 });
    // Late enough in the transfer that the graph holds a few samples.
    await page.waitForFunction(() => /\((\d+) %\).*iB\/s/.test(document.getElementById("download-text").textContent) &&
      Number(document.getElementById("download-text").textContent.match(/\((\d+) %\)/)[1]) >= 40, null, { timeout: 30000 });
    await page.screenshot({ path: "/tmp/pellomira-status-light.png", fullPage: true });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: "/tmp/pellomira-status-dark.png", fullPage: true });
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 380, height: 800 });
    await page.screenshot({ path: "/tmp/pellomira-status-phone.png", fullPage: true });
    await page.setViewportSize({ width: 900, height: 1100 });
    console.log("ok - progress shown");
    await page.click("#downloads summary");
    await page.waitForFunction(() => document.getElementById("downloads").textContent.includes("a-movie.bin"), null, { timeout: 60000 });
    console.log("ok - download in the history");

    // A failed archive retried.
    await page.click("#archives summary");
    await page.waitForFunction(() => document.getElementById("archive-list").textContent.includes("failed"), null, { timeout: 60000 });
    page.once("dialog", (d) => d.accept());
    const retried = page.waitForResponse((r) => r.url().endsWith("/api/archives/retry"));
    await page.click("#archive-list button");
    assert.strictEqual((await retried).status(), 200);
    console.log("ok - failed archive retried");

    // Delete one history row (the archive job's receipt stays while its archive is unsettled).
    await page.reload();
    await page.click("#downloads summary");
    await page.waitForFunction(() => document.getElementById("download-list").textContent.includes("b-broken.zip"), null, { timeout: 30000 });
    const before = await page.locator("#download-list li button").count();
    page.once("dialog", (d) => d.accept());
    const hidden = page.waitForResponse((r) => r.url().endsWith("/api/history/hide"));
    const row = page.locator("#download-list li", { hasText: "b-broken.zip" });
    const rowText = await row.textContent();
    await row.locator("button").click();
    const hr = await hidden;
    assert.strictEqual(hr.status(), 200, rowText + " " + (await hr.text()));
    await page.waitForFunction((n) => document.querySelectorAll("#download-list li button").length < n, before, { timeout: 20000 });
    console.log("ok - history row deleted");

    // Pause and start.
    await page.click("button[data-action='/api/stop']");
    await page.waitForFunction(() => document.getElementById("running").textContent === "no", null, { timeout: 20000 });
    let started = false;
    for (let i = 0; i < 100 && !started; i++) {
      const r = page.waitForResponse((x) => x.url().endsWith("/api/start"));
      await page.click("button[data-action='/api/start']");
      started = (await r).status() === 200;
      if (!started) await page.waitForTimeout(100);
    }
    assert.ok(started, "start after pause");
    await page.waitForFunction(() => document.getElementById("running").textContent === "yes", null, { timeout: 20000 });
    console.log("ok - pause and start");

    // A build without a version never offers the published release.
    const devUpdate = await (await fetch(client.url + "/api/update")).json();
    assert.deepStrictEqual([devUpdate.available, devUpdate.development_build], [false, true]);
    assert.ok(await page.locator("#update").isHidden(), "no update banner for a development build");
    console.log("ok - no update banner for a development build");

    // The IRC warning box, from a last error that the server hands over with hostile markup in
    // the network and channel names: they must show as text.
    const net = "<img src=x onerror=window.pwned=1>", chan = "#<b>c</b>";
    await admin(js.url, "POST", "/admin/force", { endpoint: "lease", status: 500,
      body: { message: `irc_registered_nick_required; channel=${chan}; network=${net};`, error: "x" } });
    await page.waitForSelector("#irc-warning", { state: "visible", timeout: 20000 });
    const box = await page.evaluate(() => ({
      title: document.querySelector("#irc-warning h2").textContent,
      text: document.querySelector("#irc-warning p").textContent,
      context: document.getElementById("irc-context").textContent,
      link: document.getElementById("irc-link").getAttribute("href"),
      linkText: document.getElementById("irc-link").textContent,
      error: document.getElementById("last-error").textContent,
      injected: document.querySelectorAll("main img, main b").length + (window.pwned ? 1 : 0),
    }));
    assert.deepStrictEqual(box, {
      title: en["web.irc_auth_required"], text: en["web.irc_auth_instructions"],
      context: `${net} · ${chan}`,
      link: "/irc/setup?" + new URLSearchParams([["channel", chan], ["network", net]]),
      linkText: en["web.open_irc_settings"], error: en["error.irc_registered_nick_required"], injected: 0,
    });
    // The page rendered by the server carries the same link, escaped.
    await page.reload();
    assert.strictEqual(await page.locator('a[href="/settings"] + a').getAttribute("href"), box.link);
    assert.strictEqual(await page.evaluate(() => document.querySelectorAll("main img, main b").length), 0);
    console.log("ok - IRC warning box, hostile names shown as text");

    // A cross-origin form post and a foreign Host are refused.
    const evil = await ctx.newPage();
    await evil.setContent(`<form method="POST" action="${client.url}/api/stop"><button>go</button></form>`);
    const refused = evil.waitForResponse((r) => r.url().endsWith("/api/stop"));
    await evil.click("button");
    const rr = await refused;
    assert.strictEqual(rr.status(), 403);
    assert.strictEqual(await rr.text(), "same-origin POST required\n");
    const foreign = await raw(client.url + "/api/status", "GET", { Host: "rebind.example:80" });
    assert.deepStrictEqual(foreign, { status: 403, body: "invalid host\n" });
    console.log("ok - cross-origin post and foreign host refused");
    assert.deepStrictEqual(external, [], "no external requests");
    const weight = (await (await fetch(client.url + "/")).text()).length;
    assert.ok(weight < 100 * 1024, `page weight ${weight}`);
    console.log(`ok - page weight ${weight} bytes, no external request`);

    // Basic authentication with a password file.
    const pw = path.join(tmp, "pw");
    fs.writeFileSync(pw, "correct horse battery\n", { mode: 0o600 });
    // The release copy: also the update banner, which links plain HTTP only on localhost.
    const locked = await startClient(js.url.replace("127.0.0.1", "localhost"),
      ["--webui-password-file", pw], "c2", releaseCopy);
    const anon = await browser.newContext();
    // The browser's own request API: a page would show the prompt, which headless cannot answer.
    const denied = await anon.request.get(locked.url + "/");
    assert.strictEqual(denied.status(), 401);
    assert.strictEqual(denied.headers()["www-authenticate"], 'Basic realm="pellomira local UI", charset="UTF-8"');
    const authed = await browser.newContext({ httpCredentials: { username: "pellomira", password: "correct horse battery" } });
    const lockedPage = await authed.newPage();
    assert.strictEqual((await lockedPage.goto(locked.url + "/")).status(), 200);
    console.log("ok - basic auth prompt");

    await lockedPage.waitForSelector("#update", { state: "visible", timeout: 20000 });
    assert.deepStrictEqual(await lockedPage.evaluate(() => [
      document.getElementById("update-text").textContent, document.getElementById("update-link").href]),
      [en["update.available_short"] + " 1.2.3", js.url.replace("127.0.0.1", "localhost") + "/downloads/pellomira-1.2.3.zip"]);
    console.log("ok - update banner");
  } finally {
    await browser.close();
  }
}

run(main, tmp);
