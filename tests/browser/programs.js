// The programs a browser test runs: started with their output collected, stopped by PID at the end.
"use strict";
const { spawn } = require("child_process");

const children = [];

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

module.exports = { start, stopAll };
