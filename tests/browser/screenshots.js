// Screenshots of every page for looking at them, not a test: the status page with a running
// download, the settings page, and the IRC setup page without and with a network, each light and
// dark at desktop (1280 px) and phone (390 px) width.
// Usage: node screenshots.js PELLOMIRA JOBSERVER OUTDIR
"use strict";
const { admin, startJobServer, startClient, launchBrowser, run } = require("./programs");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [pellomira, jobserver, outDir] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pellomira-shots-"));
const sizes = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };

async function shoot(page, name) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      const file = path.join(outDir, `${name}-${scheme}-${size}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(file);
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(sizes.desktop);
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const files = path.join(tmp, "files");
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, "holiday-video-2026.mkv"), Buffer.alloc(48 * 1024 * 1024, 1));
  const js = await startJobServer(jobserver, ["--auto-approve", "--files", files,
    "--retry-after-seconds", "1", "--pairing-poll-seconds", "1"],
  { heartbeat_interval_sec: 1, poll_interval_sec: 1, bandwidth_limit_kib_per_sec: 384 });
  await admin(js.url, "POST", "/admin/jobs", { job_id: "video",
    url: js.url + "/files/holiday-video-2026.mkv", filename: "holiday-video-2026.mkv" });
  const client = await startClient(pellomira, js.url, path.join(tmp, "client"));
  const browser = await launchBrowser();
  try {
    const page = await (await browser.newContext({ viewport: sizes.desktop })).newPage();
    await page.goto(client.url + "/");
    // Far enough that speed, time left and the graph have data.
    await page.waitForFunction(() => {
      const m = (document.getElementById("download-text").textContent || "").match(/\((\d+) %\)/);
      return m && Number(m[1]) >= 15;
    }, null, { timeout: 120000 });
    await page.click("#downloads summary");
    await page.click("#log summary");
    await shoot(page, "status");

    await page.goto(client.url + "/settings");
    await shoot(page, "settings");

    await page.goto(client.url + "/irc/setup");
    await shoot(page, "ircsetup-empty");

    await page.fill("#add-host", "irc.example.net");
    await Promise.all([page.waitForURL(/network=irc\.example\.net$/), page.click("#add-network button")]);
    await page.fill("#nick", "amberRaven7");
    await Promise.all([page.waitForURL(/network=irc\.example\.net$/), page.click("#save-identity")]);
    await shoot(page, "ircsetup-network");
  } finally {
    await browser.close();
  }
}

run(main, tmp);
