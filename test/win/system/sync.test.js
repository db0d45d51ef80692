'use strict';
// Whole synchronisations with the Windows build: this test runs in Linux node with the service
// double, and the host (test/sync/host.js: the module and the reference script side) runs in
// the Windows node.exe under wine on the same folders (drive Z:). After each change the local
// tree, the server tree and the folder database must agree.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { World, md5 } = require('../../sync/host_world');
const { until } = require('../../helpers/wait');
const { REFUSED } = require('../../helpers/method_cases');
const { wineSetup, winPath } = require('../wine');
const { serverItem, put } = require('./server_items');

const missing = wineSetup().missing;
const TIMEOUT = 240000;


test('a host under wine: start-up scan, the module\'s methods, session, a file and a rename each way, a restart', { skip: missing || false, timeout: TIMEOUT }, async () => {
  const w = await World.create({ wine: true });
  try {
    const f = await w.addFolder('Sync');
    // Before the start: local items for the start-up scan, a server file for the first round.
    fs.mkdirSync(path.join(f.localPath, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(f.localPath, 'before.txt'), 'made before the start\n');
    fs.writeFileSync(path.join(f.localPath, 'docs', 'a.txt'), 'a\n');
    put(w, f.serverId, 'server.txt', 'on the server first\n');
    await w.startHost();
    let v = await w.converged(f);
    assert.deepStrictEqual(v.local.tree, {
      'before.txt': md5('made before the start\n'), docs: 'dir', 'docs/a.txt': md5('a\n'), 'server.txt': md5('on the server first\n'),
    });

    // The module's methods in the running host, as its script side calls them: the argument
    // checks (those whose arguments the host's channel carries as they are), the lock test on
    // the synchronised tree, a second initialize ignored.
    for (const [name, args, message] of REFUSED) {
      if (!args.every((a) => a === null || typeof a !== 'object' || Object.getPrototypeOf(a) === Object.prototype)) continue;
      await assert.rejects(w.hostCall(name, ...args), { message }, `${name}(${JSON.stringify(args)})`);
    }
    assert.strictEqual(await w.hostCall('fileIsLocked', winPath(path.join(f.localPath, 'before.txt'))), 0);
    assert.strictEqual(await w.hostCall('fileIsLocked', winPath(path.join(f.localPath, 'missing.txt'))), 1);
    await w.hostCall('initialize', '0', 's', winPath(w.dataFolder), 'm', 'f', 's', 0, true, 0, 0, true, false);
    await until(() => fs.readFileSync(w.engineLog, 'utf8').includes('initialize: the engine is already initialized, call ignored'),
      { what: 'the second initialize ignored' });

    // A local file goes up; a server file comes down.
    fs.writeFileSync(path.join(f.localPath, 'docs', 'up.txt'), 'made here\n');
    const down = put(w, serverItem(w, f.serverId, 'docs').id, 'down.txt', 'made there\n');
    v = await w.converged(f);
    assert.strictEqual(v.server.tree['docs/up.txt'], md5('made here\n'));
    assert.strictEqual(v.local.tree['docs/down.txt'], md5('made there\n'));

    // A rename each way keeps the server item: renamed, not removed and made again.
    const up = serverItem(w, f.serverId, 'docs/up.txt');
    fs.renameSync(path.join(f.localPath, 'docs', 'up.txt'), path.join(f.localPath, 'docs', 'up renamed.txt'));
    w.tree.rename(down.id, 'down renamed.txt');
    v = await w.converged(f);
    assert.strictEqual(serverItem(w, f.serverId, 'docs/up renamed.txt').id, up.id);
    assert.strictEqual(v.local.tree['docs/down renamed.txt'], md5('made there\n'));
    assert.deepStrictEqual(Object.keys(v.local.tree).sort(),
      ['before.txt', 'docs', 'docs/a.txt', 'docs/down renamed.txt', 'docs/up renamed.txt', 'server.txt']);

    // The host killed; while it is down a local file changes and one is removed. The start-up
    // scan of the next start finds both against the database it left.
    const exit = await w.killHost();
    assert.strictEqual(exit.signal, 'SIGKILL');
    fs.writeFileSync(path.join(f.localPath, 'before.txt'), 'changed while the host was down\n');
    fs.rmSync(path.join(f.localPath, 'docs', 'a.txt'));
    await w.startHost();
    v = await w.converged(f);
    assert.strictEqual(v.server.tree['before.txt'], md5('changed while the host was down\n'));
    assert.strictEqual(v.server.tree['docs/a.txt'], undefined);
  } finally {
    if (process.env.VOREL_KEEP_LOG) fs.copyFileSync(w.engineLog, process.env.VOREL_KEEP_LOG);
    await w.close();
  }
});
