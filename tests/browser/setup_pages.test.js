// Drives headless Chromium through the settings and IRC setup pages of the real pellomira.
// Usage: node setup_pages.test.js PELLOMIRA JOBSERVER; exits non-zero on the first failure.
"use strict";
const { execFileSync } = require("child_process");
const { startJobServer, startClient, launchBrowser, run } = require("./programs");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const assert = require("assert");

const [pellomira, jobserver] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pellomira-pages-"));
const shots = process.env.PELLOMIRA_SCREENSHOTS || tmp;

const WEB_PASSWORD = "browser pages secret 1";
const NICKSERV_PASSWORD = "ns-pass-9f3k2";
const SASL_USER = "sasl-acct-77";
const SASL_PASSWORD = "sasl-pass-4kd8";
const EMAIL = "owner-5521@example.org";
const SECRETS = [WEB_PASSWORD, NICKSERV_PASSWORD, SASL_USER, SASL_PASSWORD, EMAIL];

// A configuration with one network a job has used and a stored registration e-mail.
function seedConfig(home) {
  const dir = path.join(home, "cfg", "pellomira");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "client.json"), JSON.stringify({
    irc: {
      default_nick: "amberRaven7",
      networks: [{ name: "Books", host: "irc.books.example", port: 6697, tls: true,
        channels: ["#books", "#<b>old"], nick: "amberRaven7" }],
    },
  }), { mode: 0o600 });
}

async function noSecrets(page, where) {
  const html = await page.content();
  for (const s of SECRETS) assert.ok(!html.includes(s), `${where}: ${s} in the page`);
  for (const v of await page.locator("input[type=password]").evaluateAll((es) => es.map((e) => e.value))) {
    assert.strictEqual(v, "", `${where}: a password field is filled`);
  }
}

async function screenshots(page, name) {
  await page.screenshot({ path: path.join(shots, `pellomira-${name}-light.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: path.join(shots, `pellomira-${name}-dark.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 380, height: 800 });
  await page.screenshot({ path: path.join(shots, `pellomira-${name}-phone.png`), fullPage: true });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  assert.ok(!overflow, `${name}: wider than a phone`);
  await page.setViewportSize({ width: 900, height: 1100 });
}

async function settingsPage(page, client, home) {
  await page.goto(client.url + "/settings");
  assert.strictEqual(await page.locator("#download_dir").inputValue(), path.join(home, "dl"));
  await screenshots(page, "settings");

  // A new download directory is saved and shown after the redirect.
  const next = path.join(home, "other downloads");
  await page.fill("#download_dir", next);
  await Promise.all([page.waitForURL(client.url + "/settings"), page.click("#settings-form button[type=submit]")]);
  assert.strictEqual(await page.locator("#download_dir").inputValue(), next);
  assert.strictEqual(await page.locator("#error").count(), 0, await page.content());
  console.log("ok - download directory saved");

  // Different passwords: the mismatch text, nothing stored.
  await page.fill("#webui_password", WEB_PASSWORD);
  await page.fill("#webui_password_repeat", WEB_PASSWORD + "x");
  await page.click("#settings-form button[type=submit]");
  assert.strictEqual(await page.locator("#error").textContent(), "The passwords do not match.");
  await noSecrets(page, "settings mismatch");
  assert.ok(!fs.existsSync(path.join(home, "cfg", "pellomira", "webui.password")));
  console.log("ok - password mismatch shown");

  // The first password protects the page at once; the browser signs in with it.
  await page.fill("#webui_password", WEB_PASSWORD);
  await page.fill("#webui_password_repeat", WEB_PASSWORD);
  await Promise.all([page.waitForURL(client.url + "/settings"), page.click("#settings-form button[type=submit]")]);
  assert.strictEqual(await page.locator("#password-state").textContent(),
    "Password protection is on. To change the password, enter a new one twice.");
  const pwFile = path.join(home, "cfg", "pellomira", "webui.password");
  assert.strictEqual(fs.statSync(pwFile).mode & 0o777, 0o600);
  const anon = await fetch(client.url + "/settings");
  assert.strictEqual(anon.status, 401);
  await noSecrets(page, "settings");
  console.log("ok - first password set and required");
}

async function ircSetupPage(page, client, home) {
  const external = [];
  page.on("request", (r) => { if (!r.url().startsWith(client.url)) external.push(r.url()); });

  // The seeded network with its job channels and the channel a failed job asked for.
  await page.goto(client.url + "/irc/setup?network=irc.books.example&channel=%23needed");
  assert.match(await page.locator("#networks").textContent(), /Books\s+irc\.books\.example:6697/);
  const channels = await page.locator("#channels li").allTextContents();
  assert.deepStrictEqual(channels, ["#books", "#<b>old"]);
  assert.match(await page.locator("#requested-channel").textContent(), /#needed/);
  assert.strictEqual(await page.locator("#channels b").count(), 0, "channel names are text");
  console.log("ok - network list and job channels");

  // A nick without NickServ credentials needs registration; the page offers both ways.
  await page.fill("#nick", "plainNick");
  await Promise.all([page.waitForURL(/\/irc\/setup\?network=irc\.books\.example$/), page.click("#save-identity")]);
  assert.strictEqual(await page.locator("#nick").inputValue(), "plainNick");
  assert.strictEqual(await page.locator("#required").count(), 1);
  assert.strictEqual(await page.locator("form#register").count(), 1);
  assert.strictEqual(await page.locator("form#unregistered").count(), 1);
  await screenshots(page, "ircsetup");
  console.log("ok - identity saved, registration offered");

  // The generator replaces the nick and the user name that followed it.
  await page.click("#connection summary");
  await page.fill("#username", "plainNick");
  await page.click("#save-identity");
  await Promise.all([page.waitForURL(/network=irc\.books\.example$/), page.click("#generate-nick")]);
  const generated = await page.locator("#nick").inputValue();
  assert.match(generated, /^[a-z]+[A-Z][a-z]+\d{1,2}$/);
  assert.strictEqual(await page.locator("#username").inputValue(), generated);
  console.log(`ok - generated nick ${generated}`);

  // Stored credentials are only reported, never shown; empty fields keep them.
  await page.click("#credentials summary");
  await page.check("input[name=nickserv_enabled]");
  await page.fill("#nickserv_password", NICKSERV_PASSWORD);
  await page.check("input[name=sasl_enabled]");
  await page.fill("#sasl_username", SASL_USER);
  await page.fill("#sasl_password", SASL_PASSWORD);
  await Promise.all([page.waitForURL(/network=irc\.books\.example$/), page.click("#save-identity")]);
  assert.match(await page.locator("#credentials").textContent(), /NickServ password stored · SASL credentials stored/);
  assert.strictEqual(await page.locator("#active").count(), 1);
  await noSecrets(page, "irc setup");
  await page.click("#save-identity");
  await page.waitForLoadState();
  assert.match(await page.locator("#credentials").textContent(), /NickServ password stored · SASL credentials stored/);
  const secrets = fs.readFileSync(path.join(home, "cfg", "pellomira", "irc-secrets.json"), "utf8");
  assert.ok(secrets.includes(NICKSERV_PASSWORD) && secrets.includes(SASL_PASSWORD), "secrets kept");
  console.log("ok - credentials stored, not shown, kept on an empty save");

  // Global options: the reverse DCC hint and a saved port range.
  await page.click("#global summary");
  assert.match(await page.locator("#global").textContent(), /Forward this TCP port range/);
  await page.check("input[name=reverse_dcc_enabled]");
  await page.fill("input[name=reverse_dcc_port_min]", "41000");
  await page.fill("input[name=reverse_dcc_port_max]", "41005");
  await page.click("#save-identity");
  await page.waitForLoadState();
  assert.strictEqual(await page.locator("input[name=reverse_dcc_port_max]").inputValue(), "41005");
  assert.ok(await page.locator("input[name=reverse_dcc_enabled]").isChecked());
  console.log("ok - global IRC options saved");

  // A hostile network name stays text.
  await page.goto(client.url + "/irc/setup?network=irc.evil.example");
  let dialogs = 0;
  page.on("dialog", (d) => { dialogs++; d.dismiss(); });
  await page.click("#connection summary");
  await page.fill("#name", "<img src=x onerror=alert(1)>");
  await page.fill("#nick", "evilNick");
  await Promise.all([page.waitForURL(/network=irc\.evil\.example$/), page.click("#save-identity")]);
  assert.strictEqual(await page.locator("#networks img").count(), 0);
  assert.match(await page.locator("#networks").textContent(), /<img src=x onerror=alert\(1\)>/);
  assert.strictEqual(dialogs, 0);
  console.log("ok - values escaped");

  // The page without a saved network for the host asks to save first.
  await page.goto(client.url + "/irc/setup?network=irc.unsaved.example");
  assert.strictEqual(await page.locator("#save-first").count(), 1);

  assert.deepStrictEqual(external, [], "no external requests");
}

// The live box with a scripted stream: events in order, the countdown, the redirect.
async function liveBox(page, client) {
  await page.goto(client.url + "/irc/setup?network=irc.evil.example");
  const lines = [
    { kind: "starting" }, { kind: "connecting" }, { kind: "connected" }, { kind: "ready" },
    { kind: "sent" }, { kind: "notice", message: "<b>wait</b> " + "x".repeat(400) },
    { kind: "waiting", wait_seconds: 500 }, { kind: "unknown_kind" },
    { kind: "done", location: "/irc/setup?network=irc.evil.example&notice=pending" },
  ].map((e) => JSON.stringify({ location: "", message: "", wait_seconds: 0, ...e }) + "\n").join("");
  let accept = "";
  await page.route("**/irc/setup/register", (route) => {
    accept = route.request().headers()["accept"];
    route.fulfill({ status: 200, contentType: "application/x-ndjson; charset=utf-8", body: lines });
  });
  // The box's lines as they are added; "done" navigates away right after its line.
  const seen = [];
  await page.exposeFunction("liveLine", (text, markup, disabled) => seen.push({ text, markup, disabled }));
  await page.evaluate(() => new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) {
      window.liveLine(n.textContent, n.children.length > 0, document.querySelector("#step2 button").disabled);
    }
  }).observe(document.getElementById("live-lines"), { childList: true }));
  await page.check("#register input[name=network_rules_ack]");
  await page.fill("#registration_email", EMAIL);
  await Promise.all([page.waitForURL(/notice=pending$/), page.click("#register button[type=submit]")]);
  assert.strictEqual(accept, "application/x-ndjson");
  assert.deepStrictEqual(seen.map((l) => l.text), ["Starting …", "Connecting securely to the IRC network …",
    "Connected.", "Signed in to the IRC network.", "Request sent to NickServ.",
    "Network reply: " + ("<b>wait</b> " + "x".repeat(400)).slice(0, 240),
    "NickServ asks for a waiting period before the registration.", "Done."]);
  assert.ok(seen.every((l) => !l.markup && l.disabled), "plain text lines, buttons disabled");
  assert.match(await page.locator("#notice").textContent(), /Registration sent/);
  console.log("ok - live box shows the stream and follows done");

  // An error event, and a stream that ends without a final event.
  for (const [body, want] of [
    [JSON.stringify({ kind: "error", location: "", message: "nick is already registered", wait_seconds: 0 }) + "\n",
      "Error: nick is already registered"],
    [JSON.stringify({ kind: "starting", location: "", message: "", wait_seconds: 0 }) + "\n",
      "The connection to the client was interrupted. Reload the page to see the current state."],
  ]) {
    await page.unrouteAll();
    await page.route("**/irc/setup/register", (route) => route.fulfill({ status: 200, contentType: "application/x-ndjson", body }));
    await page.goto(client.url + "/irc/setup?network=irc.evil.example");
    await page.check("#register input[name=network_rules_ack]");
    await page.click("#register button[type=submit]");
    await page.waitForSelector("#live-reload", { state: "visible" });
    assert.strictEqual(await page.locator("#live-lines li").last().textContent(), want);
  }
  console.log("ok - live box errors and interrupted streams");
  await page.unrouteAll();
}

// Without script the registration forms post normally and the answer is the page's.
async function withoutScript(browser, client) {
  const ctx = await browser.newContext({ javaScriptEnabled: false,
    httpCredentials: { username: "pellomira", password: WEB_PASSWORD } });
  const page = await ctx.newPage();
  await page.goto(client.url + "/irc/setup?network=irc.evil.example");
  await page.check("#register input[name=network_rules_ack]");
  const [resp] = await Promise.all([page.waitForNavigation(), page.click("#register button[type=submit]")]);
  assert.strictEqual(resp.status(), 400);
  assert.strictEqual(new URL(page.url()).pathname, "/irc/setup/register");
  assert.strictEqual((await page.textContent("body")).trim(), "valid registration email required");
  await ctx.close();
  console.log("ok - registration form posts without script");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer().listen(0, "127.0.0.1", () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
    srv.on("error", reject);
  });
}

// The IRC testbed with services in e-mail verification mode, started once for this program.
const testbedDir = path.join(__dirname, "..", "testbeds", "irc");
let testbedWork = null;
// A free port may be taken by another program's connection before the ircd binds it, so a
// failed start is tried again with new ports (the start script stops what it began).
async function startTestbed() {
  for (let attempt = 1; ; attempt++) {
    const work = path.join(tmp, `irc-${attempt}`);
    const [plain, tls] = [await freePort(), await freePort()];
    try {
      execFileSync(path.join(testbedDir, "start"), [work, String(plain), String(tls), "--auth", "email"], { stdio: "pipe" });
    } catch (e) {
      if (attempt < 3) continue;
      throw e;
    }
    testbedWork = work;
    return { work, tls, cert: path.join(work, "tls", "cert.pem") };
  }
}

// The activation key of the newest mail for `email`.
function mailedKey(work, email) {
  const dir = path.join(work, "mail", "new");
  const mails = fs.readdirSync(dir).sort().reverse().map((f) => fs.readFileSync(path.join(dir, f), "utf8"));
  const mail = mails.find((m) => m.includes(`<${email}>`));
  assert.ok(mail, "no activation mail");
  return mail.match(/VERIFY REGISTER \S+ (\S+)/)[1];
}

// Submits a registration form of step 2 and records, in order, the box's lines and the arrival
// of each piece of the stream; resolves with the stream's body once the page has moved on.
async function submitLive(page, formSelector, notice) {
  const order = [];
  page.__order = order;
  page.__stream = "";
  const ended = new Promise((resolve) => (page.__ended = resolve));
  await page.click(`${formSelector} button[type=submit]`);
  const last = await ended;
  assert.strictEqual(last, "Done.", order.join(" | "));
  await page.waitForURL(new RegExp(`notice=${notice}$`), { timeout: 5000 }).catch((e) => { throw new Error(e.message + "\n" + page.__stream); });
  await page.waitForLoadState();
  return { order, body: page.__stream };
}

async function registration(browser, client, home, testbed) {
  const ctx = await browser.newContext({ viewport: { width: 900, height: 1100 },
    httpCredentials: { username: "pellomira", password: WEB_PASSWORD } });
  const page = await ctx.newPage();
  await page.exposeFunction("liveLine", (text, final) => {
    if (page.__order) page.__order.push(text);
    if (final) page.__ended(text);
  });
  await page.exposeFunction("streamChunk", (text) => { page.__stream += text; page.__order.push("<chunk>"); });
  // A copy of every NDJSON stream the page reads, chunk by chunk as it arrives.
  await page.addInitScript(() => {
    const original = window.fetch;
    window.fetch = async (...args) => {
      const r = await original(...args);
      if (!r.body || !(r.headers.get("content-type") || "").includes("ndjson")) return r;
      const [mine, theirs] = r.body.tee();
      (async () => {
        const reader = mine.getReader(), dec = new TextDecoder();
        for (;;) { const { value, done } = await reader.read(); if (done) break; window.streamChunk(dec.decode(value, { stream: true })); }
      })();
      return new Response(theirs, { status: r.status, headers: r.headers });
    };
  });
  await page.addInitScript(() => document.addEventListener("DOMContentLoaded", () => {
    const box = document.getElementById("live-lines");
    if (box) new MutationObserver((rs) => rs.forEach((r) => r.addedNodes.forEach((n) =>
      window.liveLine(n.textContent, n.textContent === "Done." || n.className === "err")))).observe(box, { childList: true });
  }));
  const nick = "pmweb" + String(Date.now()).slice(-6);
  const email = `${nick}@example.org`;
  await page.goto(client.url + "/irc/setup?network=127.0.0.1");
  await page.click("#connection summary");
  await page.fill("#name", "Testbed");
  await page.fill("#port", String(testbed.tls));
  await page.check("input[name=tls]");
  await page.fill("#nick", nick);
  await page.fill("#username", nick);
  await Promise.all([page.waitForURL(/network=127\.0\.0\.1$/), page.click("#save-identity")]);
  assert.strictEqual(await page.locator("#required").count(), 1);

  await page.fill("#registration_email", email);
  await page.check("#register input[name=network_rules_ack]");
  const reg = await submitLive(page, "#register", "pending");
  // Live: the first lines were on the page before the stream's last piece arrived.
  const finished = reg.order.lastIndexOf("<chunk>");
  assert.ok(reg.order.indexOf("Connecting securely to the IRC network …") >= 0 &&
    reg.order.indexOf("Connecting securely to the IRC network …") < finished, "progress shown while the stream runs: " + reg.order.join(" | "));
  assert.ok(reg.order.includes("Request sent to NickServ."), reg.order.join(" | "));
  assert.match(await page.locator("#notice").textContent(), /Registration sent/);
  assert.strictEqual(await page.locator("form[action='/irc/setup/verify']").count(), 1);
  await page.screenshot({ path: path.join(shots, "pellomira-ircsetup-pending.png"), fullPage: true });
  console.log("ok - registration streamed live, pending notice");

  const secrets = JSON.parse(fs.readFileSync(path.join(home, "cfg", "pellomira", "irc-secrets.json"), "utf8"));
  const password = JSON.stringify(secrets).match(/"password":"([^"]{18})"/)[1];
  const key = mailedKey(testbed.work, email);
  const hidden = [password, email, key];
  const check = async (where, text) => { for (const s of hidden) assert.ok(!text.includes(s), `${where} shows a secret`); };
  assert.match(reg.body, /^\{"kind":"starting","location":"","message":"","wait_seconds":0\}\n/);
  const events = reg.body.trim().split("\n").map((l) => JSON.parse(l));
  assert.deepStrictEqual(events[events.length - 1], { kind: "done", location: "/irc/setup?network=127.0.0.1&notice=pending", message: "", wait_seconds: 0 });
  await check("register stream", reg.body);
  await check("pending page", await page.content());

  // The user types the mailed key into the page and verifies.
  await page.fill("#confirmation_code", key);
  const ver = await submitLive(page, "form[action='/irc/setup/verify']", "identified");
  assert.ok(ver.order.includes("Nick identified."), ver.order.join(" | "));
  assert.match(await page.locator("#notice").textContent(), /identified with NickServ/);
  assert.strictEqual(await page.locator("#active").count(), 1);
  await check("verify stream", ver.body);
  await check("identified page", await page.content());
  await check("log", client.log());
  await page.screenshot({ path: path.join(shots, "pellomira-ircsetup-identified.png"), fullPage: true });
  const cfg = fs.readFileSync(path.join(home, "cfg", "pellomira", "client.json"), "utf8");
  const net0 = JSON.parse(cfg).irc.networks.find((n) => n.nick === nick);
  assert.strictEqual(net0.nickserv.enabled, true);
  assert.strictEqual(net0.nickserv.command, "IDENTIFY");
  console.log("ok - verified with the mailed key, NickServ identification on, no secret in page, stream or log");
  await ctx.close();
}

async function main() {
  const js = await startJobServer(jobserver);
  const home = path.join(tmp, "c1");
  seedConfig(home);
  const testbed = await startTestbed();
  const client = await startClient(pellomira, js.url, home, { env: { SSL_CERT_FILE: testbed.cert } });
  const browser = await launchBrowser();
  try {
    const ctx = await browser.newContext({ viewport: { width: 900, height: 1100 },
      httpCredentials: { username: "pellomira", password: WEB_PASSWORD } });
    const page = await ctx.newPage();
    await settingsPage(page, client, home);
    await ircSetupPage(page, client, home);
    await liveBox(page, client);
    await withoutScript(browser, client);
    await registration(browser, client, home, testbed);
    for (const s of SECRETS) assert.ok(!client.log().includes(s), `${s} in the log`);
    console.log("ok - no secret in the log");
  } finally {
    await browser.close();
  }
}

run(main, tmp, () => {
  if (testbedWork) execFileSync(path.join(testbedDir, "stop"), [testbedWork], { stdio: "pipe" });
});
