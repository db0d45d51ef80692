'use strict';
// What only Windows has, through a whole synchronisation with the host under wine (see
// sync.test.js): paths beyond 260 characters, names outside ASCII (also in the path of the data
// folder, which holds the cookie file), the marker file with the hidden and system attributes,
// the read-only attribute while the server holds a lock, and path prefixes that differ only in
// case.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { World, md5 } = require('../../sync/host_world');
const { until } = require('../../helpers/wait');
const { wineSetup, winPath, attributes } = require('../wine');
const { serverItem, put } = require('./server_items');

const wine = wineSetup();
const TIMEOUT = 300000;
const MARKER = 'vorel.marker';

const writable = (p) => (fs.statSync(p).mode & 0o222) !== 0;
// Five folders of 61 characters: every path below them is longer than 260 characters.
const deep = (tag) => Array.from({ length: 5 }, (_, i) => `${tag}${i}-${'x'.repeat(57)}`);
// Names of both sides: the code page's own characters, others, and characters beyond 16 bits.
const NAMES = ['café crème.txt', '中文 文件.txt', 'Ünïcödé ñ.txt', 'emoji 🎉 file.txt'];

test('Windows paths and attributes through a whole synchronisation', { skip: wine.missing || false, timeout: TIMEOUT }, async () => {
  const w = await World.create({ wine: true, settings: { 'scriptside.markerFileName': MARKER } });
  try {
    const f = await w.addFolder('Sync');
    const local = (rel) => path.join(f.localPath, ...rel.split('/'));
    const localDeep = [...deep('up'), 'up.txt'].join('/');
    fs.mkdirSync(path.dirname(local(localDeep)), { recursive: true });
    fs.writeFileSync(local(localDeep), 'deep up\n');
    fs.mkdirSync(local('Docs'));
    fs.writeFileSync(local('Docs/inner.txt'), 'inner\n');
    let parent = f.serverId;
    for (const name of deep('down')) parent = w.tree.mkdir(parent, name, w.user.userId).id;
    put(w, parent, 'down.txt', 'deep down\n');
    const localDown = [...deep('down'), 'down.txt'].join('/');
    const named = NAMES.map((n) => put(w, f.serverId, `down ${n}`, `down ${n}\n`));
    const locked = put(w, f.serverId, 'locked.txt', 'locked\n');

    await w.startHost();
    let v = await w.converged(f);
    assert.ok(winPath(local(localDeep)).length > 260 && winPath(local(localDown)).length > 260);
    assert.strictEqual(v.server.tree[localDeep], md5('deep up\n'));
    assert.strictEqual(v.local.tree[localDown], md5('deep down\n'));
    for (const n of NAMES) assert.strictEqual(v.local.tree[`down ${n}`], md5(`down ${n}\n`), n);

    // The marker file: hidden and system, never uploaded.
    assert.ok(fs.existsSync(local(MARKER)));
    const marks = await attributes(wine, local(MARKER));
    assert.ok(marks.has('H') && marks.has('S'), [...marks].join(''));
    assert.strictEqual(serverItem(w, f.serverId, MARKER), null);

    // A lock on the server makes the local copy read-only; its release makes it writable again.
    assert.ok(writable(local('locked.txt')));
    w.tree.lock(locked.id, w.user.userId);
    await until(() => !writable(local('locked.txt')), { timeout: 60000, what: 'the locked file read-only' });
    assert.ok((await attributes(wine, local('locked.txt'))).has('R'));
    w.tree.unlock(locked.id);
    await until(() => writable(local('locked.txt')), { timeout: 60000, what: 'the unlocked file writable' });
    assert.ok(!(await attributes(wine, local('locked.txt'))).has('R'));

    // Renames: a folder in case only (the same server folder takes the new name, its file stays
    // inside, the rows below the old prefix become the rows below the new one); the deep file
    // and the non-ASCII names, here and on the server.
    const docs = serverItem(w, f.serverId, 'Docs');
    const deepUp = serverItem(w, f.serverId, localDeep);
    fs.renameSync(local('Docs'), local('DOCS'));
    const deepRenamed = `${path.posix.dirname(localDeep)}/up renamed.txt`;
    fs.renameSync(local(localDeep), local(deepRenamed));
    NAMES.forEach((n, i) => {
      if (i % 2) w.tree.rename(named[i].id, `renamed there ${n}`);
      else fs.renameSync(local(`down ${n}`), local(`renamed here ${n}`));
    });
    v = await w.converged(f);
    assert.strictEqual(serverItem(w, f.serverId, 'DOCS').id, docs.id);
    assert.strictEqual(v.server.tree['DOCS/inner.txt'], md5('inner\n'));
    assert.strictEqual(serverItem(w, f.serverId, deepRenamed).id, deepUp.id);
    NAMES.forEach((n, i) => {
      const now = i % 2 ? `renamed there ${n}` : `renamed here ${n}`;
      assert.strictEqual(v.local.tree[now], md5(`down ${n}\n`), now);
      assert.strictEqual(serverItem(w, f.serverId, now).id, named[i].id, now);
    });
  } finally {
    if (process.env.VOREL_KEEP_LOG) fs.copyFileSync(w.engineLog, process.env.VOREL_KEEP_LOG);
    await w.close();
  }
});

// "é" is in the ANSI code page (1252) wine gives the host, "中" is not: the cookie file's path
// holds either, and the engine, not libcurl, reads that file.
const BASES = ['vorel-sync-é-', 'vorel-sync-中-'];
test('files with names outside ASCII go up, from a data folder and sync folder whose path holds a character in the code page or outside it',
  { skip: wine.missing || false, timeout: TIMEOUT * BASES.length }, async () => {
    for (const baseName of BASES) {
      const w = await World.create({ wine: true, baseName });
      try {
        const f = await w.addFolder('Sync');
        for (const n of NAMES) fs.writeFileSync(path.join(f.localPath, `up ${n}`), `up ${n}\n`);
        await w.startHost();
        assert.match(fs.readFileSync(w.engineLog, 'utf8'), /^locName:\S.*\.1252\r?$/m, 'the host runs with code page 1252');
        // The upload's check of its file read the UTF-8 path as the code page once, and the
        // engine retried such uploads without pause: that fails at the first few retries instead
        // of waiting out the convergence.
        // The watch on the log ends with the wait for convergence, before the world closes.
        let settled = false;
        const retries = () => (fs.readFileSync(w.engineLog, 'utf8').match(/changed while it was digested/g) || []).length;
        const retried = until(() => settled || retries() >= 20,
          { timeout: TIMEOUT, interval: 250, what: 'retried uploads' }).then(() => {
          if (!settled) throw new Error('the uploads are retried without end');
        });
        let v;
        try {
          v = await Promise.race([w.converged(f, { timeout: 60000 }), retried]);
        } finally {
          settled = true;
          await retried.catch(() => {});
        }
        for (const n of NAMES) assert.strictEqual(v.server.tree[`up ${n}`], md5(`up ${n}\n`), `${baseName} ${n}`);
      } finally {
        await w.close();
      }
    }
  });
