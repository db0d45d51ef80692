'use strict';
// Runs small scripts against the built module in child processes, for what must not happen in
// the test process itself: initialize (process-wide, once) and exits.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');

const root = path.resolve(__dirname, '..', '..');

// Runs `body` (JavaScript text) with `VorelSync` in scope; returns { status, stdout, stderr }.
function runWithModule(body, { timeout = 30000, env = {} } = {}) {
  const script = `const { VorelSync } = require(${JSON.stringify(root)});\n${body}`;
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    timeout,
    env: { ...process.env, ...env },
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

function tempDir(prefix = 'vorel-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

module.exports = { root, runWithModule, tempDir };
