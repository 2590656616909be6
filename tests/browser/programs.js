// The programs a browser test runs: started with their output collected, stopped by PID at the end.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");

const children = [];
// The client started last: its log is printed when a test fails.
let lastClient = null;

// Starts `bin` and resolves once its output matches `lineRe` (with the first group as `url`);
// rejects when it exits first.
function start(bin, args, env, lineRe) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let out = "";
  return new Promise((resolve, reject) => {
    const onData = (d) => {
      out += d;
      const m = out.match(lineRe);
      if (m) resolve({ child, url: m[1], log: () => out });
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`${bin} exited ${code}: ${out}`)));
  });
}

function stopAll() {
  for (const c of children) { try { process.kill(c.pid, "SIGTERM"); } catch (e) {} }
}

// A request to the job server's admin API; resolves with the answer's text.
function admin(base, method, p, body) {
  return fetch(base + p, { method, body: body && JSON.stringify(body) }).then((r) => r.text());
}

// The job server on a system-chosen loopback port with `args`; `config`, when given, becomes its
// runtime configuration before any client starts.
async function startJobServer(bin, args = [], config = null) {
  const js = await start(bin, ["--listen", "127.0.0.1:0", ...args], {}, /listening on (http:\/\/\S+)/);
  if (config) await admin(js.url, "PUT", "/admin/config", config);
  return js;
}

// The client in web-interface mode against the job server at `jobUrl`, at home in `home`
// (configuration in home/cfg, downloads in home/dl); it pairs through the web flow. `port` 0
// lets the system choose; `extra` are more flags, `env` more environment.
function startClient(bin, jobUrl, home, { port = 0, extra = [], env = {} } = {}) {
  fs.mkdirSync(path.join(home, "dl"), { recursive: true });
  const client = start(bin, ["--server", jobUrl, "--dir", path.join(home, "dl"),
    "--webui-addr", "127.0.0.1:" + port, ...extra],
  { XDG_CONFIG_HOME: path.join(home, "cfg"), HOME: home, PELLOMIRA_NO_BROWSER: "1", ...env },
  /local status UI listening on (http:\/\/\S+)/);
  return client.then((c) => (lastClient = c));
}

// Debian's headless Chromium (CHROMIUM overrides the path); as root it needs --no-sandbox.
function launchBrowser() {
  const { chromium } = require("playwright-core");
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// Runs the test's `main`, then stops every program, runs `cleanup` and removes `tmp`; exits 0,
// or 1 after printing the failure and the last client's log.
function run(main, tmp, cleanup = () => {}) {
  const end = (code) => {
    try { cleanup(); } catch (e) {}
    stopAll();
    fs.rmSync(tmp, { recursive: true, force: true });
    process.exit(code);
  };
  main().then(() => end(0), (e) => {
    console.error("FAIL:", e);
    if (lastClient) console.error(lastClient.log());
    end(1);
  });
}

module.exports = { start, stopAll, admin, startJobServer, startClient, launchBrowser, run };
