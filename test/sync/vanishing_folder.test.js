'use strict';
// A sync folder that disappears while the engine runs (renamed away; a mount gone, leaving
// the bare mount point): no removal reaches the server, and once the folder is back both
// sides converge. Each case runs in a child process; the mount case in a mount namespace of
// its own, so that nothing of it is seen outside.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync, spawn } = require('node:child_process');
const path = require('node:path');

const script = path.join(__dirname, 'vanishing_folder.js');

function canMount() {
  const r = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'd=$(mktemp -d) && mount -t tmpfs none "$d" && umount "$d" && rmdir "$d"'], { stdio: 'ignore' });
  return r.status === 0;
}

function run(argv) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code, signal) => resolve({ code, signal, out, err }));
  });
}

const CASES = [
  { name: 'renamed away', argv: [process.execPath, script, 'rename'] },
  {
    name: 'whose mount went away', argv: ['unshare', '-m', '--propagation', 'private', process.execPath, script, 'unmount'],
    skip: !canMount() && 'mounting needs a mount namespace of its own (unshare -m), which this machine refuses',
  },
];

for (const c of CASES) {
  test(`a sync folder ${c.name}`, { skip: c.skip, timeout: 300000 }, async (t) => {
    const r = await run(c.argv);
    const line = r.out.split('\n').find((l) => l.startsWith('RESULT '));
    assert.ok(line, `no result (exit ${r.code} ${r.signal}): ${r.err.slice(-3000)}`);
    const result = JSON.parse(line.slice(7));
    assert.deepStrictEqual(result.error, undefined);
    await t.test('no removal reaches the server while it is gone', () => {
      assert.deepStrictEqual(result.away, []);
      assert.strictEqual(result.deletesWhileAway, 0);
    });
    await t.test('once it is back, both sides converge and nothing is removed', () => {
      assert.deepStrictEqual(result.back, []);
    });
  });
}
