'use strict';
// The shell services of the Windows build inside a real node.exe (run under wine by
// scripts/test-win.sh): the module binds to its host whatever the host's file name, the lock
// test sees Node's own opens, the read-only mark round-trips.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const build = path.resolve(process.env.VOREL_WIN_BUILD || 'build-win');
const probePath = path.join(build, 'shell_win_node_probe.node');
const probe = require(probePath);

function tempFolder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-win-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the module binds to a host that is not called node.exe', (t) => {
  const dir = tempFolder(t);
  const host = path.join(dir, 'apphost.exe');
  fs.copyFileSync(process.execPath, host);
  const script = path.join(dir, 'load.js');
  fs.writeFileSync(script, `process.stdout.write(String(require(${JSON.stringify(probePath)}).fileIsLocked(${JSON.stringify(script)})));`);
  // Files, not pipes, for the child's output: what wine's console layer serves.
  const out = path.join(dir, 'out.txt');
  const fd = fs.openSync(out, 'w');
  const r = spawnSync(host, [script], { stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  assert.strictEqual(r.status, 0, fs.readFileSync(out, 'utf8'));
  assert.strictEqual(fs.readFileSync(out, 'utf8'), 'false');
});

test('a file open for writing is locked, one open only for reading is not', (t) => {
  const dir = tempFolder(t);
  const deep = path.join(dir, ...Array.from({ length: 5 }, (_, i) => 'd'.repeat(60) + '中' + i));
  fs.mkdirSync(deep, { recursive: true });
  const cases = [
    { name: 'plain.txt', flags: null, locked: false },
    { name: 'written.txt', flags: 'r+', locked: true },
    { name: 'appended.txt', flags: 'a', locked: true },
    { name: 'read.txt', flags: 'r', locked: false },
    { name: 'café 中文.txt', flags: 'r+', locked: true },
    { name: path.join(path.relative(dir, deep), 'long.txt'), flags: 'r+', locked: true },
  ];
  for (const c of cases) {
    const file = path.join(dir, c.name);
    fs.writeFileSync(file, 'x');
    const fd = c.flags ? fs.openSync(file, c.flags) : null;
    try {
      assert.strictEqual(probe.fileIsLocked(file), c.locked, c.name);
    } finally {
      if (fd !== null) fs.closeSync(fd);
    }
    assert.strictEqual(probe.fileIsLocked(file), false, `${c.name} once closed`);
  }
  assert.strictEqual(probe.fileIsLocked(path.join(dir, 'missing.txt')), true);
});

test('the read-only mark as Node sees it', (t) => {
  const dir = tempFolder(t);
  const file = path.join(dir, 'doc.txt');
  fs.writeFileSync(file, 'x');
  assert.strictEqual(probe.setReadOnly(file, true), true);
  assert.strictEqual(fs.statSync(file).mode & 0o200, 0);
  // (Windows then refuses writes; wine running as root does not, so that is not asserted.)
  assert.strictEqual(probe.setReadOnly(file, false), true);
  assert.notStrictEqual(fs.statSync(file).mode & 0o200, 0);
  fs.writeFileSync(file, 'y');
  assert.strictEqual(probe.setReadOnly(path.join(dir, 'missing'), true), false);
  probe.notifyExplorer('', 0); // every Explorer window: none here, and nothing breaks
  probe.notifyExplorer(encodeURIComponent(file), 0x2000);
});
