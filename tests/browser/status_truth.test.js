// What the status page says must be true, and every page must fit and be accessible: speed after
// pause and start on a rate-limited transfer, finished downloads listed after a restart, the
// banner when the agent is gone, no horizontal overflow on a phone, and axe-core without serious
// or critical findings in both colour schemes. Headless Chromium against the real programs.
// Usage: node status_truth.test.js PELLOMIRA JOBSERVER; exits non-zero on the first failure.
// PELLOMIRA_SCREENSHOTS=DIR keeps a screenshot of each page (light/dark, desktop/phone) there.
"use strict";
const { admin, startJobServer, startClient: startProgram, launchBrowser, run } = require("./programs");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const assert = require("assert");

const [pellomira, jobserver] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pellomira-truth-"));
const shots = process.env.PELLOMIRA_SCREENSHOTS || "";
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const en = JSON.parse(fs.readFileSync(path.join(__dirname, "../../src/localization/locales/en.json")));

const LIMIT_KIB = 512;
const LONG_NAME = "a-very-long-file-name-" + "x".repeat(170) + "-end.bin";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on("error", reject);
  });
}

// The same home and port on every start, so a restart finds its state and the page its agent.
const startClient = (jobUrl, port) => startProgram(pellomira, jobUrl, path.join(tmp, "client"), { port });
const status = (url) => fetch(url + "/api/status").then((r) => r.json());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => null);
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out: " + what);
    await sleep(200);
  }
}

async function axe(page, where) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepStrictEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`), [],
    `${where}: axe-core serious/critical findings`);
}

async function noOverflow(page, where) {
  for (const width of [320, 390]) {
    await page.setViewportSize({ width, height: 800 });
    const w = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(w <= width, `${where}: ${w} px wide at ${width} px`);
  }
  await page.setViewportSize({ width: 900, height: 1100 });
}

// Axe in both schemes, overflow at phone widths, and the screenshots when asked for.
async function checkPage(page, name) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await axe(page, `${name} (${scheme})`);
    if (shots) {
      await page.screenshot({ path: path.join(shots, `${name}-${scheme}-desktop.png`), fullPage: true });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(shots, `${name}-${scheme}-phone.png`), fullPage: true });
      await page.setViewportSize({ width: 900, height: 1100 });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await noOverflow(page, name);
}

async function main() {
  const files = path.join(tmp, "files");
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, "rated.bin"), Buffer.alloc(14 * 1024 * 1024, 3));
  fs.writeFileSync(path.join(files, "long.bin"), Buffer.alloc(6 * 1024 * 1024, 5));
  const js = await startJobServer(jobserver, ["--auto-approve", "--files", files,
    "--retry-after-seconds", "1", "--pairing-poll-seconds", "1"],
  { heartbeat_interval_sec: 1, poll_interval_sec: 1, bandwidth_limit_kib_per_sec: LIMIT_KIB });
  await admin(js.url, "POST", "/admin/jobs", { job_id: "rated", url: js.url + "/files/rated.bin", filename: "rated.bin" });

  const port = await freePort();
  let client = await startClient(js.url, port);
  const browser = await launchBrowser();
  try {
    const ctx = await browser.newContext({ viewport: { width: 900, height: 1100 } });
    const page = await ctx.newPage();
    await page.goto(client.url + "/");

    // The first paint already carries the values: no empty table before the first poll.
    const firstPaint = await (await fetch(client.url + "/")).text();
    assert.match(firstPaint, /<dd id="server">http:\/\/127\.0\.0\.1/);

    // Pause a rate-limited transfer part-way and start it again: the kept part must not count
    // as transferred, so speed stays near the limit and the time left fits it.
    await until("download under way", async () => {
      const s = await status(client.url);
      return s.active_download && s.active_download.downloaded > 2 * 1024 * 1024;
    }, 60000);
    await page.click("#btn-stop");
    await page.waitForFunction(() => document.getElementById("running").textContent === "no", null, { timeout: 20000 });
    assert.ok(await page.locator("#btn-stop").isDisabled(), "pause is disabled once paused");
    await page.waitForFunction((want) => document.getElementById("result").textContent === want,
      en["notice.client_paused"], { timeout: 20000 });
    await until("result line goes away", async () => (await page.locator("#result").textContent()) === "", 15000);
    assert.ok(client.log().includes("download paused: "), "a pause is logged as a pause");
    assert.ok(!/download failed: .*context canceled/.test(client.log()), "a pause is no failure");

    await page.click("#btn-start");
    const restarted = await until("new attempt", async () => {
      const s = await status(client.url);
      return s.active_download && s.active_download.downloaded > 0 ? Date.now() : null;
    }, 30000);
    // Empty until the window has data, never the kept prefix over a fraction of a second.
    const samples = [];
    while (Date.now() - restarted < 8000) {
      const d = (await status(client.url)).active_download;
      if (d) samples.push(d);
      await sleep(250);
    }
    const limit = LIMIT_KIB * 1024;
    for (const d of samples) assert.ok(d.speed_bps <= limit * 2.5, `speed ${d.speed_bps} right after start`);
    const d = samples[samples.length - 1];
    assert.ok(Math.abs(d.speed_bps - limit) <= 0.3 * limit, `speed ${d.speed_bps} B/s, limit ${limit} B/s`);
    const want = (d.total - d.downloaded) / limit;
    assert.ok(Math.abs(d.eta_seconds - want) <= 0.3 * want + 1, `time left ${d.eta_seconds} s, expected about ${want}`);
    const shown = await page.locator("#download-text").textContent();
    assert.match(shown, /KiB\/s/, shown);
    assert.match(shown, new RegExp(en["web.eta"].replace("{{.Time}}", ".+")), shown);
    console.log(`ok - speed after pause and start: ${Math.round(d.speed_bps / 1024)} KiB/s at a limit of ${LIMIT_KIB} KiB/s, ${d.eta_seconds} s left`);

    // A 200-character name while it downloads, on a phone.
    await admin(js.url, "POST", "/admin/jobs", { job_id: "long", url: js.url + "/files/long.bin", filename: LONG_NAME });
    await until("rated finished", async () => (await status(client.url)).last_download_status === en["status_code.download_completed"], 60000);
    await page.waitForFunction((n) => (document.getElementById("download-text").textContent || "").includes(n), LONG_NAME, { timeout: 30000 });
    await page.click("#downloads summary");
    await page.click("#log summary");
    await checkPage(page, "status");
    console.log("ok - status page: no overflow at 320/390 px with a 200-character name, axe clean in both schemes");

    await until("long finished", async () => {
      const r = await fetch(client.url + "/api/history/finished").then((x) => x.json());
      return r.total >= 2;
    }, 60000);

    // Finished downloads are listed after a restart of the agent.
    process.kill(client.child.pid, "SIGTERM");
    await new Promise((r) => client.child.once("exit", r));
    client = await startClient(js.url, port);
    await page.reload();
    await page.click("#downloads summary");
    await page.waitForFunction(() => document.getElementById("finished-list").textContent.includes("rated.bin"), null, { timeout: 20000 });
    const listed = await page.locator("#finished-list").textContent();
    assert.ok(listed.includes(LONG_NAME), "both successes listed");
    assert.strictEqual(await page.locator("#finished-count").textContent(),
      en["history.count"].replace("{{.Shown}}", "2").replace("{{.Count}}", "2"));
    console.log("ok - successes listed after a restart");

    // The agent killed: a banner within 5 s, controls disabled; gone again once it is back.
    assert.ok(await page.locator("#gone").isHidden());
    process.kill(client.child.pid, "SIGKILL");
    const killed = Date.now();
    await page.waitForSelector("#gone", { state: "visible", timeout: 5000 });
    console.log(`ok - agent-gone banner after ${Date.now() - killed} ms`);
    assert.strictEqual((await page.locator("#gone").textContent()).trim(), en["web.agent_gone"]);
    for (const b of ["#btn-start", "#btn-stop", "#btn-test", "#btn-repair"]) {
      assert.ok(await page.locator(b).isDisabled(), `${b} disabled while the agent is gone`);
    }
    client = await startClient(js.url, port);
    await page.waitForSelector("#gone", { state: "hidden", timeout: 10000 });
    assert.ok(!(await page.locator("#btn-test").isDisabled()), "controls back");
    console.log("ok - banner gone after the restart");

    // Pair again asks first; declining changes nothing.
    let asked = "";
    page.once("dialog", (dlg) => { asked = dlg.message(); dlg.dismiss(); });
    await page.click("#btn-repair");
    assert.strictEqual(asked, en["web.confirm_repair"]);
    assert.ok((await status(client.url)).paired, "still paired after declining");
    console.log("ok - pair again asks first");

    // The other pages: axe in both schemes, no overflow.
    for (const [name, p] of [["settings", "/settings"], ["ircsetup", "/irc/setup"]]) {
      await page.goto(client.url + p);
      await checkPage(page, name);
    }
    console.log("ok - settings and IRC setup pages: axe clean in both schemes, no overflow");
  } finally {
    await browser.close();
  }
}

run(main, tmp);
